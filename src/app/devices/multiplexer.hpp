#pragma once

#include "phonewire/usbmuxd/address.hpp"

namespace korvane::app {

// Where the application reaches the multiplexer: USBMUXD_SOCKET_ADDRESS when it names an
// address, else the system daemon's socket. A value that does not parse is logged and passed
// over. Read afresh on every call.
phonewire::usbmuxd::UsbmuxdAddress multiplexer_address();

}  // namespace korvane::app
