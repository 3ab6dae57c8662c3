#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace phonewire::tcp {

using Ipv4Address = std::array<std::uint8_t, 4>;
using Ipv6Address = std::array<std::uint8_t, 16>;
using IpAddress = std::variant<Ipv4Address, Ipv6Address>;

// Reads an IPv4 address in dotted-decimal form, else an IPv6 address in its standard text form.
// The whole text must be the address: prefix lengths, zone indices and blanks are refused.
std::optional<IpAddress> parse_ip_address(std::string_view text);
std::string format_ip_address(const IpAddress& address);

}  // namespace phonewire::tcp
