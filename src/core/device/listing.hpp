#pragma once

#include <expected>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "base/clock.hpp"
#include "core/device/device_list.hpp"
#include "phonewire/usbmuxd/address.hpp"
#include "phonewire/usbmuxd/provider.hpp"

namespace korvane::core::device {

// Longest time one phone's reading may take before the listing moves on without it. A phone
// answers in well under a second; one that answers nothing must not hold the listing (and the
// device watcher that repeats it) forever.
inline constexpr base::Duration default_phone_read_limit = std::chrono::seconds(5);

struct ListOptions {
  std::shared_ptr<base::Clock> clock = base::system_clock();
  base::Duration phone_read_limit = default_phone_read_limit;
};

// Lists every phone the multiplexer reports, reading each one's details one after another.
// Fails only with muxd_unavailable; a phone that cannot be read (or does not answer within the
// read limit) becomes an unreadable row and a ListingFailure.
asio::awaitable<std::expected<DeviceListing, DeviceError>> list_devices(phonewire::usbmuxd::UsbmuxdAddress address,
                                                                        ListOptions options);

}  // namespace korvane::core::device
