#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "app/diagnostics/sending/account_service.hpp"
#include "app/diagnostics/usage/analytics.hpp"
#include "base/clock.hpp"

namespace korvane::app {
class Application;
}

namespace korvane::app::diagnostics::usage {

// The upload's period; its first pass runs at once.
inline constexpr std::chrono::seconds upload_period{900};
inline constexpr std::string_view upload_path = "/analytics/desktop";

// The body posted for one finished day: {"schema":1,"receipt_id","day","app_version",
// "platform","metrics","histograms"}, compact.
std::string analytics_report_json(std::string_view key, const Day& day, std::string_view app_version);

// One upload pass: saves a dirty ledger; with an account, prunes it and posts each finished day,
// oldest first, forgetting the days the service took or refused for good, and stops at the
// first other answer.
asio::awaitable<void> upload_analytics_once(asio::thread_pool& pool, Analytics& analytics,
                                            const sending::AccountService& service);

// Runs a pass now and every 900 seconds after, for the rest of the run.
asio::awaitable<void> analytics_upload_task(std::shared_ptr<Analytics> analytics, sending::AccountService service,
                                            asio::thread_pool& pool, base::Clock& clock);

// At set-up, with the ledger registered: counts this run's start, saves, starts the upload.
void install_analytics(Application& app);
// At exit: the run time goes to the counters, then the ledger is saved.
void analytics_app_session_end(Application& app);

}  // namespace korvane::app::diagnostics::usage
