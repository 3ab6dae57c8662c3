#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/error.hpp"

namespace korvane::app::updates {

enum class UpdatePhase { idle, checking, downloading, ready, failed };

// What started a check: the periodic loop, or the user.
enum class UpdateTrigger { background, manual };

// What the last update check found, as the updates page shows it; the payload of
// "update://state" and the answer of the update commands.
struct UpdateStatus {
  UpdatePhase state = UpdatePhase::idle;
  UpdateTrigger trigger = UpdateTrigger::background;
  std::optional<std::string> version;  // of the update found, while downloading and when ready
  std::optional<std::string> notes;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> checked_at;  // Unix seconds
  std::optional<AppError> reason;           // only when failed
};

std::string_view phase_word(UpdatePhase phase);
std::string_view trigger_word(UpdateTrigger trigger);

// {"state","trigger","version","notes","downloaded","total","checked_at","reason"}, compact, in
// that order; every member is written, null when empty.
std::string write_update_status_json(const UpdateStatus& status);

}  // namespace korvane::app::updates
