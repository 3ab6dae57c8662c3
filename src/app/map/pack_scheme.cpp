/*
 * Answers requests of the "pack" scheme. serve_pack_request strips leading slashes and
 * percent-decodes the path, then sends tile-shaped paths to serve_tile and everything else to
 * serve_file for whole or ranged pack bytes. Both routes gate on allowed_pack_path, which admits
 * only .pmtiles files inside the resolved packs folder or the single map-source pack. Every
 * outcome, failures included, becomes a PackResponse carrying CORS headers. A file body holds its
 * first chunk in memory and streams the rest through ResponseBody::next_chunk. PackService keeps
 * the open archives and tile readers from one request to the next.
 */
#include "app/map/pack_scheme.hpp"

#include <algorithm>
#include <charconv>

#include "app/map/environment.hpp"
#include "app/map/packs_folder.hpp"
#include "app/map/real_path.hpp"
#include "app/map/text.hpp"
#include "base/log/log.hpp"
#include "base/text/ascii.hpp"

namespace korvane::app::map {
namespace {

constexpr const char* kTarget = "korvane_app::packs";
constexpr std::string_view kPackExtension = "pmtiles";
constexpr std::string_view kTileMarker = ".pmtiles/";

// A -1 result lets percent_decode leave a malformed escape such as "%zz" as literal text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
  // The digit check rejects signs and spaces that from_chars would otherwise handle; from_chars
  // reports overflow, so "256" fails for uint8_t. Leading zeros pass: "007" is 7.
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_header_text(std::string_view value) {
  // Only space, tab and visible ASCII qualify; a Range value with any other byte is ignored as if
  // absent.
  return std::ranges::all_of(value, [](char c) { return c == ' ' || c == '\t' || (c >= 0x21 && c <= 0x7E); });
}

// True when `inner` lies at or below `outer`, compared whole component by whole component.
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  // in advances together with out, so an inner path shorter than outer fails. Whole components are
  // compared, so "/packs-old/a" is not within "/packs".
  auto in = inner.begin();
  for (auto out = outer.begin(); out != outer.end(); ++out, ++in) {
    if (out->empty()) continue;  // the empty last element of a path ending in "/"
    if (in == inner.end() || *in != *out) return false;
  }
  return true;
}

void add_header(PackResponse& response, std::string_view name, std::string value) {
  response.headers.emplace_back(std::string(name), std::move(value));
}

PackResponse serve_tile(PackService& service, const TilePath& tile) {
  // A pack already open for tiles passed the path rule when it was opened, and its reader keeps
  // reading the file then approved; walking the rule through the file system again for every
  // tile would cost more than the tile itself.
  if (!open_tile_reader(service.readers(), tile.archive) && !allowed_pack_path(service.places(), tile.archive))
    return static_response(403, "not a pack");
  // Each read_tile error maps to its own status: a bad coordinate is 400, no archive is 404 and a
  // failed read is 500.
  auto read = read_tile(service.readers(), tile.archive, tile.z, tile.x, tile.y);
  if (!read) {
    switch (read.error()) {
      case TileError::bad_coordinate: return static_response(400, "not a tile coordinate");
      case TileError::no_archive: return static_response(404, "no such pack");
      case TileError::read_failed: return static_response(500, "tile read failed");
    }
  }
  // A successful read with no tile data answers 204 with an empty body; only actual tile bytes get
  // 200 and the tile headers.
  PackResponse response{.status = 204};
  with_cors(response);
  if (!*read) return response;
  response.status = 200;
  add_header(response, "Content-Type", "application/vnd.mapbox-vector-tile");
  add_header(response, "Content-Length", std::to_string((*read)->size()));
  add_header(response, "Cache-Control", "no-store");
  response.body = ResponseBody(std::move(**read));
  return response;
}

// Checks the path, opens the archive, validates the range, then reads the first chunk before
// building any success headers.
PackResponse serve_file(PackService& service, const std::string& path, const std::optional<std::string>& range_header) {
  if (!allowed_pack_path(service.places(), path)) return static_response(403, "not a pack");
  auto handle = open_archive(service.archives(), path);
  if (!handle) {
    KLOG(warn, kTarget, "pack unreadable", {"path", path}, {"error", handle.error().message()});
    return static_response(404, "no such pack");
  }
  std::optional<std::string_view> range_text;
  // A Range value containing bytes outside is_header_text is dropped, and the file is then served
  // whole with status 200.
  if (range_header && is_header_text(*range_header)) range_text = *range_header;

  // An empty file or an unsatisfiable range answers 416, with the file length reported in
  // Content-Range.
  auto range = parse_byte_range(range_text, handle->length);
  if (!range) {
    PackResponse response{.status = 416};
    add_header(response, "Content-Range", "bytes */" + std::to_string(handle->length));
    with_cors(response);
    return response;
  }
  // The range is inclusive: bytes 0-99 are 100 bytes.
  const std::uint64_t count = range->last - range->first + 1;
  // The first piece is read now, so a pack that cannot be read still gets a clean error status.
  const std::uint64_t head_count = std::min<std::uint64_t>(count, kBodyChunkBytes);
  auto head = read_range(*handle, range->first, head_count);
  if (!head) {
    KLOG(warn, kTarget, "pack read failed", {"path", path}, {"error", head.error().message()});
    return static_response(500, "short read");
  }
  KLOG(debug, kTarget, "served", {"pack", path}, {"range", range_text ? std::string(*range_text) : "whole file"},
       {"bytes", count});

  // 206 is used whenever a usable Range header was given, even when it covers the whole file.
  PackResponse response{.status = range_text ? 206 : 200};
  with_cors(response);
  add_header(response, "Content-Type", "application/octet-stream");
  add_header(response, "Accept-Ranges", "bytes");
  add_header(response, "Content-Length", std::to_string(count));
  if (range_text)
    add_header(response, "Content-Range",
               "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) + "/" +
                   std::to_string(handle->length));
  // The handle, the next offset and the byte count still owed let next_chunk keep reading after
  // this function returns.
  response.body = ResponseBody(std::move(*head), *handle, range->first + head_count, count - head_count);
  return response;
}

}  // namespace

