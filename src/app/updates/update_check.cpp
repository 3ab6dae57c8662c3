/*
 * Runs update checks end to end on the application's runtime. check_for_update takes the shared
 * UpdateState's check lock and, unless an update is already staged, runs run_check. run_check asks
 * the Updater for a newer version, downloads it on the blocking pool and stages it. Each step
 * publishes an UpdateStatus record, and ProgressReporter pushes throttled download progress
 * between steps. update_loop repeats background checks until one answers "ready", and
 * install_staged_update later takes the staged package out and hands it to the Updater.
 */
#include "app/updates/update_check.hpp"

#include <chrono>

#include "app/application.hpp"
#include "app/updates/update_state.hpp"
#include "base/async/blocking.hpp"
#include "base/build_config.hpp"
#include "base/build_info.hpp"
#include "base/log/log.hpp"
#include "base/panic.hpp"

namespace korvane::app::updates {
namespace {

constexpr const char* log_target = "korvane_app::updates";
// Progress is pushed at most four times a second. The first check runs 30 seconds after start, and
// later checks run six hours (21,600 seconds) apart.
constexpr auto progress_interval = std::chrono::milliseconds(250);
constexpr base::Duration first_check_delay = std::chrono::seconds(30);
constexpr base::Duration check_interval = std::chrono::seconds(21600);

// Returns the registered Updater and panics when none is registered.
std::shared_ptr<Updater> updater_of(Application& app) {
  auto updater = app.shared().get<Updater>();
  if (!updater) base::panic("state() called before manage() for Updater");
  return updater;
}

// Where the unconfigured build sends the user: the maker's download page, when known.
std::string_view unconfigured_hint() {
  // Built once on first use and kept for the rest of the run. Without a configured web site, the
  // hint names no address.
  static const std::string hint = [] {
    const std::string_view site = base::build_config::website_url;
    if (site.empty()) return std::string("Download the current version from Korvane's web site.");
    return "Download the current version from " + std::string(site) + "/download.";
  }();
  return hint;
}

// Builds a failed record stamped with the current time and carrying the error the page shows;
// version and progress stay empty.
UpdateStatus failed(Application& app, UpdateTrigger trigger, AppError reason) {
  UpdateStatus status;
  status.state = UpdatePhase::failed;
  status.trigger = trigger;
  status.checked_at = unix_now(app);
  status.reason = std::move(reason);
  return status;
}

AppError unconfigured() {
  return AppError{"update_unconfigured", "This build has no updater.", unconfigured_hint(), false};
}

AppError check_failed(const std::string& error) {
  return AppError{"update_check_failed", "Couldn't check for updates: " + error,
                  "This retries on its own. Check again once the machine is online.", true};
}

AppError download_failed(const std::string& error) {
  return AppError{"update_download_failed", "Couldn't download the update: " + error,
                  "This retries on its own. Nothing about the installed version has changed.", true};
}

// Counts the bytes of one download and pushes them to the page at most every 250 ms.
class ProgressReporter {
 public:
  // Because last_event_ starts at construction, no progress is pushed during the first 250 ms of a
  // download.
  explicit ProgressReporter(Application& app) : app_(app), last_event_(app.clock().mono_now()) {}

  void on_chunk(std::size_t length, std::optional<std::uint64_t> announced) {
    received_ += length;
    const auto now = app_.clock().mono_now();
    // Skips the push while less than 250 ms have passed, and also when the clock reads earlier
    // than the last push. Chunks are counted either way, so the next push carries the full running
    // total.
    if (now < last_event_ || now - last_event_ < progress_interval) return;
    last_event_ = now;
    const auto state = app_.shared().get<UpdateState>();
    // Without a registered UpdateState, bytes are counted but nothing is sent.
    if (!state) return;
    // record_progress also updates the stored record, so a page that asks for the state during a
    // download sees the same byte count as the event.
    emit_update_state(app_, state->record_progress(received_, announced));
  }

