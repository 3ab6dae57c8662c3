#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.hpp"
#include "core/ddi/ddi_folder.hpp"

// The disk-image cache: the folder "ddi" in the local data folder, one entry per image, named
// by the SHA-256 of the image's three files. An entry holds the manifest, image and trust cache
// at the paths the manifest names, so it is itself a disk-image folder. Entries are only ever
// added; an existing file is compared, never rewritten.
namespace korvane::app::ddi {

// The cache folder inside `data_dir` (not created here); ddi_cache_unavailable when the local
// data folder is unknown (an empty path).
std::expected<std::filesystem::path, AppError> ddi_cache_dir(const std::filesystem::path& data_dir);

// The entry name of an image: SHA-256 over each file's length (64-bit little-endian) and bytes,
// manifest, image and trust cache in this order, as 64 lower-case hexadecimal digits.
std::string ddi_entry_name(const core::ddi::DdiBuild& build);

// Copies the disk image of `source` into the cache and returns its entry folder. A new entry is
// assembled in a temporary folder beside it and appears whole or not at all; temporaries that an
// adoption killed part-way left behind are removed first. Adopting the same image again writes
// nothing. Blocking.
std::expected<std::filesystem::path, AppError> adopt_ddi_folder(const std::filesystem::path& source,
                                                                const std::filesystem::path& cache);

// Stores one file of an entry: written under a temporary name, flushed, then put into place
// only when no file of that name exists; an existing file must hold the same bytes.
std::expected<void, AppError> store_cache_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// The entry folders of the cache (64 hexadecimal digits, holding a manifest file), newest
// first; empty when the cache cannot be listed. Temporary folders are never named like an entry.
// Blocking, reads only metadata.
std::vector<std::filesystem::path> cached_ddi_builds(const std::filesystem::path& cache);

}  // namespace korvane::app::ddi
