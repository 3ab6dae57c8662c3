/*
 * Filters error kinds the page met before they reach the counts ledger: a kind is counted only
 * while diagnostics are enabled, only when it passes the shape check and only when it is not one
 * the core counts itself, and then under the text of the current surface.
 */
#include "app/diagnostics/ledger/note_error.hpp"

#include <algorithm>
#include <array>

#include "app/diagnostics/state/diagnostics.hpp"
#include "app/diagnostics/state/process_values.hpp"

namespace korvane::app::diagnostics::ledger {
namespace {

// The core counts these itself when it reports the failure.
constexpr std::array<std::string_view, 25> core_counted = {
    "muxd_unavailable",      "no_device",
    "device_gone",           "not_paired",
    "device_locked",         "devmode_disabled",
    "devmode_pending",       "ddi_not_found",
    "ddi_unreadable",        "ddi_download_failed",
    "ddi_download_rejected", "ddi_mount_failed",
    "unsupported_ios",       "tunnel_failed",
    "session_closed",        "device_error",
    "connect_timeout",       "no_device_selected",
    "apple_devices_missing", "apple_devices_store_unavailable",
    "apple_devices_wrong_platform", "ddi_import_invalid",
    "ddi_import_failed",     "ddi_cache_unavailable",
    "ddi_cache_conflict",
};

bool well_formed(std::string_view kind) {
  // Length and first byte are checked before the per-byte scan; for example "x" fails on length
  // and "9abc" on its leading digit.
  if (kind.size() < 2 || kind.size() > 48 || kind[0] < 'a' || kind[0] > 'z') return false;
  return std::all_of(kind.begin(), kind.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

}  // namespace

void note_error(state::Diagnostics& diagnostics, std::string_view kind) {
  if (!state::diagnostics_enabled() || !well_formed(kind)) return;
  // Counting these here as well would count one failure twice.
  if (std::find(core_counted.begin(), core_counted.end(), kind) != core_counted.end()) return;
  ledger_count_error(diagnostics.counts, state::surface_text(state::current_surface()), kind);
}

}  // namespace korvane::app::diagnostics::ledger
