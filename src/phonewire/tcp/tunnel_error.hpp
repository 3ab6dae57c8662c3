#pragma once

#include <system_error>

namespace phonewire::tcp {

// I/O errors of the tunnel's TCP adapter. Each compares equal to a standard error condition
// (its kind) while carrying its own text.
enum class TunnelErrc {
  adapter_gone = 1,     // network unreachable: the stack has ended
  adapter_dropped,      // broken pipe: the stack ended without answering a connect
  connect_timeout,      // timed out: no answer within the connect deadline
  mtu_too_small,        // invalid argument: the MTU leaves no room for TCP payload
  mixed_families,       // address family not supported: IPv4 on one end, IPv6 on the other
};

const std::error_category& tunnel_category();
std::error_code make_error_code(TunnelErrc code);

// The setup failure of the tunnel stack: an address text that is not an IP address. Renders as
// the device-protocol error's text.
enum class TunnelSetupError { addr_parse };
const char* describe(TunnelSetupError error);

}  // namespace phonewire::tcp

template <>
struct std::is_error_code_enum<phonewire::tcp::TunnelErrc> : std::true_type {};
