/*
 * Recording implementations of the app's platform and neighbour interfaces for tests. They include
 * a launcher and clipboard that keep what they are given and can be told to fail, a
 * NeighbourServices that logs every call the set-up hook and exit steps make, and a FakeSession
 * task that answers only the shutdown request. RecordingNeighbours keeps all its logs behind one
 * mutex and hands out copies of them. FakeSession shares its request channel and shut-down flag
 * with its coroutine through handles copied into it. Its destructor closes the channel and waits
 * for the task to end.
 */
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/application.hpp"
#include "app/services/neighbours.hpp"
#include "app/setup/shared_objects.hpp"
#include "app/state/app_state.hpp"
#include "app/updates/update_check.hpp"
#include "platform/clipboard.hpp"
#include "platform/shell_open.hpp"
#include "support/log_capture.hpp"
#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "platform/clipboard.hpp"
#include "platform/shell_open.hpp"

namespace korvane::app::testing {

// The desktop's opener and clipboard, recording what they are given; `fail` makes them refuse.
class RecordingLauncher final : public platform::Launcher {
 public:
  // Folders and targets, in the order they were given.
  std::vector<std::string> opened;
  bool fail = false;

  std::expected<void, std::error_code> show_folder(const std::filesystem::path& folder) override {
    opened.push_back(folder.string());
    return {};
  }
  // With fail set it returns no_such_file_or_directory and records nothing.
  std::expected<void, std::error_code> open_default(std::string_view target, bool) override {
    if (fail) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    opened.emplace_back(target);
    return {};
  }
};

class RecordingClipboard final : public platform::Clipboard {
 public:
  std::vector<std::string> texts;
  bool fail = false;
  // With fail set it returns io_error and records nothing.
  std::expected<void, std::error_code> write_text(std::string_view text) override {
    if (fail) return std::unexpected(std::make_error_code(std::errc::io_error));
    texts.emplace_back(text);
    return {};
  }
};

// Records every call the set-up hook and the exit steps make of the neighbouring subsystems.
class RecordingNeighbours final : public NeighbourServices {
 public:
  // Returned as-is by packs_dir.
  std::optional<std::filesystem::path> packs_folder;
  // Returned as-is by cached_ddi_builds.
  std::vector<std::filesystem::path> ddi_builds;
  // The local data folder the diagnostics read and write; none: memory only.
  std::optional<std::filesystem::path> local_data;
  // Run inside analytics_app_session_end, to look at the state at that moment.
  std::function<void(Application&)> on_session_end;

  // Returns a copy taken under the lock, so the caller never reads the list while a worker appends
  // to it.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // Builds the real diagnostics state, using the application's clock, rather than an empty object
  // like the other loaders.
  std::shared_ptr<Diagnostics> diagnostics_load(Application& app) override {
    record("diagnostics_load");
    diagnostics::state::LoadInputs inputs;
    inputs.local_data_dir = local_data;
    inputs.clock = app.clock_handle();
    return diagnostics::state::diagnostics_load(inputs);
  }
  void install_crash_capture(Application& app) override {
    // The text differs when Diagnostics is not yet among the shared objects, so the call log also
    // shows the order of set-up steps.
    record(app.shared().get<Diagnostics>() ? "install_crash_capture" : "install_crash_capture without Diagnostics");
  }
  std::shared_ptr<Analytics> load_analytics_ledger(Application&) override {
    record("load_analytics_ledger");
    // A default Analytics with no file, so counting stays in memory.
    return std::make_shared<Analytics>();
  }
  void install_analytics(Application& app) override {
    record(app.shared().get<Analytics>() ? "install_analytics" : "install_analytics without Analytics");
  }
  void mark_running(Application& app) override {
    record(app.shared().get<Diagnostics>() ? "mark_running" : "mark_running without Diagnostics");
  }
  void analytics_app_session_end(Application& app) override {
    record("analytics_app_session_end");
    // Records first, so the call appears in the log even if the hook throws.
    if (on_session_end) on_session_end(app);
  }
  void mark_clean_exit(Application&) override { record("mark_clean_exit"); }
  std::shared_ptr<KnownDevices> load_known_devices(Application&) override {
    record("load_known_devices");
    return std::make_shared<KnownDevices>();
  }
  // Failure reports as "<phase> <command or -> <udid or -> <kind>", usage counts as
  // "<metric> <amount>".
  void report_device_failure(Application&, const DeviceFailureReport& report) override {
    // Device and connect failures give the error's code; command failures below give its kind.
    record_report(std::string(report.phase), report.command, report.udid, report.error.code());
  }
  void report_command_failure(Application&, const CommandFailureReport& report) override {
    record_report(std::string(report.phase), report.command, report.udid, report.error.kind);
  }
  void report_connect_failure(Application&, const ConnectFailureReport& report) override {
    // Connect failures always use the fixed phase "connect".
    record_report("connect", report.command, report.udid, report.error.code());
  }
  // No connect hook is ever supplied.
  std::shared_ptr<FailureHook> connect_hook(Application&, std::string_view) override { return nullptr; }
  // Counts and durations go to their own list, not to the call log.
  void analytics_count(Application&, std::string_view metric, std::uint64_t amount) override {
    std::lock_guard lock(mutex_);
    counts_.push_back(std::string(metric) + " " + std::to_string(amount));
  }
  void analytics_record_duration(Application&, std::uint64_t seconds) override {
    std::lock_guard lock(mutex_);
    counts_.push_back("duration " + std::to_string(seconds));
  }
  // Answers the listings queued with `queue_listing` in turn, then repeats the last one; with
  // none queued, an empty list.
  // `while_listing`, when set, runs inside every listing, as something the app does meanwhile.
  asio::awaitable<core::device::DeviceList> list_devices_with_service(Application&) override {
    // Runs before the lock is taken, so the hook can call listings() or queue_listing() on this
    // object without deadlocking on the non-recursive mutex.
    if (while_listing) while_listing();
    std::lock_guard lock(mutex_);
    ++listings_;
    // Pops the front only while more than one listing is queued; the last one is copied out each
    // time, so it repeats for every later listing.
    if (listings_queue_.size() > 1) {
      auto next = std::move(listings_queue_.front());
      listings_queue_.erase(listings_queue_.begin());
      co_return next;
    }
    co_return listings_queue_.empty() ? core::device::DeviceList{} : listings_queue_.front();
  }
  std::function<void()> while_listing;

