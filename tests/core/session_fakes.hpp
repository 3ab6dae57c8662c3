/*
 * Scripted fakes of the phone link and the route follower for session tests. One PhoneScript, held
 * through shared_ptr by the test and by every fake, carries the scripted answers: queued errors,
 * silenced operations, a gate and flags. It also carries the record of what was asked: a
 * stage-prefixed log, counters and location calls stamped with the virtual clock. FakePhone hands
 * out tunnels, heartbeat connections and image mounters. A tunnel hands out TCP streams and
 * instruments, and instruments hand out location channels, all of which read and write the same
 * script. FakeFollower advances by elapsed time along a synthetic route, and RecordingObserver
 * keeps every observer callback.
 */
#pragma once

// Scripted stand-ins for the device wire and the route follower, driven on a virtual clock.

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "base/async/channel.hpp"
#include "base/async/notify.hpp"
#include "base/clock.hpp"
#include "core/pipeline/phone_link.hpp"
#include "core/session/request.hpp"
#include "core/session/route_source.hpp"

namespace korvane::core::testing {

using device::DeviceError;
using device::PhonewireError;
using namespace pipeline;

// A gate a fake operation waits at until the test opens it; cancellation ends the wait.
class Gate {
 public:
  // Closing takes effect for the next pass(); waits already under way simply keep waiting.
  void close() { open_ = false; }
  void open() {
    open_ = true;
    notify_.notify();
  }
  bool is_open() const { return open_; }
  // True when opened, false when the waiting operation was cancelled.
  asio::awaitable<bool> pass() {
    // The loop checks open_ again after every wake-up, so a notification arriving while the gate
    // is still closed sends the waiter back to waiting.
    for (;;) {
      if (open_) co_return true;
      const bool woken = co_await notify_.wait();
      if (!woken) co_return false;
    }
  }

 private:
  // The gate starts open, so pass() returns at once until a test closes it.
  bool open_ = true;
  base::Notify notify_;
};

inline PhonewireError wire(PhonewireError::Kind kind) { return PhonewireError{kind}; }
// A byte-stream failure of the device wire.
inline PhonewireError io_error(std::errc code) { return PhonewireError::socket(std::make_error_code(code)); }

// Everything the fakes of one phone do and answer, shared by the test and the fakes.
struct PhoneScript {
  std::shared_ptr<base::Clock> clock;
  // What the phone was asked, in order, each prefixed with the stage published at the time.
  std::function<std::string()> published_stage = [] { return std::string("?"); };
  std::vector<std::string> log;
  // Each entry reads "stage:operation", with "?" as the stage until a test sets published_stage.
  void note(std::string_view what) { log.push_back(published_stage() + ":" + std::string(what)); }

  // Operations, by the names the log gives them, that the phone never answers.
  std::set<std::string, std::less<>> silent_on;
  // True at once, unless `what` is silenced: then false once the caller has given up waiting.
  asio::awaitable<bool> answers(std::string_view what) {
    // The std::less<> comparator lets a string_view be looked up without building a string.
    if (!silent_on.contains(what)) co_return true;
    // The result of the sleep is ignored: whether it ran out or was cancelled, a silenced
    // operation reports false.
    co_await clock->sleep_for(std::chrono::hours(24));
    co_return false;
  }
  // This is the error every fake returns when a silenced operation's wait ends.
  static PhonewireError gave_up() { return PhonewireError::socket(std::make_error_code(std::errc::operation_canceled)); }

  // Developer Mode service.
  DeveloperModeAnswer status_answer{DeveloperModeAnswer::Entry::is_true, DeveloperModeAnswer::Entry::is_true};
  std::optional<PhonewireError> status_error;
  DeveloperModeAnswer reveal_answer{DeveloperModeAnswer::Entry::is_true, DeveloperModeAnswer::Entry::missing};
  std::vector<DeveloperModeAction> developer_mode_requests;
  Gate developer_mode_gate;

  // Tunnels: results for successive openings (then the default: the hub listed on port 62000).
  std::deque<std::optional<DeviceError>> tunnel_errors;
  std::deque<bool> tunnel_lists_hub;  // per opening; default true
  int tunnels_opened = 0;
  int tunnels_alive = 0;
  // -1 means no count has been recorded.
  int tunnels_alive_at_disk_stage = -1;

