/*
 * Uploads finished usage days to the account service. install_analytics counts the run's start,
 * saves, and spawns analytics_upload_task, which runs upload_analytics_once at once and then on a
 * fixed schedule. Each pass posts days from roll_days one at a time and forgets a day only after
 * the service accepted or refused it. analytics_app_session_end adds the run time and saves at
 * exit.
 */
#include "app/diagnostics/usage/upload.hpp"

#include "app/application.hpp"
#include "app/diagnostics/sending/account_post.hpp"
#include "app/platform_code.hpp"
#include "base/build_info.hpp"
#include "base/json/write.hpp"
#include "base/log/log.hpp"
#include "base/panic.hpp"

namespace korvane::app::diagnostics::usage {
namespace {

constexpr std::string_view log_target = "korvane_app::analytics";

std::shared_ptr<Analytics> registered_analytics(Application& app) {
  auto analytics = app.shared().get<Analytics>();
  // This is used at install, where a missing registration is a set-up error.
  // analytics_app_session_end looks the ledger up without this helper and tolerates its absence.
  if (!analytics) base::panic("state() called before manage() for Analytics");
  return analytics;
}

}  // namespace

std::string analytics_report_json(std::string_view key, const Day& day, std::string_view app_version) {
  // The body is built by appending, so members always come in this order. Strings go through
  // append_string for escaping.
  std::string out = R"({"schema":1,"receipt_id":)";
  base::json::append_string(out, day.receipt_id);
  out += R"(,"day":)";
  base::json::append_string(out, key);
  out += R"(,"app_version":)";
  base::json::append_string(out, app_version);
  out += R"(,"platform":)";
  base::json::append_string(out, platform_code);
  out += ',';
  append_day_maps(out, day);
  out += '}';
  return out;
}

asio::awaitable<void> upload_analytics_once(asio::thread_pool& pool, Analytics& analytics,
                                            const sending::AccountService& service) {
  // The save happens even without an account, so counts reach the file regardless.
  if (analytics.dirty()) analytics.save();
  if (!service.tokens->has_account()) co_return;
  const auto days = analytics.roll_days();
  for (const auto& [key, day] : days) {
    sending::AccountPost post;
    post.path = std::string(upload_path);
    post.body = analytics_report_json(key, day, base::version);
    post.bearer_token = service.tokens->bearer_token();
    // The token is fetched for each day. Losing it mid-pass stops the pass and keeps the remaining
    // days.
    if (!post.bearer_token) co_return;
    const auto answer = co_await sending::post_to_account(pool, service, post);
    // With no answer, this day and the later ones are kept for the next pass.
    if (!answer) co_return;
    if (sending::is_success(answer->status)) {
      KLOG(debug, log_target, "analytics day accepted", {"day", key});
    } else if (sending::is_refusal(answer->status)) {
      KLOG(warn, log_target, "analytics day refused, dropping it", {"day", key}, {"code", answer->status});
    } else {
      co_return;
    }
    // The day is forgotten and saved right away, so once the save succeeds an accepted or refused
    // day is not posted again after a restart.
    analytics.forget_day(key);
    analytics.save();
  }
}

asio::awaitable<void> analytics_upload_task(std::shared_ptr<Analytics> analytics, sending::AccountService service,
                                            asio::thread_pool& pool, base::Clock& clock) {
  auto next = clock.mono_now();
  for (;;) {
    co_await upload_analytics_once(pool, *analytics, service);
    // next advances from the previous target, not from the end of the pass, so the schedule does
    // not drift by how long a pass takes.
    next += upload_period;
    if (!co_await clock.sleep_until(next)) co_return;
  }
}

void install_analytics(Application& app) {
  auto analytics = registered_analytics(app);
  analytics->count(Metric::app_sessions, 1);
  analytics->save();
  app.runtime().spawn(
      analytics_upload_task(analytics, sending::account_service_of(app), app.runtime().blocking_pool(), app.clock()),
      "usage counter upload");
}

void analytics_app_session_end(Application& app) {
  const auto analytics = app.shared().get<Analytics>();
  if (!analytics) return;
  analytics->record_run_end();
  analytics->save();
}

}  // namespace korvane::app::diagnostics::usage
