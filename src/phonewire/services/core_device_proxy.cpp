/*
 * Builds and reads the CDTunnel handshake and runs the steps that open the developer tunnel.
 * open_tunnel retries open_tunnel_attempt. Each attempt asks lockdown for the proxy service and
 * runs cdtunnel_handshake on that connection. It then starts a user-space TCP stack over the
 * resulting packet stream, connects through it to the phone's directory port, and reads the
 * directory. Failures up to the handshake are tagged device-stage, and later ones tunnel-stage;
 * from_wire converts the directory step's wire errors into phonewire errors.
 */
#include "phonewire/services/core_device_proxy.hpp"

#include <array>
#include <limits>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/debug_text.hpp"
#include "base/json/strict.hpp"
#include "base/log/log.hpp"
#include "phonewire/services/lockdown.hpp"

namespace phonewire::services {
namespace {

using korvane::base::json::Json;

// The 16-bit value of an unsigned integer member; none when it is missing, not an unsigned
// integer, or too large for 16 bits.
std::optional<std::uint16_t> u16_member(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  const auto value = korvane::base::json::as_u64(*found);
  if (!value) return std::nullopt;
  // Only oversized integers are logged, for example 70000, which is above 65535. A value as_u64
  // rejects, such as a string, counts as absent silently.
  if (*value > std::numeric_limits<std::uint16_t>::max()) {
    KLOG(warn, kTunnelLogTarget, "CDTunnel handshake value out of range, ignored", {"key", key}, {"value", *value});
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(*value);
}

const std::string* text_member(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  // The pointer points into object, so callers must copy the text before the parsed JSON is
  // destroyed.
  return found->get_ptr<const std::string*>();
}

PhonewireError from_wire(const xpc::WireError& error) {
  using K = xpc::WireError::Kind;
  // Each wire error kind maps to the matching phonewire, CDTunnel or XPC error, carrying the
  // number or text that kind holds.
  switch (error.kind) {
    case K::socket: return PhonewireError::socket(error.io);
    case K::not_enough_bytes: return PhonewireError::not_enough_bytes(error.value, error.received);
    case K::unexpected_response: return PhonewireError::unexpected_response(error.text);
    case K::size_mismatch: return CdTunnelError{CdTunnelError::Kind::SizeMismatch};
    case K::unknown_frame: return XpcError{XpcError::Kind::UnknownFrame, static_cast<std::uint32_t>(error.value), {}};
    case K::unknown_http_setting:
      return XpcError{XpcError::Kind::UnknownHttpSetting, static_cast<std::uint32_t>(error.value), {}};
    case K::http_stream_reset: return XpcError{XpcError::Kind::HttpStreamReset, 0, {}};
    case K::http_go_away: return XpcError{XpcError::Kind::HttpGoAway, 0, error.text};
    case K::unknown_xpc_type: return XpcError{XpcError::Kind::UnknownXpcType, static_cast<std::uint32_t>(error.value), {}};
    case K::malformed_xpc: return XpcError{XpcError::Kind::MalformedXpc, 0, {}};
    case K::invalid_xpc_magic: return XpcError{XpcError::Kind::InvalidXpcMagic, 0, {}};
    case K::unexpected_xpc_version: return XpcError{XpcError::Kind::UnexpectedXpcVersion, 0, {}};
    case K::invalid_cstring: return XpcError{XpcError::Kind::InvalidCString, 0, {}};
  }
  // Reached only by a kind value outside the cases above. It is reported as a socket error with
  // whatever I/O code the wire error holds.
  return PhonewireError::socket(error.io);
}

// Device-stage failures are those before the tunnel exists; display prints them without the
// "tunnel failed" prefix.
TunnelOpenError device_failure(PhonewireError error) { return {TunnelOpenError::Stage::device, std::move(error)}; }
TunnelOpenError tunnel_failure(PhonewireError error) { return {TunnelOpenError::Stage::tunnel_failed, std::move(error)}; }

}  // namespace

std::string TunnelInfo::debug() const {
  return fmt::format("TunnelInfo {{ client_address: {}, netmask: {}, server_address: {}, mtu: {}, server_rsd_port: {} }}",
                     korvane::base::debug_quoted(client_address), korvane::base::debug_quoted(netmask),
                     korvane::base::debug_quoted(server_address), mtu, server_rsd_port);
}

std::string TunnelOpenError::display() const {
  std::string text = stage == Stage::tunnel_failed ? "tunnel failed: " + error.display() : error.display();
  // After the error's own text, an I/O source adds its system message and a library source adds
  // its message. Other sources add nothing.
  if (const auto source = error.source()) {
    if (const auto* io = std::get_if<std::error_code>(&*source)) text += ": " + io->message();
    if (const auto* library = std::get_if<LibraryError>(&*source)) text += ": " + library->message;
  }
  return text;
}

std::vector<std::uint8_t> encode_cdtunnel_request(std::uint16_t mtu) {
  // Keys in sorted order, compact.
  const std::string body = fmt::format(R"({{"mtu":{},"type":"clientHandshakeRequest"}})", mtu);
  std::vector<std::uint8_t> frame(kCdTunnelMagic.begin(), kCdTunnelMagic.end());
  // The length is written high byte first. For MTU 16000 the body is 45 bytes, giving length bytes
  // 0x00 and 0x2D after the eight magic bytes: a 55-byte frame.
  frame.push_back(static_cast<std::uint8_t>(body.size() >> 8));
  frame.push_back(static_cast<std::uint8_t>(body.size() & 0xFF));
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

PhonewireResult<TunnelInfo> parse_cdtunnel_answer(std::string_view body) {
  // Parsing is strict, and a parse failure becomes a json error carrying the parser's message.
  auto parsed = korvane::base::json::parse_strict(body);
  if (!parsed) return std::unexpected(PhonewireError::json(parsed.error().message));
  const Json& answer = *parsed;
  KLOG(debug, kTunnelLogTarget, "CDTunnel handshake response: " + answer.dump());
  // A top-level value that is not an object is reported with the same message as a missing
  // clientParameters.
  if (!answer.is_object()) {
    return std::unexpected(PhonewireError::unexpected_response("missing clientParameters in CDTunnel handshake response"));
  }
  const auto client = answer.find("clientParameters");
  if (client == answer.end() || !client->is_object()) {
    return std::unexpected(PhonewireError::unexpected_response("missing clientParameters in CDTunnel handshake response"));
  }
  TunnelInfo info;
  // The address, MTU and netmask come from clientParameters, while serverAddress and serverRSDPort
  // are read from the top level of the answer.
  const std::string* address = text_member(*client, "address");
  if (address == nullptr) {
    return std::unexpected(PhonewireError::unexpected_response("missing client address in CDTunnel handshake response"));
  }
  info.client_address = *address;
  // A missing or unusable MTU falls back to 1500, and a missing port becomes 0 rather than an
  // error.
  info.mtu = u16_member(*client, "mtu").value_or(kDefaultTunnelMtu);
  const std::string* server = text_member(answer, "serverAddress");
  if (server == nullptr) {
    return std::unexpected(PhonewireError::unexpected_response("missing serverAddress in CDTunnel handshake response"));
  }
  info.server_address = *server;
  info.server_rsd_port = u16_member(answer, "serverRSDPort").value_or(0);
  // The netmask is optional: a missing or non-string value leaves it empty.
  if (const std::string* netmask = text_member(*client, "netmask")) info.netmask = *netmask;
  return info;
}

asio::awaitable<PhonewireResult<std::pair<DeviceSocketPtr, TunnelInfo>>> cdtunnel_handshake(DeviceConnection& connection,
                                                                                            std::uint16_t mtu) {
  // Takes the stream out of the connection, so the connection no longer owns it whether or not the
  // handshake succeeds.
  DeviceSocketPtr socket = connection.take_socket();
  if (!socket) co_return std::unexpected(PhonewireError(PhonewireError::Kind::NoEstablishedConnection));

  const std::vector<std::uint8_t> request = encode_cdtunnel_request(mtu);
  if (auto written = co_await write_all(*socket, request); !written) {
    co_return std::unexpected(PhonewireError::socket(written.error()));
  }
  // The frame is flushed before any read, so the whole request has left before the task waits for
  // the answer.
  if (auto flushed = co_await socket->flush(); !flushed) co_return std::unexpected(PhonewireError::socket(flushed.error()));
  KLOG(debug, kTunnelLogTarget, "Sent CDTunnel handshake request");

  std::array<std::uint8_t, kCdTunnelHeaderLength> header{};
  const std::span<std::uint8_t> magic_part = std::span(header).first(kCdTunnelMagic.size());
  // The magic is read and checked on its own first, so a stream that does not answer with CDTunnel
  // fails before its length bytes are used.
  if (auto got = co_await read_exact(*socket, magic_part); !got) co_return std::unexpected(PhonewireError::socket(got.error()));
  if (!std::equal(magic_part.begin(), magic_part.end(), kCdTunnelMagic.begin())) {
    co_return std::unexpected(PhonewireError::unexpected_response("invalid CDTunnel magic in handshake response"));
  }
  const std::span<std::uint8_t> length_part = std::span(header).subspan(kCdTunnelMagic.size());
  if (auto got = co_await read_exact(*socket, length_part); !got) co_return std::unexpected(PhonewireError::socket(got.error()));
  // The 16-bit length field bounds the body at 64 KiB.
  const std::size_t body_length = static_cast<std::size_t>(length_part[0]) << 8 | length_part[1];
  // The length is big-endian: header bytes 0x01 0x2C give a 300-byte body, which is read in full
  // before parsing.
  std::vector<std::uint8_t> body(body_length);
  if (auto got = co_await read_exact(*socket, body); !got) co_return std::unexpected(PhonewireError::socket(got.error()));

  auto info = parse_cdtunnel_answer(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!info) co_return std::unexpected(info.error());
  KLOG(debug, kTunnelLogTarget, "CDTunnel established: " + info->debug());
  // On success the socket moves into the result together with the parsed tunnel parameters.
  std::pair<DeviceSocketPtr, TunnelInfo> tunnel(std::move(socket), std::move(*info));
  co_return tunnel;
}

asio::awaitable<TunnelOpenResult> open_tunnel_attempt(const DeviceProvider& provider, TunnelOpenOptions options) {
  // Arguments are named locals: no temporaries inside co_await expressions.
  std::string service(kCoreDeviceProxyService);
  auto connection = co_await connect_lockdown_service(provider, std::move(service));
  if (!connection) co_return std::unexpected(device_failure(connection.error()));

  // The handshake takes over the service connection's stream, leaving connection without one.
  auto handshaken = co_await cdtunnel_handshake(*connection, options.requested_mtu);
  // Failures up to here are device-stage errors. From the address parse on, they are tunnel-stage
  // errors.
  if (!handshaken) co_return std::unexpected(device_failure(handshaken.error()));
  auto& [tunnel_socket, info] = *handshaken;

  tcp::TunnelInput input{info.client_address, info.netmask, info.mtu, info.server_address, info.server_rsd_port,
                         std::move(tunnel_socket)};
  // Builds the stack from the tunnel addresses and the tunnel stream. An address that does not
  // parse is described through tcp::describe.
  auto stack = tcp::parse_tunnel_address(std::move(input));
  if (!stack) co_return std::unexpected(tunnel_failure(PhonewireError::addr_parse_error(tcp::describe(stack.error()))));

  // The stack runs on this coroutine's own executor, with its timers on the clock from options.
  const auto executor = co_await asio::this_coro::executor;
  tcp::StackHandle handle = tcp::StackHandle::start(std::move(*stack), executor, options.clock);

  // Connects through the stack to the directory port the phone named; a port of 0 from a missing
  // field is passed on unchanged.
  auto rsd_socket = co_await tcp::connect_tunnel_tcp(handle, info.server_rsd_port);
  if (!rsd_socket) co_return std::unexpected(tunnel_failure(PhonewireError::socket(rsd_socket.error())));
  DeviceSocketPtr rsd_stream = std::move(*rsd_socket);
  // If the directory handshake fails, handle goes out of scope on return, so the started stack is
  // dropped with the rest of the attempt.
  auto directory = co_await rsd_handshake(std::move(rsd_stream));
  if (!directory) co_return std::unexpected(tunnel_failure(from_wire(directory.error())));

  DeviceTunnel tunnel{std::move(*directory), std::move(handle), info.server_rsd_port};
  co_return tunnel;
}

asio::awaitable<TunnelOpenResult> open_tunnel(const DeviceProvider& provider, TunnelOpenOptions options) {
  std::optional<TunnelOpenError> last_error;
  for (int attempt = 1; attempt <= kTunnelAttempts; ++attempt) {
    // Each attempt gets its own copy because the attempt takes its options by value. options is
    // still needed for the callback and the clock.
    TunnelOpenOptions attempt_options = options;
    auto opened = co_await open_tunnel_attempt(provider, std::move(attempt_options));
    if (opened) co_return opened;
    KLOG(debug, kTunnelAttemptLogTarget, "tunnel attempt failed", {"attempt", attempt},
         {"error", opened.error().display()});
    // The callback is optional, and an empty function is skipped.
    if (options.on_failed_attempt) options.on_failed_attempt(attempt, opened.error());
    last_error = std::move(opened.error());
    // No pause follows the last attempt, so three failures cost two one-second pauses.
    if (attempt < kTunnelAttempts) {
      const auto pause = kTunnelAttemptPause;
      // A cancelled pause ends the loop with the error so far.
      if (!co_await options.clock->sleep_for(pause)) break;
    }
  }
  // last_error is always set here: the loop runs at least once, and every way out of it passes
  // through a failed attempt.
  co_return std::unexpected(std::move(*last_error));
}

}  // namespace phonewire::services
