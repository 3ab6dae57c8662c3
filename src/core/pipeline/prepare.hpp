#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/async/task.hpp"
#include "base/clock.hpp"
#include "core/pipeline/bounded_phone.hpp"
#include "core/pipeline/disk_image_stage.hpp"
#include "core/pipeline/heartbeat.hpp"
#include "core/pipeline/phone_link.hpp"
#include "core/session/state_cell.hpp"

namespace korvane::core::pipeline {

inline constexpr std::string_view instruments_hub_service = "com.apple.instruments.dtservicehub";

// A phone made ready for location simulation. Dropping it stops the heartbeat and closes the
// instruments connection, then the tunnel.
struct PreparedDevice {
  std::unique_ptr<DeviceTunnel> tunnel;
  std::shared_ptr<InstrumentsConnection> instruments;
  base::TaskHandle heartbeat;
  AliveFlag alive;

  PreparedDevice() = default;
  PreparedDevice(PreparedDevice&&) noexcept = default;
  PreparedDevice& operator=(PreparedDevice&&) = delete;  // would leave the old heartbeat running
  ~PreparedDevice() { heartbeat.cancel(); }
};

struct PrepareInput {
  std::shared_ptr<PhoneLink> phone;
  std::vector<std::filesystem::path> ddi_folders;
  std::shared_ptr<DdiSource> ddi_source;  // may be null
  std::shared_ptr<DiskImageStage> disk_image_stage;
  session::StateWriter* state;  // the session's writer, for the stages
  std::shared_ptr<base::Clock> clock;
  PhoneWaitLimits limits;          // how long each step may wait on the phone
  asio::any_io_executor executor;  // where the heartbeat task runs
  observe::Observe observe;
};

// Takes a phone stage by stage to the point where the location channel can be opened: Developer
// Mode (asking the phone to reveal the setting when it is off), a tunnel probe, the disk image
// when the developer services are missing (then a second tunnel), the instruments connection
// (three attempts, one second apart) and the heartbeat. Returns the first error it meets; a step
// that waits on the phone longer than its limit fails with a timeout.
// Cancelling it closes whatever it opened; the heartbeat is only started as the last step.
asio::awaitable<DeviceResult<PreparedDevice>> prepare_device(PrepareInput input);

// Asks the phone to show the Developer Mode row in Settings.
asio::awaitable<DeviceResult<void>> reveal_developer_mode(PhoneLink& phone, observe::Observe observe);

}  // namespace korvane::core::pipeline
