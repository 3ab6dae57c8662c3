#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/clock.hpp"
#include "phonewire/connection.hpp"
#include "phonewire/error.hpp"
#include "phonewire/provider.hpp"
#include "phonewire/services/rsd.hpp"
#include "phonewire/tcp/tunnel_stack.hpp"

// Opening the phone's developer tunnel: lockdown starts the CoreDeviceProxy service, a short
// "CDTunnel" handshake turns that connection into a packet tunnel, a user-space TCP/IP stack runs
// over it, and the remote service directory read through it lists the phone's services.
namespace phonewire::services {

inline constexpr std::string_view kCoreDeviceProxyService = "com.apple.internal.devicecompute.CoreDeviceProxy";
inline constexpr std::string_view kTunnelLogTarget = "phonewire::tunnel";
inline constexpr std::string_view kTunnelAttemptLogTarget = "korvane_core::pipeline";

inline constexpr std::string_view kCdTunnelMagic = "CDTunnel";
inline constexpr std::size_t kCdTunnelHeaderLength = 10;  // magic and a 16-bit big-endian body length
inline constexpr std::uint16_t kRequestedTunnelMtu = 16000;
inline constexpr std::uint16_t kDefaultTunnelMtu = 1500;
inline constexpr int kTunnelAttempts = 3;
inline constexpr korvane::base::Duration kTunnelAttemptPause = std::chrono::seconds(1);

// What the phone's handshake answer says about the tunnel.
struct TunnelInfo {
  std::string client_address;  // ours inside the tunnel
  std::string netmask;         // empty when not named; not used
  std::string server_address;  // the phone's
  std::uint16_t mtu = kDefaultTunnelMtu;
  std::uint16_t server_rsd_port = 0;

  std::string debug() const;
  friend bool operator==(const TunnelInfo&, const TunnelInfo&) = default;
};

// The request frame: magic, body length, {"mtu":N,"type":"clientHandshakeRequest"}.
std::vector<std::uint8_t> encode_cdtunnel_request(std::uint16_t mtu);

// Reads the answer body (the JSON text after the header). An MTU or port that is not an
// unsigned integer fitting 16 bits counts as not named (1500 and 0).
PhonewireResult<TunnelInfo> parse_cdtunnel_answer(std::string_view body);

// Runs the handshake on the service connection, which gives up its stream: on success the
// stream is the packet tunnel.
asio::awaitable<PhonewireResult<std::pair<DeviceSocketPtr, TunnelInfo>>> cdtunnel_handshake(DeviceConnection& connection,
                                                                                            std::uint16_t mtu);

// An open tunnel. Dropping it stops the stack and closes the tunnel connection.
struct DeviceTunnel {
  RsdHandshake services;
  tcp::StackHandle stack;
  std::uint16_t rsd_port = 0;
};

// How an attempt failed. `device`: the lockdown, service-connection, TLS or handshake steps
// failed with a device-protocol error that the caller classifies (locked, not paired, …).
// `tunnel_failed`: the tunnel was up but its addresses, the directory connection or the
// directory handshake failed.
struct TunnelOpenError {
  enum class Stage : std::uint8_t { device, tunnel_failed };
  Stage stage;
  PhonewireError error;

  std::string display() const;
};

using TunnelOpenResult = std::expected<DeviceTunnel, TunnelOpenError>;

struct TunnelOpenOptions {
  // Pauses between attempts and the stack's timers (the connect deadline) run on this clock.
  std::shared_ptr<korvane::base::Clock> clock = korvane::base::system_clock();
  std::uint16_t requested_mtu = kRequestedTunnelMtu;
  // Told of every failed attempt, with its number (from 1), before the pause that follows it.
  std::function<void(int attempt, const TunnelOpenError& error)> on_failed_attempt;
};

// One attempt: service, handshake, stack, directory. Everything opened is dropped on failure.
asio::awaitable<TunnelOpenResult> open_tunnel_attempt(const DeviceProvider& provider, TunnelOpenOptions options);

// Up to three attempts with a one-second pause after a failed first or second one; the third
// failure is returned at once. Each failure is logged and handed to `on_failed_attempt`; only
// the last is returned.
asio::awaitable<TunnelOpenResult> open_tunnel(const DeviceProvider& provider, TunnelOpenOptions options);

}  // namespace phonewire::services
