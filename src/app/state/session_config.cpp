/*
 * Converts the session settings to and from the four-field ConfigDto and its JSON form. Going out,
 * the tick is reduced to whole milliseconds. Coming in, apply_config_dto enforces the limits
 * before anything reaches the stored settings, while config_dto_from_json checks only the shape.
 */
#include "app/state/session_config.hpp"

#include <algorithm>

#include "app/dispatch/json_reader.hpp"

namespace korvane::app {

ConfigDto config_to_dto(const SessionConfig& config) {
  // duration_cast truncates toward zero, and a negative result becomes 0 before the unsigned cast.
  // So 1.9 ms reads 1 and -5 ms reads 0.
  const auto tick_ms = std::chrono::duration_cast<std::chrono::milliseconds>(config.tick).count();
  return ConfigDto{config.attempts_before_fault, static_cast<std::uint64_t>(std::max<std::int64_t>(tick_ms, 0)),
                   config.clear_on_connect, config.clear_on_quit};
}

void apply_config_dto(const ConfigDto& dto, SessionConfig& config) {
  config.attempts_before_fault = std::max(dto.attempts_before_fault, min_attempts_before_fault);
  // Out-of-range ticks move to the nearer limit: 50 becomes 200 ms and 30,000 becomes 10,000 ms.
  config.tick = std::chrono::milliseconds(std::clamp(dto.tick_ms, min_tick_ms, max_tick_ms));
  config.clear_on_connect = dto.clear_on_connect;
  config.clear_on_quit = dto.clear_on_quit;
  // The failure hook is cleared on every apply, even when the four values are unchanged.
  config.failure_hook.reset();
}

nlohmann::ordered_json config_dto_to_json(const ConfigDto& dto) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["attempts_before_fault"] = dto.attempts_before_fault;
  value["tick_ms"] = dto.tick_ms;
  value["clear_on_connect"] = dto.clear_on_connect;
  value["clear_on_quit"] = dto.clear_on_quit;
  return value;
}

std::expected<ConfigDto, std::string> config_dto_from_json(const nlohmann::json& value) {
  ConfigDto dto;
  json_reader::StructReader reader(value, "struct ConfigDto", 4);
  reader.field("attempts_before_fault", dto.attempts_before_fault)
      .field("tick_ms", dto.tick_ms)
      .field("clear_on_connect", dto.clear_on_connect)
      .field("clear_on_quit", dto.clear_on_quit);
  // On a reader error only its text is returned, and any fields already read are dropped.
  if (!reader.ok()) return std::unexpected(reader.error());
  return dto;
}

}  // namespace korvane::app
