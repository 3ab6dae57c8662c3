#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace korvane::app::map {

// Largest stored or decoded JSON metadata read from a pack, in bytes.
inline constexpr std::size_t kMaxPackMetadataBytes = 4 * 1024 * 1024;

// What a pack's header and metadata say about it.
struct PackMeta {
  std::optional<std::string> name;
  std::optional<std::string> attribution;
  std::uint8_t min_zoom = 0;
  std::uint8_t max_zoom = 0;
  std::optional<std::array<double, 4>> bounds;  // west, south, east, north
  std::optional<std::array<double, 3>> center;  // longitude, latitude, zoom
};

// Inspects a pack: nothing (and a warning) when it is not a readable version 3 archive; a
// record without name and attribution when only its metadata is missing or unusable.
std::optional<PackMeta> read_pmtiles_metadata(const std::filesystem::path& path);

// HTML attribution to plain text: tags stripped, a few entities replaced, white space collapsed.
std::string unescape_attribution(std::string text);

}  // namespace korvane::app::map
