#include "phonewire/device_socket.hpp"

#include "phonewire/stream_error.hpp"

namespace phonewire {

asio::awaitable<IoResult<std::size_t>> DeviceSocket::write_vectored(std::span<const Bytes> buffers) {
  for (const auto& buffer : buffers) {
    if (!buffer.empty()) co_return co_await write(buffer);
  }
  co_return std::size_t{0};
}

asio::awaitable<IoResult<void>> write_all(DeviceSocket& socket, Bytes bytes) {
  while (!bytes.empty()) {
    auto written = co_await socket.write(bytes);
    if (!written) co_return std::unexpected(written.error());
    if (*written == 0) co_return std::unexpected(make_error_code(StreamError::write_zero));
    bytes = bytes.subspan(*written);
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> read_exact(DeviceSocket& socket, MutableBytes buffer) {
  while (!buffer.empty()) {
    auto got = co_await socket.read(buffer);
    if (!got) co_return std::unexpected(got.error());
    if (*got == 0) co_return std::unexpected(make_error_code(StreamError::unexpected_eof));
    buffer = buffer.subspan(*got);
  }
  co_return IoResult<void>{};
}

}  // namespace phonewire
