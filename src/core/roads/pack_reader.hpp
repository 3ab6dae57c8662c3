#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "core/roads/pack_error.hpp"
#include "core/roads/pack_format.hpp"
#include "core/roads/road_graph.hpp"

namespace korvane::core::roads {

// The four header strings, borrowed from the bytes that hold them.
struct HeaderStrings {
  std::string_view name;
  std::string_view source;
  std::string_view attribution;
  std::string_view class_table;
};

// Checks the fixed header (magic, version, compression, flags, counts, lengths) of a file's
// first bytes; fewer than the fixed header's size is not a pack.
std::expected<pack_format::RawHeader, RoadPackError> check_fixed_header(std::span<const std::uint8_t> bytes);

// The strings that follow a checked fixed header in `bytes` (which start at the file's start).
std::expected<HeaderStrings, RoadPackError> read_header_strings(const pack_format::RawHeader& header,
                                                                std::span<const std::uint8_t> bytes);

// The header as the rest of the system sees it: strings checked, bounds in degrees.
std::expected<PackHeader, RoadPackError> read_pack_header(const pack_format::RawHeader& header,
                                                          std::span<const std::uint8_t> bytes);

// Whether decoding a pack also builds its graph's snapping grid. Built alongside, while the
// edges are linked into nodes, the grid adds far less time than built afterwards.
enum class SnapGridBuild : bool { skip, alongside };

// Checks and decodes a whole pack held in memory into a graph, with its snapping grid or without.
// Nothing partial is returned on failure.
std::expected<RoadGraph, RoadPackError> parse_road_pack(std::span<const std::uint8_t> bytes,
                                                        SnapGridBuild grid = SnapGridBuild::skip);

// Reads the file (bytes after the body are not read) and decodes it with `parse_road_pack`.
std::expected<RoadGraph, RoadPackError> read_road_pack(const std::filesystem::path& path,
                                                       SnapGridBuild grid = SnapGridBuild::skip);

// Reads only the header and its strings: no body, no checksum, no class table.
std::expected<PackHeader, RoadPackError> read_pack_info(const std::filesystem::path& path);

}  // namespace korvane::core::roads
