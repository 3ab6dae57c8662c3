#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace korvane::testing {

// What a write past the limit does to the child: it fails with EFBIG (as on a full disk), or
// the child dies of SIGXFSZ right there (as when the process is killed part-way through).
enum class AtFileSizeLimit { write_fails, child_killed };

// Runs `work` in a child process whose files cannot grow past `limit_bytes` and returns the
// child's end as a status of waitpid; -1 when there was no child. The test's own process keeps
// its limits.
inline int child_status_under_file_size_limit(rlim_t limit_bytes, AtFileSizeLimit at_limit,
                                              const std::function<bool()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (at_limit == AtFileSizeLimit::write_fails) ::signal(SIGXFSZ, SIG_IGN);
    const rlimit no_core{0, 0};
    const rlimit limit{limit_bytes, limit_bytes};
    if (::setrlimit(RLIMIT_CORE, &no_core) != 0 || ::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    ::_exit(work() ? 0 : 1);
  }
  if (child < 0) return -1;
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return status;
}

// Runs `work` in a child process whose writes past `limit_bytes` fail with EFBIG, and returns
// what `work` returned; false when the child did not end normally.
inline bool under_file_size_limit(rlim_t limit_bytes, const std::function<bool()>& work) {
  const int status = child_status_under_file_size_limit(limit_bytes, AtFileSizeLimit::write_fails, work);
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs `work` in a child process that is killed by its first write past `limit_bytes`; true
// when it was.
inline bool killed_at_file_size_limit(rlim_t limit_bytes, const std::function<bool()>& work) {
  const int status = child_status_under_file_size_limit(limit_bytes, AtFileSizeLimit::child_killed, work);
  return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ;
}

}  // namespace korvane::testing
