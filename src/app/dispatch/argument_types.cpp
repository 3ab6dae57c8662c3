/*
 * Reads the interface's command arguments from JSON into the records and enums declared in the
 * header. Enums are matched against word lists by position, structs go through json_reader's
 * StructReader chain, and bounds are taken from a four-element array. Each reader returns an empty
 * success or an error message.
 */
#include "app/dispatch/argument_types.hpp"

#include <array>
#include <string_view>

namespace korvane::app {
namespace {

using json_reader::Result;

// Reads one of a fixed list of words into the enum value at the same position.
template <typename Enum, std::size_t N>
Result read_variant(const nlohmann::json& value, const std::array<std::string_view, N>& words, Enum& out) {
  if (!value.is_string()) return std::unexpected(json_reader::invalid_type(value, "a variant name"));
  const auto& text = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i) {
    if (text == words[i]) {
      // The cast relies on each word list following its enum's declaration order.
      out = static_cast<Enum>(i);
      return {};
    }
  }
  std::string expected;
  for (const auto word : words) {
    expected += expected.empty() ? "`" : ", `";
    expected += word;
    expected += '`';
  }
  // For travel mode "flying" the message is: unknown variant `flying`, expected one of `walking`,
  // `cycling`, `driving`.
  return std::unexpected("unknown variant `" + text + "`, expected one of " + expected);
}

constexpr std::array<std::string_view, 3> travel_mode_words{"walking", "cycling", "driving"};
constexpr std::array<std::string_view, 4> end_behaviour_words{"stay_at_end", "reset_location", "ping_pong", "loop"};

}  // namespace

Result read(const nlohmann::json& value, TravelMode& out) { return read_variant(value, travel_mode_words, out); }

Result read(const nlohmann::json& value, EndBehaviour& out) { return read_variant(value, end_behaviour_words, out); }

Result read(const nlohmann::json& value, RoutePlanDto& out) {
  json_reader::StructReader reader(value, "struct RoutePlanDto");
  // points and mode are required, and the defaulted fields keep the struct's initial values when
  // absent.
  reader.field("points", out.points)
      .field("mode", out.mode)
      .optional_field("speed_mps", out.speed_mps)
      .defaulted_field("completion", out.completion)
      .defaulted_field("realism", out.realism)
      .optional_field("seed", out.seed);
  if (!reader.ok()) return std::unexpected(reader.error());
  return {};
}

Result read(const nlohmann::json& value, DeviceDto& out) {
  json_reader::StructReader reader(value, "struct DeviceDto", 5);
  reader.field("udid", out.udid)
      .field("name", out.name)
      .field("model", out.model)
      .field("ios", out.ios)
      .field("supported", out.supported);
  if (!reader.ok()) return std::unexpected(reader.error());
  return {};
}

Result read(const nlohmann::json& value, BoundsDto& out) {
  if (!value.is_array()) return std::unexpected(json_reader::invalid_type(value, "4 numbers west, south, east, north"));
  if (value.size() != 4) {
    return std::unexpected("invalid length " + std::to_string(value.size()) +
                           ", expected 4 numbers west, south, east, north");
  }
  // Array elements fill west, south, east and north in that order.
  const std::array<double*, 4> targets{&out.west, &out.south, &out.east, &out.north};
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // The first failing element's error is returned as it is, and bounds read before it stay
    // written into out.
    if (auto number = json_reader::read(value[i], *targets[i]); !number) return number;
  }
  return {};
}

}  // namespace korvane::app
