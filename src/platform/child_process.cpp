#include "platform/child_process.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/log/log.hpp"

namespace korvane::platform {
namespace {

// The soft descriptor limit this process was started with, once it raised its own.
rlimit started_descriptor_limit{};
std::atomic<bool> descriptor_limit_raised{false};

std::error_code errno_code() { return {errno, std::generic_category()}; }

// Makes `to` a copy of `from` that stays open across exec (also when they are the same).
bool keep_open_as(int from, int to) {
  if (from == to) return ::fcntl(to, F_SETFD, 0) == 0;
  return ::dup2(from, to) == to;
}

}  // namespace

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  const rlimit started = limit;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    KLOG(warn, "korvane_app::shell", "cannot raise the file descriptor limit");
    return;
  }
  if (!descriptor_limit_raised.load()) {
    started_descriptor_limit = started;
    descriptor_limit_raised.store(true);
  }
}

void restore_started_limits() noexcept {
  if (descriptor_limit_raised.load()) ::setrlimit(RLIMIT_NOFILE, &started_descriptor_limit);
}

void restore_started_limits_in_child(void*) noexcept { restore_started_limits(); }

std::expected<pid_t, std::error_code> spawn_with_output(const char* path, char* const argv[], char* const envp[],
                                                        int output) {
  // The child reports a failure to run the program through this pipe; a successful exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno_code());
  const int null_device = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_device < 0) {
    const auto error = errno_code();
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(error);
  }
  const pid_t child = ::fork();
  if (child == 0) {
    // Between fork and exec: async-signal-safe calls only.
    restore_started_limits();
    if (keep_open_as(output, STDOUT_FILENO) && keep_open_as(null_device, STDIN_FILENO) &&
        keep_open_as(null_device, STDERR_FILENO))
      ::execve(path, argv, envp);
    const int failure = errno;
    (void)!::write(report[1], &failure, sizeof failure);
    ::_exit(127);
  }
  const auto fork_error = errno_code();
  ::close(report[1]);
  ::close(null_device);
  if (child < 0) {
    ::close(report[0]);
    return std::unexpected(fork_error);
  }
  int failure = 0;
  ssize_t got = 0;
  while ((got = ::read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got != static_cast<ssize_t>(sizeof failure)) return child;
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(std::error_code(failure, std::generic_category()));
}

}  // namespace korvane::platform
