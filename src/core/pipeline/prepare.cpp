/*
 * Drives one phone through the preparation stages over a bounded wrapper of its link, so every
 * phone call is subject to the wait limits. Before each stage it publishes the stage to the
 * session's state writer and records observe steps. The probe tunnel is kept when the hub service
 * is already listed; otherwise it is closed, the disk-image stage runs, and a new tunnel is
 * opened. The result gathers the tunnel, the instruments connection, the spawned heartbeat task
 * and the alive flag it shares with that task.
 */
#include "core/pipeline/prepare.hpp"

#include <chrono>

#include "base/log/log.hpp"

// GCC 12 takes asio's recycling allocator for coroutine frames for a mismatched new/delete pair
// once this file's large coroutine is inlined; the pair is asio's own and matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korvane::core::pipeline {

namespace {

using namespace std::chrono_literals;
using observe::ObserveStep;
using session::ConnectStage;

constexpr auto session_target = "korvane_core::session";
constexpr auto pipeline_target = "korvane_core::pipeline";
constexpr int instruments_attempts = 3;
constexpr auto instruments_pause = 1s;

// Developer Mode on or off, from the status answer.
WireResult<bool> read_developer_mode_status(const DeveloperModeAnswer& answer) {
  using Entry = DeveloperModeAnswer::Entry;
  // Success must be exactly true: missing, false and non-boolean values are all errors.
  if (answer.success != Entry::is_true) {
    return std::unexpected(
        PhonewireError::unexpected_response("missing or false success key in developer mode status response"));
  }
  // Status must be a boolean. For example, success true with status missing is an error, not
  // "off".
  if (answer.status != Entry::is_true && answer.status != Entry::is_false) {
    return std::unexpected(
        PhonewireError::unexpected_response("missing status boolean in developer mode status response"));
  }
  return answer.status == Entry::is_true;
}

// One instruments attempt: a TCP connection to the hub, then the instruments connection on it.
asio::awaitable<DeviceResult<std::shared_ptr<InstrumentsConnection>>> connect_instruments(DeviceTunnel& tunnel,
                                                                                          std::uint16_t port,
                                                                                          observe::Observe observe) {
  auto stream = co_await tunnel.connect_tcp(port);
  // A TCP failure is wrapped as TunnelFailed directly instead of going through device_error_from.
  if (!stream) co_return std::unexpected(DeviceError{device::TunnelFailed{std::move(stream.error())}});
  auto instruments = co_await tunnel.start_instruments(std::move(*stream));
  if (!instruments) co_return std::unexpected(device::device_error_from(std::move(instruments.error()), observe));
  co_return std::move(*instruments);
}

}  // namespace

asio::awaitable<DeviceResult<void>> reveal_developer_mode(PhoneLink& phone, observe::Observe observe) {
  auto answer = co_await phone.developer_mode_request(DeveloperModeAction::reveal);
  if (!answer) co_return std::unexpected(device::device_error_from(std::move(answer.error()), observe));
  // Reveal only requires the success key to be present; a false or non-boolean success is
  // accepted.
  if (answer->success == DeveloperModeAnswer::Entry::missing) {
    co_return std::unexpected(device::device_error_from(
        PhonewireError::unexpected_response("missing success key in reveal developer mode response"), observe));
  }
  co_return DeviceResult<void>{};
}

