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
    return value == static_cast<int>(PackIoError::ended_early) ? "pack ended early" : "pack read error";
  }
};

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

const std::error_category& pack_io_category() {
  static const PackIoCategory category;
  return category;
}

std::error_code make_error_code(PackIoError error) { return {static_cast<int>(error), pack_io_category()}; }

std::expected<std::shared_ptr<const PositionalFile>, std::error_code> PositionalFile::open(
    const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  return std::shared_ptr<const PositionalFile>(new PositionalFile(fd));
}

PositionalFile::~PositionalFile() { ::close(fd_); }

std::expected<std::uint64_t, std::error_code> PositionalFile::length() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return std::unexpected(last_error());
  return static_cast<std::uint64_t>(info.st_size);
}

std::expected<void, std::error_code> PositionalFile::read_exact(std::uint64_t offset, std::span<std::byte> into) const {
  constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  std::size_t done = 0;
  while (done < into.size()) {
    if (offset > kMaxOffset - done) return std::unexpected(make_error_code(PackIoError::ended_early));
    const ssize_t got = ::pread(fd_, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (got == 0) return std::unexpected(make_error_code(PackIoError::ended_early));
    done += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace korvane::app::map
