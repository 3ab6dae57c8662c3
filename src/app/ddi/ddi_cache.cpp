#include "app/ddi/ddi_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "app/device_errors.hpp"
#include "base/crypto/digest.hpp"
#include "base/fs/files.hpp"
#include "base/fs/temporaries.hpp"

namespace korvane::app::ddi {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view unavailable_hint = "Check this account's access to its local app data folder, then try again.";
constexpr std::string_view conflict_hint = "Contact support before changing the cached developer disk image.";

AppError not_stored(const fs::path& path, const std::error_code& reason) {
  return AppError{"ddi_cache_unavailable",
                  fmt::format("The developer disk image couldn't be stored at {}: {}", path.string(), reason.message()),
                  app::is_disk_full(reason) ? app::free_space_hint : unavailable_hint, false};
}

std::error_code errno_code() { return {errno, std::generic_category()}; }

void hash_part(base::crypto::Sha256& hash, std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 8> length{};
  std::uint64_t n = bytes.size();
  for (auto& byte : length) {
    byte = static_cast<std::uint8_t>(n & 0xFF);
    n >>= 8;
  }
  hash.update(length);
  hash.update(bytes);
}

// A file descriptor closed on every path out.
struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

std::error_code write_whole(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno_code();
    if (written == 0) return std::make_error_code(std::errc::io_error);
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  if (::fsync(fd) != 0) return errno_code();
  return {};
}

// `shown` is the file's name in messages: its place in the entry, wherever it is written.
std::expected<void, AppError> compare_existing(const fs::path& path, const fs::path& shown, std::span<const std::uint8_t> bytes) {
  auto existing = base::fs::read_all(path);
  if (!existing) return std::unexpected(not_stored(shown, existing.error()));
  if (existing->size() != bytes.size() || !std::equal(bytes.begin(), bytes.end(), existing->begin(), [](std::uint8_t a, char b) {
        return a == static_cast<std::uint8_t>(b);
      })) {
    return std::unexpected(AppError{"ddi_cache_conflict", fmt::format("A different file already exists at {}.", shown.string()),
                                    conflict_hint, false});
  }
  return {};
}

// store_cache_file, with the messages naming `shown` instead of `path`.
std::expected<void, AppError> store_file(const fs::path& path, const fs::path& shown, std::span<const std::uint8_t> bytes) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code error;
    fs::create_directories(parent, error);
    if (error) return std::unexpected(not_stored(shown.parent_path(), error));
  }
  if (std::error_code error; fs::exists(path, error)) return compare_existing(path, shown, bytes);

  // The bytes go to a temporary file first and are put into place whole, so a write that
  // stops half-way never leaves a partial file under the entry's name.
  const fs::path temporary = base::fs::temporary_beside(path);
  {
    FileDescriptor file{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
    if (file.fd < 0) return std::unexpected(not_stored(shown, errno_code()));
    if (const auto failed = write_whole(file.fd, bytes)) {
      ::unlink(temporary.c_str());
      return std::unexpected(not_stored(shown, failed));
    }
  }
  const std::error_code placed = base::fs::place_new_file(temporary, path);
  if (!placed) return {};
  if (placed == std::errc::file_exists) return compare_existing(path, shown, bytes);
  return std::unexpected(not_stored(shown, placed));
}

// Stores the build's three files below `folder` at their places in an entry, naming them as
// below `entry` in messages; stops at the first failure. Returns the folders written into.
std::expected<std::vector<fs::path>, AppError> store_build(const fs::path& folder, const fs::path& entry,
                                                           const core::ddi::DdiBuild& build) {
  struct File {
    fs::path place;
    fs::path shown;
    std::span<const std::uint8_t> bytes;
  };
  const File files[] = {
      {folder / core::ddi::manifest_relative_path, entry / core::ddi::manifest_relative_path, build.manifest},
      {core::ddi::restore_file(folder, build.image_path), core::ddi::restore_file(entry, build.image_path), build.image},
      {core::ddi::restore_file(folder, build.trust_cache_path), core::ddi::restore_file(entry, build.trust_cache_path),
       build.trust_cache},
  };
  std::vector<fs::path> written_into;
  for (const File& file : files) {
    if (auto stored = store_file(file.place, file.shown, file.bytes); !stored) return std::unexpected(std::move(stored.error()));
    written_into.push_back(file.place.parent_path());
  }
  return written_into;
}

