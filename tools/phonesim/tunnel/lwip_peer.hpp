#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "phonewire/device_socket.hpp"

// The phone's end of a tunnel for tests: raw IP packets on a DeviceSocket, answered by lwIP, an
// independent TCP/IP stack. Services listen on ports and get each accepted connection as a
// DeviceSocket.
namespace phonesim::tunnel {

using ServiceHandler = std::function<asio::awaitable<void>(phonewire::DeviceSocketPtr)>;

// Most peers that can run at once in one process: lwIP numbers its interfaces with 8 bits and
// keeps 255 for "no interface", so a further interface would never find a free number.
inline constexpr std::size_t kMaxPeers = 255;

struct PeerConfig {
  std::string phone_address = "fd00:1::1";     // the peer's own address in the tunnel
  std::string computer_address = "fd00:1::2";  // the other end's
  std::string ipv4_netmask = "255.255.255.0";  // IPv4 tunnels only
  std::uint16_t mtu = 1500;
};

class LwipPeer {
 public:
  // Runs the peer over `tunnel` until it is destroyed. lwIP keeps process-wide state; up to
  // kMaxPeers peers may run at once when their addresses differ, and a further one is refused.
  static std::expected<std::unique_ptr<LwipPeer>, std::string> start(asio::any_io_executor executor,
                                                                    phonewire::DeviceSocketPtr tunnel,
                                                                    const PeerConfig& config);
  ~LwipPeer();
  LwipPeer(const LwipPeer&) = delete;
  LwipPeer& operator=(const LwipPeer&) = delete;

  // Accepts connections on `port`; each runs `handler` as a task of its own.
  std::expected<void, std::string> listen(std::uint16_t port, ServiceHandler handler);
  // Drops every packet sent to `port`, so a connect there is never answered.
  void silence(std::uint16_t port);
  // Drops every packet sent from `port`: its connections still take what arrives but answer
  // nothing, as if the phone had gone quiet.
  void mute(std::uint16_t port);

  struct State;

 private:
  explicit LwipPeer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace phonesim::tunnel
