#pragma once

#include <string>

#include "app/application.hpp"
#include "app/state/session_config.hpp"
#include "core/session/handle.hpp"
#include "phonewire/provider.hpp"

namespace korvane::app {

// Starts a session task for the phone `provider` reaches, with its own copy of the settings
// (the caller has put the phone's failure hook in it), playing routes with the router's
// follower. Returns at once; the session connects on its own.
core::session::SessionHandle start_phone_session(Application& app, phonewire::DeviceProviderPtr provider,
                                                 std::string udid, SessionConfig config);

}  // namespace korvane::app
