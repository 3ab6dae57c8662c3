#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/clock.hpp"
#include "base/panic.hpp"
#include "core/pipeline/bounded_phone.hpp"
#include "core/pipeline/disk_image_stage.hpp"
#include "core/session/request.hpp"
#include "core/session/route_source.hpp"

namespace korvane::core::session {

// The session settings: the application keeps one set and every new session copies it; later
// changes reach only later sessions. Copies get their own folder list and share the disk-image
// source and the failure hook.
struct SessionConfig {
  // The cached disk-image builds a session may use, tried in this order.
  std::vector<std::filesystem::path> image_folders;
  // The period between two positions sent to a phone while a route plays (200 ms to 10 s, kept
  // so by the settings).
  base::Duration tick = std::chrono::seconds(1);
  // Where a disk image comes from when no cached build suits a phone; may be null.
  std::shared_ptr<pipeline::DdiSource> image_source;
  // Told about each connection attempt and failure of one session: empty in the stored
  // settings, filled for each new session; may be null.
  std::shared_ptr<SessionObserver> failure_hook;
  // Immediate reconnections after a transient failure before the session reports a fault.
  std::uint32_t attempts_before_fault = 3;  // at least 1
  bool clear_on_connect = false;
  bool clear_on_quit = true;
};

// What a session is built with beyond its settings: the seams tests replace. A session cannot be
// built without a way to play routes, so the follower factory is the one thing every caller gives.
struct SessionServices {
  explicit SessionServices(FollowerFactory followers) : make_follower(std::move(followers)) {
    if (!make_follower) base::panic("a session needs a route follower factory");
  }

  std::shared_ptr<base::Clock> clock = base::system_clock();
  FollowerFactory make_follower;
  std::shared_ptr<pipeline::DiskImageStage> disk_image_stage = pipeline::mounting_disk_image_stage();
  // The longest the session waits for the phone to answer one location request (and the opening
  // of the location channel); a phone that stays silent longer counts as a transient failure.
  base::Duration device_request_timeout = std::chrono::seconds(15);
  // How long each preparation step may wait on the phone; a step that runs past it fails the
  // connection attempt like a dropped connection.
  pipeline::PhoneWaitLimits preparation_limits;
};

}  // namespace korvane::core::session
