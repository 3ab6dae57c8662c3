/*
 * Gives TunnelErrc its own error category, so a code made from it prints these messages while
 * comparing equal to a standard errc condition through default_error_condition. adapter_gone and
 * adapter_dropped share one message but map to different conditions. The setup error always
 * renders as one fixed text.
 */
#include "phonewire/tcp/tunnel_error.hpp"

namespace phonewire::tcp {
namespace {

class TunnelCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "phonewire.tunnel"; }

  std::string message(int code) const override {
    switch (static_cast<TunnelErrc>(code)) {
      case TunnelErrc::adapter_gone:
      case TunnelErrc::adapter_dropped: return "adapter closed";
      case TunnelErrc::connect_timeout: return "channel recv timeout";
      case TunnelErrc::mtu_too_small: return "tunnel MTU leaves no room for TCP data";
      case TunnelErrc::mixed_families: return "tunnel addresses are of different IP families";
    }
    return "tunnel error";
  }

  std::error_condition default_error_condition(int code) const noexcept override {
    switch (static_cast<TunnelErrc>(code)) {
      case TunnelErrc::adapter_gone: return std::errc::network_unreachable;
      case TunnelErrc::adapter_dropped: return std::errc::broken_pipe;
      case TunnelErrc::connect_timeout: return std::errc::timed_out;
      case TunnelErrc::mtu_too_small: return std::errc::invalid_argument;
      case TunnelErrc::mixed_families: return std::errc::address_family_not_supported;
    }
    // A value outside the enumeration maps to a condition in this category, which matches no
    // standard errc.
    return std::error_condition(code, *this);
  }
};

}  // namespace

const std::error_category& tunnel_category() {
  // A function-local static gives one category object, and error_code compares categories by
  // identity.
  static const TunnelCategory category;
  return category;
}

std::error_code make_error_code(TunnelErrc code) { return {static_cast<int>(code), tunnel_category()}; }

const char* describe(TunnelSetupError) { return "cannot parse string as IpAddr"; }

}  // namespace phonewire::tcp
