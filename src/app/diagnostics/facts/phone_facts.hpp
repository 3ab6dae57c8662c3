#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/diagnostics/facts/phone.hpp"
#include "core/device/device_list.hpp"
#include "core/observe/observe.hpp"

namespace korvane::app {
class Application;
}
namespace korvane::app::diagnostics::state {
struct Diagnostics;
}

// The facts of a phone as the last listings show it.
namespace korvane::app::diagnostics::facts {

// The phone's row in the last successful listing diagnostics saw, else in the application's
// last device list; none when neither lists it.
std::optional<core::device::DeviceRow> device_row_for(Application& app, state::Diagnostics& diagnostics,
                                                      const std::string& udid);
// A listed phone's facts for a failure of `kind` that the attempt observed; none when the phone
// is not listed.
std::optional<Phone> phone_facts(Application& app, state::Diagnostics& diagnostics, const std::string& udid,
                                 const core::observe::ObserveRecord& observation, std::string_view kind);
// Where sessions get their disk image: "imported" when the settings name disk-image folders,
// "system" when the default lookup finds one, else "none".
std::string disk_image_source(Application& app);
// Makes the phone the last one described (crash records carry it) and notes its UDID, so that
// it is forgotten once no listing shows it.
void remember_last_phone(state::Diagnostics& diagnostics, std::optional<std::string> udid, Phone phone);

}  // namespace korvane::app::diagnostics::facts