 private:
  Application& app_;
  std::uint64_t received_ = 0;
  base::MonoTime last_event_;
};

// Steps 4 to 9 of a check, once the lock is held and nothing is staged.
asio::awaitable<UpdateStatus> run_check(Application& app, UpdateState& state, UpdateTrigger trigger) {
  UpdateStatus checking;
  checking.state = UpdatePhase::checking;
  checking.trigger = trigger;
  // Keeps the previous check's time, because this check has not finished yet.
  checking.checked_at = state.current().checked_at;
  publish_update_state(app, checking);

  auto& pool = app.runtime().blocking_pool();
  const auto updater = updater_of(app);
  // A build without an address or key fails every check the same way, with the unconfigured hint,
  // before any network access.
  if (auto ready = updater->set_up(); !ready) {
    KLOG(warn, log_target, "the updater is not configured in this build", {"error", ready.error()});
    co_return publish_update_state(app, failed(app, trigger, unconfigured()));
  }
  auto ask = [&updater] { return updater->check(); };
  // The blocking request runs on the pool while this coroutine waits. updater is captured by
  // reference and stays valid because it lives in the coroutine frame.
  auto found = co_await base::run_blocking(pool, std::move(ask));
  if (!found) {
    KLOG(debug, log_target, "update check failed", {"error", found.error()});
    co_return publish_update_state(app, failed(app, trigger, check_failed(found.error())));
  }
  // Success without a descriptor means nothing newer exists, so the record returns to idle with
  // the check time.
  if (!found->has_value()) {
    KLOG(debug, log_target, "no update available", {"version", std::string(base::version)});
    UpdateStatus idle;
    idle.trigger = trigger;
    idle.checked_at = unix_now(app);
    co_return publish_update_state(app, idle);
  }
  const UpdateDescriptor update = std::move(**found);
  KLOG(info, log_target, "downloading update", {"version", update.version});
  publish_update_state(app, new_update_state(app, update, trigger));

  ProgressReporter progress(app);
  // progress and on_chunk live in this coroutine's frame, so the references the blocking download
  // holds stay valid until it finishes and the coroutine resumes.
  const ChunkCallback on_chunk = [&progress](std::size_t length, std::optional<std::uint64_t> announced) {
    progress.on_chunk(length, announced);
  };
  auto fetch = [&updater, &update, &on_chunk] { return updater->download(update, on_chunk); };
  auto package = co_await base::run_blocking(pool, std::move(fetch));
  if (!package) {
    KLOG(warn, log_target, "update download failed", {"error", package.error()}, {"version", update.version});
    co_return publish_update_state(app, failed(app, trigger, download_failed(package.error())));
  }
  // The size is read here because the package is moved into the slot below.
  const auto bytes = static_cast<std::uint64_t>(package->size());
  KLOG(info, log_target, "update staged", {"version", update.version}, {"bytes", bytes});
  UpdateStatus ready = new_update_state(app, update, trigger);
  ready.state = UpdatePhase::ready;
  ready.downloaded = bytes;
  ready.total = bytes;
  // The package is staged before the "ready" record is published, so anything that reacts to that
  // record finds the package in the slot.
  state.stage(StagedUpdate{update, std::move(*package)});
  co_return publish_update_state(app, std::move(ready));
}

}  // namespace

asio::awaitable<UpdateStatus> check_for_update(Application& app, UpdateTrigger trigger) {
  const auto state = app.shared().get<UpdateState>();
  // Without a registered UpdateState there is nothing to lock or store, so the default idle record
  // is answered.
  if (!state) co_return UpdateStatus{};
  // When the lock cannot be acquired, the current record is answered without a check.
  if (!co_await state->check_lock().acquire()) co_return state->current();
  // The guard releases the lock on every return below.
  base::AsyncMutex::Guard held(state->check_lock());
  // With an update already staged, the service is not asked again, and the record answered is the
  // one already stored.
  if (state->has_staged()) co_return state->current();
  co_return co_await run_check(app, *state, trigger);
}

asio::awaitable<void> update_loop(Application& app) {
  // When sleep_for answers false, the loop ends without any check.
  if (!co_await app.clock().sleep_for(first_check_delay)) co_return;
  bool staged = false;
  while (!staged) {
    const UpdateStatus answer = co_await check_for_update(app, UpdateTrigger::background);
    // Only a "ready" answer stops the loop; idle and failed answers sleep six hours and then try
    // again.
    staged = answer.state == UpdatePhase::ready;
    if (!staged && !co_await app.clock().sleep_for(check_interval)) co_return;
  }
}

void start_update_loop(Application& app) { app.runtime().spawn(update_loop(app), "update loop"); }

// Taking the update out first empties the slot whether or not installing succeeds. After a failed
// install the package is dropped, and a later check must download it again.
bool install_staged_update(Application& app) {
  const auto state = app.shared().get<UpdateState>();
  if (!state) return false;
  auto staged = state->take_staged();
  if (!staged) return false;
  KLOG(info, log_target, "installing update", {"version", staged->update.version});
  if (auto installed = updater_of(app)->install(staged->update, staged->package); !installed) {
    KLOG(warn, log_target, "update install failed", {"error", installed.error()});
    return false;
  }
  // The running process keeps its current version.
  KLOG(info, log_target, "update installed; it runs on the next launch");
  return true;
}

}  // namespace korvane::app::updates