  // Instruments: errors for successive TCP connections and instruments starts (then success).
  std::deque<PhonewireError> tcp_errors;
  std::deque<PhonewireError> instruments_errors;
  int tcp_connects = 0;
  std::vector<base::MonoTime> tcp_connect_times;

  // Location channel.
  std::optional<PhonewireError> channel_open_error;
  int channels_opened = 0;
  struct Call {
    enum class Kind { simulate, clear } kind;
    double latitude = 0;
    double longitude = 0;
    base::MonoTime at;
  };
  std::vector<Call> calls;
  std::deque<DeviceError> call_errors;  // failures of the next location requests
  bool phone_stuck = false;             // location requests never get an answer

  // Heartbeat: by default the phone sends a Marco announcing 2 s every 2 s; a silent phone sends
  // nothing; a scripted one sends what the test puts into `heartbeat_messages`.
  std::optional<PhonewireError> heartbeat_connect_error;
  bool heartbeat_silent = false;
  bool heartbeat_scripted = false;
  std::shared_ptr<base::Channel<WireResult<HeartbeatMessage>>> heartbeat_messages =
      std::make_shared<base::Channel<WireResult<HeartbeatMessage>>>(16);
  int polos = 0;

  // Image mounter: whether an image is mounted, the failures of each request, what the phone
  // reads out of lockdown, and the mounts made (folder of the build, chip identity).
  bool image_mounted = false;
  std::optional<PhonewireError> mounter_connect_error;
  std::optional<PhonewireError> lookup_error;
  std::optional<PhonewireError> mount_error;
  // A WireResult, so a test can script a read failure instead of a chip identity.
  WireResult<std::uint64_t> unique_chip_id = std::uint64_t{0x1A2B};
  std::optional<std::string> product_version = "17.4";
  int mounters_opened = 0;
  int mounters_alive = 0;
  std::vector<std::pair<std::filesystem::path, std::uint64_t>> mounts;

  // Returns the latitudes of the calls of one kind, simulate by default, in the order they were
  // made.
  std::vector<double> latitudes(Call::Kind kind = Call::Kind::simulate) const {
    std::vector<double> out;
    for (const auto& c : calls) {
      if (c.kind == kind) out.push_back(c.latitude);
    }
    return out;
  }
  int count(Call::Kind kind) const {
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.kind == kind; }));
  }
};

class FakeLocationChannel final : public LocationChannel {
 public:
  explicit FakeLocationChannel(std::shared_ptr<PhoneScript> script) : script_(std::move(script)) {}
  asio::awaitable<DeviceResult<void>> simulate_location(double latitude, double longitude, observe::Observe) override {
    return request(PhoneScript::Call::Kind::simulate, latitude, longitude);
  }
  asio::awaitable<DeviceResult<void>> clear_location(observe::Observe) override {
    return request(PhoneScript::Call::Kind::clear, 0, 0);
  }

 private:
  asio::awaitable<DeviceResult<void>> request(PhoneScript::Call::Kind kind, double latitude, double longitude) {
    // The local shared_ptr copy keeps the script alive in the coroutine frame, even if the fake is
    // destroyed while the coroutine is suspended. Every fake below does the same.
    auto script = script_;
    // The call is recorded before any failure, so failed and stuck requests also appear in calls.
    script->calls.push_back({kind, latitude, longitude, script->clock->mono_now()});
    if (script->phone_stuck) {
      // No answer comes; only the caller giving up ends the wait.
      co_await script->clock->sleep_for(std::chrono::hours(24));
      co_return std::unexpected(device::device_error_from(io_error(std::errc::timed_out)));
    }
    // Queued errors are consumed one per request, in order. Once the queue is empty, requests
    // succeed.
    if (!script->call_errors.empty()) {
      auto error = std::move(script->call_errors.front());
      script->call_errors.pop_front();
      co_return std::unexpected(std::move(error));
    }
    co_return DeviceResult<void>{};
  }
  std::shared_ptr<PhoneScript> script_;
};

class FakeInstruments final : public InstrumentsConnection {
 public:
  explicit FakeInstruments(std::shared_ptr<PhoneScript> script) : script_(std::move(script)) {}
  asio::awaitable<WireResult<std::unique_ptr<LocationChannel>>> open_location_channel() override {
    auto script = script_;
    // Openings are counted even when they fail.
    ++script->channels_opened;
    if (script->channel_open_error) co_return std::unexpected(*script->channel_open_error);
    co_return std::make_unique<FakeLocationChannel>(script);
  }

