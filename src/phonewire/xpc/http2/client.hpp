#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>

#include "phonewire/device_socket.hpp"
#include "phonewire/xpc/http2/frame.hpp"

namespace phonewire::xpc::http2 {

template <typename T>
using Result = std::expected<T, WireError>;

inline constexpr std::size_t kReadChunk = 16'384;                 // bytes per socket read
inline constexpr std::int64_t kDefaultWindow = 65'535;            // HTTP/2 initial windows
inline constexpr std::uint32_t kOurMaxConcurrentStreams = 100;
inline constexpr std::uint32_t kOurInitialWindowSize = 1'048'576;
inline constexpr std::uint32_t kConnectionWindowBoost = 983'041;  // makes our connection window 1 MiB
// Received DATA waiting in stream queues is capped, since every frame is acknowledged on
// arrival and flow control therefore never stops the peer.
inline constexpr std::size_t kMaxQueuedBytes = 64u << 20;

// The framing layer of HTTP/2 as RemoteXPC uses it: streams are plain byte channels. There is
// no background reader; frames are read only while an operation waits for bytes, window or data.
class Http2Client {
 public:
  // Writes the preface, our SETTINGS and the connection WINDOW_UPDATE. Reads nothing.
  static asio::awaitable<Result<Http2Client>> connect(DeviceSocketPtr socket);

  Http2Client(Http2Client&&) noexcept = default;
  Http2Client& operator=(Http2Client&&) noexcept = default;

  asio::awaitable<Result<void>> open_http2_stream(std::uint32_t stream_id);
  asio::awaitable<Result<void>> write_http2_data(std::uint32_t stream_id, std::span<const std::uint8_t> bytes);
  // Reads and handles one frame and gives it back.
  asio::awaitable<Result<Frame>> read_http2_frame();
  // The oldest queued DATA payload of the stream, reading frames until there is one.
  asio::awaitable<Result<ByteBuffer>> read_http2_data(std::uint32_t stream_id);
  // The oldest queued DATA payload of the stream, without reading.
  std::optional<ByteBuffer> take_queued_data(std::uint32_t stream_id);

  std::int64_t connection_send_window() const { return connection_send_window_; }
  std::optional<std::int64_t> stream_send_window(std::uint32_t stream_id) const;
  DeviceSocket& socket() { return *socket_; }

 private:
  explicit Http2Client(DeviceSocketPtr socket) : socket_(std::move(socket)) {}
  asio::awaitable<Result<void>> send(const ByteBuffer& bytes);
  asio::awaitable<Result<void>> handle(const Frame& frame);
  std::int64_t& stream_window(std::uint32_t stream_id);

  DeviceSocketPtr socket_;
  ByteBuffer read_buffer_;
  std::map<std::uint32_t, std::deque<ByteBuffer>> receive_queues_;
  std::size_t queued_bytes_ = 0;
  std::map<std::uint32_t, std::int64_t> send_windows_;
  std::int64_t connection_send_window_ = kDefaultWindow;
  std::int64_t initial_stream_window_ = kDefaultWindow;
};

}  // namespace phonewire::xpc::http2
