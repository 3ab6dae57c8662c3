#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace korvane::core::roads {

// Why a road pack could not be read. Each case renders a fixed text; `kind_name` and `hint`
// are what the interface's error record carries.
struct RoadPackError {
  enum class Kind { not_a_pack, version, compression, truncated, corrupt, checksum, io };

  Kind kind = Kind::not_a_pack;
  std::uint8_t byte = 0;    // version or compression byte
  std::string_view detail;  // corrupt: one of the texts in `corrupt_detail`
  std::string path;         // io: the path's display text
  std::error_code io_error;

  static RoadPackError not_a_pack() { return {Kind::not_a_pack}; }
  static RoadPackError version(std::uint8_t byte) { return {Kind::version, byte}; }
  static RoadPackError compression(std::uint8_t byte) { return {Kind::compression, byte}; }
  static RoadPackError truncated() { return {Kind::truncated}; }
  static RoadPackError corrupt(std::string_view detail) { return {Kind::corrupt, 0, detail}; }
  static RoadPackError checksum() { return {Kind::checksum}; }
  static RoadPackError io(std::string path, std::error_code error) {
    return {Kind::io, 0, {}, std::move(path), error};
  }

  std::string text() const;
  std::string_view kind_name() const;
  std::string_view hint() const;
};

// The details of a corrupt pack, in the order the reader can meet them.
namespace corrupt_detail {
inline constexpr std::string_view not_morton = "pack is not in morton order";
inline constexpr std::string_view class_count = "class count is out of range";
inline constexpr std::string_view scale = "coordinate scale is out of range";
inline constexpr std::string_view header_length = "header length disagrees with its strings";
inline constexpr std::string_view bounds_inside_out = "bounds are inside out";
inline constexpr std::string_view no_edges = "pack holds no edges";
inline constexpr std::string_view too_few_points = "fewer points than the edges need";
inline constexpr std::string_view node_count = "node count is impossible";
inline constexpr std::string_view body_length = "body length is impossible";
inline constexpr std::string_view counts_exceed_body = "counts exceed the body";
inline constexpr std::string_view strings_not_utf8 = "header strings are not utf-8";
inline constexpr std::string_view bounds_off_earth = "bounds are not a place on earth";
inline constexpr std::string_view class_table = "class table does not hold what it claims";
inline constexpr std::string_view varint_runs_off = "a varint runs off the end of its section";
inline constexpr std::string_view varint_too_long = "a varint is too long to be a number";
inline constexpr std::string_view edge_too_short = "edge has fewer than two points";
inline constexpr std::string_view meta_ends_mid_edge = "meta section ends mid-edge";
inline constexpr std::string_view bad_direction = "edge direction is not a direction";
inline constexpr std::string_view bad_class = "edge names a class the table does not have";
inline constexpr std::string_view coordinate_range = "coordinate out of range";
inline constexpr std::string_view point_outside_bounds = "point falls outside the declared bounds";
inline constexpr std::string_view meta_left_over = "meta section has bytes left over";
inline constexpr std::string_view geometry_left_over = "geometry section has bytes left over";
inline constexpr std::string_view point_count_mismatch = "point count disagrees with the header";
inline constexpr std::string_view node_count_mismatch = "node count disagrees with the header";
// Not faults of the file itself: a download that outgrew the size limit, and a pack the machine
// could not hold once decoded.
inline constexpr std::string_view download_too_large = "download exceeds the pack size limit";
inline constexpr std::string_view out_of_memory = "pack is too large to open on this machine";
}  // namespace corrupt_detail

}  // namespace korvane::core::roads