  void queue_listing(core::device::DeviceList list) {
    std::lock_guard lock(mutex_);
    listings_queue_.push_back(std::move(list));
  }
  std::size_t listings() const {
    std::lock_guard lock(mutex_);
    return listings_;
  }
  std::vector<std::string> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  std::vector<std::string> counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
  }
  std::vector<std::filesystem::path> cached_ddi_builds(Application&) override {
    record("cached_ddi_builds");
    return ddi_builds;
  }
  std::shared_ptr<DdiSource> make_ddi_download(Application&) override {
    record("make_ddi_download");
    return std::make_shared<NamedSource>();
  }
  std::optional<std::filesystem::path> packs_dir(Application&) override {
    record("packs_dir");
    return packs_folder;
  }
  void start_overview_updater(Application&) override { record("start_overview_updater"); }
  void start_update_loop(Application&) override { record("start_update_loop"); }
  // The real install: the updates tests stage packages and look at what the exit installs.
  bool install_staged_update(Application& app) override {
    record("install_staged_update");
    return updates::install_staged_update(app);
  }

 private:
  // A DDI source whose fetch always yields the same fixed path.
  struct NamedSource final : DdiSource {
    std::string describe() const override { return "test index"; }
    asio::awaitable<core::pipeline::DeviceResult<std::filesystem::path>> fetch() override {
      co_return std::filesystem::path("/ddi/test");
    }
  };

  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // A missing command or udid is written as "-", so every report has four space-separated fields.
  void record_report(std::string phase, std::optional<std::string_view> command, const std::optional<std::string>& udid,
                     std::string_view kind) {
    std::lock_guard lock(mutex_);
    reports_.push_back(phase + " " + std::string(command.value_or("-")) + " " + udid.value_or("-") + " " +
                       std::string(kind));
  }

  // Mutable so the const getters can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::string> reports_;
  std::vector<std::string> counts_;
  std::vector<core::device::DeviceList> listings_queue_;
  // Counts every listing, including those answered from the repeated last entry or with an empty
  // list.
  std::size_t listings_ = 0;
};

// A session task that only answers the shutdown request (or, when told to hang, never does).
class FakeSession {
 public:
  // The channel can queue up to request_capacity requests.
  explicit FakeSession(base::Runtime& runtime, bool hang = false) : requests_(core::session::request_capacity) {
    // Copies of the shared channel and flag are captured by value, so the coroutine holds no
    // reference into this object.
    auto requests = requests_;
    auto shut_down = shut_down_;
    task_ = runtime.spawn(
        [requests, shut_down, hang]() -> asio::awaitable<void> {
          std::vector<core::session::SessionRequest> unanswered;
          // The loop ends when receive yields no request.
          while (auto request = co_await requests.receive()) {
            // When told to hang, requests are kept in a local vector and never answered; they are
            // dropped when the task ends.
            if (hang) {
              unanswered.push_back(std::move(*request));
              continue;
            }
            // Any request other than Shutdown is skipped without a reply.
            if (!request->is<core::session::request::Shutdown>()) continue;
            // Set before the reply is sent, so shut_down() already reads true once the reply goes
            // out.
            shut_down->store(true);
            // Closing the channel ends the loop after this reply, so later requests are not
            // received.
            requests.close();
            request->reply.send(core::session::RequestResult{});
          }
        },
        "fake session");
  }

  // Ends the task (dropping any unanswered request) before the runtime goes away.
  ~FakeSession() {
    // Closing ends the receive loop, hanging or not; the task then gets up to 1000 polls of 1 ms
    // to finish.
    requests_.close();
    for (int i = 0; i < 1000 && !task_.finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  FakeSession(const FakeSession&) = delete;
  FakeSession& operator=(const FakeSession&) = delete;

  core::session::SessionHandle handle() const {
    // Each call makes a new handle over the same channel, with a fresh state cell.
    return core::session::SessionHandle::over(requests_, core::session::new_state_cell());
  }
  bool shut_down() const { return shut_down_->load(); }
  SessionEntry entry(std::string udid, std::uint64_t epoch) const {
    return SessionEntry{std::move(udid), handle(), {}, epoch};
  }

 private:
  base::Channel<core::session::SessionRequest> requests_;
  // Shared with the coroutine, so the flag stays valid for as long as the task or this object
  // refers to it.
  std::shared_ptr<std::atomic<bool>> shut_down_ = std::make_shared<std::atomic<bool>>(false);
  base::TaskHandle task_;
};

using korvane::testing::LogCapture;

}  // namespace korvane::app::testing