 private:
  std::shared_ptr<PhoneScript> script_;
};

class FakeTunnel final : public DeviceTunnel {
 public:
  FakeTunnel(std::shared_ptr<PhoneScript> script, bool lists_hub) : script_(std::move(script)), lists_hub_(lists_hub) {
    // The constructor and destructor keep tunnels_alive equal to the number of live tunnels, so a
    // test can check that they were released.
    ++script_->tunnels_alive;
  }
  ~FakeTunnel() override { --script_->tunnels_alive; }
  std::optional<std::uint16_t> service_port(std::string_view service) const override {
    // Only the instruments service hub is listed, and only on tunnels scripted to list it.
    if (lists_hub_ && service == "com.apple.instruments.dtservicehub") return 62000;
    return std::nullopt;
  }
  // The port is ignored. The order of steps is count, log, timestamp, silence check, then the
  // error queue, so a silenced or failing connect is still counted and timed.
  asio::awaitable<WireResult<std::unique_ptr<TunnelStream>>> connect_tcp(std::uint16_t) override {
    auto script = script_;
    ++script->tcp_connects;
    script->note("connect_tcp");
    script->tcp_connect_times.push_back(script->clock->mono_now());
    if (!co_await script->answers("connect_tcp")) co_return std::unexpected(PhoneScript::gave_up());
    if (!script->tcp_errors.empty()) {
      auto error = script->tcp_errors.front();
      script->tcp_errors.pop_front();
      co_return std::unexpected(error);
    }
    co_return std::make_unique<TunnelStream>();
  }
  asio::awaitable<WireResult<std::shared_ptr<InstrumentsConnection>>> start_instruments(
      std::unique_ptr<TunnelStream>) override {
    auto script = script_;
    // Unlike connect_tcp, this call is neither counted nor logged. The stream it is given is
    // dropped.
    if (!co_await script->answers("start_instruments")) co_return std::unexpected(PhoneScript::gave_up());
    if (!script->instruments_errors.empty()) {
      auto error = script->instruments_errors.front();
      script->instruments_errors.pop_front();
      co_return std::unexpected(error);
    }
    co_return std::make_shared<FakeInstruments>(script);
  }

 private:
  std::shared_ptr<PhoneScript> script_;
  bool lists_hub_;
};

class FakeHeartbeat final : public HeartbeatConnection {
 public:
  explicit FakeHeartbeat(std::shared_ptr<PhoneScript> script) : script_(std::move(script)) {}
  asio::awaitable<WireResult<HeartbeatMessage>> read_message() override {
    auto script = script_;
    // In scripted mode, each read takes the next message the test pushed. When receive yields
    // nothing, the read fails as an aborted connection.
    if (script->heartbeat_scripted) {
      auto message = co_await script->heartbeat_messages->receive();
      if (!message) co_return std::unexpected(io_error(std::errc::connection_aborted));
      co_return std::move(*message);
    }
    // By default each read first waits 2 s on the clock, and a cancelled wait fails with
    // operation_canceled.
    const bool slept = co_await script->clock->sleep_for(std::chrono::seconds(2));
    if (!slept) co_return std::unexpected(io_error(std::errc::operation_canceled));
    // A silent phone still spends the 2 s, then waits 24 hours before failing as timed out.
    if (script->heartbeat_silent) {
      co_await script->clock->sleep_for(std::chrono::hours(24));
      co_return std::unexpected(io_error(std::errc::timed_out));
    }
    // The default message announces an interval of 2 as an unsigned integer.
    co_return HeartbeatMessage{HeartbeatMessage::Interval::unsigned_integer, 2, std::nullopt};
  }
  asio::awaitable<WireResult<void>> send_polo() override {
    ++script_->polos;
    co_return WireResult<void>{};
  }

 private:
  std::shared_ptr<PhoneScript> script_;
};

