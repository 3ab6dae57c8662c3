/*
 * Builds a gzip-compressed pax tar archive in memory with libarchive. A write callback appends
 * every output chunk to a string. Each entry becomes a directory, a symbolic link, or a regular
 * file with its content.
 */
#include "package_builder.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace korvane::testing {
namespace {

// Reports the whole chunk as written, so libarchive has nothing left to resend.
la_ssize_t append_to_string(archive*, void* client, const void* bytes, size_t length) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(bytes), length);
  return static_cast<la_ssize_t>(length);
}

}  // namespace

std::string make_update_package(const std::vector<PackageEntry>& entries) {
  std::string out;
  std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), archive_write_free);
  archive_write_add_filter_gzip(writer.get());
  archive_write_set_format_pax_restricted(writer.get());
  // Leaves the last block unpadded, so the output ends right after the compressed data.
  archive_write_set_bytes_in_last_block(writer.get(), 1);
  // The string is the client pointer, so it must outlive the writer; writer is declared later and
  // is therefore freed first.
  archive_write_open(writer.get(), &out, nullptr, append_to_string, nullptr);
  for (const auto& member : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), member.path.c_str());
    archive_entry_set_perm(entry.get(), member.permissions);
    // directory takes precedence over link_target, and link_target over plain content.
    if (member.directory) {
      archive_entry_set_filetype(entry.get(), AE_IFDIR);
    } else if (!member.link_target.empty()) {
      archive_entry_set_filetype(entry.get(), AE_IFLNK);
      archive_entry_set_symlink(entry.get(), member.link_target.c_str());
    } else {
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      archive_entry_set_size(entry.get(), static_cast<la_int64_t>(member.content.size()));
    }
    archive_write_header(writer.get(), entry.get());
    // Empty files need no data call, since their header already records size zero.
    if (!member.content.empty()) archive_write_data(writer.get(), member.content.data(), member.content.size());
  }
  archive_write_close(writer.get());
  return out;
}

}  // namespace korvane::testing
