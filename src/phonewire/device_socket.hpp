#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>

namespace phonewire {

using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;
template <typename T>
using IoResult = std::expected<T, std::error_code>;

// An asynchronous byte stream to one service on one phone: a multiplexer connection, a TLS
// stream over another socket, or a TCP stream inside the tunnel. Owned through one pointer and
// used by one task at a time.
class DeviceSocket {
 public:
  virtual ~DeviceSocket() = default;

  // Reads what is available into `buffer`; 0 bytes means the peer ended the stream.
  virtual asio::awaitable<IoResult<std::size_t>> read(MutableBytes buffer) = 0;
  // Writes some of `bytes`; 0 means the stream takes no more.
  virtual asio::awaitable<IoResult<std::size_t>> write(Bytes bytes) = 0;
  // Completes once everything written has been handed on.
  virtual asio::awaitable<IoResult<void>> flush() = 0;
  // Closes the sending direction.
  virtual asio::awaitable<IoResult<void>> shutdown() = 0;
  // Writes from several buffers; the default writes from the first non-empty one.
  virtual asio::awaitable<IoResult<std::size_t>> write_vectored(std::span<const Bytes> buffers);
  virtual bool is_write_vectored() const { return false; }
  virtual std::string describe() const = 0;

  // The same without waiting, so a caller spares the suspension when the stream is ready; each
  // leaves the stream as the waiting call would have. A stream that cannot tell does nothing:
  // `try_write` takes no bytes (0: call `write`), `try_read` finds none (nullopt: call `read`),
  // `try_flush` answers false (call `flush`).
  virtual IoResult<std::size_t> try_write(Bytes /*bytes*/) { return std::size_t{0}; }
  // Bytes read, 0 when the peer ended the stream, nullopt when nothing has arrived.
  virtual IoResult<std::optional<std::size_t>> try_read(MutableBytes /*buffer*/) { return std::nullopt; }
  // True when everything written has been handed on.
  virtual IoResult<bool> try_flush() { return false; }
};

using DeviceSocketPtr = std::unique_ptr<DeviceSocket>;

// Writes every byte (looping over partial writes); a zero-byte write is an error. Waits only
// when the stream cannot take the bytes at once.
asio::awaitable<IoResult<void>> write_all(DeviceSocket& socket, Bytes bytes);
// Writes and hands on what the stream takes without waiting, leaving in `rest` what it did not
// take: true when all of it went and was handed on (then nothing needs a flush).
IoResult<bool> try_write_and_flush(DeviceSocket& socket, Bytes& rest);
// Fills `buffer` completely; the stream ending first is an unexpected-EOF error. Waits only for
// bytes that have not arrived yet.
asio::awaitable<IoResult<void>> read_exact(DeviceSocket& socket, MutableBytes buffer);

}  // namespace phonewire
