/*
 * Turns what device listings and observations report about a phone into the fixed words of a Phone
 * record, and writes and reads that record as JSON. Model and iOS text pass only when an anchored
 * regular expression accepts them. Listing state maps to a listed_as and trust pair, and developer
 * mode follows the failure kind before the observation. Writing and reading both follow `keys`, so
 * `keys` and `text_fields` must list the eight text members in the same order, with known_here
 * ninth.
 */
#include "app/diagnostics/facts/phone.hpp"

#include <array>

#include "base/panic.hpp"
#include "base/text/regex.hpp"

namespace korvane::app::diagnostics::facts {
namespace {

using core::device::DeviceUnavailable;
using base::json::Json;
using base::json::OrderedJson;

constexpr std::string_view unknown = "unknown";

constexpr std::string_view ios_version_pattern = R"(^\d{1,3}(?:\.\d{1,3}){0,2}$)";
constexpr std::string_view model_pattern =
    R"(^(?:iPhone (?:XS|XS Max|XR|Air|SE \((?:2nd|3rd) gen\)|\d{2}(?: mini| Plus| Pro| Pro Max|e)?)|(?:iPhone|iPad|iPod)\d{1,2},\d{1,2})$)";

// A pattern that fails to compile panics with `what`, so callers only ever hold a usable regex.
base::text::Regex compiled(std::string_view pattern, std::string_view what) {
  auto regex = base::text::Regex::compile(pattern);
  if (!regex) base::panic(what);
  return std::move(*regex);
}

// Whether the whole text matches; a text the engine cannot search (invalid UTF-8) does not.
bool matches(const base::text::Regex& pattern, std::string_view text) { return pattern.search(text).value_or(false); }

// Compiled once, on first use, and shared by every later call.
const base::text::Regex& ios_pattern() {
  static const base::text::Regex pattern = compiled(ios_version_pattern, "the iOS pattern compiles");
  return pattern;
}

const base::text::Regex& model_name_pattern() {
  static const base::text::Regex pattern = compiled(model_pattern, "the model pattern compiles");
  return pattern;
}

struct ListedAs {
  std::string_view listed_as;
  std::string_view trust;
};

// No unavailability means the phone is listed and trusted. Only not_trusted and trust_pending tell
// anything about trust; the other kinds leave trust "unknown".
ListedAs listed_as(const std::optional<DeviceUnavailable>& unavailable) {
  if (!unavailable) return {"available", "trusted"};
  switch (*unavailable) {
    case DeviceUnavailable::locked: return {"locked", unknown};
    case DeviceUnavailable::not_trusted: return {"not_trusted", "not_trusted"};
    case DeviceUnavailable::trust_pending: return {"trust_pending", "pending"};
    case DeviceUnavailable::unsupported_ios: return {"unsupported_ios", unknown};
    case DeviceUnavailable::network_only: return {"network_only", unknown};
    case DeviceUnavailable::unreadable: return {"unreadable", unknown};
  }
  // Reached only for a value outside the enumerators above, which is reported as unreadable.
  return {"unreadable", unknown};
}

// The record's members in their written order.
constexpr std::array<std::string_view, 9> keys = {"model",      "ios",        "transport",         "listed_as", "trust",
                                                  "developer_mode", "disk_image", "disk_image_source", "known_here"};

// Pointers in the order of the first eight `keys`, so index i of this array is the field named
// keys[i].
std::array<std::string*, 8> text_fields(Phone& phone) {
  return {&phone.model, &phone.ios, &phone.transport, &phone.listed_as, &phone.trust, &phone.developer_mode,
          &phone.disk_image, &phone.disk_image_source};
}

// Sets the field of `key`'s position from `value`; false for a value of the wrong type.
bool read_field(Phone& phone, std::size_t index, const Json& value) {
  // Position 8 is known_here, the only boolean. Every position below it indexes `text_fields` and
  // must hold a string.
  if (index == 8) {
    if (!value.is_boolean()) return false;
    phone.known_here = value.get<bool>();
    return true;
  }
  if (!value.is_string()) return false;
  *text_fields(phone)[index] = value.get<std::string>();
  return true;
}

}  // namespace

std::string ios_or_unknown(std::string_view text) {
  return matches(ios_pattern(), text) ? std::string(text) : std::string(unknown);
}

std::string model_or_unknown(std::string_view text) {
  return matches(model_name_pattern(), text) ? std::string(text) : std::string(unknown);
}

Phone phone_from_row(const core::device::DeviceRow& row, bool known, const core::observe::ObserveRecord& observation,
                     std::string_view kind, std::string_view disk_image_source) {
  const auto [listed, trust] = listed_as(row.unavailable);
  std::string developer_mode;
  // The failure kind wins over the observation. For example, kind "devmode_disabled" gives "off"
  // even when the observation recorded something else.
  if (kind == "devmode_pending") {
    developer_mode = "pending";
  } else if (kind == "devmode_disabled") {
    developer_mode = "off";
  } else {
    developer_mode = observation.developer_mode.value_or(unknown);
  }
  return Phone{.model = model_or_unknown(row.model),
               .ios = ios_or_unknown(row.version.text),
               .transport = row.transport == core::device::Transport::usb ? "usb" : "network",
               .listed_as = std::string(listed),
               .trust = std::string(trust),
               .developer_mode = std::move(developer_mode),
               .disk_image = std::string(observation.disk_image.value_or(unknown)),
               .disk_image_source = std::string(disk_image_source),
               .known_here = known};
}

Phone phone_from_hint(std::string_view model, std::string_view ios, bool known) {
  return Phone{.model = model_or_unknown(model),
               .ios = ios_or_unknown(ios),
               .transport = "usb",
               .listed_as = "not_trusted",
               .trust = "not_trusted",
               .developer_mode = std::string(unknown),
               .disk_image = std::string(unknown),
               .disk_image_source = std::string(unknown),
               .known_here = known};
}

OrderedJson phone_to_json(const std::optional<Phone>& phone) {
  if (!phone) return nullptr;
  OrderedJson object = OrderedJson::object();
  // text_fields needs a mutable Phone, so it reads from a local copy instead of the caller's
  // record.
  Phone copy = *phone;
  const auto fields = text_fields(copy);
  for (std::size_t i = 0; i < fields.size(); ++i) object[std::string(keys[i])] = *fields[i];
  object[std::string(keys[8])] = phone->known_here;
  return object;
}

void serialize_phone(OrderedJson& object, const std::optional<Phone>& phone) { object["phone"] = phone_to_json(phone); }

std::expected<Phone, std::string> read_phone(const Json& value) {
  Phone phone;
  if (value.is_array()) {
    // A positional array must hold exactly nine values, one per key, in the order of `keys`.
    if (value.size() != keys.size()) return std::unexpected("a phone array holds " + std::to_string(keys.size()) + " values");
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // Reading stops at the first value of the wrong type and names its key.
      if (!read_field(phone, i, value[i])) return std::unexpected("invalid type for " + std::string(keys[i]));
    }
    return phone;
  }
  if (!value.is_object()) return std::unexpected(std::string("a phone is an object"));
  // A parsed object cannot repeat a key: the strict reader rejects the text that does.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto found = value.find(std::string(keys[i]));
    // A missing member is an error, so a record written before a key existed does not read back.
    if (found == value.end()) return std::unexpected("missing field " + std::string(keys[i]));
    if (!read_field(phone, i, *found)) return std::unexpected("invalid type for " + std::string(keys[i]));
  }
  return phone;
}

}  // namespace korvane::app::diagnostics::facts
