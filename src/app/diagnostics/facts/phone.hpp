#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/strict.hpp"
#include "core/device/device_list.hpp"
#include "core/observe/observe.hpp"

namespace korvane::app::diagnostics::facts {

// The facts of one phone as fixed words, as error reports, crash files and the daily attempt
// rows describe it. Never carries the phone's UDID or name.
struct Phone {
  std::string model;              // a model name the model pattern accepts, else "unknown"
  std::string ios;                // an iOS version the version pattern accepts, else "unknown"
  std::string transport;          // "usb" or "network"
  std::string listed_as;          // "available" or an unavailability kind
  std::string trust;              // "trusted", "not_trusted", "pending", "unknown"
  std::string developer_mode;     // "pending", "off", an observed fact, or "unknown"
  std::string disk_image;         // an observed fact, or "unknown"
  std::string disk_image_source;  // "imported", "system", "none"; "unknown" from a hint
  bool known_here = false;        // the phone has been driven from this computer before

  bool operator==(const Phone&) const = default;
};

// The text itself when the pattern accepts it whole (one to three numbers of one to three
// digits; a marketing name or product type of an iPhone), else "unknown".
std::string ios_or_unknown(std::string_view text);
std::string model_or_unknown(std::string_view text);

// A listed phone's facts. Only `developer_mode` reacts to the failure's kind.
Phone phone_from_row(const core::device::DeviceRow& row, bool known, const core::observe::ObserveRecord& observation,
                     std::string_view kind, std::string_view disk_image_source);
// A phone that is not listed, from what the caller knows of it.
Phone phone_from_hint(std::string_view model, std::string_view ios, bool known);

// {"model",...,"known_here"} with the keys in the order of the record, or null.
base::json::OrderedJson phone_to_json(const std::optional<Phone>& phone);
// Sets the member "phone" of `object` to the phone or null.
void serialize_phone(base::json::OrderedJson& object, const std::optional<Phone>& phone);
// Reads a phone back: an object with each of the nine keys exactly once (unknown keys are
// skipped), or an array of the nine values in order.
std::expected<Phone, std::string> read_phone(const base::json::Json& value);

}  // namespace korvane::app::diagnostics::facts
