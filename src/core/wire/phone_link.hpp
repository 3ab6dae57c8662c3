#pragma once

#include <memory>
#include <string>

#include "base/clock.hpp"
#include "core/pipeline/phone_link.hpp"
#include "phonewire/provider.hpp"
#include "phonewire/services/dvt/remote_server.hpp"
#include "phonewire/tss.hpp"

namespace korvane::core::wire {

struct WireLinkOptions {
  // The tunnel's pauses and timers and the instruments reply bound run on this clock.
  std::shared_ptr<base::Clock> clock = base::system_clock();
  // How long one instruments request waits for its own reply.
  base::Duration reply_timeout = phonewire::services::dvt::kDefaultReplyTimeout;
  // Apple's signing service, asked for a personalisation ticket when the phone holds no manifest
  // for its disk image.
  phonewire::tss::TssEndpoint signing = phonewire::tss::default_tss_endpoint();
};

// The phone as the session core sees it, reached through the device-protocol library: every
// operation opens what it needs through `provider` (the multiplexer), so the link itself holds
// no connection and can be shared by every attempt of a session.
std::shared_ptr<pipeline::PhoneLink> make_wire_phone_link(phonewire::DeviceProviderPtr provider, std::string udid,
                                                          WireLinkOptions options = {});

}  // namespace korvane::core::wire
