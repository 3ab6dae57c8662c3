/*
 * Builds a wire link from the provider and UDID, gives the session the route followers, and starts
 * it on the application's runtime executor. The handle is returned at once.
 */
#include "app/sessions/session_start.hpp"

#include "core/wire/phone_link.hpp"

namespace korvane::app {

core::session::SessionHandle start_phone_session(Application& app, phonewire::DeviceProviderPtr provider,
                                                 std::string udid, SessionConfig config) {
  auto link = core::wire::make_wire_phone_link(std::move(provider), std::move(udid));
  core::session::SessionServices services(core::session::route_followers());
  return core::session::start_session(std::move(link), std::move(config), std::move(services),
                                      app.runtime().executor());
}

}  // namespace korvane::app