class FakeImageMounter final : public pipeline::ImageMounter {
 public:
  // mounters_alive tracks live mounters the same way tunnels_alive tracks tunnels.
  explicit FakeImageMounter(std::shared_ptr<PhoneScript> script) : script_(std::move(script)) { ++script_->mounters_alive; }
  ~FakeImageMounter() override { --script_->mounters_alive; }
  asio::awaitable<WireResult<bool>> personalized_image_mounted() override {
    auto script = script_;
    script->note("lookup_image");
    if (!co_await script->answers("lookup_image")) co_return std::unexpected(PhoneScript::gave_up());
    if (script->lookup_error) co_return std::unexpected(*script->lookup_error);
    co_return script->image_mounted;
  }
  asio::awaitable<WireResult<void>> mount_personalized_image(const ddi::DdiBuild& build,
                                                             std::uint64_t unique_chip_id) override {
    auto script = script_;
    script->note("mount_image");
    if (!co_await script->answers("mount_image")) co_return std::unexpected(PhoneScript::gave_up());
    if (script->mount_error) co_return std::unexpected(*script->mount_error);
    // A successful mount is recorded and marks the image mounted, so a later lookup reports true.
    script->mounts.emplace_back(build.folder, unique_chip_id);
    script->image_mounted = true;
    co_return WireResult<void>{};
  }

 private:
  std::shared_ptr<PhoneScript> script_;
};

class FakePhone final : public PhoneLink {
 public:
  explicit FakePhone(std::shared_ptr<PhoneScript> script) : script_(std::move(script)) {}
  std::string udid() const override { return "00008110-000A1B2C3D4E5F60"; }

  asio::awaitable<WireResult<DeveloperModeAnswer>> developer_mode_request(DeveloperModeAction action) override {
    auto script = script_;
    script->developer_mode_requests.push_back(action);
    const std::string_view name = action == DeveloperModeAction::status ? "status" : "reveal";
    script->note(name);
    if (!co_await script->answers(name)) co_return std::unexpected(PhoneScript::gave_up());
    // The gate holds status and reveal requests alike, after the silence check. A cancelled wait
    // at the gate fails with operation_canceled.
    const bool passed = co_await script->developer_mode_gate.pass();
    if (!passed) co_return std::unexpected(io_error(std::errc::operation_canceled));
    // Reveal always answers reveal_answer; status_error applies only to status requests.
    if (action == DeveloperModeAction::reveal) co_return script->reveal_answer;
    if (script->status_error) co_return std::unexpected(*script->status_error);
    co_return script->status_answer;
  }

  asio::awaitable<DeviceResult<std::unique_ptr<DeviceTunnel>>> open_tunnel(observe::Observe) override {
    auto script = script_;
    // Counted before the silence check, so an opening that never answers is still counted.
    ++script->tunnels_opened;
    script->note("open_tunnel");
    if (!co_await script->answers("open_tunnel")) {
      co_return std::unexpected(device::device_error_from(PhoneScript::gave_up()));
    }
    // A queued empty optional takes the slot and falls through to success.
    if (!script->tunnel_errors.empty()) {
      auto error = std::move(script->tunnel_errors.front());
      script->tunnel_errors.pop_front();
      if (error) co_return std::unexpected(std::move(*error));
    }
    bool lists_hub = true;
    if (!script->tunnel_lists_hub.empty()) {
      lists_hub = script->tunnel_lists_hub.front();
      script->tunnel_lists_hub.pop_front();
    }
    co_return std::make_unique<FakeTunnel>(script, lists_hub);
  }

  asio::awaitable<WireResult<std::unique_ptr<HeartbeatConnection>>> connect_heartbeat() override {
    auto script = script_;
    script->note("connect_heartbeat");
    if (!co_await script->answers("connect_heartbeat")) co_return std::unexpected(PhoneScript::gave_up());
    if (script->heartbeat_connect_error) co_return std::unexpected(*script->heartbeat_connect_error);
    co_return std::make_unique<FakeHeartbeat>(script);
  }

  asio::awaitable<WireResult<std::unique_ptr<pipeline::ImageMounter>>> connect_image_mounter() override {
    auto script = script_;
    script->note("connect_image_mounter");
    if (!co_await script->answers("connect_image_mounter")) co_return std::unexpected(PhoneScript::gave_up());
    if (script->mounter_connect_error) co_return std::unexpected(*script->mounter_connect_error);
    // Unlike tunnels_opened, this counts only connections that succeed.
    ++script->mounters_opened;
    co_return std::make_unique<FakeImageMounter>(script);
  }
  asio::awaitable<WireResult<std::uint64_t>> read_unique_chip_id() override {
    auto script = script_;
    script->note("read_unique_chip_id");
    if (!co_await script->answers("read_unique_chip_id")) co_return std::unexpected(PhoneScript::gave_up());
    co_return script->unique_chip_id;
  }
  asio::awaitable<std::optional<std::string>> read_product_version() override {
    auto script = script_;
    // This read is not logged. When silenced, it yields no version instead of an error.
    if (!co_await script->answers("read_product_version")) co_return std::nullopt;
    co_return script->product_version;
  }

