// The table of every command the interface can call: its name, whether it answers inline or as
// a task, the shared objects and arguments it reads (shared objects first), and its body.

#include <array>

#include "app/commands/app_commands.hpp"
#include "app/commands/config_commands.hpp"
#include "app/commands/ddi_commands.hpp"
#include "app/commands/developer_mode_command.hpp"
#include "app/commands/device_commands.hpp"
#include "app/commands/diagnostics_commands.hpp"
#include "app/commands/feedback_command.hpp"
#include "app/commands/map_commands.hpp"
#include "app/commands/places_commands.hpp"
#include "app/commands/route_commands.hpp"
#include "app/commands/session_commands.hpp"
#include "app/commands/support_commands.hpp"
#include "app/commands/update_commands.hpp"
#include "app/dispatch/argument_types.hpp"
#include "app/dispatch/dispatcher.hpp"

namespace korvane::app {
namespace {

using arguments::App;
using arguments::Optional;
using arguments::Required;
using arguments::Shared;
using State = Shared<AppState, "state">;
using Text = std::string;

// There are 47 rows: 7 answer inline and 40 run as tasks. Each row names the function to call and,
// as template arguments, where each of its parameters comes from. App passes the application
// handle, Shared<T, "key"> passes a shared object under that key, and Required or Optional passes
// a named argument parsed as T. For example, config_set receives the "state" object and then the
// "config" argument as a ConfigDto. host_platform takes nothing, and packs_dir receives only the
// handle.
constexpr std::array table{
    task_command<commands::app_version, App>("app_version"),
    task_command<commands::config_get, State>("config_get"),
    task_command<commands::config_set, State, Required<ConfigDto, "config">>("config_set"),
    task_command<commands::copy_support_details, App, Required<Text, "kind">, Required<Text, "message">, Optional<DeviceDto, "device">>(
        "copy_support_details"),
    task_command<commands::ddi_import, App, State, Required<Text, "path">>("ddi_import"),
    task_command<commands::ddi_path, State>("ddi_path"),
    task_command<commands::deactivate, App, State>("deactivate"),
    task_command<commands::developer_mode_reveal, App, Required<Text, "udid">>("developer_mode_reveal"),
    task_command<commands::device_known, Shared<KnownDevices, "known">, Required<Text, "udid">>("device_known"),
    task_command<commands::devices_list, App, State>("devices_list"),
    task_command<commands::devices_watch_start, App, State>("devices_watch_start"),
    task_command<commands::devices_watch_stop, State>("devices_watch_stop"),
    task_command<commands::devices_watching, State>("devices_watching"),
    inline_command<commands::diagnostics_note, Shared<Diagnostics, "diagnostics">, Required<Text, "kind">>("diagnostics_note"),
    inline_command<commands::diagnostics_notice_seen, App, Shared<Diagnostics, "diagnostics">>("diagnostics_notice_seen"),
    inline_command<commands::diagnostics_set_enabled, App, Shared<Diagnostics, "diagnostics">, Required<bool, "enabled">>(
        "diagnostics_set_enabled"),
    inline_command<commands::diagnostics_status, App, Shared<Diagnostics, "diagnostics">>("diagnostics_status"),
    inline_command<commands::diagnostics_surface, Required<Text, "surface">>("diagnostics_surface"),
    task_command<commands::feedback_send, App, Required<Text, "message">, Optional<DeviceDto, "device">, Optional<Text, "fault">>(
        "feedback_send"),
    task_command<commands::here_locate, App>("here_locate"),
    inline_command<commands::host_platform>("host_platform"),
    task_command<commands::install_apple_devices, App>("install_apple_devices"),
    task_command<commands::licenses_text, App>("licenses_text"),
    task_command<commands::map_near, App>("map_near"),
    task_command<commands::map_source, App>("map_source"),
    task_command<commands::open_apple_devices, App>("open_apple_devices"),
    task_command<commands::open_link, App, Required<Text, "name">>("open_link"),
    task_command<commands::open_support, App, Required<Text, "code">>("open_support"),
    inline_command<commands::packs_dir, App>("packs_dir"),
    task_command<commands::places_reverse, App, State, Required<CoordinateDto, "at">>("places_reverse"),
    task_command<commands::places_search, App, State, Required<Text, "query">, Optional<CoordinateDto, "bias">,
                 Optional<BoundsDto, "bounds">, Optional<double, "zoom">>("places_search"),
    task_command<commands::plan_route, App, Shared<Graphs, "graphs">, Required<std::vector<CoordinateDto>, "waypoints">,
                 Required<TravelMode, "mode">>("plan_route"),
    task_command<commands::reconnect, App, State, Optional<Text, "udid">>("reconnect"),
    task_command<commands::reset, App, State, Optional<Text, "udid">>("reset"),
    task_command<commands::resume, App, State>("resume"),
    task_command<commands::road_packs, App>("road_packs"),
    task_command<commands::session_close, App, State, Optional<Text, "udid">>("session_close"),
    task_command<commands::session_open, App, State, Required<Text, "udid">>("session_open"),
    task_command<commands::services_configured, App>("services_configured"),
    task_command<commands::session_snapshot, State>("session_snapshot"),
    task_command<commands::set_location, App, State, Shared<Analytics, "analytics">, Required<CoordinateDto, "at">>(
        "set_location"),
    task_command<commands::snap_waypoint, App, Shared<Graphs, "graphs">, Required<CoordinateDto, "coordinate">,
                 Required<TravelMode, "mode">, Optional<double, "within">>("snap_waypoint"),
    task_command<commands::start_route, App, State, Shared<Analytics, "analytics">, Required<RoutePlanDto, "plan">>(
        "start_route"),
    task_command<commands::suspend, App, State>("suspend"),
    task_command<commands::update_check_now, App>("update_check_now"),
    task_command<commands::update_restart, App>("update_restart"),
    task_command<commands::update_status, Shared<UpdateState, "updates">>("update_status"),
};

}  // namespace

// The span views the namespace-scope constexpr array, so it stays valid for the whole program and
// the rows are not copied.
std::span<const CommandRow> command_table() { return table; }

}  // namespace korvane::app
