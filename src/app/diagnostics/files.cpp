/*
 * Small file helpers for the diagnostics store. They provide atomic whole-file writes after
 * creating the folder, and size-capped whole-file reads that give no text on any failure. Removal
 * ignores errors.
 */
#include "app/diagnostics/files.hpp"

#include "base/fs/files.hpp"

namespace korvane::app::diagnostics {

std::expected<void, std::error_code> write_whole(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ignored;
  // A failure here is ignored; the write then reports it if the folder is still missing.
  std::filesystem::create_directories(path.parent_path(), ignored);
  return base::fs::write_atomic(path, bytes);
}

std::optional<std::string> read_whole(const std::filesystem::path& path, std::size_t max_bytes) {
  auto text = base::fs::read_all(path, max_bytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace korvane::app::diagnostics
