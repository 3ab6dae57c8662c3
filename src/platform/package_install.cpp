/*
 * Finds a program on a PATH-style list, then runs it with a fixed argument vector and streams its
 * standard output to a callback. find_program walks the colon-separated list one folder at a time.
 * run_reading_output builds a null-terminated argv that it owns and starts the child through
 * spawn_with_output, giving it the write end of a close-on-exec pipe. It reads until the pipe
 * closes, then reaps the child and reports its exit code or the signal that ended it.
 */
#include "platform/package_install.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "platform/child_process.hpp"

extern char** environ;

namespace korvane::platform {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::optional<std::filesystem::path> find_program(std::string_view program, std::string_view path_list) {
  while (true) {
    const auto colon = path_list.find(':');
    const std::filesystem::path folder(path_list.substr(0, colon));
    // Empty entries, such as the one between the colons of "/bin::/usr/bin", and relative folders
    // fail is_absolute and are skipped.
    if (folder.is_absolute()) {
      const auto candidate = folder / program;
      std::error_code error;
      if (std::filesystem::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path_list.remove_prefix(colon + 1);
  }
}

std::expected<ProgramExit, std::error_code> run_reading_output(const std::filesystem::path& program,
                                                               std::span<const std::string_view> arguments,
                                                               const std::function<void(std::span<const char>)>& on_output) {
  std::array<int, 2> pipe_ends{};
  if (::pipe2(pipe_ends.data(), O_CLOEXEC) != 0) return std::unexpected(last_error());
  // argv[0] is the program's own path. owned keeps the strings alive, so the char pointers in argv
  // stay valid through the spawn.
  std::vector<std::string> owned{program.string()};
  for (const auto argument : arguments) owned.emplace_back(argument);
  std::vector<char*> argv;
  for (auto& text : owned) argv.push_back(text.data());
  argv.push_back(nullptr);

  const auto started = spawn_with_output(program.c_str(), argv.data(), environ, pipe_ends[1]);
  ::close(pipe_ends[1]);
  if (!started) {
    ::close(pipe_ends[0]);
    return std::unexpected(started.error());
  }
  const pid_t child = *started;

  std::array<char, 4096> buffer{};
  while (true) {
    const ssize_t n = ::read(pipe_ends[0], buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end of the output, or a read error, which ends it as well
    on_output(std::span<const char>(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(pipe_ends[0]);

  int status = 0;
  pid_t waited = 0;
  while ((waited = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  if (waited != child) return std::unexpected(last_error());
  if (WIFSIGNALED(status)) return ProgramExit{WTERMSIG(status), true};
  return ProgramExit{WEXITSTATUS(status), false};
}

}  // namespace korvane::platform
