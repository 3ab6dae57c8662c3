#pragma once

// The long-lived objects that neighbouring subsystems own and the application shell only
// creates, registers and hands around, under the names the shell knows them by.

#include <string>

#include "app/devices/known_devices.hpp"
#include "app/diagnostics/state/diagnostics.hpp"
#include "app/diagnostics/usage/analytics.hpp"
#include "app/graphs/graphs.hpp"
#include "app/places/places_clients.hpp"
#include "app/updates/update_state.hpp"

namespace korvane::app {

// Places search: the geocoder and OpenStreetMap query clients, built once with the state.
using places::PlacesClients;

// Updates: the current update record, the staged update and the check lock; and the
// self-update facility that checks, downloads, installs and restarts.
using updates::UpdateState;
using updates::Updater;

// Map data: the open map-pack archives and their tile readers.
struct Archives {};
struct Readers {};

// Routing: the cache of opened road graphs and the road-pack download state.
using Graphs = graphs::Graphs;

// Diagnostics and telemetry: settings, counts, report queue, report gate.
using Diagnostics = diagnostics::state::Diagnostics;
// The usage-counter ledger.
using Analytics = diagnostics::usage::Analytics;

}  // namespace korvane::app
