#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "base/clock.hpp"
#include "core/device/device_error.hpp"
#include "core/observe/observe.hpp"
#include "phonewire/usbmuxd/address.hpp"
#include "plist/value.hpp"

namespace korvane::core::device {

struct PairOptions {
  // Paces the repeated Pair requests and dates the certificates.
  std::shared_ptr<base::Clock> clock = base::system_clock();
  // Pause before asking again while the phone's trust dialog waits for its user.
  base::Duration pending_pause = std::chrono::seconds(1);
  // Where the host key and certificates are made (slow RSA work); inline when null.
  asio::thread_pool* blocking = nullptr;
};

// Asks the phone to trust this computer and, once its user accepts, saves the new pair record
// with the multiplexer. While the phone's dialog is unanswered the identical request is repeated
// after every pause, without limit; the caller ends the wait by cancelling. Outcomes: success
// (paired and saved), not_paired (the user declined, or the phone refused the host identifier),
// device_locked (the phone is locked with a passcode), or the error that stopped the exchange.
// Only certificates and identifiers go to the phone: the private keys stay in the saved record.
asio::awaitable<std::expected<void, DeviceError>> pair_device(std::string udid,
                                                              phonewire::usbmuxd::UsbmuxdAddress address,
                                                              PairOptions options, observe::Observe observe);

// A fresh host identifier: a random version-4 UUID in upper-case hexadecimal with hyphens.
std::string new_host_id();

// The Pair request for a record of certificates and identifiers.
plist::Dictionary pair_request(const std::string& label, plist::Dictionary record);

}  // namespace korvane::core::device
