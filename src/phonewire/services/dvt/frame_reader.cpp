#include "phonewire/services/dvt/frame_reader.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace phonewire::services::dvt {
namespace {

// Bytes read into the message buffer at a time.
constexpr std::size_t kReadChunk = 64 * 1024;
// The most a kept message buffer holds on to between messages.
constexpr std::size_t kKeptBufferBytes = 64 * 1024;

}  // namespace

asio::awaitable<std::expected<Message, PhonewireError>> read_dtx_message(DeviceSocket& socket) {
  ByteVector body;
  co_return co_await read_dtx_message(socket, body);
}

asio::awaitable<std::expected<Message, PhonewireError>> read_dtx_message(DeviceSocket& socket, ByteVector& body) {
  if (body.capacity() > kKeptBufferBytes) ByteVector().swap(body);
  body.clear();
  for (std::size_t frames = 1;; ++frames) {
    if (frames > kMaxFramesPerMessage) {
      co_return std::unexpected(PhonewireError::unexpected_response(
          fmt::format("message spread over more than {} frames", kMaxFramesPerMessage)));
    }
    std::array<std::uint8_t, kMessageHeaderSize> header_bytes{};
    if (auto read = co_await read_exact(socket, header_bytes); !read) {
      co_return std::unexpected(PhonewireError::socket(read.error()));
    }
    const MessageHeader header = decode_message_header(header_bytes);
    // The opening frame of a fragmented message carries only the header.
    if (header.fragment_count >= 2 && header.fragment_id == 0) continue;

    if (header.length > kMaxFrameLength) {
      co_return std::unexpected(PhonewireError::unexpected_response(
          fmt::format("frame of {} bytes exceeds the {}-byte limit", header.length, kMaxFrameLength)));
    }
    if (header.length > kMaxMessageSize - body.size()) {
      co_return std::unexpected(PhonewireError::unexpected_response(
          fmt::format("message exceeds the {}-byte limit", kMaxMessageSize)));
    }
    // The buffer grows as bytes arrive, so an announced length alone reserves nothing.
    for (std::size_t remaining = header.length; remaining > 0;) {
      const std::size_t start = body.size();
      const std::size_t chunk = std::min(remaining, kReadChunk);
      body.resize(start + chunk);
      if (auto read = co_await read_exact(socket, MutableBytes(body).subspan(start)); !read) {
        co_return std::unexpected(PhonewireError::socket(read.error()));
      }
      remaining -= chunk;
    }
    if (header.fragment_id != static_cast<std::uint16_t>(header.fragment_count - 1)) continue;
    co_return decode_message_body(header, body);
  }
}

}  // namespace phonewire::services::dvt
