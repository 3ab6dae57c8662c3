#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/device/device_list.hpp"

namespace korvane::app::diagnostics::tracking {

// The failure reporter's per-run bookkeeping inside the diagnostics state; each part has its
// own lock, empty at start, never saved. No two of these locks are held at once.
struct ReporterBook {
  // The most phone names learned for redaction.
  static constexpr std::size_t max_phone_names = 16;

  // The rows of the last successful listing.
  std::mutex rows_mutex;
  std::vector<core::device::DeviceRow> rows;
  // Names of listed phones, removed from every reported text (at most 16, never forgotten).
  std::mutex names_mutex;
  std::vector<std::string> phone_names;
  // The kind of the last failed listing, until a listing succeeds.
  std::mutex listing_failure_mutex;
  std::optional<std::string> listing_failure;
  // The UDID of the phone the reporter described last.
  std::mutex last_udid_mutex;
  std::optional<std::string> last_udid;
  // (udid, fingerprint) of the listing problems reported while the phone stays listed.
  std::mutex problems_mutex;
  std::set<std::pair<std::string, std::uint64_t>> problems;

  // A copy of the learned names (for redaction).
  std::vector<std::string> names() {
    std::lock_guard lock(names_mutex);
    return phone_names;
  }
};

}  // namespace korvane::app::diagnostics::tracking