std::expected<std::string, std::error_code> ResponseBody::next_chunk() {
  // The in-memory head comes out whole, once, before any file reads.
  if (!head_.empty()) return std::exchange(head_, std::string());
  // An empty piece signals the end of the body.
  if (remaining_ == 0) return std::string();
  const std::uint64_t count = std::min<std::uint64_t>(remaining_, kBodyChunkBytes);
  auto piece = read_range(file_, offset_, count);
  if (!piece) {
    // After a failed read remaining_ is zeroed, so the next call returns the empty end piece
    // instead of retrying.
    remaining_ = 0;
    return std::unexpected(piece.error());
  }
  offset_ += count;
  remaining_ -= count;
  return piece;
}

// Concatenates pieces until the empty end piece; on the first error the bytes gathered so far are
// discarded and the error is returned.
std::expected<std::string, std::error_code> ResponseBody::drain() {
  std::string all;
  for (;;) {
    auto piece = next_chunk();
    if (!piece) return piece;
    if (piece->empty()) return all;
    all += *piece;
  }
}

std::optional<std::string_view> PackResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  return std::nullopt;
}

// Both lambdas look up their values on each call, so a changed environment takes effect on the
// next request.
PackPlaces PackPlaces::from_environment() {
  return PackPlaces{
      .packs_dir = [] { return map::packs_dir(); },
      .map_source = [] { return environment_text("KORVANE_MAP_SOURCE"); },
  };
}

PackResponse serve_pack_request(PackService& service, const PackRequest& request) {
  // A preflight answers 204 with CORS headers for any path, without checking it.
  if (request.method == "OPTIONS") return static_response(204, "");
  std::string_view raw = request.path.empty() ? std::string_view("/") : std::string_view(request.path);
  // Slashes are stripped before decoding: "//a.pmtiles" becomes "a.pmtiles", and a path of only
  // slashes becomes empty, because npos is clamped to the size.
  raw.remove_prefix(std::min(raw.find_first_not_of('/'), raw.size()));
  const std::string decoded = percent_decode(raw);
  if (auto tile = parse_tile_path(decoded)) return serve_tile(service, *tile);
  return serve_file(service, decoded, request.range);
}

// "%41" becomes 'A', while "%zz" or a '%' with fewer than two characters after it is copied
// literally.
std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  return utf8_lossy(bytes);
}

