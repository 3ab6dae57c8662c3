/*
 * Holds the last described phone in one function-local static slot whose mutex serializes reads
 * and writes; a reader gets its own copy of the optional.
 */
#include "app/diagnostics/facts/last_phone.hpp"

#include <mutex>

namespace korvane::app::diagnostics::facts {
namespace {

struct Slot {
  std::mutex mutex;
  std::optional<Phone> phone;
};

Slot& slot() {
  static Slot instance;
  return instance;
}

}  // namespace

std::optional<Phone> last_phone() {
  auto& last = slot();
  std::lock_guard lock(last.mutex);
  return last.phone;
}

void set_last_phone(std::optional<Phone> phone) {
  auto& last = slot();
  std::lock_guard lock(last.mutex);
  last.phone = std::move(phone);
}

}  // namespace korvane::app::diagnostics::facts
