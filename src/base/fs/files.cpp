/*
 * Writes, places, syncs and reads files with POSIX calls, turning errno into std::error_code. Each
 * new name appears in one step: write_atomic and the place functions move a finished temporary
 * into position and remove it on failure. sync_folder then makes the new entry durable. Fd closes
 * its descriptor unless release hands it over.
 */
#include "base/fs/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/fs/temporaries.hpp"

namespace korvane::base::fs {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  const auto temp = temporary_beside(path);
  // O_EXCL refuses a temporary name that already exists, so no other file is ever written into.
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd.get() < 0) return std::unexpected(last_error());
  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    ::close(fd.release());
    ::unlink(temp.c_str());
    return std::unexpected(ec);
  };
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The data reaches disk before the rename, so after a crash the target holds either the old
  // content or the complete new one.
  if (::fsync(fd.get()) != 0) return fail(last_error());
  // release hands the descriptor to close here so the destructor cannot close it again, and an
  // error from close is still reported.
  if (::close(fd.release()) != 0) {
    const auto ec = last_error();
    ::unlink(temp.c_str());
    return std::unexpected(ec);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const auto ec = last_error();
    ::unlink(temp.c_str());
    return std::unexpected(ec);
  }
  // Make the rename itself durable.
  sync_folder(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
  return {};
}

std::error_code place_new_file(const std::filesystem::path& temporary, const std::filesystem::path& target,
                               LinkCall link) {
  // link fails with EEXIST when the target exists, which gives the no-replace rule without a
  // separate check.
  if (link == nullptr) link = ::link;
  std::error_code result;
  if (link(temporary.c_str(), target.c_str()) != 0) result = last_error();
  // A file system without hard links (some FUSE and network file systems, vfat).
  const int error = result.value();
  if (result && (error == EPERM || error == EOPNOTSUPP || error == ENOSYS)) {
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
    result = last_error();
  }
  ::unlink(temporary.c_str());
  return result;
}

std::error_code place_new_folder(const std::filesystem::path& temporary, const std::filesystem::path& target) {
  std::error_code result;
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
  result = last_error();
  // A file system that cannot refuse to replace: a plain rename still never replaces a folder
  // that holds anything.
  if (result.value() == EINVAL || result.value() == ENOSYS) {
    if (::rename(temporary.c_str(), target.c_str()) == 0) return {};
    result = last_error();
  }
  std::error_code ignored;
  std::filesystem::remove_all(temporary, ignored);
  return result;
}

void sync_folder(const std::filesystem::path& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

std::expected<std::string, std::error_code> read_all(const std::filesystem::path& path, std::size_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  // The fstat size refuses an oversized file before any read; the check in the loop still applies,
  // as the file may grow meanwhile or report a size of zero.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace korvane::base::fs
