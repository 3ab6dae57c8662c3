#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "app/map/archives.hpp"

namespace korvane::app::map {

// Largest piece of a file body produced at once, in bytes. File answers of any size are
// streamed in pieces of this size, never read whole into memory.
inline constexpr std::size_t kBodyChunkBytes = 256 * 1024;

// What the pack scheme reads of a request: the method, the URI path (still percent-encoded;
// query and fragment already removed) and the Range header, when there is one.
struct PackRequest {
  std::string method;
  std::string path;
  std::optional<std::string> range;
};

// The body of an answer: bytes in memory, optionally followed by a part of a pack file that is
// read piece by piece as the shell sends it.
class ResponseBody {
 public:
  ResponseBody() = default;
  explicit ResponseBody(std::string bytes) : head_(std::move(bytes)) {}
  ResponseBody(std::string head, ArchiveHandle file, std::uint64_t offset, std::uint64_t remaining)
      : head_(std::move(head)), file_(std::move(file)), offset_(offset), remaining_(remaining) {}

  // Bytes still to be produced.
  std::uint64_t size() const { return head_.size() + remaining_; }

  // The next piece of at most kBodyChunkBytes; an empty piece once everything was produced.
  // Blocking (reads the file); a failed read ends the body with the error.
  std::expected<std::string, std::error_code> next_chunk();

  // Every remaining byte at once (tests and small bodies).
  std::expected<std::string, std::error_code> drain();

 private:
  std::string head_;
  ArchiveHandle file_;
  std::uint64_t offset_ = 0;
  std::uint64_t remaining_ = 0;
};

struct PackResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  ResponseBody body;

  // The first header of that name (compared exactly), if any.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Where packs may be served from: the packs folder, and the single pack that
// KORVANE_MAP_SOURCE names. Read on every request, like the environment they come from.
struct PackPlaces {
  std::function<std::optional<std::filesystem::path>()> packs_dir;
  std::function<std::optional<std::string>()> map_source;

  static PackPlaces from_environment();
};

// Everything the pack scheme keeps for the run: the open archives and tile readers.
class PackService {
 public:
  explicit PackService(PackPlaces places = PackPlaces::from_environment()) : places_(std::move(places)) {}

  const PackPlaces& places() const { return places_; }
  Archives& archives() { return archives_; }
  Readers& readers() { return readers_; }

 private:
  PackPlaces places_;
  Archives archives_;
  Readers readers_;
};

// Answers one request of the "pack" scheme. Never fails: every failure is a response. Blocking
// (opens and reads files), so shells run it off their event loop.
PackResponse serve_pack_request(PackService& service, const PackRequest& request);

std::string percent_decode(std::string_view text);

struct TilePath {
  std::string archive;
  std::uint8_t z = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  bool operator==(const TilePath&) const = default;
};

// "<archive>.pmtiles/<z>/<x>/<y>.mvt" (or ".pbf"), split at the last ".pmtiles/".
std::optional<TilePath> parse_tile_path(std::string_view decoded_path);

// The path unchanged when it names a ".pmtiles" file inside the packs folder (links resolved)
// or equals the map-source pack; nothing otherwise.
std::optional<std::string> allowed_pack_path(const PackPlaces& places, std::string_view path);

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
  bool operator==(const ByteRange&) const = default;
};

// One byte range of a file of `length` bytes, or nothing when it cannot be satisfied.
std::optional<ByteRange> parse_byte_range(std::optional<std::string_view> header, std::uint64_t length);

void with_cors(PackResponse& response);
PackResponse static_response(int status, std::string_view text);

}  // namespace korvane::app::map
