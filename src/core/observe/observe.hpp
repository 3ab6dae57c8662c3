#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "phonewire/error.hpp"

namespace korvane::core::observe {

// The steps of reaching a phone, in the order an attempt normally passes them. The names are
// how diagnostics show them.
enum class ObserveStep : std::uint8_t {
  service = 0,
  listed = 1,
  lockdown = 2,
  pair_record_lookup = 3,
  trust_request = 4,
  trust_answer = 5,
  pair_record_save = 6,
  provider = 7,
  developer_mode = 8,
  tunnel_probe = 9,
  image_lookup = 10,
  image_load = 11,
  image_mount = 12,
  tunnel = 13,
  developer_services = 14,
  heartbeat = 15,
  location_channel = 16,
  ready = 17,
};

inline constexpr std::uint8_t no_step = 255;

std::string_view step_name(ObserveStep step);

// What became of the developer disk image during an attempt: "missing", "present", "mounted".
enum class DiskImageFact { missing, present, mounted };
std::string_view fact_text(DiskImageFact fact);

// What one attempt to reach a phone went through: the steps it left behind (in order, each at
// most once), the step it is in, the last raw device error and two facts about the phone.
struct ObserveRecord {
  std::vector<std::uint8_t> steps_ok;
  std::optional<std::string> detail;
  std::optional<std::string_view> developer_mode;  // "on" or "off"
  std::optional<std::string_view> disk_image;      // a fact_text
  std::uint8_t step = no_step;

  bool operator==(const ObserveRecord&) const = default;
};

// The observation context of the code that runs an attempt. C++ has no task-local storage, so
// the scope travels explicitly: code that may run inside an attempt takes an `Observe` and
// notes steps and facts into it. A default `Observe` is outside any scope and every operation
// on it does nothing, so any code may call them. An `Observe` refers to a record owned by the
// scope's task; only that task (or work it awaits) may use it.
class Observe {
 public:
  Observe() = default;
  explicit Observe(ObserveRecord& record) : record_(&record) {}

  bool in_scope() const { return record_ != nullptr; }

  // Makes `step` the current step; the step it replaces counts as passed.
  void step(ObserveStep step) const;
  // Records the diagnostic text of a raw device error, replacing an earlier one.
  void detail(const phonewire::PhonewireError& error) const;
  // Records a detail text of this attempt's own making; nothing for an empty one.
  void detail(std::string text) const;
  void developer_mode(bool on) const;
  void disk_image(DiskImageFact fact) const;
  // Back to the empty record.
  void reset() const;
  // A copy of the record as it stands (the empty record outside a scope).
  ObserveRecord take() const;

 private:
  ObserveRecord* record_ = nullptr;
};

// Runs `task(Observe)` in a fresh scope and returns its output with the record as it stood
// when the task finished. `task` is a callable taking an `Observe` and returning an awaitable.
template <typename Task>
auto observe_run(Task task) -> asio::awaitable<std::pair<typename decltype(task(Observe{}))::value_type, ObserveRecord>> {
  ObserveRecord record;
  const Observe observe{record};
  auto output = co_await task(observe);
  co_return std::pair{std::move(output), record};
}

}  // namespace korvane::core::observe
