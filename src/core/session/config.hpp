#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/clock.hpp"
#include "core/pipeline/disk_image_stage.hpp"
#include "core/session/request.hpp"
#include "core/session/route_source.hpp"

namespace korvane::core::session {

// The session settings a session copies when it starts; later changes reach only later sessions.
struct SessionConfig {
  base::Duration tick_period = std::chrono::seconds(1);  // 200 ms to 10 s, kept so by the settings
  std::uint32_t attempts_before_fault = 3;               // at least 1
  bool clear_on_connect = false;
  bool clear_on_quit = true;
  std::vector<std::filesystem::path> ddi_folders;         // tried in this order
  std::shared_ptr<pipeline::DdiSource> ddi_source;        // may be null
  std::shared_ptr<SessionObserver> observer;              // may be null
};

// What a session is built with beyond its settings: the seams tests replace.
struct SessionServices {
  std::shared_ptr<base::Clock> clock = base::system_clock();
  FollowerFactory make_follower;
  std::shared_ptr<pipeline::DiskImageStage> disk_image_stage = pipeline::unavailable_disk_image_stage();
  // The longest the session waits for the phone to answer one location request (and the opening
  // of the location channel); a phone that stays silent longer counts as a transient failure.
  base::Duration device_request_timeout = std::chrono::seconds(15);
};

}  // namespace korvane::core::session
