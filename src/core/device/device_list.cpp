/*
 * Parses iOS version strings and compares them with MINIMUM_IOS, maps product types to marketing
 * names, names and explains why a listed phone is unavailable, and writes a device list as JSON.
 * parse_ios_version builds on trim and parse_component. is_supported compares against a minimum
 * that is parsed once, on first use. unavailable_for and unreadable_row let the lister give a row
 * to a phone whose details failed to read.
 */
#include "core/device/device_list.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "base/json/write.hpp"
#include "base/panic.hpp"

namespace korvane::core::device {

namespace {

// Strips ASCII whitespace from both ends, so " 17.4.1 " becomes "17.4.1". An empty or all-blank
// text gives an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::optional<std::uint32_t> parse_component(std::string_view part) {
  part = trim(part);
  // One leading "+" is dropped here because std::from_chars does not accept it. The digit check
  // refuses signs, inner blanks and every other character, so "+18" gives 18 while "-1", "1 8" and
  // "" give none.
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  // The digit check cannot catch overflow. A value above 4294967295 makes from_chars report an
  // error, and the component is rejected.
  if (error != std::errc{} || end != part.data() + part.size()) return std::nullopt;
  return value;
}

const IosVersion& minimum_ios() {
  // Parsed on the first call and kept for the program's life. If MINIMUM_IOS fails to parse, the
  // program stops through base::panic.
  static const IosVersion minimum = [] {
    auto parsed = parse_ios_version(MINIMUM_IOS);
    if (!parsed) base::panic("MINIMUM_IOS must parse");
    return *parsed;
  }();
  return minimum;
}

void append_error(std::string& out, const ErrorReason& error) {
  base::json::append_error_record(out, error.kind, error.message, error.hint, error.transient);
}

}  // namespace

std::optional<IosVersion> parse_ios_version(std::string_view text) {
  IosVersion version{.components = {}, .text = std::string(trim(text))};
  std::string_view rest = version.text;
  // Splits at each dot and parses every piece, so an empty piece, as in "17..4" or "17.", rejects
  // the whole text. A text without dots yields one component, which keeps the at-least-one rule.
  for (;;) {
    const auto dot = rest.find('.');
    const auto component = parse_component(rest.substr(0, dot));
    if (!component) return std::nullopt;
    version.components.push_back(*component);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return version;
}

bool is_supported(const IosVersion& version) {
  const auto& minimum = minimum_ios().components;
  const auto positions = std::max(version.components.size(), minimum.size());
  // Walks the longer list, reads missing positions as 0 and decides at the first difference.
  // Against 17.4: "17.4.1" matches for two positions, then 1 > 0 gives true. "17" reads as 17.0,
  // and 0 < 4 gives false. "17.4" never differs and reaches true.
  for (std::size_t i = 0; i < positions; ++i) {
    const auto have = i < version.components.size() ? version.components[i] : 0u;
    const auto need = i < minimum.size() ? minimum[i] : 0u;
    if (have != need) return have > need;
  }
  return true;
}

std::string marketing_name(std::string_view product_type) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 30> names = {{
      {"iPhone11,2", "iPhone XS"},          {"iPhone11,4", "iPhone XS Max"},     {"iPhone11,6", "iPhone XS Max"},
      {"iPhone11,8", "iPhone XR"},          {"iPhone12,1", "iPhone 11"},         {"iPhone12,3", "iPhone 11 Pro"},
      {"iPhone12,5", "iPhone 11 Pro Max"},  {"iPhone12,8", "iPhone SE (2nd gen)"}, {"iPhone13,1", "iPhone 12 mini"},
      {"iPhone13,2", "iPhone 12"},          {"iPhone13,3", "iPhone 12 Pro"},     {"iPhone13,4", "iPhone 12 Pro Max"},
      {"iPhone14,4", "iPhone 13 mini"},     {"iPhone14,5", "iPhone 13"},         {"iPhone14,2", "iPhone 13 Pro"},
      {"iPhone14,3", "iPhone 13 Pro Max"},  {"iPhone14,6", "iPhone SE (3rd gen)"}, {"iPhone14,7", "iPhone 14"},
      {"iPhone14,8", "iPhone 14 Plus"},     {"iPhone15,2", "iPhone 14 Pro"},     {"iPhone15,3", "iPhone 14 Pro Max"},
      {"iPhone15,4", "iPhone 15"},          {"iPhone15,5", "iPhone 15 Plus"},    {"iPhone16,1", "iPhone 15 Pro"},
      {"iPhone16,2", "iPhone 15 Pro Max"},  {"iPhone17,3", "iPhone 16"},         {"iPhone17,4", "iPhone 16 Plus"},
      {"iPhone17,1", "iPhone 16 Pro"},      {"iPhone17,2", "iPhone 16 Pro Max"}, {"iPhone17,5", "iPhone 16e"},
  }};
  // Every table key has 10 characters, so other lengths skip the search and come back unchanged,
  // as does an unknown 10-character type. "iPhone17,5" gives "iPhone 16e".
  if (product_type.size() == 10) {
    for (const auto& [type, name] : names) {
      if (type == product_type) return std::string(name);
    }
  }
  return std::string(product_type);
}