std::optional<TilePath> parse_tile_path(std::string_view decoded_path) {
  // The last ".pmtiles/" is used: "a.pmtiles/b.pmtiles/3/4/5.mvt" gives archive
  // "a.pmtiles/b.pmtiles" and tile 3/4/5.
  const auto marker = decoded_path.rfind(kTileMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  TilePath tile;
  tile.archive = std::string(decoded_path.substr(0, marker)) + ".pmtiles";
  std::string_view rest = decoded_path.substr(marker + kTileMarker.size());
  if (rest.size() < 4 || !(rest.ends_with(".mvt") || rest.ends_with(".pbf"))) return std::nullopt;
  rest.remove_suffix(4);

  // count ends as the index of the last part, so 2 means exactly three parts. "3/4" leaves count
  // at 1, and a fourth part returns at count 3. An empty part like "3//5" later fails
  // parse_decimal.
  std::string_view parts[3];
  std::size_t count = 0;
  for (std::size_t at = 0;; ++count) {
    const auto slash = rest.find('/', at);
    if (count == 3) return std::nullopt;
    parts[count] = rest.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  if (count != 2) return std::nullopt;
  // z must fit 0-255 and x and y 32 bits; whether they fit the zoom level is left to read_tile.
  auto z = parse_decimal<std::uint8_t>(parts[0]);
  auto x = parse_decimal<std::uint32_t>(parts[1]);
  auto y = parse_decimal<std::uint32_t>(parts[2]);
  if (!z || !x || !y) return std::nullopt;
  tile.z = *z;
  tile.x = *x;
  tile.y = *y;
  return tile;
}

std::optional<std::string> allowed_pack_path(const PackPlaces& places, std::string_view path) {
  // A NUL would cut the name the file system sees short of the name checked here.
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  const std::filesystem::path candidate{std::string(path)};
  // The comparison is case-sensitive, so "A.PMTILES" is refused.
  if (file_extension(candidate) != kPackExtension) return std::nullopt;

  // A path matching the map-source pack is admitted even outside the packs folder, with no
  // file-system check.
  if (auto map_source = places.map_source ? places.map_source() : std::nullopt;
      map_source && archive_key(*map_source) == archive_key(path))
    return std::string(path);

  auto folder = places.packs_dir ? places.packs_dir() : std::nullopt;
  if (!folder) return std::nullopt;
  // Both sides are resolved through real_path before comparing, so a link or ".." inside the
  // folder that leads elsewhere is judged by where it leads.
  const auto resolved_folder = real_path(*folder);
  if (!resolved_folder) return std::nullopt;
  const auto resolved_path = real_path(candidate);
  if (!resolved_path || !is_within(*resolved_path, *resolved_folder)) return std::nullopt;
  // The caller's path is returned unchanged, not the resolved one.
  return std::string(path);
}

// Only a single range is handled. For length 1000: "bytes=100-199" gives 100..199, "bytes=900-"
// gives 900..999, and "bytes=500-5000" is clamped to 500..999. "bytes=-100" gives 900..999 and
// "bytes=-5000" gives 0..999. "bytes=1000-", "bytes=5-2" and "bytes=0-1,5-6" give nothing.
std::optional<ByteRange> parse_byte_range(std::optional<std::string_view> header, std::uint64_t length) {
  if (length == 0) return std::nullopt;
  if (!header) return ByteRange{0, length - 1};
  std::string_view text = base::text::trim_ascii(*header);
  constexpr std::string_view kUnit = "bytes=";
  if (!text.starts_with(kUnit)) return std::nullopt;
  text = base::text::trim_ascii(text.substr(kUnit.size()));
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first_side = base::text::trim_ascii(text.substr(0, dash));
  const auto second_side = base::text::trim_ascii(text.substr(dash + 1));

  ByteRange range;
  if (!first_side.empty()) {
    auto first = parse_decimal<std::uint64_t>(first_side);
    if (!first) return std::nullopt;
    range.first = *first;
    range.last = length - 1;
    if (!second_side.empty()) {
      auto last = parse_decimal<std::uint64_t>(second_side);
      if (!last) return std::nullopt;
      range.last = std::min(*last, length - 1);
    }
  } else {
    if (second_side.empty()) return std::nullopt;
    auto count = parse_decimal<std::uint64_t>(second_side);
    if (!count || *count == 0) return std::nullopt;
    range.first = *count > length ? 0 : length - *count;
    range.last = length - 1;
  }
  if (range.first >= length || range.first > range.last) return std::nullopt;
  return range;
}

void with_cors(PackResponse& response) {
  // Any origin may fetch ranged bytes, and the exposed headers let page scripts read the range and
  // length.
  add_header(response, "Access-Control-Allow-Origin", "*");
  add_header(response, "Access-Control-Allow-Methods", "GET, HEAD, OPTIONS");
  add_header(response, "Access-Control-Allow-Headers", "Range");
  add_header(response, "Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges");
}

// No Content-Type or Content-Length is added; the body is the text itself.
PackResponse static_response(int status, std::string_view text) {
  PackResponse response{.status = status};
  with_cors(response);
  response.body = ResponseBody(std::string(text));
  return response;
}

}  // namespace korvane::app::map
