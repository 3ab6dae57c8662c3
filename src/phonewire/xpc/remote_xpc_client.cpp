/*
 * Carries XPC messages over an Http2Client. Sending encodes one message and writes it as DATA on
 * the root stream. Receiving keeps a byte buffer per stream in reassembly_, appends queued DATA
 * payloads to it, and decodes until a whole message is present. Reading a frame for one stream can
 * queue data for another; that data waits in the HTTP/2 client until its stream is read.
 */
#include "phonewire/xpc/remote_xpc_client.hpp"

namespace phonewire::xpc {
namespace {

bool is_filler(const XPCMessage& message) {
  // A message with no body counts as filler, as does one whose body is an empty dictionary;
  // recv_xpc_message skips both.
  if (!message.message) return true;
  const auto* dict = message.message->get_if<XPCDictionary>();
  return dict != nullptr && dict->empty();
}

}  // namespace

asio::awaitable<http2::Result<void>> RemoteXpcClient::send_xpc_message(const XPCMessage& message) {
  const ByteBuffer bytes = encode_xpc_message(message, message_id_);
  co_return co_await http_.write_http2_data(kRootStream, bytes);
}

asio::awaitable<http2::Result<XPCMessage>> RemoteXpcClient::recv_xpc_message(std::uint32_t stream_id) {
  // The buffer persists between calls, so bytes after one message are the start of the next.
  ByteBuffer& buffer = reassembly_[stream_id];
  for (;;) {
    auto decoded = decode_xpc_message(buffer);
    if (decoded) {
      // A decoded message lies wholly inside the buffer, so this sum cannot overflow.
      const auto size = kMessageHeaderSize + static_cast<std::size_t>(xpc_declared_body_length(buffer));
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
      if (is_filler(*decoded)) continue;
      co_return std::move(*decoded);
    }
    const auto kind = decoded.error().kind;
    // These two kinds are handled as an incomplete message: more data is appended and decoding is
    // tried again. Every other error ends the call.
    if (kind != WireError::Kind::not_enough_bytes && kind != WireError::Kind::size_mismatch) {
      co_return std::unexpected(decoded.error());
    }
    // size_mismatch is only returned once the full header is present, so the declared length can
    // be read here.
    if (kind == WireError::Kind::size_mismatch && xpc_declared_body_length(buffer) > kMaxXpcBodySize) {
      co_return std::unexpected(WireError::unexpected_response("XPC message body larger than 64 MiB"));
    }
    for (;;) {
      // Takes one payload for this stream if one is queued, or reads frames until one is.
      if (auto payload = http_.take_queued_data(stream_id)) {
        buffer.insert(buffer.end(), payload->begin(), payload->end());
        break;
      }
      if (auto frame = co_await http_.read_http2_frame(); !frame) co_return std::unexpected(frame.error());
    }
  }
}

}  // namespace phonewire::xpc
