#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/coordinate.hpp"

// The road-pack catalogue document the maker's service publishes at "packs/index.json": one
// entry per downloadable region, in the maker's order.
namespace korvane::app::graphs {

// One catalogue entry.
struct Published {
  std::string slug;  // file-name stem of the pack
  std::string name;  // display name of the region
  std::string url;   // absolute address of the pack file
  std::uint64_t bytes = 0;                     // as the catalogue states it; never checked
  std::optional<std::array<double, 4>> bounds;  // west, south, east, north in degrees
  std::optional<std::string> attribution;
};

// Limits of the catalogue slug.
inline constexpr std::size_t max_slug_bytes = 64;

// Reads a catalogue document: an object whose "packs" member is an array of entries. The
// whole document is refused (with the reason) for a missing or repeated "packs", text after the
// object, or any entry that breaks the rules: a missing or non-text slug, name or url, a repeated
// key, a "bytes" that is not a non-negative integer, "bounds" that are not null or exactly four
// numbers, an "attribution" that is not text or null. Unknown keys are ignored.
std::expected<std::vector<Published>, std::string> parse_catalogue(std::string_view text);

// Whether an entry may be used: its slug is 1 to 64 bytes of a-z, 0-9, "-", "." and "_",
// starting with a letter or digit and without "..", and its url has the catalogue's origin
// (scheme, host and port).
bool catalogue_entry_allowed(const Published& entry, std::string_view catalogue_url);

// The entry whose bounds hold most of the points; equal counts go to the smaller bounds, then
// to the earlier entry. Entries without bounds are never chosen. Nothing when no entry holds a
// point.
std::optional<Published> pick_catalogue_pack(std::span<const Published> entries, std::span<const core::Coordinate> points);

// The catalogue's address: KORVANE_PACK_CATALOGUE trimmed of surrounding white space when it is
// set to valid UTF-8 (empty after trimming: no catalogue), else the download service's address
// from the build configuration followed by "/packs/index.json" (no address: no catalogue).
std::optional<std::string> pack_catalogue_url();

}  // namespace korvane::app::graphs