// Assembles the entry in a temporary folder beside it and renames that into place whole, so an
// adoption that stops part-way (killed, or the disk full) never leaves an entry that looks
// complete. False when an entry of that name appeared meanwhile (another adoption's). The
// temporary folder is gone afterwards either way.
std::expected<bool, AppError> place_entry(const fs::path& entry, const core::ddi::DdiBuild& build) {
  const fs::path temporary = base::fs::temporary_beside(entry);
  auto written_into = store_build(temporary, entry, build);
  if (!written_into) {
    std::error_code ignored;
    fs::remove_all(temporary, ignored);
    return std::unexpected(std::move(written_into.error()));
  }
  for (const fs::path& folder : *written_into) base::fs::sync_folder(folder);
  base::fs::sync_folder(temporary);
  const std::error_code placed = base::fs::place_new_folder(temporary, entry);
  if (placed == std::errc::file_exists || placed == std::errc::directory_not_empty) return false;
  if (placed) return std::unexpected(not_stored(entry, placed));
  base::fs::sync_folder(entry.parent_path());
  return true;
}

bool is_entry_name(const std::string& name) {
  return name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

std::expected<fs::path, AppError> ddi_cache_dir(const fs::path& data_dir) {
  if (data_dir.empty()) {
    return std::unexpected(AppError{"ddi_cache_unavailable",
                                    "The developer disk image folder is unavailable: the local data folder is unknown",
                                    unavailable_hint, false});
  }
  return data_dir / "ddi";
}

std::string ddi_entry_name(const core::ddi::DdiBuild& build) {
  base::crypto::Sha256 hash;
  hash_part(hash, build.manifest);
  hash_part(hash, build.image);
  hash_part(hash, build.trust_cache);
  const auto digest = hash.finish();
  return base::crypto::hex_lower(digest);
}

std::expected<void, AppError> store_cache_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  return store_file(path, path, bytes);
}

std::expected<fs::path, AppError> adopt_ddi_folder(const fs::path& source, const fs::path& cache) {
  auto build = core::ddi::read_ddi_build(source);
  if (!build) return std::unexpected(app::error_reason(build.error()));
  const fs::path entry = cache / ddi_entry_name(*build);
  // What an adoption that was killed part-way left behind.
  const fs::path swept[] = {cache};
  base::fs::remove_leftover_temporaries(swept);

  bool placed = false;
  if (std::error_code error; !fs::exists(entry, error)) {
    auto put = place_entry(entry, *build);
    if (!put) return std::unexpected(std::move(put.error()));
    placed = *put;
  }
  // An entry that was there already is compared file by file; a file it lacks is added.
  if (!placed) {
    if (auto stored = store_build(entry, entry, *build); !stored) return std::unexpected(std::move(stored.error()));
  }
  if (auto read_back = core::ddi::read_ddi_build(entry); !read_back) return std::unexpected(app::error_reason(read_back.error()));
  return entry;
}

std::vector<fs::path> cached_ddi_builds(const fs::path& cache) {
  struct Item {
    fs::file_time_type written;
    fs::path folder;
  };
  std::vector<Item> items;
  std::error_code error;
  fs::directory_iterator listing(cache, error);
  if (error) return {};
  for (auto it = listing; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const fs::directory_entry& entry = *it;
    if (!is_entry_name(entry.path().filename().string())) continue;
    std::error_code metadata_error;
    if (!fs::is_regular_file(entry.path() / core::ddi::manifest_relative_path, metadata_error)) continue;
    const auto written = entry.last_write_time(metadata_error);
    if (metadata_error) continue;
    items.push_back({written, entry.path()});
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.written > b.written; });
  std::vector<fs::path> folders;
  for (auto& item : items) folders.push_back(std::move(item.folder));
  return folders;
}

}  // namespace korvane::app::ddi
