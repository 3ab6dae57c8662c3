#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "phonewire/connection.hpp"
#include "phonewire/error.hpp"

namespace phonewire {

// The handle on one phone through which every connection to a phone service is opened. Shared
// by the clients of one phone and usable from any thread; each call is independent.
class DeviceProvider {
 public:
  virtual ~DeviceProvider() = default;

  virtual std::string debug() const = 0;
  // A fresh connection to a TCP port on the phone.
  virtual asio::awaitable<PhonewireResult<DeviceConnection>> connect(std::uint16_t port) const = 0;
  // The client label every connection carries.
  virtual const std::string& label() const = 0;
  // The phone's pair record, fetched afresh.
  virtual asio::awaitable<PhonewireResult<pairing::PairingFile>> get_pairing_file() const = 0;
};

using DeviceProviderPtr = std::shared_ptr<const DeviceProvider>;

}  // namespace phonewire
