#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/async/task.hpp"
#include "base/clock.hpp"
#include "phonewire/device_socket.hpp"
#include "phonewire/tcp/ip_address.hpp"
#include "phonewire/tcp/tunnel_error.hpp"

// TCP connections inside the device tunnel: a user-space TCP/IP stack that speaks IP packets on
// the tunnel's byte stream and hands out each connection as a DeviceSocket.
namespace phonewire::tcp {

inline constexpr auto kConnectDeadline = std::chrono::seconds(8);
inline constexpr std::uint16_t kIpAndTcpHeaderAllowance = 60;  // an IPv6 header of 40 and a TCP header of 20

// What the tunnel handshake gives: both addresses as text, the MTU and the opened stream.
struct TunnelInput {
  std::string client_address;  // ours inside the tunnel
  std::string netmask;         // not used
  std::uint16_t mtu = 0;
  std::string server_address;  // the phone's
  std::uint16_t rsd_port = 0;  // not used here
  DeviceSocketPtr socket;
};

// The largest TCP payload a segment may carry on a tunnel with this MTU.
constexpr std::uint16_t max_segment_payload_for_mtu(std::uint16_t mtu) {
  return mtu >= kIpAndTcpHeaderAllowance ? static_cast<std::uint16_t>(mtu - kIpAndTcpHeaderAllowance) : 0;
}

class StackCore;

// A stack built over the tunnel, not yet running.
class TunnelStack {
 public:
  const IpAddress& own_address() const { return own_; }
  const IpAddress& peer_address() const { return peer_; }
  std::uint16_t max_segment_payload() const { return max_payload_; }

 private:
  friend std::expected<TunnelStack, TunnelSetupError> parse_tunnel_address(TunnelInput input);
  friend class StackHandle;
  TunnelStack(IpAddress own, IpAddress peer, std::uint16_t max_payload, DeviceSocketPtr socket)
      : own_(own), peer_(peer), max_payload_(max_payload), socket_(std::move(socket)) {}
  IpAddress own_;
  IpAddress peer_;
  std::uint16_t max_payload_;
  DeviceSocketPtr socket_;
};

// Reads both tunnel addresses and builds the stack over the tunnel's stream. The input is
// consumed either way; on failure the tunnel stream is closed.
std::expected<TunnelStack, TunnelSetupError> parse_tunnel_address(TunnelInput input);

// The running stack. Dropping the handle stops the stack and closes the tunnel; streams still
// open then fail.
class StackHandle {
 public:
  // Starts the stack's packet pump as a task on `executor`; timers run on `clock`.
  static StackHandle start(TunnelStack stack, asio::any_io_executor executor,
                           std::shared_ptr<korvane::base::Clock> clock = korvane::base::system_clock());

  StackHandle(StackHandle&&) noexcept = default;
  StackHandle& operator=(StackHandle&& other) noexcept;
  ~StackHandle();

  // Whether the packet pump is still running.
  bool running() const;

 private:
  friend asio::awaitable<IoResult<DeviceSocketPtr>> connect_tunnel_tcp(StackHandle& handle, std::uint16_t port);
  StackHandle(std::shared_ptr<StackCore> core, korvane::base::TaskHandle task)
      : core_(std::move(core)), task_(std::move(task)) {}
  void stop();

  std::shared_ptr<StackCore> core_;
  korvane::base::TaskHandle task_;
};

// Opens a TCP connection to `port` on the phone's tunnel address. Fails with "adapter closed"
// (network unreachable) when the stack has ended, "adapter closed" (broken pipe) when it ends
// without answering, "channel recv timeout" (timed out) after 8 seconds on the stack's clock,
// or the stack's own error (refused, reset). A connection that completes after the deadline is
// closed by the stack.
asio::awaitable<IoResult<DeviceSocketPtr>> connect_tunnel_tcp(StackHandle& handle, std::uint16_t port);

}  // namespace phonewire::tcp
