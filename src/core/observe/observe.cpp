/*
 * Holds the step names and the disk-image texts, and applies each Observe operation to the record
 * it points to. When it points to no record, each operation does nothing.
 */
#include "core/observe/observe.hpp"

#include <algorithm>
#include <array>

namespace korvane::core::observe {

// The table is indexed by the step's numeric value, so its order must match ObserveStep. A value
// past the 18 entries gives an empty name.
std::string_view step_name(ObserveStep step) {
  static constexpr std::array<std::string_view, 18> names = {
      "service",  "listed",         "lockdown",    "pair_record_lookup", "trust_request",      "trust_answer",
      "pair_record_save", "provider", "developer_mode", "tunnel_probe", "image_lookup",      "image_load",
      "image_mount", "tunnel",       "developer_services", "heartbeat",   "location_channel", "ready"};
  const auto index = static_cast<std::size_t>(step);
  return index < names.size() ? names[index] : std::string_view{};
}

void Observe::step(ObserveStep step) const {
  if (!record_) return;
  const auto code = static_cast<std::uint8_t>(step);
  const auto current = record_->step;
  // The replaced step is added only once. Nothing is added when there was no step yet, when the
  // same step is set again, or when it is already listed. Example: service, then listed, then
  // listed again leaves steps_ok at [0] and step at 1.
  if (current != no_step && current != code &&
      std::find(record_->steps_ok.begin(), record_->steps_ok.end(), current) == record_->steps_ok.end()) {
    record_->steps_ok.push_back(current);
  }
  record_->step = code;
}

void Observe::detail(const phonewire::PhonewireError& error) const {
  if (record_) record_->detail = error.debug();
}

void Observe::detail(std::string text) const {
  if (record_ && !text.empty()) record_->detail = std::move(text);
}

void Observe::developer_mode(bool on) const {
  // The stored views point at string literals, so they stay valid for as long as the record is
  // kept.
  if (record_) record_->developer_mode = on ? "on" : "off";
}

std::string_view fact_text(DiskImageFact fact) {
  switch (fact) {
    case DiskImageFact::missing: return "missing";
    case DiskImageFact::present: return "present";
    case DiskImageFact::mounted: return "mounted";
  }
  return {};
}

void Observe::disk_image(DiskImageFact fact) const {
  if (record_) record_->disk_image = fact_text(fact);
}

void Observe::reset() const {
  if (record_) *record_ = ObserveRecord{};
}

ObserveRecord Observe::take() const { return record_ ? *record_ : ObserveRecord{}; }

}  // namespace korvane::core::observe
