/*
 * Reads a regular file only through pread on one descriptor. Its own two failures are reported as
 * codes of a "pack" error category, while system failures keep their errno in the generic
 * category.
 */
#include "app/map/positional_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>

namespace korvane::app::map {
namespace {

class PackIoCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "pack"; }
  std::string message(int value) const override {
    switch (static_cast<PackIoError>(value)) {
      case PackIoError::ended_early: return "pack ended early";
      case PackIoError::not_regular_file: return "pack is not a regular file";
    }
    return "pack read error";
  }
};

// Reads errno, so it must be called before anything else can change it.
std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

const std::error_category& pack_io_category() {
  static const PackIoCategory category;
  return category;
}

std::error_code make_error_code(PackIoError error) { return {static_cast<int>(error), pack_io_category()}; }

std::expected<std::shared_ptr<const PositionalFile>, std::error_code> PositionalFile::open(
    const std::filesystem::path& path) {
  // Opened without blocking so that a FIFO or a device under a pack's name cannot hold the
  // opening thread; only a regular file is kept.
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  // Wrapped before the checks so that the destructor closes the descriptor when fstat fails or the
  // file is not regular.
  auto file = std::shared_ptr<const PositionalFile>(new PositionalFile(fd));
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(last_error());
  if (!S_ISREG(info.st_mode)) return std::unexpected(make_error_code(PackIoError::not_regular_file));
  return file;
}

PositionalFile::~PositionalFile() { ::close(fd_); }

std::expected<std::uint64_t, std::error_code> PositionalFile::length() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return std::unexpected(last_error());
  // Measured on each call, so a file that shrank since open shows its new length.
  return static_cast<std::uint64_t>(info.st_size);
}

std::expected<void, std::error_code> PositionalFile::read_exact(std::uint64_t offset, std::span<std::byte> into) const {
  constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  std::size_t done = 0;
  while (done < into.size()) {
    // Refuses a position past the largest off_t, and counts such a read as ended_early. The test
    // is written as a subtraction so that offset plus done cannot overflow.
    if (offset > kMaxOffset - done) return std::unexpected(make_error_code(PackIoError::ended_early));
    const ssize_t got = ::pread(fd_, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // Zero bytes means the file ended before the buffer was full.
    if (got == 0) return std::unexpected(make_error_code(PackIoError::ended_early));
    // A short read is not an error; the loop continues at the advanced position.
    done += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace korvane::app::map
