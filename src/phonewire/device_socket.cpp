/*
 * Provides the default vectored write and free helpers that build complete transfers on top of
 * DeviceSocket's partial, possibly non-blocking operations. Each helper tries the non-waiting try_
 * variant first and awaits the suspending call only when the stream reports that it cannot proceed
 * at once.
 */
#include "phonewire/device_socket.hpp"

#include "phonewire/stream_error.hpp"

namespace phonewire {

// Writes from the first non-empty buffer only, so the count may cover less than all buffers. If
// every buffer is empty, 0 is returned.
asio::awaitable<IoResult<std::size_t>> DeviceSocket::write_vectored(std::span<const Bytes> buffers) {
  for (const auto& buffer : buffers) {
    if (!buffer.empty()) co_return co_await write(buffer);
  }
  co_return std::size_t{0};
}

asio::awaitable<IoResult<void>> write_all(DeviceSocket& socket, Bytes bytes) {
  while (!bytes.empty()) {
    auto written = socket.try_write(bytes);
    // A zero from try_write means "not ready", so the waiting write is tried. A zero from that
    // write means the stream takes no more, which is an error.
    if (written && *written == 0) written = co_await socket.write(bytes);
    if (!written) co_return std::unexpected(written.error());
    if (*written == 0) co_return std::unexpected(make_error_code(StreamError::write_zero));
    bytes = bytes.subspan(*written);
  }
  co_return IoResult<void>{};
}

IoResult<bool> try_write_and_flush(DeviceSocket& socket, Bytes& rest) {
  while (!rest.empty()) {
    auto taken = socket.try_write(rest);
    if (!taken) return std::unexpected(taken.error());
    // Stops without error once the stream will take no more, leaving the unwritten tail in rest
    // for the caller.
    if (*taken == 0) return false;
    rest = rest.subspan(*taken);
  }
  return socket.try_flush();
}

asio::awaitable<IoResult<void>> read_exact(DeviceSocket& socket, MutableBytes buffer) {
  while (!buffer.empty()) {
    auto ready = socket.try_read(buffer);
    if (!ready) co_return std::unexpected(ready.error());
    // nullopt means nothing has arrived yet and triggers the waiting read. An immediate 0 means
    // the peer ended the stream and ends up as unexpected EOF.
    IoResult<std::size_t> got = ready->value_or(0);
    if (!*ready) got = co_await socket.read(buffer);
    if (!got) co_return std::unexpected(got.error());
    if (*got == 0) co_return std::unexpected(make_error_code(StreamError::unexpected_eof));
    buffer = buffer.subspan(*got);
  }
  co_return IoResult<void>{};
}

}  // namespace phonewire
