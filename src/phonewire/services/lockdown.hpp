#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "phonewire/connection.hpp"
#include "phonewire/error.hpp"
#include "phonewire/provider.hpp"
#include "plist/value.hpp"

namespace phonewire::services {

// Lockdown, the phone's gatekeeper service.
inline constexpr std::uint16_t kLockdownPort = 62078;

// One connection to lockdown; requests are strictly one at a time.
class LockdownClient {
 public:
  explicit LockdownClient(DeviceConnection connection) : connection_(std::move(connection)) {}
  DeviceConnection& connection() { return connection_; }
  const std::string& label() const { return connection_.label(); }

 private:
  DeviceConnection connection_;
};

// Where lockdown started a service.
struct ServiceEndpoint {
  std::uint16_t port = 0;
  bool tls = false;
};

asio::awaitable<PhonewireResult<LockdownClient>> connect_lockdown(const DeviceProvider& provider);

// GetValue: the answer's "Value" (key and domain are sent only when given).
asio::awaitable<PhonewireResult<plist::Value>> lockdown_get_value(LockdownClient& client,
                                                                  std::optional<std::string> key,
                                                                  std::optional<std::string> domain);

// StartSession with the pair record's identifiers, then the switch to TLS. Returns `legacy`
// (the phone runs an iOS before 5).
asio::awaitable<PhonewireResult<bool>> start_lockdown_session(LockdownClient& client,
                                                              const pairing::PairingFile& pairing_file);

asio::awaitable<PhonewireResult<ServiceEndpoint>> start_service(LockdownClient& client, std::string service,
                                                                std::optional<plist::Data> escrow_bag);

// Opens a lockdown-started service: session, "UniqueDeviceID", StartService, a connection to
// the returned port, TLS when the service asks for it. The lockdown connection is closed before
// this returns, whatever the outcome.
asio::awaitable<PhonewireResult<DeviceConnection>> connect_lockdown_service(const DeviceProvider& provider,
                                                                            std::string service);

// Whether a "ProductVersion" names an iOS before 5: the text up to the first "." is an
// unsigned decimal number from 0 to 255 (one leading "+" allowed) below 5.
bool is_legacy_product_version(std::string_view version);

}  // namespace phonewire::services
