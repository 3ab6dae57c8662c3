/*
 * Supplies the application's developer disk image, either a cached build that reads correctly or
 * one downloaded from the configured service. A Download runs one fetch at a time through an
 * asynchronous lock with a single holder. fetch_locked looks in the cache first and otherwise
 * calls download_index_builds. That function fetches and verifies the signed index, then tries
 * each build's locations in order until download_ddi_build delivers a cached entry. Progress goes
 * through the emitter while a build arrives and is cleared with a null when the fetch ends.
 * make_download connects these callbacks to the application's events and settings state.
 */
#include "app/ddi/ddi_download.hpp"

#include <strings.h>

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "app/application.hpp"
#include "app/ddi/build_download.hpp"
#include "app/ddi/ddi_cache.hpp"
#include "app/ddi/ddi_index.hpp"
#include "app/state/app_state.hpp"
#include "base/async/blocking.hpp"
#include "base/async/notify.hpp"
#include "base/build_config.hpp"
#include "base/build_info.hpp"
#include "base/log/log.hpp"
#include "core/ddi/ddi_folder.hpp"
#include "platform/folders.hpp"

namespace korvane::app::ddi {
namespace {

namespace fs = std::filesystem;
using core::device::DeviceError;
using core::device::DeviceErrorKind;
using Result = core::pipeline::DeviceResult<fs::path>;

constexpr auto target = "korvane_app::ddi_download";

// Failed covers transfer and local problems, and rejected covers content or an index that cannot
// be accepted; the location loop below ranks a rejection above a failure.
DeviceError failed(std::string reason) { return DeviceError{core::device::DdiDownloadFailed{std::move(reason)}}; }
DeviceError rejected(std::string reason) { return DeviceError{core::device::DdiDownloadRejected{std::move(reason)}}; }

// The error as the log shows it: its kind and reason.
std::string error_field(const DeviceError& error) {
  // Both download kinds carry a plain reason, which is shown after their code; any other error is
  // shown as its whole chain.
  if (const auto* f = std::get_if<core::device::DdiDownloadFailed>(&error.value)) {
    return fmt::format("{}: {}", error.code(), f->reason);
  }
  if (const auto* r = std::get_if<core::device::DdiDownloadRejected>(&error.value)) {
    return fmt::format("{}: {}", error.code(), r->reason);
  }
  return core::device::device_error_chain(error);
}

}  // namespace

// A lock with one holder, awaited asynchronously; waiters are woken in the order they came.
struct Download::Lock {
  std::mutex mutex;
  // Guarded by mutex; true from a successful acquire until release.
  bool held = false;
  // Notified by each release, and passed on by a waiter whose wait ends without the lock.
  base::Notify released;

