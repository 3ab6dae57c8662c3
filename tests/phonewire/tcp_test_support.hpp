#pragma once

#include <memory>
#include <string>

#include <chrono>
#include <functional>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "phonesim/tunnel/lwip_peer.hpp"
#include "phonesim/tunnel/services.hpp"
#include "phonewire/memory_socket.hpp"
#include "phonewire/tcp/packet.hpp"
#include "phonewire/tcp/tunnel_stack.hpp"

namespace phonewire::tcp::testing {

// Runs `body` on `io` until it finishes (other tasks may keep running forever), with a generous
// real-time cap so that a fault fails the test instead of hanging it.
template <typename Body>
bool run_to_completion(asio::io_context& io, Body body, std::chrono::seconds cap = std::chrono::seconds(60)) {
  bool finished = false;
  io.restart();
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr) {
    finished = true;
    io.stop();
  });
  io.run_for(cap);
  return finished;
}

// Runs `io` in short real-time slices until `done()` or the cap.
inline bool run_until(asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::seconds cap = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + cap;
  while (!done() && std::chrono::steady_clock::now() < until) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return done();
}

namespace ports {
constexpr std::uint16_t kEchoPort = 7;
constexpr std::uint16_t kSinkPort = 9;
constexpr std::uint16_t kSourcePort = 19;
constexpr std::uint16_t kSilentPort = 4444;
constexpr std::uint16_t kClosedPort = 5555;
constexpr std::uint16_t kRsdPort = 58783;
}  // namespace ports
using namespace ports;

// Records the largest TCP payload among the packets written through it.
class TapSocket final : public DeviceSocket {
 public:
  TapSocket(DeviceSocketPtr inner, std::shared_ptr<std::size_t> max_payload)
      : inner_(std::move(inner)), max_payload_(std::move(max_payload)) {}
  asio::awaitable<IoResult<std::size_t>> read(MutableBytes b) override { co_return co_await inner_->read(b); }
  asio::awaitable<IoResult<std::size_t>> write(Bytes b) override {
    auto n = co_await inner_->write(b);
    if (n) {
      pending_.insert(pending_.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(*n));
      for (;;) {
        auto length = ip_packet_length(pending_);
        if (!length || !*length || **length > pending_.size()) break;
        if (auto packet = parse_tcp_packet(std::span(pending_).first(**length))) {
          *max_payload_ = std::max(*max_payload_, packet->segment.payload.size());
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(**length));
      }
    }
    co_return n;
  }
  asio::awaitable<IoResult<void>> flush() override { co_return co_await inner_->flush(); }
  asio::awaitable<IoResult<void>> shutdown() override { co_return co_await inner_->shutdown(); }
  std::string describe() const override { return "TapSocket"; }

 private:
  DeviceSocketPtr inner_;
  std::shared_ptr<std::size_t> max_payload_;
  ByteBuffer pending_;
};

// Our stack on one end of an in-memory tunnel, lwIP with echo, sink and source services on the
// other. Every rig gets addresses of its own, since lwIP's state is process-wide.
struct LwipRig {
  LwipRig(bool ipv6, std::uint16_t mtu, std::shared_ptr<korvane::base::Clock> clock = korvane::base::system_clock()) {
    static int next = 1;
    const int n = next++;
    const std::string phone = ipv6 ? fmt_v6(n, 1) : "10.77." + std::to_string(n) + ".1";
    const std::string computer = ipv6 ? fmt_v6(n, 2) : "10.77." + std::to_string(n) + ".2";
    auto [ours, theirs] = make_memory_socket_pair(1 << 20);
    peer = std::move(*phonesim::tunnel::LwipPeer::start(io.get_executor(), std::move(theirs), {phone, computer, "255.255.255.0", mtu}));
    peer->listen(kEchoPort, phonesim::tunnel::echo_service());
    peer->listen(kSinkPort, phonesim::tunnel::sink_service(sink));
    peer->listen(kSourcePort, phonesim::tunnel::source_service(100'000));
    peer->silence(kSilentPort);
    auto stack = parse_tunnel_address({computer, "", mtu, phone, 0, std::make_unique<TapSocket>(std::move(ours), max_payload)});
    handle.emplace(StackHandle::start(std::move(*stack), io.get_executor(), std::move(clock)));
  }
  // Stops both ends and lets their tasks finish before the io_context goes.
  ~LwipRig() {
    handle.reset();
    peer.reset();
    io.restart();
    io.run_for(std::chrono::milliseconds(200));
  }
  static std::string fmt_v6(int n, int host) { return "fd00:" + std::to_string(n) + "::" + std::to_string(host); }

  asio::io_context io;
  std::shared_ptr<phonesim::tunnel::SinkTotals> sink = std::make_shared<phonesim::tunnel::SinkTotals>();
  std::shared_ptr<std::size_t> max_payload = std::make_shared<std::size_t>(0);
  std::unique_ptr<phonesim::tunnel::LwipPeer> peer;
  std::optional<StackHandle> handle;
};

}  // namespace phonewire::tcp::testing
