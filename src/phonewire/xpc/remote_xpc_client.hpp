#pragma once

#include <cstdint>
#include <map>

#include "phonewire/xpc/http2/client.hpp"
#include "phonewire/xpc/xpc_format.hpp"

namespace phonewire::xpc {

// A received message may declare a body of at most this many bytes; a longer one is refused
// rather than buffered.
inline constexpr std::uint64_t kMaxXpcBodySize = 64u << 20;
inline constexpr std::uint32_t kRootStream = 1;

// RemoteXPC over the HTTP/2 framing layer: XPC messages out as DATA on stream 1, received DATA
// reassembled into whole messages per stream. Every message sent carries message id 1.
class RemoteXpcClient {
 public:
  explicit RemoteXpcClient(http2::Http2Client http) : http_(std::move(http)) {}

  http2::Http2Client& http() { return http_; }
  std::uint64_t message_id() const { return message_id_; }

  asio::awaitable<http2::Result<void>> send_xpc_message(const XPCMessage& message);
  // The next message on the stream whose body is present and not an empty dictionary.
  asio::awaitable<http2::Result<XPCMessage>> recv_xpc_message(std::uint32_t stream_id);

 private:
  http2::Http2Client http_;
  std::map<std::uint32_t, ByteBuffer> reassembly_;
  std::uint64_t message_id_ = 1;
};

}  // namespace phonewire::xpc
