#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace korvane::testing {

namespace private_tmpfs_detail {

inline bool write_text(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// Gives this (single-threaded) process mounts of its own, which no other process sees: a mount
// namespace, inside a user namespace that keeps the same user when the process may not make one
// directly.
inline bool enter_private_mounts(uid_t uid, gid_t gid) {
  if (::unshare(CLONE_NEWNS) != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
      return false;
    }
  }
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace private_tmpfs_detail

// Runs `work` in a child process that sees a fresh tmpfs of `size_bytes` on `folder` (an existing
// folder): another file system than the rest, full after `size_bytes`. Only the child sees the
// mount. Returns what `work` returned; none when this system lets a process make no mounts of its
// own (the caller skips).
inline std::optional<bool> on_private_tmpfs(const std::filesystem::path& folder, std::size_t size_bytes,
                                            const std::function<bool()>& work) {
  constexpr int no_private_mounts = 77;
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  const pid_t child = ::fork();
  if (child == 0) {
    const std::string options = "size=" + std::to_string(size_bytes);
    if (!private_tmpfs_detail::enter_private_mounts(uid, gid) ||
        ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      ::_exit(no_private_mounts);
    }
    ::_exit(work() ? 0 : 1);
  }
  if (child < 0) return std::nullopt;
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return false;
  if (WEXITSTATUS(status) == no_private_mounts) return std::nullopt;
  return WEXITSTATUS(status) == 0;
}

}  // namespace korvane::testing
