#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/device/device_error.hpp"

// The signed disk-image index of the download service: which builds are on offer, the HTTPS
// folders that serve each, and every file of a build with its size and SHA-256. The document
// is an envelope whose `index` text is signed (minisign, Ed25519 over BLAKE2b-512) with the
// application's own key; nothing in it is used before the signature verifies.
namespace korvane::app::ddi {

// Largest file an index may list, in bytes (512 MiB).
inline constexpr std::uint64_t max_listed_file_bytes = std::uint64_t{512} << 20;
// Files of one build.
inline constexpr std::size_t max_build_files = 8;

struct Listed {
  std::string path;    // relative to the build's folder, "/" between folders
  std::string sha256;  // 64 hexadecimal digits
  std::uint64_t size = 0;
};

struct Build {
  std::string build;                   // the build's name, for messages
  std::vector<std::string> locations;  // HTTPS folders ending with "/", tried in order
  std::vector<Listed> files;
};

struct Index {
  std::uint32_t schema = 0;
  std::vector<Build> builds;
};

// Checks the envelope's signature with `public_key` (Base64 of a minisign public-key file),
// then reads and checks the index. Every failure is ddi_download_rejected with its reason.
std::expected<Index, core::device::DeviceError> verify_ddi_index(std::string_view document, std::string_view public_key);

// Reads and checks the index text of an envelope whose signature verified.
std::expected<Index, core::device::DeviceError> read_ddi_index(std::string_view index_text);

// Whether `path` is non-empty and made only of ordinary names when split at "/" and "\":
// no drive or share prefix, no leading separator, no leading "." and no "..".
bool is_build_relative_path(std::string_view path);

}  // namespace korvane::app::ddi
