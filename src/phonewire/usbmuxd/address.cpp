/*
 * Works out where the multiplexer daemon listens. An unset or non-UTF-8 value of
 * USBMUXD_SOCKET_ADDRESS gives the unix socket at kDefaultSocketPath, and any other value must
 * parse as a TCP address. parse_socket_address splits the host from the port and checks the port
 * with parse_port. It then parses the host as an IPv4 literal, or as an IPv6 literal when the text
 * is bracketed. describe turns either kind of address back into text for debug output.
 */
#include "phonewire/usbmuxd/address.hpp"

#include <charconv>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace phonewire::usbmuxd {
namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Allowing at most five digits keeps the value below 100000, so it fits in unsigned before the
  // 65535 check. The digit loop rejects signs and spaces, so "080" gives 80 while " 80" fails.
  if (text.empty() || text.size() > 5) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

UsbmuxdAddress default_usbmuxd_address() { return UnixAddress{std::string(kDefaultSocketPath)}; }

std::expected<TcpAddress, AddressParseError> parse_socket_address(std::string_view text) {
  const auto fail = [&] { return std::unexpected(AddressParseError{std::string(text)}); };
  std::string_view host;
  std::string_view port;
  bool v6 = false;
  if (text.starts_with('[')) {
    // Searching for "]:" rather than "]" means "[::1]" with no port fails. For "[::1]:27015",
    // close is 4, which gives host "::1" and port "27015".
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return fail();
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    v6 = true;
  } else {
    // The last colon splits the text, so an unbracketed IPv6 text such as "::1:80" gives host
    // "::1", which then fails the IPv4 parse.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  const auto parsed_port = parse_port(port);
  if (!parsed_port) return fail();
  std::error_code ec;
  asio::ip::address ip;
  if (v6) {
    ip = asio::ip::make_address_v6(std::string(host), ec);
  } else {
    ip = asio::ip::make_address_v4(std::string(host), ec);
  }
  if (ec) return fail();
  return TcpAddress{ip, *parsed_port};
}

std::expected<UsbmuxdAddress, AddressParseError> usbmuxd_address_from_value(const char* value) {
  if (value == nullptr || !korvane::base::is_valid_utf8(value)) return default_usbmuxd_address();
  auto parsed = parse_socket_address(value);
  if (!parsed) return std::unexpected(parsed.error());
  return UsbmuxdAddress{*parsed};
}

std::expected<UsbmuxdAddress, AddressParseError> usbmuxd_address_from_env() {
  return usbmuxd_address_from_value(std::getenv("USBMUXD_SOCKET_ADDRESS"));
}

std::string describe(const UsbmuxdAddress& address) {
  if (const auto* tcp = std::get_if<TcpAddress>(&address)) {
    if (tcp->ip.is_v6()) return fmt::format("[{}]:{}", tcp->ip.to_string(), tcp->port);
    return fmt::format("{}:{}", tcp->ip.to_string(), tcp->port);
  }
  return "unix:" + std::get<UnixAddress>(address).path;
}

}  // namespace phonewire::usbmuxd
