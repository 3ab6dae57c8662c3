#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/session/config.hpp"

namespace korvane::app {

// The session settings kept in the shared state; every new session starts with a copy.
using SessionConfig = core::session::SessionConfig;

// The four settings the interface may see and change.
struct ConfigDto {
  std::uint32_t attempts_before_fault = 0;
  std::uint64_t tick_ms = 0;
  bool clear_on_connect = false;
  bool clear_on_quit = false;

  friend bool operator==(const ConfigDto&, const ConfigDto&) = default;
};

// Limits that `config_set` applies to what the interface sends.
inline constexpr std::uint64_t min_tick_ms = 200;
inline constexpr std::uint64_t max_tick_ms = 10'000;
inline constexpr std::uint32_t min_attempts_before_fault = 1;

// The settings as the interface sees them (the tick in whole milliseconds).
ConfigDto config_to_dto(const SessionConfig& config);

// Applies the interface's values to `config`: attempts raised to at least 1 (no upper limit),
// the tick clamped to 200..10,000 ms, and the failure hook left empty. The disk-image folders
// and source are kept.
void apply_config_dto(const ConfigDto& dto, SessionConfig& config);

// {"attempts_before_fault":..,"tick_ms":..,"clear_on_connect":..,"clear_on_quit":..}
nlohmann::ordered_json config_dto_to_json(const ConfigDto& dto);

// Reads an object with all four keys; the error is the reader's text.
std::expected<ConfigDto, std::string> config_dto_from_json(const nlohmann::json& value);

}  // namespace korvane::app
