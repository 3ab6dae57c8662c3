/*
 * Talks to the phone's lockdown service over one DeviceConnection. Each request sends one
 * property-list dictionary and waits for the next reply, so requests on one client must not
 * overlap. connect_lockdown_service chains the calls in this order: connect to the lockdown port,
 * fetch the pairing file, and start a session, which switches the lockdown connection to TLS and
 * reports whether the phone is legacy. It then reads the device ID, asks lockdown to start the
 * named service, connects to the returned port and starts TLS there if asked. The legacy flag from
 * the session is reused for the service's TLS.
 */
#include "phonewire/services/lockdown.hpp"

#include "base/log/log.hpp"
#include "phonewire/pairing/pairing_file.hpp"

namespace phonewire::services {
namespace {

constexpr const char* kLogTarget = "phonewire::services::lockdown";

// A send failure returns before anything is read. The reply read is taken as the answer to this
// request.
asio::awaitable<PhonewireResult<plist::Dictionary>> request(LockdownClient& client, plist::Dictionary message) {
  if (auto sent = co_await send_plist(client.connection(), plist::Value(std::move(message))); !sent) {
    co_return std::unexpected(sent.error());
  }
  co_return co_await read_plist(client.connection());
}

// Closes the sending direction of a connection that is about to be dropped.
asio::awaitable<void> close(DeviceConnection& connection) {
  // A connection without a socket is left as it is. The shutdown's own result is discarded, so a
  // failed shutdown is not reported.
  if (DeviceSocket* socket = connection.socket()) co_await socket->shutdown();
}

}  // namespace

bool is_legacy_product_version(std::string_view version) {
  // When there is no ".", find returns npos and substr keeps the whole text, so a bare "4" still
  // has a major number.
  std::string_view major = version.substr(0, version.find('.'));
  if (major.starts_with('+')) major.remove_prefix(1);
  // More than three digits are rejected before the loop, so value cannot overflow; "1000" gives
  // false. For "4.3.5" the loop yields 4, which is legacy, and "17.2" yields 17, which is not.
  if (major.empty() || major.size() > 3) return false;
  unsigned value = 0;
  for (char c : major) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 255 && value < 5;
}

// Only the transport is opened here; no session or TLS is started.
asio::awaitable<PhonewireResult<LockdownClient>> connect_lockdown(const DeviceProvider& provider) {
  auto connection = co_await provider.connect(kLockdownPort);
  if (!connection) co_return std::unexpected(connection.error());
  co_return LockdownClient(std::move(*connection));
}

asio::awaitable<PhonewireResult<plist::Value>> lockdown_get_value(LockdownClient& client,
                                                                  std::optional<std::string> key,
                                                                  std::optional<std::string> domain) {
  // The label comes from the connection and is sent with each GetValue.
  plist::Dictionary message{{"Label", client.label()}, {"Request", "GetValue"}};
  if (key) message.insert("Key", std::move(*key));
  if (domain) message.insert("Domain", std::move(*domain));
  auto answer = co_await request(client, std::move(message));
  if (!answer) co_return std::unexpected(answer.error());
  const plist::Value* value = answer->find("Value");
  // A reply without Value is an error even though the exchange itself succeeded.
  if (value == nullptr) co_return std::unexpected(PhonewireError::unexpected_response("missing Value in GetValue response"));
  co_return *value;
}

asio::awaitable<PhonewireResult<bool>> start_lockdown_session(LockdownClient& client,
                                                              const pairing::PairingFile& pairing_file) {
  // Fails early when there is no socket for TLS to run on.
  if (!client.connection().has_socket()) {
    co_return std::unexpected(PhonewireError(PhonewireError::Kind::NoEstablishedConnection));
  }
  bool legacy = false;
  // ProductVersion is read before the session starts. If the read fails or the value is not text,
  // legacy stays false and the session still goes ahead.
  if (auto version = co_await lockdown_get_value(client, std::string("ProductVersion"), std::nullopt)) {
    if (const auto* text = version->as_string()) legacy = is_legacy_product_version(*text);
  }
  plist::Dictionary message{{"Label", client.label()},
                            {"Request", "StartSession"},
                            {"HostID", pairing_file.host_id},
                            {"SystemBUID", pairing_file.system_buid}};
  auto answer = co_await request(client, std::move(message));
  if (!answer) co_return std::unexpected(answer.error());
  const plist::Value* enable = answer->find("EnableSessionSSL");
  // The reply must carry EnableSessionSSL as a boolean, and it must be true; a missing value or
  // any other type is an error.
  if (enable == nullptr || enable->as_boolean() == nullptr) {
    co_return std::unexpected(PhonewireError::unexpected_response("missing EnableSessionSSL in StartSession response"));
  }
  if (!*enable->as_boolean()) {
    co_return std::unexpected(PhonewireError::unexpected_response("EnableSessionSSL is false in StartSession response"));
  }
  // TLS starts on the lockdown connection itself, using the legacy flag chosen above.
  if (auto tls = co_await start_tls(client.connection(), pairing_file, legacy); !tls) co_return std::unexpected(tls.error());
  co_return legacy;
}

asio::awaitable<PhonewireResult<ServiceEndpoint>> start_service(LockdownClient& client, std::string service,
                                                                std::optional<plist::Data> escrow_bag) {
  // Unlike GetValue and StartSession, no Label is sent with this request.
  plist::Dictionary message{{"Request", "StartService"}, {"Service", service}};
  if (escrow_bag) message.insert("EscrowBag", std::move(*escrow_bag));
  auto answer = co_await request(client, std::move(message));
  if (!answer) co_return std::unexpected(answer.error());
  ServiceEndpoint endpoint;
  // TLS stays off when EnableServiceSSL is missing or is not a boolean.
  if (const plist::Value* tls = answer->find("EnableServiceSSL"); tls && tls->as_boolean()) endpoint.tls = *tls->as_boolean();
  const plist::Value* port = answer->find("Port");
  const plist::Integer* number = port != nullptr ? port->as_integer() : nullptr;
  if (number == nullptr) {
    KLOG(error, kLogTarget, "Response didn't contain an integer port");
    co_return std::unexpected(PhonewireError::unexpected_response("missing Port in StartService response"));
  }
  if (number->negative()) {
    KLOG(error, kLogTarget, "Port isn't an unsigned integer!");
    co_return std::unexpected(PhonewireError::unexpected_response("Port is not an unsigned integer in StartService response"));
  }
  // The sign is checked first, then the size, so a port of 70000 is rejected instead of being
  // truncated by the cast below.
  if (number->bits() > UINT16_MAX) {
    KLOG(error, kLogTarget, "Port is outside the TCP port range", {"port", number->bits()});
    co_return std::unexpected(PhonewireError::unexpected_response("Port is out of range in StartService response"));
  }
  endpoint.port = static_cast<std::uint16_t>(number->bits());
  co_return endpoint;
}

asio::awaitable<PhonewireResult<DeviceConnection>> connect_lockdown_service(const DeviceProvider& provider,
                                                                            std::string service) {
  auto lockdown = co_await connect_lockdown(provider);
  if (!lockdown) co_return std::unexpected(lockdown.error());
  // The steps after connecting run in an immediately invoked coroutine, so every early return
  // still reaches the close below.
  auto opened = co_await [&]() -> asio::awaitable<PhonewireResult<DeviceConnection>> {
    auto pairing_file = co_await provider.get_pairing_file();
    if (!pairing_file) co_return std::unexpected(pairing_file.error());
    auto legacy = co_await start_lockdown_session(*lockdown, *pairing_file);
    if (!legacy) co_return std::unexpected(legacy.error());
    std::optional<std::string> udid;
    // A failed or non-text UniqueDeviceID read does not abort the call; the connection simply gets
    // no UDID.
    if (auto value = co_await lockdown_get_value(*lockdown, std::string("UniqueDeviceID"), std::nullopt)) {
      if (const auto* text = value->as_string()) udid = *text;
    }
    auto endpoint = co_await start_service(*lockdown, service, std::nullopt);
    if (!endpoint) co_return std::unexpected(endpoint.error());
    auto connection = co_await provider.connect(endpoint->port);
    if (!connection) co_return std::unexpected(connection.error());
    if (endpoint->tls) {
      // The service's TLS uses a freshly fetched pairing file and the legacy flag from the
      // lockdown session.
      auto again = co_await provider.get_pairing_file();
      if (!again) co_return std::unexpected(again.error());
      if (auto tls = co_await start_tls(*connection, *again, *legacy); !tls) co_return std::unexpected(tls.error());
    }
    connection->set_udid(std::move(udid));
    co_return std::move(*connection);
  }();
  // This runs whether the inner steps succeeded or failed, and only after the service connection
  // is open or a step has failed.
  co_await close(lockdown->connection());
  co_return opened;
}

}  // namespace phonewire::services
