// Feeds arbitrary JSON arguments to every command of the table: reading them must answer or
// reject each call, never crash or hang.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/dispatch/dispatcher.hpp"
#include "app/host/app_host.hpp"
#include "app/host/standard_neighbours.hpp"
#include "app/setup/setup.hpp"
#include "base/json/strict.hpp"

namespace {

korvane::app::AppHost& host() {
  static korvane::app::StandardNeighbours neighbours;
  static korvane::app::AppHost* instance = [] {
    auto* created = new korvane::app::AppHost(neighbours, {.workers = 2, .blocking_threads = 1});
    auto& app = *created->app();
    korvane::app::register_shared_objects(app);
    app.shared().manage(korvane::app::diagnostics::state::diagnostics_load(korvane::app::diagnostics::state::LoadInputs{}));
    app.shared().manage(std::make_shared<korvane::app::Analytics>());
    app.shared().manage(std::make_shared<korvane::app::KnownDevices>());
    return created;
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto table = korvane::app::command_table();
  const auto& command = table[data[0] % table.size()];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto arguments = korvane::base::json::parse_strict<nlohmann::json>(text);
  if (!arguments) return 0;
  // Calls that change settings are fine: the settings are clamped and nothing is written.
  host().call(command.name, std::move(*arguments));
  return 0;
}
