#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <asio/ip/address.hpp>

namespace phonewire::usbmuxd {

// The multiplexer daemon reached over TCP (what USBMUXD_SOCKET_ADDRESS names).
struct TcpAddress {
  asio::ip::address ip;
  std::uint16_t port = 0;
  friend bool operator==(const TcpAddress&, const TcpAddress&) = default;
};

// The multiplexer daemon reached over a unix-domain stream socket.
struct UnixAddress {
  std::string path;
  friend bool operator==(const UnixAddress&, const UnixAddress&) = default;
};

using UsbmuxdAddress = std::variant<TcpAddress, UnixAddress>;

// The system daemon's socket.
inline constexpr std::string_view kDefaultSocketPath = "/var/run/usbmuxd";
UsbmuxdAddress default_usbmuxd_address();

// The text of a value of USBMUXD_SOCKET_ADDRESS that is no socket address.
struct AddressParseError {
  std::string text;
};

// Parses the whole text, untrimmed, as "IPv4:port" or "[IPv6]:port"; host names are not
// resolved.
std::expected<TcpAddress, AddressParseError> parse_socket_address(std::string_view text);

// Reads USBMUXD_SOCKET_ADDRESS: unset or not valid UTF-8 gives the default address; a value
// that does not parse is an error (callers fall back to the default).
std::expected<UsbmuxdAddress, AddressParseError> usbmuxd_address_from_env();
// The same, for a given value of the variable (null when unset).
std::expected<UsbmuxdAddress, AddressParseError> usbmuxd_address_from_value(const char* value);

// "127.0.0.1:27015", "[::1]:27015" or "unix:/var/run/usbmuxd".
std::string describe(const UsbmuxdAddress& address);

}  // namespace phonewire::usbmuxd
