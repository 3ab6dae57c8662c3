#include "app/map/pmtiles/gzip.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

namespace korvane::app::map::pmtiles {
namespace {

// zlib window bits: 15 for the largest window, +16 to accept only the gzip wrapper.
constexpr int kGzipOnly = 15 + 16;
constexpr std::size_t kMinChunk = 16 * 1024;
constexpr uInt kMaxStep = std::numeric_limits<uInt>::max();

struct Inflater {
  z_stream stream{};
  bool ready = false;
  Inflater() { ready = inflateInit2(&stream, kGzipOnly) == Z_OK; }
  ~Inflater() {
    if (ready) inflateEnd(&stream);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
};

// The shortest gzip member: 10 header bytes, an empty deflate block, 8 trailer bytes.
constexpr std::size_t kMinGzipBytes = 18;
// Deflate never compresses better than about 1032:1, so a larger claim is a lie.
constexpr std::size_t kMaxDeflateRatio = 1032;

// The decoded size stored in the gzip trailer (modulo 2^32). Only sizes buffers: the decoders
// check what they actually produce.
std::size_t stated_size(std::string_view compressed) {
  std::uint32_t size = 0;
  for (int i = 0; i < 4; ++i)
    size |= static_cast<std::uint32_t>(static_cast<unsigned char>(compressed[compressed.size() - 4 + i])) << (8 * i);
  return size;
}

std::size_t size_hint(std::string_view compressed) {
  if (compressed.size() < kMinGzipBytes) return kMinChunk;
  return std::clamp<std::size_t>(stated_size(compressed), 64, compressed.size() * kMaxDeflateRatio);
}

// One libdeflate decompressor per thread, made on first use.
libdeflate_decompressor* thread_decompressor() {
  struct Owner {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    ~Owner() { libdeflate_free_decompressor(d); }
  };
  thread_local Owner owner;
  return owner.d;
}

// Whole-buffer decoding into a buffer of the size the trailer states: the common case of one
// gzip member. Nothing when that does not fit or more follows the first member, so the streaming
// decoder decides.
std::optional<std::string> gunzip_sized(std::string_view compressed, std::size_t max_output) {
  libdeflate_decompressor* decompressor = thread_decompressor();
  if (!decompressor || compressed.size() < kMinGzipBytes) return std::nullopt;
  const std::size_t stated = stated_size(compressed);
  if (stated > max_output || stated > compressed.size() * kMaxDeflateRatio) return std::nullopt;
  std::string out(stated, '\0');
  std::size_t used_in = 0;
  std::size_t produced = 0;
  const auto result = libdeflate_gzip_decompress_ex(decompressor, compressed.data(), compressed.size(), out.data(),
                                                    out.size(), &used_in, &produced);
  if (result != LIBDEFLATE_SUCCESS || used_in != compressed.size() || produced != stated) return std::nullopt;
  return out;
}

// Whether every byte from `at` on is zero: padding after the last member, which gzip(1) and
// browsers' decoders skip.
bool only_padding(std::string_view compressed, std::size_t at) {
  return std::all_of(compressed.begin() + static_cast<std::ptrdiff_t>(at), compressed.end(),
                     [](char c) { return c == '\0'; });
}

// Streaming decoding with zlib: every member of the stream in turn, any number of output bytes
// up to the limit in all.
std::expected<std::string, GzipError> gunzip_streaming(std::string_view compressed, std::size_t max_output) {
  Inflater inflater;
  if (!inflater.ready) return std::unexpected(GzipError::corrupt);
  z_stream& z = inflater.stream;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(std::min<std::size_t>(compressed.size(), kMaxStep));
  std::size_t fed = z.avail_in;

  const std::size_t limit = max_output == std::numeric_limits<std::size_t>::max() ? max_output : max_output + 1;
  std::string out;
  out.resize(std::min(limit, size_hint(compressed)));
  std::size_t produced = 0;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= limit) return std::unexpected(GzipError::too_large);
      out.resize(std::min(limit, std::max(out.size() * 2, kMinChunk)));
    }
    if (z.avail_in == 0 && fed < compressed.size()) {
      z.avail_in = static_cast<uInt>(std::min<std::size_t>(compressed.size() - fed, kMaxStep));
      fed += z.avail_in;
    }
    z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    z.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - produced, kMaxStep));
    const uInt room = z.avail_out;
    const int status = inflate(&z, Z_NO_FLUSH);
    produced += room - z.avail_out;
    if (produced > max_output) return std::unexpected(GzipError::too_large);
    if (status == Z_STREAM_END) {
      // Another member may follow; bytes that neither start one nor pad the end are corrupt.
      const std::size_t consumed = fed - z.avail_in;
      if (only_padding(compressed, consumed)) break;
      if (inflateReset(&z) != Z_OK) return std::unexpected(GzipError::corrupt);
      continue;
    }
    if (status == Z_BUF_ERROR && z.avail_in == 0 && fed == compressed.size()) return std::unexpected(GzipError::corrupt);
    if (status != Z_OK && status != Z_BUF_ERROR) return std::unexpected(GzipError::corrupt);
  }
  out.resize(produced);
  return out;
}

}  // namespace

std::expected<std::string, GzipError> gunzip(std::string_view compressed, std::size_t max_output) {
  if (auto fast = gunzip_sized(compressed, max_output)) return std::move(*fast);
  return gunzip_streaming(compressed, max_output);
}

std::string gzip(std::string_view plain) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipOnly, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(plain.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

const char* describe(GzipError error) {
  switch (error) {
    case GzipError::corrupt: return "gzip data is corrupt";
    case GzipError::too_large: return "gzip data decodes beyond the size limit";
  }
  return "gzip error";
}

}  // namespace korvane::app::map::pmtiles