asio::awaitable<DeviceResult<PreparedDevice>> prepare_device(PrepareInput input) {
  const auto bounded_phone = bounded_phone_link(input.phone, input.clock, input.limits);
  auto& phone = *bounded_phone;
  const auto observe = input.observe;
  auto fail = [&](PhonewireError error) { return std::unexpected(device::device_error_from(std::move(error), observe)); };

  // Developer Mode.
  input.state->publish_connecting(ConnectStage::developer_mode);
  observe.step(ObserveStep::provider);
  observe.step(ObserveStep::developer_mode);
  auto answer = co_await phone.developer_mode_request(DeveloperModeAction::status);
  if (!answer) co_return fail(std::move(answer.error()));
  auto developer_mode = read_developer_mode_status(*answer);
  if (!developer_mode) co_return fail(std::move(developer_mode.error()));
  observe.developer_mode(*developer_mode);
  // Developer Mode off always ends the preparation with DeveloperModeDisabled. The reveal request
  // only helps the user, so its failure is logged at warn and does not change the error.
  if (!*developer_mode) {
    auto revealed = co_await reveal_developer_mode(phone, observe);
    if (!revealed) {
      KLOG(warn, session_target, "could not reveal the Developer Mode row in Settings",
           {"error", device::describe_device_error(revealed.error())});
    }
    co_return std::unexpected(DeviceError{device::DeveloperModeDisabled{}});
  }

  // Disk image: a tunnel probe shows whether the developer services are already there.
  input.state->publish_connecting(ConnectStage::disk_image);
  observe.step(ObserveStep::tunnel_probe);
  auto tunnel = co_await phone.open_tunnel(observe);
  if (!tunnel) co_return std::unexpected(std::move(tunnel.error()));
  // The hub service is already listed, so the mount is skipped and this probe tunnel is kept for
  // the later stages.
  if ((*tunnel)->service_port(instruments_hub_service)) {
    KLOG(debug, session_target, "developer services already present, skipping the mount");
    observe.disk_image(observe::DiskImageFact::mounted);
  } else {
    // Closing the probe tunnel leaves it null, which is what tells the tunnel stage to open a new
    // one.
    tunnel->reset();
    auto mounted = co_await input.disk_image_stage->run(phone, input.ddi_folders, input.ddi_source, observe);
    if (!mounted) co_return std::unexpected(std::move(mounted.error()));
  }

  // Tunnel: only a tunnel opened after the mount lists the services the mount added.
  input.state->publish_connecting(ConnectStage::tunnel);
  // Null only when the probe tunnel was closed for the mount.
  if (!*tunnel) {
    observe.step(ObserveStep::tunnel);
    tunnel = co_await phone.open_tunnel(observe);
    if (!tunnel) co_return std::unexpected(std::move(tunnel.error()));
  }

  // Instruments.
  input.state->publish_connecting(ConnectStage::dvt);
  observe.step(ObserveStep::developer_services);
  const auto hub_port = (*tunnel)->service_port(instruments_hub_service);
  // A tunnel that does not list the hub service fails as ServiceNotFound, mapped through
  // device_error_from.
  if (!hub_port) co_return fail(PhonewireError{PhonewireError::Kind::ServiceNotFound});
  DeviceResult<std::shared_ptr<InstrumentsConnection>> instruments;
  // Attempts run from 1 to instruments_attempts with a pause between them and none after the last.
  // Three attempts therefore mean at most two pauses.
  for (int attempt = 1;; ++attempt) {
    instruments = co_await connect_instruments(**tunnel, *hub_port, observe);
    if (instruments) break;
    KLOG(debug, pipeline_target, "dvt attempt failed", {"attempt", attempt},
         {"error", device::describe_device_error(instruments.error())});
    if (attempt == instruments_attempts) co_return std::unexpected(std::move(instruments.error()));
    const bool paused = co_await input.clock->sleep_for(instruments_pause);
    // A false result from sleep_for ends the loop with the last attempt's error.
    if (!paused) co_return std::unexpected(std::move(instruments.error()));
  }

  // Heartbeat, started last so that a dropped attempt never leaves one behind.
  input.state->publish_connecting(ConnectStage::location);
  observe.step(ObserveStep::heartbeat);
  auto heartbeat = co_await phone.connect_heartbeat();
  if (!heartbeat) co_return fail(std::move(heartbeat.error()));

  PreparedDevice prepared;
  prepared.tunnel = std::move(*tunnel);
  prepared.instruments = std::move(*instruments);
  // Starts raised; this flag is shared by the PreparedDevice and the heartbeat task, and only the
  // task lowers it.
  prepared.alive = std::make_shared<std::atomic<bool>>(true);
  prepared.heartbeat = base::spawn(
      input.executor,
      [connection = std::move(*heartbeat), alive = prepared.alive, clock = input.clock]() mutable {
        return heartbeat_task(std::move(connection), std::move(alive), std::move(clock));
      },
      "heartbeat");
  co_return prepared;
}

}  // namespace korvane::core::pipeline
