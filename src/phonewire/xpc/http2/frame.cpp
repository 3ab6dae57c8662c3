/*
 * Converts between bytes and the Frame variant. parse_http2_frame reads one frame from the front
 * of a buffer, and the encode functions build the frames this side sends, each starting with
 * frame_header. Parsing never drops input itself: it reports the frame's byte count in
 * ParsedFrame, and the caller removes that many bytes. RST_STREAM, GOAWAY, frame types outside the
 * parsed set, unknown settings and a malformed WINDOW_UPDATE come back as a WireError, not as a
 * frame.
 */
#include "phonewire/xpc/http2/frame.hpp"

#include <string>

#include "base/utf8.hpp"
#include "phonewire/byte_order.hpp"

namespace phonewire::xpc::http2 {
namespace {

ByteBuffer frame_header(std::size_t length, FrameType type, std::uint8_t flags, std::uint32_t stream_id) {
  ByteBuffer out;
  // Reserves room for the payload as well, so callers appending it do not reallocate.
  out.reserve(kFrameHeaderSize + length);
  put_be(out, static_cast<std::uint32_t>(length & 0xFFFFFF), 3);
  out.push_back(static_cast<std::uint8_t>(type));
  out.push_back(flags);
  put_be(out, stream_id, 4);
  return out;
}

// Valid UTF-8 sequences are kept; every byte that does not start one becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    // The width is taken from the lead byte alone. A byte that cannot start a sequence, such as a
    // continuation byte, is tried with width 2 and fails validation. Each failure replaces one
    // byte with U+FFFD and moves on by one byte.
    const std::size_t width = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    const auto piece = bytes.substr(at, width);
    if (piece.size() == width && korvane::base::is_valid_utf8(piece)) {
      out += piece;
      at += width;
    } else {
      out += "\xEF\xBF\xBD";
      ++at;
    }
  }
  return out;
}

std::string go_away_text(std::span<const std::uint8_t> payload) {
  // A GOAWAY payload starts with a 4-byte last stream id and a 4-byte error code; only the bytes
  // after those eight are text.
  if (payload.size() < 8) return "<MISSING>";
  auto rest = payload.subspan(8);
  return lossy_utf8(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
}

}  // namespace

std::expected<std::optional<ParsedFrame>, WireError> parse_http2_frame(std::span<const std::uint8_t> bytes) {
  // Two cases need more bytes: fewer than 9 header bytes, or a header whose payload has not fully
  // arrived. For example, a length of 10 with 15 bytes present leaves 6 payload bytes, which is
  // too few. The subtraction cannot wrap because of the first check.
  if (bytes.size() < kFrameHeaderSize) return std::nullopt;
  const std::size_t length = load_be(bytes.data(), 3);  // at most 2^24 - 1: the field bounds itself
  if (bytes.size() - kFrameHeaderSize < length) return std::nullopt;
  const std::uint8_t type = bytes[3];
  const std::uint8_t flags = bytes[4];
  const std::uint32_t stream_id = load_be(bytes.data() + 5, 4);
  const auto payload = bytes.subspan(kFrameHeaderSize, length);
  const std::size_t consumed = kFrameHeaderSize + length;

  switch (type) {
    case static_cast<std::uint8_t>(FrameType::data):
      return ParsedFrame{DataFrame{stream_id, ByteBuffer(payload.begin(), payload.end())}, consumed};
    // The header block is not read; only the stream id and flags are kept.
    case static_cast<std::uint8_t>(FrameType::headers): return ParsedFrame{HeadersFrame{stream_id, flags}, consumed};
    case static_cast<std::uint8_t>(FrameType::rst_stream):
      return std::unexpected(WireError::of(WireError::Kind::http_stream_reset));
    case static_cast<std::uint8_t>(FrameType::settings): {
      SettingsFrame frame{stream_id, flags, {}};
      // Entries are 6 bytes: a 2-byte id and a 4-byte value. Trailing bytes that do not fill an
      // entry are ignored.
      for (std::size_t at = 0; at + 6 <= payload.size(); at += 6) {
        const auto id = static_cast<std::uint16_t>(load_be(payload.data() + at, 2));
        const std::uint32_t value = load_be(payload.data() + at + 2, 4);
        // Only ids 3 and 4, the two Setting::Kind values, are accepted, so the cast below is
        // always to a named enumerator.
        if (id != 3 && id != 4) return std::unexpected(WireError::of(WireError::Kind::unknown_http_setting, id));
        frame.settings.push_back({static_cast<Setting::Kind>(id), value});
      }
      return ParsedFrame{std::move(frame), consumed};
    }
    case static_cast<std::uint8_t>(FrameType::go_away): {
      WireError error = WireError::of(WireError::Kind::http_go_away);
      error.text = go_away_text(payload);
      return std::unexpected(std::move(error));
    }
    case static_cast<std::uint8_t>(FrameType::window_update):
      // The payload must be exactly 4 bytes, the 32-bit increment.
      if (payload.size() != 4) {
        return std::unexpected(WireError::unexpected_response("HTTP/2 window update frame body was not 4 bytes"));
      }
      return ParsedFrame{WindowUpdateFrame{stream_id, load_be(payload.data(), 4)}, consumed};
    // Any other type code fails, including types HTTP/2 defines that FrameType does not list.
    default: return std::unexpected(WireError::of(WireError::Kind::unknown_frame, type));
  }
}

ByteBuffer encode_setting(const Setting& setting) {
  ByteBuffer out;
  put_be(out, static_cast<std::uint16_t>(setting.kind), 2);
  put_be(out, setting.value, 4);
  return out;
}

ByteBuffer encode_settings_frame(std::uint32_t stream_id, std::uint8_t flags, std::span<const Setting> settings) {
  // With an empty span this is a bare 9-byte frame, which is how the SETTINGS acknowledgement is
  // built.
  ByteBuffer out = frame_header(settings.size() * 6, FrameType::settings, flags, stream_id);
  for (const auto& setting : settings) {
    auto entry = encode_setting(setting);
    out.insert(out.end(), entry.begin(), entry.end());
  }
  return out;
}

ByteBuffer encode_window_update_frame(std::uint32_t stream_id, std::uint32_t increment) {
  ByteBuffer out = frame_header(4, FrameType::window_update, 0, stream_id);
  put_be(out, increment, 4);
  return out;
}

ByteBuffer encode_headers_frame(std::uint32_t stream_id) {
  // An empty header block with END_HEADERS and without END_STREAM, so the stream stays open for
  // DATA in both directions.
  return frame_header(0, FrameType::headers, kFlagEndHeaders, stream_id);
}

ByteBuffer encode_data_frame(std::uint32_t stream_id, std::span<const std::uint8_t> payload) {
  // Flags are 0, so no DATA frame sent here ever ends a stream.
  ByteBuffer out = frame_header(payload.size(), FrameType::data, 0, stream_id);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace phonewire::xpc::http2
