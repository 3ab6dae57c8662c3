/*
 * Drives one HTTP/2 connection over a device socket with no background reader. connect writes the
 * opening bytes, and every later operation that has to wait (for send window in write_http2_data,
 * for data in read_http2_data) pulls frames itself through read_http2_frame. Each frame read is
 * passed to handle before it is returned: handle answers SETTINGS, adds WINDOW_UPDATE credit to
 * the send windows, and queues DATA per stream while crediting it straight back to the peer.
 * Queued DATA stays in receive_queues_ until take_queued_data removes it, and queued_bytes_ holds
 * the running total.
 */
#include "phonewire/xpc/http2/client.hpp"

#include <algorithm>
#include <string_view>

#include "base/log/log.hpp"

namespace phonewire::xpc::http2 {
namespace {

constexpr const char* kLogTarget = "phonewire::xpc::http2";
// The 24-byte client connection preface, which must be the first bytes on the connection.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Loops because a socket write may accept only part of the span; the flush runs once, after every
// byte has been handed over.
asio::awaitable<Result<void>> write_and_flush(DeviceSocket& socket, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto written = co_await socket.write(bytes);
    if (!written) co_return std::unexpected(WireError::socket(written.error()));
    // A write that accepts zero bytes would make this loop spin forever, so it is reported as a
    // broken pipe.
    if (*written == 0) co_return std::unexpected(WireError::socket(std::make_error_code(std::errc::broken_pipe)));
    bytes = bytes.subspan(*written);
  }
  if (auto flushed = co_await socket.flush(); !flushed) co_return std::unexpected(WireError::socket(flushed.error()));
  co_return Result<void>{};
}

}  // namespace

// Sends 24 preface bytes, a 21-byte SETTINGS frame (9-byte header plus two 6-byte entries) and a
// 13-byte connection WINDOW_UPDATE, 58 bytes in all, with a single write_and_flush. The peer's own
// SETTINGS is not read here; it is handled by the first read_http2_frame.
asio::awaitable<Result<Http2Client>> Http2Client::connect(DeviceSocketPtr socket) {
  Http2Client client(std::move(socket));
  const auto* preface = reinterpret_cast<const std::uint8_t*>(kPreface.data());
  const Setting ours[] = {{Setting::Kind::max_concurrent_streams, kOurMaxConcurrentStreams},
                          {Setting::Kind::initial_window_size, kOurInitialWindowSize}};
  // Built as named locals: GCC 12 mishandles temporaries inside co_await expressions.
  ByteBuffer opening(preface, preface + kPreface.size());
  const ByteBuffer settings = encode_settings_frame(0, 0, ours);
  // The connection window starts at 65,535, so adding 983,041 brings it to 1,048,576.
  const ByteBuffer window = encode_window_update_frame(0, kConnectionWindowBoost);
  opening.insert(opening.end(), settings.begin(), settings.end());
  opening.insert(opening.end(), window.begin(), window.end());
  // On a failed write the client and its socket are dropped with the error.
  if (auto r = co_await write_and_flush(*client.socket_, opening); !r) co_return std::unexpected(r.error());
  co_return std::move(client);
}

asio::awaitable<Result<void>> Http2Client::send(const ByteBuffer& bytes) { co_return co_await write_and_flush(*socket_, bytes); }

// Creates the stream's entry on first use, starting at the current initial_stream_window_, so a
// WINDOW_UPDATE or a write for an unseen stream has a window to adjust.
std::int64_t& Http2Client::stream_window(std::uint32_t stream_id) {
  return send_windows_.try_emplace(stream_id, initial_stream_window_).first->second;
}

// Unlike stream_window, this never creates an entry: a stream that was never written to or
// credited gives nullopt.
std::optional<std::int64_t> Http2Client::stream_send_window(std::uint32_t stream_id) const {
  auto it = send_windows_.find(stream_id);
  return it == send_windows_.end() ? std::nullopt : std::optional(it->second);
}

