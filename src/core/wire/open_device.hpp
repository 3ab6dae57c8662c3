#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/pipeline/phone_link.hpp"
#include "phonewire/usbmuxd/address.hpp"
#include "phonewire/usbmuxd/device.hpp"
#include "phonewire/usbmuxd/provider.hpp"

namespace korvane::core::wire {

// The label every connection to a phone carries.
inline constexpr std::string_view provider_label = "Korvane";

// The phones the multiplexer lists, in its order. A multiplexer that cannot be reached fails
// with muxd_unavailable; a failed list request with the mapped error (device_gone for an
// unknown device).
asio::awaitable<pipeline::DeviceResult<std::vector<phonewire::usbmuxd::UsbmuxdDevice>>> attached_phones(
    phonewire::usbmuxd::UsbmuxdAddress address);

// Resolves the phone with exactly this UDID (the first listed entry, whatever its transport) to
// the provider every later connection to it is made through. A phone that is not listed fails
// with device_gone. Talks only to the multiplexer, never to the phone.
asio::awaitable<pipeline::DeviceResult<std::shared_ptr<const phonewire::usbmuxd::UsbmuxdProvider>>> open_device(
    phonewire::usbmuxd::UsbmuxdAddress address, std::string udid);

}  // namespace korvane::core::wire
