#pragma once

#include <optional>

#include "app/diagnostics/facts/phone.hpp"

namespace korvane::app::diagnostics::facts {

// The phone the failure reporter described last, for crash records: one per process, empty at
// start, replaced by each described failure and emptied when that phone leaves the listings.
std::optional<Phone> last_phone();
void set_last_phone(std::optional<Phone> phone);

}  // namespace korvane::app::diagnostics::facts
