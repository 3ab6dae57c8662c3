#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "phonewire/xpc/wire_error.hpp"

// The HTTP/2 frames RemoteXPC uses: only the framing layer, with empty header blocks. Frame
// headers are 9 bytes, big-endian: 24-bit length, type, flags, 32-bit stream id.
namespace phonewire::xpc::http2 {

using ByteBuffer = std::vector<std::uint8_t>;

inline constexpr std::size_t kFrameHeaderSize = 9;
inline constexpr std::size_t kMaxDataPiece = 16'384;  // bytes per DATA frame we send
inline constexpr std::uint8_t kFlagAck = 0x1;
inline constexpr std::uint8_t kFlagEndHeaders = 0x4;

enum class FrameType : std::uint8_t {
  data = 0,
  headers = 1,
  rst_stream = 3,
  settings = 4,
  go_away = 7,
  window_update = 8,
};

struct Setting {
  enum class Kind : std::uint16_t { max_concurrent_streams = 3, initial_window_size = 4 };
  Kind kind;
  std::uint32_t value;
  bool operator==(const Setting&) const = default;
};

struct SettingsFrame {
  std::uint32_t stream_id;
  std::uint8_t flags;
  std::vector<Setting> settings;
};
struct WindowUpdateFrame {
  std::uint32_t stream_id;
  std::uint32_t increment;
};
struct HeadersFrame {
  std::uint32_t stream_id;
  std::uint8_t flags;
};
struct DataFrame {
  std::uint32_t stream_id;
  ByteBuffer payload;
};
using Frame = std::variant<SettingsFrame, WindowUpdateFrame, HeadersFrame, DataFrame>;

struct ParsedFrame {
  Frame frame;
  std::size_t consumed;  // 9 + payload length
};

// Parses the frame at the front of `bytes`. nullopt: more bytes are needed.
std::expected<std::optional<ParsedFrame>, WireError> parse_http2_frame(std::span<const std::uint8_t> bytes);

ByteBuffer encode_setting(const Setting& setting);
ByteBuffer encode_settings_frame(std::uint32_t stream_id, std::uint8_t flags, std::span<const Setting> settings);
ByteBuffer encode_window_update_frame(std::uint32_t stream_id, std::uint32_t increment);
ByteBuffer encode_headers_frame(std::uint32_t stream_id);
ByteBuffer encode_data_frame(std::uint32_t stream_id, std::span<const std::uint8_t> payload);

}  // namespace phonewire::xpc::http2
