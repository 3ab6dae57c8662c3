#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "app/diagnostics/sending/account_service.hpp"
#include "app/diagnostics/state/diagnostics.hpp"
#include "base/async/notify.hpp"
#include "platform/device_service.hpp"

namespace korvane::app {
class Application;
}

namespace korvane::app::diagnostics::sending {

// The sender's period; its first pass runs at once.
inline constexpr std::chrono::seconds sender_period{900};
// The pause after each error report the service answered for good.
inline constexpr std::chrono::seconds report_pause{3};

// A crash recorded on disk, ready to become an error report: its file and how to start the
// report's build (which queues the report later and wakes the sender again).
struct RecordedCrash {
  std::filesystem::path file;
  std::function<void()> start_report;
};
// Lists the crash records of a "crashes" folder, at most five, in file-name order.
using CrashCollector = std::function<std::vector<RecordedCrash>(const std::filesystem::path& crashes_folder)>;

// What the sender works with.
struct SenderInputs {
  std::shared_ptr<state::Diagnostics> diagnostics;
  AccountService service;
  asio::thread_pool* pool = nullptr;
  CrashCollector collect_crashes;
  // Raised by the panic hook after a panic the process survived.
  std::shared_ptr<base::Notify> crash_wake = std::make_shared<base::Notify>();
  // The facts of Apple's device service (here: the multiplexer daemon), gathered at start.
  std::function<std::optional<platform::ServiceFacts>()> service_facts;
};

// One pass: saves the counts ledger and, while diagnostics are enabled and the notice seen,
// turns crash records into reports, sends the due error reports (3 seconds apart, stopping at
// the first that must wait) and then each finished day of counts.
asio::awaitable<void> sender_pass(const SenderInputs& inputs);

// Gathers the service facts, then runs a pass now, every 900 seconds and whenever the
// diagnostics' wake-up signal or the crash signal is raised, for the rest of the run.
asio::awaitable<void> diagnostics_sender_task(SenderInputs inputs);

}  // namespace korvane::app::diagnostics::sending
