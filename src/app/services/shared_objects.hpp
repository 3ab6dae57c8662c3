#pragma once

// The long-lived objects that neighbouring subsystems own and the application shell only
// creates, registers and hands around. Each is a placeholder here: the issue that builds the
// owning subsystem replaces its definition (keeping the name, or changing the few references
// in app/services and app/setup) with the real thing.

#include <string>

namespace korvane::app {

// Places search: the geocoder and OpenStreetMap query clients, built once with the state.
struct PlacesClients {};

// Updates: the updater's state ("idle", trigger "background", nothing staged at start-up).
struct UpdateState {};

// Map data: the open map-pack archives and their tile readers.
struct Archives {};
struct Readers {};

// Routing: the cache of opened road graphs.
struct Graphs {};

// Diagnostics and telemetry: settings, counts, report queue; and the usage-counter ledger.
struct Diagnostics {};
struct Analytics {};

// Session and device commands: the phones this computer has paired with before.
struct KnownDevices {};

// Disk images: where a session gets a disk image when no cached build suits its phone.
class DdiSource {
 public:
  virtual ~DdiSource() = default;
  // Names the address of the signed disk-image index (for logs and support details).
  virtual std::string describe() const = 0;
};

// Diagnostics: told about each failure of one session's connection.
class FailureHook {
 public:
  virtual ~FailureHook() = default;
};

}  // namespace korvane::app
