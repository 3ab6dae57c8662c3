/*
 * Looks up a phone by UDID in the device listings and builds its Phone facts for failure reports.
 * The row comes from the reporter's saved rows first, read under their mutex, and from the
 * application's device list only when those lack it. Whether the phone is known and where disk
 * images come from are read from the application's shared state at each call.
 */
#include "app/diagnostics/facts/phone_facts.hpp"

#include <algorithm>

#include "app/application.hpp"
#include "app/devices/known_devices.hpp"
#include "app/diagnostics/facts/last_phone.hpp"
#include "app/diagnostics/state/diagnostics.hpp"
#include "app/state/app_state.hpp"
#include "core/ddi/ddi_folder.hpp"

namespace korvane::app::diagnostics::facts {
namespace {

std::optional<core::device::DeviceRow> row_in(const std::vector<core::device::DeviceRow>& rows,
                                              const std::string& udid) {
  const auto found = std::find_if(rows.begin(), rows.end(), [&](const auto& row) { return row.udid == udid; });
  if (found == rows.end()) return std::nullopt;
  return *found;
}

bool is_known_device(Application& app, const std::string& udid) {
  const auto known = app.shared().get<KnownDevices>();
  // With no KnownDevices in the shared state, every phone counts as not known.
  return known && known->is_known(udid);
}

}  // namespace

std::optional<core::device::DeviceRow> device_row_for(Application& app, state::Diagnostics& diagnostics,
                                                      const std::string& udid) {
  {
    std::lock_guard lock(diagnostics.reporter.rows_mutex);
    // The row is copied out before the lock is released, so the caller never touches the shared
    // vector.
    if (auto row = row_in(diagnostics.reporter.rows, udid)) return row;
  }
  const auto state = app.shared().get<AppState>();
  if (!state) return std::nullopt;
  return row_in(state->devices(), udid);
}

std::string disk_image_source(Application& app) {
  const auto state = app.shared().get<AppState>();
  // Imported folders in the settings win over the default lookup, which is consulted only when
  // none are named.
  if (state && !state->config().image_folders.empty()) return "imported";
  return core::ddi::ddi_folder({}) ? "system" : "none";
}

std::optional<Phone> phone_facts(Application& app, state::Diagnostics& diagnostics, const std::string& udid,
                                 const core::observe::ObserveRecord& observation, std::string_view kind) {
  const auto row = device_row_for(app, diagnostics, udid);
  if (!row) return std::nullopt;
  return phone_from_row(*row, is_known_device(app, udid), observation, kind, disk_image_source(app));
}

void remember_last_phone(state::Diagnostics& diagnostics, std::optional<std::string> udid, Phone phone) {
  // The phone and the UDID are set under different locks, so a reader may see one replaced before
  // the other.
  set_last_phone(std::move(phone));
  std::lock_guard lock(diagnostics.reporter.last_udid_mutex);
  diagnostics.reporter.last_udid = std::move(udid);
}

}  // namespace korvane::app::diagnostics::facts