asio::awaitable<Result<void>> Http2Client::open_http2_stream(std::uint32_t stream_id) {
  // Registers the receive queue before the HEADERS frame goes out, so DATA for this stream is
  // queued without the "not in cache" warning.
  receive_queues_.try_emplace(stream_id);
  const ByteBuffer frame = encode_headers_frame(stream_id);
  co_return co_await send(frame);
}

asio::awaitable<Result<void>> Http2Client::write_http2_data(std::uint32_t stream_id, std::span<const std::uint8_t> bytes) {
  // An empty write still sends one DATA frame with no payload, and it does not wait for window,
  // since it consumes none.
  if (bytes.empty()) {
    const ByteBuffer frame = encode_data_frame(stream_id, bytes);
    co_return co_await send(frame);
  }
  // Sends in DATA frames of at most kMaxDataPiece bytes; 40,000 bytes go out as 16,384, 16,384 and
  // 7,232.
  for (std::size_t at = 0; at < bytes.size(); at += kMaxDataPiece) {
    const auto piece = bytes.subspan(at, std::min(kMaxDataPiece, bytes.size() - at));
    const auto need = static_cast<std::int64_t>(piece.size());
    for (;;) {
      // Reads frames until both the connection window and the stream window cover this piece;
      // handle applies each WINDOW_UPDATE, and any DATA read meanwhile is queued, not lost. Both
      // windows are checked again after every frame read.
      while (connection_send_window_ < need) {
        if (auto r = co_await read_http2_frame(); !r) co_return std::unexpected(r.error());
      }
      if (stream_window(stream_id) >= need) break;
      if (auto r = co_await read_http2_frame(); !r) co_return std::unexpected(r.error());
    }
    const ByteBuffer frame = encode_data_frame(stream_id, piece);
    // Each piece is written without a flush; one flush at the end covers all pieces.
    for (std::span<const std::uint8_t> rest(frame); !rest.empty();) {
      auto written = co_await socket_->write(rest);
      if (!written) co_return std::unexpected(WireError::socket(written.error()));
      if (*written == 0) co_return std::unexpected(WireError::socket(std::make_error_code(std::errc::broken_pipe)));
      rest = rest.subspan(*written);
    }
    // Both windows are charged only after the whole frame has been written.
    connection_send_window_ -= need;
    stream_window(stream_id) -= need;
  }
  if (auto flushed = co_await socket_->flush(); !flushed) co_return std::unexpected(WireError::socket(flushed.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<Frame>> Http2Client::read_http2_frame() {
  for (;;) {
    // Frames already buffered are returned first, without touching the socket.
    auto parsed = parse_http2_frame(read_buffer_);
    if (!parsed) co_return std::unexpected(parsed.error());
    if (*parsed) {
      // Drops exactly the bytes of the parsed frame; anything after it stays for the next call.
      read_buffer_.erase(read_buffer_.begin(), read_buffer_.begin() + static_cast<std::ptrdiff_t>((*parsed)->consumed));
      Frame frame = std::move((*parsed)->frame);
      // Every frame is handled before the caller sees it, so window, acknowledgement and queue
      // effects happen even when the caller only waits for something else.
      if (auto handled = co_await handle(frame); !handled) co_return std::unexpected(handled.error());
      co_return frame;
    }
    const std::size_t old_size = read_buffer_.size();
    // Grows the buffer by kReadChunk and reads into the new tail.
    read_buffer_.resize(old_size + kReadChunk);
    auto got = co_await socket_->read(std::span(read_buffer_).subspan(old_size));
    // Shrinks the buffer back to the bytes actually received before the error check, so a failed
    // read leaves no unread filler in it.
    read_buffer_.resize(old_size + (got ? *got : 0));
    if (!got) co_return std::unexpected(WireError::socket(got.error()));
    // A read of zero bytes means the peer closed the connection.
    if (*got == 0) co_return std::unexpected(WireError::unexpected_response("HTTP/2 connection closed by peer"));
  }
}

asio::awaitable<Result<void>> Http2Client::handle(const Frame& frame) {
  if (const auto* settings = std::get_if<SettingsFrame>(&frame)) {
    // An acknowledgement of our SETTINGS needs no answer. The test is for flags equal to kFlagAck,
    // not a bit test.
    if (settings->flags == kFlagAck) co_return Result<void>{};
    for (const auto& setting : settings->settings) {
      if (setting.kind != Setting::Kind::initial_window_size) continue;
      // A new initial window shifts every existing stream window by the difference. Going from
      // 65,535 to 1,048,576 adds 983,041 to each; a smaller value can leave a window negative.
      const std::int64_t delta = static_cast<std::int64_t>(setting.value) - initial_stream_window_;
      for (auto& [id, window] : send_windows_) window += delta;
      initial_stream_window_ = setting.value;
    }
    // Every non-ack SETTINGS is acknowledged with an empty SETTINGS carrying the ACK flag on the
    // same stream id.
    const ByteBuffer ack = encode_settings_frame(settings->stream_id, kFlagAck, {});
    co_return co_await send(ack);
  }
  if (const auto* update = std::get_if<WindowUpdateFrame>(&frame)) {
    // Stream id 0 credits the connection window; any other id credits that stream, creating its
    // entry if needed.
    if (update->stream_id == 0) {
      connection_send_window_ += update->increment;
    } else {
      stream_window(update->stream_id) += update->increment;
    }
    co_return Result<void>{};
  }
  if (const auto* data = std::get_if<DataFrame>(&frame)) {
    const std::size_t length = data->payload.size();
    KLOG(debug, kLogTarget,
         "Got data frame for " + std::to_string(data->stream_id) + " with " + std::to_string(length) + " bytes");
    // DATA for a stream nobody opened or read is still queued, under a new queue.
    auto queue = receive_queues_.find(data->stream_id);
    if (queue == receive_queues_.end()) {
      KLOG(warn, kLogTarget, "Received message for stream ID " + std::to_string(data->stream_id) + " not in cache");
      queue = receive_queues_.try_emplace(data->stream_id).first;
    }
    // Written as a subtraction so the check cannot overflow; queued_bytes_ never exceeds
    // kMaxQueuedBytes, since it only grows past this check.
    if (length > kMaxQueuedBytes - queued_bytes_) {
      co_return std::unexpected(WireError::unexpected_response("HTTP/2 peer sent more data than is read"));
    }
    queued_bytes_ += length;
    queue->second.push_back(data->payload);
    // Non-empty DATA is credited back at once, on the connection and on the stream, so the peer's
    // windows never shrink. An empty payload is still queued, and read_http2_data returns it as an
    // empty buffer.
    if (length > 0) {
      ByteBuffer updates = encode_window_update_frame(0, static_cast<std::uint32_t>(length));
      const ByteBuffer on_stream = encode_window_update_frame(data->stream_id, static_cast<std::uint32_t>(length));
      updates.insert(updates.end(), on_stream.begin(), on_stream.end());
      co_return co_await send(updates);
    }
  }
  co_return Result<void>{};
}

// Queues are first in, first out; the byte count drops as each payload is taken.
std::optional<ByteBuffer> Http2Client::take_queued_data(std::uint32_t stream_id) {
  auto it = receive_queues_.find(stream_id);
  if (it == receive_queues_.end() || it->second.empty()) return std::nullopt;
  ByteBuffer payload = std::move(it->second.front());
  it->second.pop_front();
  queued_bytes_ -= payload.size();
  return payload;
}

asio::awaitable<Result<ByteBuffer>> Http2Client::read_http2_data(std::uint32_t stream_id) {
  // Creates the queue, so DATA that arrives while waiting is queued without the warning.
  receive_queues_.try_emplace(stream_id);
  for (;;) {
    if (auto payload = take_queued_data(stream_id)) co_return std::move(*payload);
    if (auto r = co_await read_http2_frame(); !r) co_return std::unexpected(r.error());
  }
}

}  // namespace phonewire::xpc::http2
