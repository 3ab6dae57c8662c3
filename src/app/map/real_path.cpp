/*
 * Resolves a path by opening it with O_PATH and asking the kernel, through /proc/self/fd, what the
 * descriptor names. std::filesystem::canonical is the fallback when that link gives no usable
 * answer.
 */
#include "app/map/real_path.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>

namespace korvane::app::map {

std::optional<std::filesystem::path> real_path(const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;

  // The kernel names what the descriptor refers to; without /proc, resolve component-wise.
  std::array<char, 4096> target{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
  ::close(fd);
  // A result that fills the buffer may be cut short, and one not starting with '/' is not a
  // file-system path, so both fall back.
  if (length > 0 && static_cast<std::size_t>(length) < target.size() && target[0] == '/')
    return std::filesystem::path(std::string(target.data(), static_cast<std::size_t>(length)));

  std::error_code error;
  auto resolved = std::filesystem::canonical(path, error);
  if (error) return std::nullopt;
  return resolved;
}

}  // namespace korvane::app::map
