/*
 * Adapts asio TCP and unix-domain stream sockets to the DeviceSocket interface through one
 * template. Each read or write is a single read_some or write_some call, so it may move fewer
 * bytes than asked. End of stream on read is reported as zero bytes rather than an error. A count
 * of waiting asynchronous writes lets try_write refuse to send ahead of them.
 */
#include "phonewire/stream_socket.hpp"

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

namespace phonewire {
namespace {

// The operation completes with an (error_code, size) pair instead of throwing, so errors become
// IoResult values.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

template <typename Socket>
std::string endpoint_text(const Socket& socket) {
  std::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  // describe never fails: an endpoint that cannot be read shows as "unconnected".
  if (ec) return "unconnected";
  if constexpr (std::is_same_v<Socket, asio::ip::tcp::socket>) {
    return fmt::format("tcp {}:{}", remote.address().to_string(), remote.port());
  } else {
    return fmt::format("unix {}", remote.path());
  }
}

template <typename Socket>
class StreamSocket final : public DeviceSocket {
 public:
  // The socket is put in non-blocking mode, so that `try_write` never waits; the waiting calls
  // work the same either way.
  explicit StreamSocket(Socket socket) : socket_(std::move(socket)) {
    std::error_code ignored;
    // A failure to switch to non-blocking mode is ignored.
    socket_.non_blocking(true, ignored);
  }

  asio::awaitable<IoResult<std::size_t>> read(MutableBytes buffer) override {
    // An empty buffer returns 0 without touching the socket. That 0 looks the same as end of
    // stream.
    if (buffer.empty()) co_return std::size_t{0};
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), use_tuple);
    // EOF becomes 0 bytes, the end-of-stream signal, not an error.
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return std::unexpected(ec);
    co_return n;
  }

  asio::awaitable<IoResult<std::size_t>> write(Bytes bytes) override {
    if (bytes.empty()) co_return std::size_t{0};
    // The counter stays raised across the suspension, so a try_write made meanwhile sees the
    // pending write.
    ++waiting_writes_;
    auto [ec, n] = co_await socket_.async_write_some(asio::buffer(bytes.data(), bytes.size()), use_tuple);
    --waiting_writes_;
    if (ec) co_return std::unexpected(ec);
    co_return n;
  }

  asio::awaitable<IoResult<std::size_t>> write_vectored(std::span<const Bytes> buffers) override {
    std::vector<asio::const_buffer> parts;
    parts.reserve(buffers.size());
    for (const auto& b : buffers) parts.emplace_back(b.data(), b.size());
    ++waiting_writes_;
    auto [ec, n] = co_await socket_.async_write_some(parts, use_tuple);
    --waiting_writes_;
    if (ec) co_return std::unexpected(ec);
    co_return n;
  }

  // One send call; a write still waiting keeps its place ahead of these bytes.
  IoResult<std::size_t> try_write(Bytes bytes) override {
    // Returns 0, not an error, when a write is waiting or the socket would block. The caller keeps
    // its bytes and tries again later.
    if (bytes.empty() || waiting_writes_ > 0) return std::size_t{0};
    std::error_code ec;
    const std::size_t n = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return std::size_t{0};
    if (ec) return std::unexpected(ec);
    return n;
  }

  // Nothing is buffered here.
  IoResult<bool> try_flush() override { return true; }

  bool is_write_vectored() const override { return true; }

  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }

  asio::awaitable<IoResult<void>> shutdown() override {
    std::error_code ec;
    socket_.shutdown(Socket::shutdown_send, ec);
    // A socket that is not connected counts as already shut down.
    if (ec && ec != asio::error::not_connected) co_return std::unexpected(ec);
    co_return IoResult<void>{};
  }

  std::string describe() const override { return endpoint_text(socket_); }

 private:
  Socket socket_;
  int waiting_writes_ = 0;
};

}  // namespace

DeviceSocketPtr wrap_tcp_socket(asio::ip::tcp::socket socket) {
  std::error_code ignored;
  // Nagle's algorithm is turned off so small writes go out at once; a failure to set this is
  // ignored.
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  return std::make_unique<StreamSocket<asio::ip::tcp::socket>>(std::move(socket));
}

DeviceSocketPtr wrap_unix_socket(asio::local::stream_protocol::socket socket) {
  return std::make_unique<StreamSocket<asio::local::stream_protocol::socket>>(std::move(socket));
}

}  // namespace phonewire
