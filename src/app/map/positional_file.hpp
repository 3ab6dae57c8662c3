#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <system_error>

namespace korvane::app::map {

// ended_early: a read reached the end of the file before its buffer was full.
// not_regular_file: the path names a FIFO, a device or a folder, which is never read as a pack.
enum class PackIoError { ended_early = 1, not_regular_file = 2 };
const std::error_category& pack_io_category();
std::error_code make_error_code(PackIoError error);

// A read-only file read only by positional reads: concurrent readers never share a file
// position, and a file that shrinks or is replaced while open gives errors, never a crash.
class PositionalFile {
 public:
  static std::expected<std::shared_ptr<const PositionalFile>, std::error_code> open(const std::filesystem::path& path);
  ~PositionalFile();
  PositionalFile(const PositionalFile&) = delete;
  PositionalFile& operator=(const PositionalFile&) = delete;

  // The file's current length.
  std::expected<std::uint64_t, std::error_code> length() const;

  // Fills `into` from `offset`; a short file is PackIoError::ended_early. Interrupted reads
  // are retried; any other error is passed on.
  std::expected<void, std::error_code> read_exact(std::uint64_t offset, std::span<std::byte> into) const;

 private:
  explicit PositionalFile(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace korvane::app::map

template <>
struct std::is_error_code_enum<korvane::app::map::PackIoError> : std::true_type {};
