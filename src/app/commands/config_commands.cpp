#include "app/commands/config_commands.hpp"

namespace korvane::app {

json_reader::Result read(const nlohmann::json& value, ConfigDto& out) {
  auto dto = config_dto_from_json(value);
  if (!dto) return std::unexpected(std::move(dto.error()));
  out = *dto;
  return {};
}

namespace commands {

asio::awaitable<CommandResult> config_get(std::shared_ptr<AppState> state) {
  co_return json_text(config_dto_to_json(config_to_dto(state->config())));
}

asio::awaitable<CommandResult> config_set(std::shared_ptr<AppState> state, ConfigDto config) {
  // One hold of the settings lock, so that a concurrent change (a disk-image import, say) is
  // not lost between reading and storing.
  const SessionConfig stored = state->update_config([&](SessionConfig& settings) { apply_config_dto(config, settings); });
  co_return json_text(config_dto_to_json(config_to_dto(stored)));
}

}  // namespace commands
}  // namespace korvane::app
