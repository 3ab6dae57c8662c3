/*
 * Reads the road-pack catalogue, checks whether an entry may be used, chooses the entry covering
 * given points, and works out the catalogue's address. parse_catalogue parses the whole text
 * strictly, then converts each element of "packs" with read_entry and stops at the first bad one.
 * catalogue_entry_allowed checks a parsed entry's slug and compares its origin with a catalogue
 * address. pick_catalogue_pack scores the entries by how many points fall inside their bounds.
 */
#include "app/graphs/catalogue.hpp"

#include <cstdlib>

#include "app/graphs/installed_packs.hpp"
#include "base/build_config.hpp"
#include "base/http/client.hpp"
#include "base/json/strict.hpp"
#include "base/text/ascii.hpp"
#include "base/utf8.hpp"

namespace korvane::app::graphs {
namespace {

using Json = base::json::Json;

std::expected<Published, std::string> read_entry(const Json& value, std::size_t index) {
  // Every error text starts with the entry's index, so a bad url in the third entry reads "pack 2:
  // "url" is not text".
  const std::string where = "pack " + std::to_string(index) + ": ";
  if (!value.is_object()) return std::unexpected(where + "is not an object");
  Published entry;
  // Reads a required string member; absent and non-string members give the same message.
  const auto text = [&](const char* key, std::string& out) -> std::expected<void, std::string> {
    const auto found = value.find(key);
    if (found == value.end() || !found->is_string()) return std::unexpected(where + "\"" + key + "\" is not text");
    out = found->get<std::string>();
    return {};
  };
  if (auto ok = text("slug", entry.slug); !ok) return std::unexpected(ok.error());
  if (auto ok = text("name", entry.name); !ok) return std::unexpected(ok.error());
  if (auto ok = text("url", entry.url); !ok) return std::unexpected(ok.error());
  // An absent bytes leaves the default 0. Unlike bounds and attribution, any present value, null
  // included, goes to as_u64.
  if (const auto bytes = value.find("bytes"); bytes != value.end()) {
    const auto count = base::json::as_u64(*bytes);
    if (!count) return std::unexpected(where + "\"bytes\" is not a non-negative integer");
    entry.bytes = *count;
  }
  // Null bounds read as none; otherwise the value must be an array of exactly four numbers,
  // integers or floats.
  if (const auto bounds = value.find("bounds"); bounds != value.end() && !bounds->is_null()) {
    if (!bounds->is_array() || bounds->size() != 4) return std::unexpected(where + "\"bounds\" are not four numbers");
    std::array<double, 4> numbers{};
    for (std::size_t i = 0; i < 4; ++i) {
      if (!(*bounds)[i].is_number()) return std::unexpected(where + "\"bounds\" are not four numbers");
      numbers[i] = (*bounds)[i].get<double>();
    }
    entry.bounds = numbers;
  }
  if (const auto attribution = value.find("attribution"); attribution != value.end() && !attribution->is_null()) {
    if (!attribution->is_string()) return std::unexpected(where + "\"attribution\" is not text");
    entry.attribution = attribution->get<std::string>();
  }
  return entry;
}

bool slug_allowed(std::string_view slug) {
  // Empty slugs, slugs over 64 bytes, and slugs containing ".." are refused first; the character
  // check alone would let "a..b" through. For example, "alps-2" passes, "-alps" fails on its first
  // character, and "Alps" fails on its uppercase letter.
  if (slug.empty() || slug.size() > max_slug_bytes || slug.find("..") != std::string_view::npos) return false;
  const auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(slug.front())) return false;
  for (char c : slug) {
    if (!lower_or_digit(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

}  // namespace

std::expected<std::vector<Published>, std::string> parse_catalogue(std::string_view text) {
  auto document = base::json::parse_strict(text);
  // A parse failure passes the parser's own message through as the reason.
  if (!document) return std::unexpected(document.error().message);
  if (!document->is_object()) return std::unexpected(std::string("the catalogue is not an object"));
  const auto packs = document->find("packs");
  if (packs == document->end() || !packs->is_array()) return std::unexpected(std::string("\"packs\" is not an array"));
  std::vector<Published> entries;
  entries.reserve(packs->size());
  for (std::size_t i = 0; i < packs->size(); ++i) {
    auto entry = read_entry((*packs)[i], i);
    // One bad entry refuses the whole catalogue, not just that entry.
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

bool catalogue_entry_allowed(const Published& entry, std::string_view catalogue_url) {
  if (!slug_allowed(entry.slug)) return false;
  const auto pack_origin = base::http::origin_of(entry.url);
  // If either origin cannot be read the entry is refused; otherwise the two origins must be equal,
  // so a pack on another host or port fails.
  return pack_origin && pack_origin == base::http::origin_of(catalogue_url);
}

std::optional<Published> pick_catalogue_pack(std::span<const Published> entries, std::span<const core::Coordinate> points) {
  const Published* best = nullptr;
  std::size_t best_count = 0;
  double best_area = 0;
  for (const Published& entry : entries) {
    if (!entry.bounds) continue;
    const auto [west, south, east, north] = *entry.bounds;
    const std::size_t count = points_inside(Bounds{west, south, east, north}, points);
    const double area = Bounds{west, south, east, north}.area();
    // An entry holding no point never becomes best, so best stays null when no entry holds any
    // point.
    if (count == 0) continue;
    // Example: entries holding 3 points (area 10), 3 (area 4) and 5 (area 50) end on the third.
    // The second replaces the first by its smaller area, and the third wins by count. An entry
    // equal in both count and area keeps the earlier one.
    if (!best || count > best_count || (count == best_count && area < best_area)) {
      best = &entry;
      best_count = count;
      best_area = area;
    }
  }
  if (!best) return std::nullopt;
  // The chosen entry is returned as a copy, independent of the span.
  return *best;
}

std::optional<std::string> pack_catalogue_url() {
  // The variable takes precedence whenever it is valid UTF-8, even when it trims to empty, which
  // gives no catalogue instead of falling back. Invalid UTF-8 is ignored and the build address is
  // used.
  if (const char* value = std::getenv("KORVANE_PACK_CATALOGUE"); value && base::is_valid_utf8(value)) {
    const std::string_view address = base::text::trim_ascii(value);
    if (address.empty()) return std::nullopt;
    return std::string(address);
  }
  std::string_view service = base::build_config::download_url;
  if (service.empty()) return std::nullopt;
  while (service.ends_with('/')) service.remove_suffix(1);
  return std::string(service) + "/packs/index.json";
}

}  // namespace korvane::app::graphs
