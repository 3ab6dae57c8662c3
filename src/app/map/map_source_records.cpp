/*
 * Writes PackDto and MapSourceDto as compact JSON, appending to a string the caller owns. The
 * small helpers write separators, number arrays and nulls. key places commas by looking at the
 * last character written, so each object must open with '{' before its first key.
 */
#include "app/map/map_source_records.hpp"

#include <span>
#include <string_view>

#include "base/json/write.hpp"

namespace korvane::app::map {
namespace {

using base::json::append_number;
using base::json::append_string;

// The first member of an object follows '{' directly; every other member gets a comma. `out` must
// not be empty, which holds because each caller has just pushed '{'.
void key(std::string& out, std::string_view name) {
  if (out.back() != '{') out.push_back(',');
  append_string(out, name);
  out.push_back(':');
}

// Values are comma-separated inside brackets; an empty span gives "[]".
void numbers(std::string& out, std::span<const double> values) {
  out.push_back('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_number(out, values[i]);
  }
  out.push_back(']');
}

// The fixed-size arrays convert to a span for numbers.
template <std::size_t N>
void optional_numbers(std::string& out, const std::optional<std::array<double, N>>& values) {
  if (values)
    numbers(out, *values);
  else
    out += "null";
}

void optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text)
    append_string(out, *text);
  else
    out += "null";
}

}  // namespace

void pack_to_json(const PackDto& pack, std::string& out) {
  out.push_back('{');
  // The comma operator keeps key and value on one line and runs key first.
  key(out, "name"), append_string(out, pack.name);
  key(out, "schema"), append_string(out, pack.schema);
  key(out, "archive"), append_string(out, pack.archive);
  key(out, "min_zoom"), out += std::to_string(pack.min_zoom);
  key(out, "max_zoom"), out += std::to_string(pack.max_zoom);
  key(out, "bounds"), optional_numbers(out, pack.bounds);
  key(out, "center"), optional_numbers(out, pack.center);
  key(out, "attribution"), append_string(out, pack.attribution);
  out.push_back('}');
}

void map_source_to_json(const MapSourceDto& source, std::string& out) {
  out.push_back('{');
  key(out, "kind"), append_string(out, source.kind);
  key(out, "schema"), append_string(out, source.schema);
  key(out, "name"), optional_text(out, source.name);
  // Packs are written inline as nested objects; no packs gives "[]".
  key(out, "packs"), out.push_back('[');
  for (std::size_t i = 0; i < source.packs.size(); ++i) {
    if (i > 0) out.push_back(',');
    pack_to_json(source.packs[i], out);
  }
  out.push_back(']');
  key(out, "archive"), optional_text(out, source.archive);
  key(out, "tiles"), out.push_back('[');
  for (std::size_t i = 0; i < source.tiles.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_string(out, source.tiles[i]);
  }
  out.push_back(']');
  key(out, "glyphs"), optional_text(out, source.glyphs);
  key(out, "sprite"), optional_text(out, source.sprite);
  key(out, "min_zoom"), out += std::to_string(source.min_zoom);
  key(out, "max_zoom"), out += std::to_string(source.max_zoom);
  key(out, "tile_size"), out += std::to_string(source.tile_size);
  key(out, "attribution"), append_string(out, source.attribution);
  key(out, "bounds"), optional_numbers(out, source.bounds);
  key(out, "center"), optional_numbers(out, source.center);
  // The comma is written by hand because this member is not written through key.
  out.push_back(',');
  reason_member_to_json("degraded", source.degraded, out);
  // The overview is a nested pack object, or null.
  key(out, "overview");
  if (source.overview)
    pack_to_json(*source.overview, out);
  else
    out += "null";
  out.push_back('}');
}

}  // namespace korvane::app::map