std::string_view unavailable_name(DeviceUnavailable kind) {
  switch (kind) {
    case DeviceUnavailable::locked: return "locked";
    case DeviceUnavailable::not_trusted: return "not_trusted";
    case DeviceUnavailable::trust_pending: return "trust_pending";
    case DeviceUnavailable::unsupported_ios: return "unsupported_ios";
    case DeviceUnavailable::network_only: return "network_only";
    case DeviceUnavailable::unreadable: return "unreadable";
  }
  // Reached only for a value outside the enumerators, which yields an empty name.
  return {};
}

std::string_view unavailable_hint(DeviceUnavailable kind) {
  switch (kind) {
    case DeviceUnavailable::locked: return "Unlock the iPhone with its passcode.";
    case DeviceUnavailable::not_trusted: return "Unplug and reconnect, then tap Trust on the iPhone and enter its passcode.";
    case DeviceUnavailable::trust_pending: return "Unlock the iPhone, tap Trust, then enter its passcode.";
    case DeviceUnavailable::unsupported_ios:
      return "Update the iPhone to iOS 17.4 or later. Older releases need an admin prompt on every launch.";
    case DeviceUnavailable::network_only: return "Connect the iPhone over USB. Wi-Fi devices can't be driven.";
    case DeviceUnavailable::unreadable: return "Unplug and reconnect the iPhone, then unlock it.";
  }
  return {};
}

DeviceUnavailable unavailable_for(DeviceErrorKind kind) {
  // Four error kinds have a matching reason: not_paired becomes not_trusted, device_locked becomes
  // locked, developer_mode_pending becomes trust_pending, and unsupported_ios stays
  // unsupported_ios. Every other kind becomes unreadable.
  switch (kind) {
    case DeviceErrorKind::not_paired: return DeviceUnavailable::not_trusted;
    case DeviceErrorKind::device_locked: return DeviceUnavailable::locked;
    case DeviceErrorKind::developer_mode_pending: return DeviceUnavailable::trust_pending;
    case DeviceErrorKind::unsupported_ios: return DeviceUnavailable::unsupported_ios;
    default: return DeviceUnavailable::unreadable;
  }
}

// Fills in fixed values for a phone that could not be read: the name "iPhone", no model, and
// version 0 with empty text, which keeps the at-least-one-component rule. It is marked
// unsupported, so its JSON shows "ios":"" and "supported":false.
DeviceRow unreadable_row(std::string udid, Transport transport, DeviceUnavailable kind) {
  return DeviceRow{.udid = std::move(udid),
                   .name = "iPhone",
                   .model = {},
                   .version = IosVersion{.components = {0}, .text = {}},
                   .transport = transport,
                   .supported = false,
                   .unavailable = kind};
}

std::string device_list_to_json(const DeviceList& list) {
  using base::json::append_string;
  std::string out = "{\"devices\":[";
  for (std::size_t i = 0; i < list.devices.size(); ++i) {
    const auto& row = list.devices[i];
    if (i) out += ',';
    out += "{\"udid\":";
    append_string(out, row.udid);
    out += ",\"name\":";
    append_string(out, row.name);
    out += ",\"model\":";
    append_string(out, row.model);
    out += ",\"ios\":";
    append_string(out, row.version.text);
    out += row.transport == Transport::usb ? ",\"transport\":\"usb\"" : ",\"transport\":\"network\"";
    out += row.supported ? ",\"supported\":true" : ",\"supported\":false";
    out += ",\"unavailable\":";
    // A phone that can be driven writes "unavailable":null. Otherwise it writes an object with the
    // reason's stable name and its hint.
    if (row.unavailable) {
      out += "{\"kind\":";
      append_string(out, unavailable_name(*row.unavailable));
      out += ",\"hint\":";
      append_string(out, unavailable_hint(*row.unavailable));
      out += '}';
    } else {
      out += "null";
    }
    out += '}';
  }
  out += "],\"error\":";
  // The list-wide error is null for a listing that succeeded. Otherwise it is the same four-field
  // record that error_reason produces.
  if (list.error) {
    append_error(out, *list.error);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

}  // namespace korvane::core::device
