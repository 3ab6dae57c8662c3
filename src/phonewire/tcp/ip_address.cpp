#include "phonewire/tcp/ip_address.hpp"

#include <arpa/inet.h>

namespace phonewire::tcp {

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  // inet_pton takes exactly the standard forms: four decimal parts for IPv4; eight groups, one
  // "::" and an optional dotted tail for IPv6; nothing around them.
  const std::string owned(text);
  if (owned.size() != text.size()) return std::nullopt;  // embedded NUL
  Ipv4Address v4;
  if (inet_pton(AF_INET, owned.c_str(), v4.data()) == 1) return v4;
  Ipv6Address v6;
  if (inet_pton(AF_INET6, owned.c_str(), v6.data()) == 1) return v6;
  return std::nullopt;
}

std::string format_ip_address(const IpAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (const auto* v4 = std::get_if<Ipv4Address>(&address)) {
    inet_ntop(AF_INET, v4->data(), text, sizeof text);
  } else {
    inet_ntop(AF_INET6, std::get<Ipv6Address>(address).data(), text, sizeof text);
  }
  return text;
}

}  // namespace phonewire::tcp