  // This loops because a wake-up does not hand over the lock. A woken waiter re-checks held under
  // the mutex, may find that another caller took the lock first, and then waits again. It returns
  // false only when the wait itself reports false, and the lock is not taken in that case.
  asio::awaitable<bool> acquire() {
    for (;;) {
      {
        std::lock_guard guard(mutex);
        if (!held) {
          held = true;
          co_return true;
        }
      }
      if (!co_await released.wait()) {
        released.notify();  // a wake-up this waiter may have taken goes to the next one
        co_return false;
      }
    }
  }
  // held is cleared before the notify, so the waiter it wakes re-checks and finds the lock free.
  void release() {
    {
      std::lock_guard guard(mutex);
      held = false;
    }
    released.notify();
  }
};

Download::Download(DownloadSettings settings, asio::thread_pool& pool, ProgressEmitter emit, FoldersRefresher refresh)
    : settings_(std::move(settings)),
      pool_(pool),
      emit_(std::move(emit)),
      refresh_(std::move(refresh)),
      lock_(std::make_unique<Lock>()) {
  std::string_view base = settings_.service_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  if (!base.empty()) index_url_ = std::string(base) + "/ddi/index.json";
}

Download::~Download() = default;

// The doubled braces print as literal braces around the index address.
std::string Download::describe() const { return fmt::format("Download {{ index: \"{}\", .. }}", index_url_); }

asio::awaitable<Result> Download::fetch() {
  // A fetch waits here until any earlier one ends. Release frees the lock on every way out of
  // fetch_locked.
  if (!co_await lock_->acquire()) co_return std::unexpected(failed("the download was stopped"));
  struct Release {
    Lock& lock;
    ~Release() { lock.release(); }
  } release{*lock_};
  co_return co_await fetch_locked();
}

asio::awaitable<Result> Download::fetch_locked() {
  auto cache = ddi_cache_dir(settings_.data_dir);
  Result outcome = std::unexpected(failed("no download was made"));
  // Without a usable cache folder the search gets an empty list, so find_ddi_build still runs
  // before the cache error is reported.
  std::vector<fs::path> cached = cache ? cached_ddi_builds(*cache) : std::vector<fs::path>{};
  // find_ddi_build runs on the blocking pool. The lambda captures cached by reference, and cached
  // stays alive across the co_await.
  auto found = co_await base::run_blocking(pool_, [&] { return core::ddi::find_ddi_build(cached); });
  if (found) {
    outcome = found->folder;
  } else if (!cache) {
    outcome = std::unexpected(failed(cache.error().message));
  } else {
    outcome = co_await download_index_builds();
  }

  // Sent on every outcome, so listeners clear their progress even after a cached hit or a failure.
  if (emit_) emit_(std::nullopt);
  if (outcome) {
    KLOG(info, target, "developer disk image ready", {"path", outcome->string()});
    // The cache is listed again after success, so the refresher also sees an entry adopted just
    // now.
    if (refresh_ && cache) refresh_(cached_ddi_builds(*cache));
  } else {
    KLOG(warn, target, "developer disk image not downloaded", {"error", error_field(outcome.error())});
  }
  co_return outcome;
}

asio::awaitable<Result> Download::download_index_builds() {
  // This is the same folder ddi_cache_dir gives, because this point is reached only when that call
  // succeeded, which means data_dir was not empty.
  const fs::path cache = settings_.data_dir / "ddi";
  const fs::path staging_root = settings_.data_dir / "ddi-download";
  // Staging left by an earlier fetch is cleared first, even when no service is configured.
  co_await base::run_blocking(pool_, [&] {
    std::error_code ignored;
    fs::remove_all(staging_root, ignored);
  });
  if (index_url_.empty()) {
    co_return std::unexpected(
        failed("no download service is configured in this build; import a developer disk image folder in Settings"));
  }
  base::http::ClientBuilder builder;
  builder.user_agent(settings_.user_agent).connect_timeout(settings_.connect_timeout).idle_timeout(settings_.silence);
  if (!settings_.ca_file.empty()) builder.ca_file(settings_.ca_file);
  const auto client = builder.build();
  // Wraps emit_ so that a build download can report progress whether or not an emitter was given.
  ProgressCallback progress = [emit = emit_](std::uint8_t percent) {
    if (emit) emit(percent);
  };

  // The index, never read past its limit whether or not its length is announced.
  std::optional<DeviceError> refusal;
  std::string body;
  // The callbacks run inside client.stream and record in refusal why they stopped the transfer: a
  // non-2xx status counts as a failure, and an oversized index as a rejection.
  auto fetched = co_await base::run_blocking(pool_, [&] {
    return client.stream(
        base::http::Request{"GET", index_url_, {}, {}},
        [&](std::span<const char> piece) {
          // This is checked before appending, so body never exceeds max_index_bytes. For example,
          // with 1,048,000 bytes held, a piece of 1,000 bytes is refused.
          if (body.size() + piece.size() > max_index_bytes) {
            refusal = rejected(fmt::format("{}: larger than {} bytes", index_url_, max_index_bytes));
            return false;
          }
          body.append(piece.data(), piece.size());
          return true;
        },
        {},
        [&](long status, const base::http::Headers& headers) {
          if (status < 200 || status > 299) {
            refusal = failed(fmt::format("{}: HTTP {}", index_url_, status_text(status)));
            return false;
          }
          for (const auto& [name, value] : headers) {
            // Only an announced length longer than seven characters is parsed here. A shorter
            // value such as "2000000" passes this check and is caught by the body check as the
            // bytes arrive.
            if (strcasecmp(name.c_str(), "content-length") == 0 && value.size() > 7 &&
                std::strtoull(value.c_str(), nullptr, 10) > max_index_bytes) {
              refusal = rejected(fmt::format("{}: larger than {} bytes", index_url_, max_index_bytes));
              return false;
            }
          }
          return true;
        });
  });
  // This is checked before fetched, so a transfer that the callbacks stopped reports their reason
  // instead of the client's.
  if (refusal) co_return std::unexpected(std::move(*refusal));
  if (!fetched) co_return std::unexpected(failed(fmt::format("{}: {}", index_url_, fetched.error().message)));

  // Verifies the signature and the index's rules. Its errors are already rejections and are passed
  // through unchanged.
  auto index = verify_ddi_index(body, settings_.public_key);
  if (!index) co_return std::unexpected(std::move(index.error()));

  std::optional<DeviceError> kept;
  // Builds and their locations are tried in index order, and the first build that downloads ends
  // the search.
  for (const Build& build : index->builds) {
    for (const std::string& location : build.locations) {
      auto downloaded = co_await download_ddi_build(location, staging_root, cache, progress, client, build, pool_);
      if (downloaded) co_return std::move(*downloaded);
      KLOG(warn, target, "image location failed", {"build", build.build}, {"location", location},
           {"error", error_field(downloaded.error())});
      // A rejection outranks a transfer failure: kept is replaced until it holds a rejection, and
      // then it stays. For failed A, rejected B, failed C the result is B; for failed A, failed C
      // it is C.
      if (!kept || kept->kind() != DeviceErrorKind::ddi_download_rejected) kept = std::move(downloaded.error());
    }
  }
  // Reached when no build has any location, which includes an index with no builds.
  if (!kept) co_return std::unexpected(rejected("the index lists no build with a location"));
  co_return std::unexpected(std::move(*kept));
}

bool download_configured() {
  // Both are needed: the address locates the index and the key verifies its signature.
  return !base::build_config::download_url.empty() && !base::build_config::ddi_index_public_key.empty();
}

std::shared_ptr<Download> make_download(Application& app) {
  DownloadSettings settings;
  settings.service_url = std::string(base::build_config::download_url);
  settings.public_key = std::string(base::build_config::ddi_index_public_key);
  settings.data_dir = platform::local_data_dir();
  settings.user_agent = std::string(base::user_agent);
  // Both lambdas hold app by reference, so the Download must not call them after app is gone. A
  // percentage is sent as its decimal text, and the end of a fetch as "null".
  auto emit = [&app](std::optional<std::uint8_t> percent) {
    app.emit("ddi://progress", percent ? std::to_string(*percent) : std::string("null"));
  };
  auto refresh = [&app](std::vector<fs::path> folders) {
    auto state = app.shared().get<AppState>();
    // Without an AppState in the shared store the list is dropped.
    if (!state) return;
    state->update_config([&](core::session::SessionConfig& config) { config.image_folders = std::move(folders); });
  };
  return std::make_shared<Download>(std::move(settings), app.runtime().blocking_pool(), std::move(emit), std::move(refresh));
}

}  // namespace korvane::app::ddi
