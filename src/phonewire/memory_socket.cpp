/*
 * Connects two in-process sockets through a pair of bounded byte queues, one per direction. Each
 * socket reads from its `in_` pipe and writes to its `out_` pipe. A pipe's mutex guards its bytes
 * and close flags, and its two Notify signals wake a blocked reader when bytes or a close arrive,
 * or a blocked writer when room frees up. Both sockets hold each pipe through `shared_ptr`, so
 * either socket may be destroyed first, and closing only sets flags.
 */
#include "phonewire/memory_socket.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include "base/async/notify.hpp"

namespace phonewire {
namespace {

// One direction of the pair: a bounded byte queue.
struct Pipe {
  explicit Pipe(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::deque<std::uint8_t> bytes;
  std::size_t capacity;
  bool write_closed = false;  // writer shut down or gone: reader sees EOF after draining
  bool read_closed = false;   // reader gone: writes fail
  korvane::base::Notify readable;
  korvane::base::Notify writable;
};

class MemorySocket final : public DeviceSocket {
 public:
  MemorySocket(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out, const char* name)
      : in_(std::move(in)), out_(std::move(out)), name_(name) {}

  // Marks this end's writing direction closed, so the peer reads EOF once it drains, and its
  // reading direction closed, so the peer's writes fail with broken_pipe.
  ~MemorySocket() override {
    close_side(*out_, true);
    close_side(*in_, false);
  }

  asio::awaitable<IoResult<std::size_t>> read(MutableBytes buffer) override {
    for (;;) {
      {
        std::lock_guard lock(in_->mutex);
        if (!in_->bytes.empty()) {
          // Returns whatever is queued, up to the buffer size: with 10 bytes queued and a 4-byte
          // buffer, 4 are returned and 6 stay for the next read.
          const std::size_t n = std::min(buffer.size(), in_->bytes.size());
          std::copy_n(in_->bytes.begin(), n, buffer.begin());
          in_->bytes.erase(in_->bytes.begin(), in_->bytes.begin() + static_cast<std::ptrdiff_t>(n));
          in_->writable.notify();
          co_return n;
        }
        // EOF is reported only after the queue is empty, so bytes written before a shutdown are
        // still delivered.
        if (in_->write_closed) co_return std::size_t{0};
      }
      // Waits outside the lock, then loops and re-checks, because a wake may come from a close
      // rather than new bytes.
      if (!co_await in_->readable.wait()) co_return std::unexpected(std::make_error_code(std::errc::operation_canceled));
    }
  }

  asio::awaitable<IoResult<std::size_t>> write(Bytes bytes) override {
    for (;;) {
      {
        std::lock_guard lock(out_->mutex);
        if (out_->read_closed || out_->write_closed) {
          co_return std::unexpected(std::make_error_code(std::errc::broken_pipe));
        }
        // Writes may be partial: with capacity 8 and 5 bytes queued, a 10-byte write stores 3 and
        // returns 3.
        const std::size_t room = out_->capacity - out_->bytes.size();
        // An empty write returns 0 at once even when the queue is full. Otherwise the write waits
        // until at least one byte fits.
        if (room > 0 || bytes.empty()) {
          const std::size_t n = std::min(room, bytes.size());
          out_->bytes.insert(out_->bytes.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
          out_->readable.notify();
          co_return n;
        }
      }
      if (!co_await out_->writable.wait()) co_return std::unexpected(std::make_error_code(std::errc::operation_canceled));
    }
  }

  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }

  // Closes only the sending direction. This end can still read until the peer closes.
  asio::awaitable<IoResult<void>> shutdown() override {
    close_side(*out_, true);
    co_return IoResult<void>{};
  }

  std::string describe() const override { return std::string("MemorySocket(") + name_ + ")"; }

 private:
  // Wakes both signals so any reader or writer blocked on this pipe re-checks the flags.
  static void close_side(Pipe& pipe, bool writer) {
    std::lock_guard lock(pipe.mutex);
    (writer ? pipe.write_closed : pipe.read_closed) = true;
    pipe.readable.notify();
    pipe.writable.notify();
  }

  std::shared_ptr<Pipe> in_;
  std::shared_ptr<Pipe> out_;
  const char* name_;
};

}  // namespace

// The first socket reads `b_to_a` and writes `a_to_b`; the second does the reverse, so each one
// reads what the other writes.
std::pair<DeviceSocketPtr, DeviceSocketPtr> make_memory_socket_pair(std::size_t capacity_bytes) {
  auto a_to_b = std::make_shared<Pipe>(capacity_bytes);
  auto b_to_a = std::make_shared<Pipe>(capacity_bytes);
  return {std::make_unique<MemorySocket>(b_to_a, a_to_b, "a"), std::make_unique<MemorySocket>(a_to_b, b_to_a, "b")};
}

}  // namespace phonewire
