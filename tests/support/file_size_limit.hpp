#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace korvane::testing {

// Runs `work` in a child process whose files cannot grow past `limit_bytes` (as on a full disk:
// a write past it fails with EFBIG), and returns what `work` returned; false when the child did
// not end normally. The test's own process keeps its limits.
inline bool under_file_size_limit(rlim_t limit_bytes, const std::function<bool()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{limit_bytes, limit_bytes};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    ::_exit(work() ? 0 : 1);
  }
  if (child < 0) return false;
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace korvane::testing