 private:
  std::shared_ptr<PhoneScript> script_;
};

// A follower that moves one degree of latitude per second from 0, for as many seconds as the
// route has points less one; no points means no first fix.
class FakeFollower final : public session::RouteFollower {
 public:
  // The route lasts one second per point after the first. For example, route_of(3) has 4 points
  // and lasts 3 s, and a route without points lasts 0.
  explicit FakeFollower(session::RouteInput input)
      : input_(std::move(input)),
        duration_(std::chrono::seconds(input_.points.empty() ? 0 : input_.points.size() - 1)) {}
  std::optional<session::RouteFix> advance(base::Duration elapsed) override {
    if (input_.points.empty()) return std::nullopt;
    // Elapsed time is clamped at the duration, so advancing past the end keeps reporting the end.
    elapsed_ = std::min(elapsed_ + elapsed, duration_);
    session::RouteFix fix;
    // The fix ignores the route's points: its latitude equals the seconds elapsed and its
    // longitude is 0.
    fix.coordinate = {std::chrono::duration<double>(elapsed_).count(), 0};
    fix.speed_mps = input_.speed_mps;
    // A one-point route has a zero duration and reports progress 1.0 instead of dividing by zero.
    fix.progress = duration_.count() ? std::chrono::duration<double>(elapsed_) / duration_ : 1.0;
    return fix;
  }
  double estimate_remaining_secs() const override { return std::chrono::duration<double>(duration_ - elapsed_).count(); }
  std::span<const Coordinate> points() const override {
    // points_read is mutable so that this const method can count reads.
    ++points_read;
    return input_.points;
  }
  base::Duration elapsed() const override { return elapsed_; }
  session::TravelMode mode() const override { return input_.mode; }
  session::EndBehaviour completion() const override { return input_.completion; }
  bool finished() const override { return elapsed_ >= duration_; }

  mutable int points_read = 0;  // how often the route's points were read

 private:
  session::RouteInput input_;
  base::Duration duration_;
  base::Duration elapsed_{};
};

inline session::FollowerFactory fake_followers() {
  return [](session::RouteInput input) { return std::make_unique<FakeFollower>(std::move(input)); };
}

// A route of `seconds` seconds for the fake follower.
inline session::RouteInput route_of(int seconds, session::EndBehaviour completion = session::EndBehaviour::stay_at_end) {
  session::RouteInput input;
  // Builds seconds + 1 points spaced 0.001° apart, so the fake follower's duration comes out to
  // exactly `seconds`.
  for (int i = 0; i <= seconds; ++i) input.points.push_back({50.0 + i * 0.001, 8.0});
  input.speed_mps = 1.4;
  input.completion = completion;
  return input;
}

// Records every observer call.
struct RecordingObserver final : session::SessionObserver {
  struct Failure {
    session::FailurePhase phase;
    std::string request_name;
    std::string code;
    std::optional<std::string> kind;
    observe::ObserveRecord record;
  };
  std::vector<session::ConnectTrigger> started;
  // Reads the session's published link; when set, the link each attempt starts from is kept.
  std::function<session::LinkState()> read_link;
  std::vector<session::LinkState> links_at_start;
  std::vector<observe::ObserveRecord> succeeded;
  std::vector<observe::ObserveRecord> abandoned;
  std::vector<Failure> failures;

  void attempt_started(session::ConnectTrigger trigger) override {
    started.push_back(trigger);
    // The link is read at the moment the attempt starts, before the attempt changes it.
    if (read_link) links_at_start.push_back(read_link());
  }
  void attempt_succeeded(const observe::ObserveRecord& record) override { succeeded.push_back(record); }
  void attempt_abandoned(const observe::ObserveRecord& record) override { abandoned.push_back(record); }
  void link_failed(const session::LinkFailure& failure) override {
    // The failure's fields are copied into owned strings so that the entries remain valid after
    // the call returns.
    failures.push_back({failure.phase, std::string(failure.request_name), std::string(failure.error.code()),
                        failure.kind ? std::optional<std::string>(*failure.kind) : std::nullopt, failure.record});
  }
};

}  // namespace korvane::core::testing
