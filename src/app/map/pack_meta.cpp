/*
 * Turns a pmtiles archive's fixed-size header and its JSON metadata block into a PackMeta.
 * read_pmtiles_metadata opens the file, parses the header, and converts the integer coordinates to
 * degrees. It then asks metadata_text for the metadata bytes (decompressed when gzip) and
 * read_names for the name and attribution. A bad header yields nothing, while any metadata failure
 * only leaves name and attribution unset. unescape_attribution relies on replace_all to turn HTML
 * attribution into plain text.
 */
#include "app/map/pack_meta.hpp"

#include <span>

#include "app/map/pmtiles/gzip.hpp"
#include "app/map/pmtiles/header.hpp"
#include "app/map/positional_file.hpp"
#include "app/map/text.hpp"
#include "base/json/strict.hpp"
#include "base/log/log.hpp"
#include "base/utf8.hpp"

namespace korvane::app::map {
namespace {

constexpr const char* kTarget = "korvane_app::pmtiles";
// Header coordinates are integers scaled by ten million, so dividing gives degrees: 1234567890
// becomes 123.456789.
constexpr double kE7 = 10'000'000.0;

// Nothing when the block is absent, larger than kMaxPackMetadataBytes, short, compressed by an
// unknown scheme, or not UTF-8. gunzip gets the same limit, so the decoded text is capped as well
// as the stored bytes.
std::optional<std::string> metadata_text(const PositionalFile& file, const pmtiles::Header& header) {
  if (header.metadata_length == 0 || header.metadata_length > kMaxPackMetadataBytes) return std::nullopt;
  // read_exact must fill the whole buffer, so a truncated file gives nothing rather than partial
  // JSON.
  std::string stored(static_cast<std::size_t>(header.metadata_length), '\0');
  if (!file.read_exact(header.metadata_offset, std::as_writable_bytes(std::span(stored)))) return std::nullopt;

  std::string text;
  // Any header byte other than none or gzip reaches default and is only logged at debug level.
  switch (static_cast<pmtiles::Compression>(header.internal_compression)) {
    case pmtiles::Compression::none: text = std::move(stored); break;
    case pmtiles::Compression::gzip: {
      auto plain = pmtiles::gunzip(stored, kMaxPackMetadataBytes);
      if (!plain) return std::nullopt;
      text = std::move(*plain);
      break;
    }
    default:
      KLOG(debug, kTarget, "pack metadata compression not supported", {"compression", header.internal_compression});
      return std::nullopt;
  }
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// A missing member, a non-string member or an all-space member gives nothing, so " " never becomes
// an empty name.
std::optional<std::string> trimmed_string_member(const base::json::Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  const auto trimmed = trim_unicode_space(found->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

void read_names(const std::string& text, PackMeta& meta) {
  // Plain parsing: a duplicated key is not worth refusing a pack's name over.
  auto value = base::json::Json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return;
  meta.name = trimmed_string_member(value, "name");
  if (auto attribution = trimmed_string_member(value, "attribution"))
    meta.attribution = unescape_attribution(std::move(*attribution));
}

// Matches are replaced left to right and scanning resumes after each one, so inserted text is
// never rescanned: replacing "&amp;" in "a&amp;lt;" gives "a&lt;".
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t found; (found = text.find(from, at)) != std::string::npos; at = found + from.size()) {
    out.append(text, at, found - at);
    out.append(to);
  }
  out.append(text, at);
  text = std::move(out);
}

}  // namespace

std::optional<PackMeta> read_pmtiles_metadata(const std::filesystem::path& path) {
  auto file = PositionalFile::open(path);
  if (!file) {
    KLOG(warn, kTarget, "pack unreadable", {"path", path.string()}, {"error", file.error().message()});
    return std::nullopt;
  }
  // The header always sits at offset 0 and has a fixed size.
  std::array<std::byte, pmtiles::kHeaderBytes> raw{};
  if (auto read = (*file)->read_exact(0, raw); !read) {
    KLOG(warn, kTarget, "pack header short", {"path", path.string()}, {"error", read.error().message()});
    return std::nullopt;
  }
  auto header = pmtiles::parse_header(raw);
  if (!header) {
    // Wrong magic bytes mean the file is not pmtiles at all; any other header error is reported
    // with the version it declared.
    if (header.error().problem == pmtiles::HeaderProblem::bad_magic)
      KLOG(warn, kTarget, "not a pmtiles archive", {"path", path.string()});
    else
      KLOG(warn, kTarget, "unsupported pmtiles version", {"path", path.string()}, {"version", header.error().version});
    return std::nullopt;
  }

  PackMeta meta;
  meta.min_zoom = header->min_zoom;
  meta.max_zoom = header->max_zoom;
  // An all-zero box counts as no bounds. A box must also have west < east and south < north, so a
  // box with west past east is dropped.
  const bool any_bound = header->min_lon_e7 != 0 || header->min_lat_e7 != 0 || header->max_lon_e7 != 0 ||
                         header->max_lat_e7 != 0;
  if (any_bound && header->min_lon_e7 < header->max_lon_e7 && header->min_lat_e7 < header->max_lat_e7)
    meta.bounds = std::array{header->min_lon_e7 / kE7, header->min_lat_e7 / kE7, header->max_lon_e7 / kE7,
                             header->max_lat_e7 / kE7};
  // A centre at exactly 0,0 cannot be told apart from an unset one and is left out; the header's
  // centre zoom becomes the third element.
  if (header->center_lon_e7 != 0 || header->center_lat_e7 != 0)
    meta.center = std::array{header->center_lon_e7 / kE7, header->center_lat_e7 / kE7,
                             static_cast<double>(header->center_zoom)};
  // Metadata failures are not fatal: the header-derived fields are returned either way.
  if (auto text = metadata_text(**file, *header)) read_names(*text, meta);
  return meta;
}

std::string unescape_attribution(std::string text) {
  std::string stripped;
  stripped.reserve(text.size());
  int depth = 0;
  for (const char c : text) {
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      if (depth > 0) --depth;
    } else if (depth == 0) {
      stripped.push_back(c);
    }
  }
  replace_all(stripped, "&copy;", "\xC2\xA9");
  replace_all(stripped, "&nbsp;", " ");
  replace_all(stripped, "&quot;", "\"");
  replace_all(stripped, "&#39;", "'");
  replace_all(stripped, "&lt;", "<");
  replace_all(stripped, "&gt;", ">");
  replace_all(stripped, "&amp;", "&");
  return collapse_unicode_space(stripped);
}

}  // namespace korvane::app::map
