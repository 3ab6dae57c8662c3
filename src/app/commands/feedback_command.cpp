#include "app/commands/feedback_command.hpp"

#include "app/commands/app_commands.hpp"
#include "app/diagnostics/feedback/feedback.hpp"
#include "app/diagnostics/sending/account_post.hpp"
#include "app/support/support_links.hpp"
#include "base/async/blocking.hpp"
#include "base/build_info.hpp"
#include "platform/clipboard.hpp"
#include "platform/shell_open.hpp"

namespace korvane::app::commands {
namespace {

namespace feedback = diagnostics::feedback;
namespace sending = diagnostics::sending;
using feedback::FeedbackOutcome;

constexpr long too_many_requests = 429;

// Posts with the account's token; none when there is no service, account or answer, or the
// answer is neither taken nor refused.
asio::awaitable<std::optional<FeedbackOutcome>> post_feedback(Application& app, const std::string& body) {
  const sending::AccountService service = sending::account_service_of(app);
  if (service.base_url.empty()) co_return std::nullopt;
  sending::AccountPost post;
  post.path = std::string(feedback::feedback_path);
  post.body = body;
  post.bearer_token = service.tokens->bearer_token();
  if (!post.bearer_token) co_return std::nullopt;
  const auto answer = co_await sending::post_to_account(app.runtime().blocking_pool(), service, post);
  if (!answer) co_return std::nullopt;
  if (sending::is_success(answer->status)) co_return FeedbackOutcome::sent;
  if (sending::is_refusal(answer->status)) co_return FeedbackOutcome::refused;
  if (answer->status == too_many_requests) co_return FeedbackOutcome::limited;
  co_return std::nullopt;
}

// Puts the text on the clipboard and, when this build has a support mailbox, opens a mail draft
// to it with the text; failures of either are ignored.
void copy_and_open_mail(Application& app, const std::string& text) {
  if (const auto clipboard = app.shared().get<platform::Clipboard>()) (void)clipboard->write_text(text);
  // The sites the application was given (tests give their own), else those of this build.
  const auto given = app.shared().get<support::SupportSites>();
  const std::string& mailbox = (given ? *given : support::configured_sites()).mailbox;
  if (mailbox.empty()) return;
  const std::string link = feedback::mail_draft_link(mailbox, feedback::mail_subject, text);
  const auto launcher = app.shared().get<platform::Launcher>();
  (void)platform::shell_open(link, launcher ? *launcher : platform::desktop_launcher());
}

}  // namespace

asio::awaitable<CommandResult> feedback_send(AppHandle app, std::string message, std::optional<DeviceDto> device,
                                             std::optional<std::string> fault) {
  auto validated = feedback::validate_feedback(message);
  if (!validated) co_return std::unexpected(validated.error());
  const feedback::FeedbackFacts facts{base::version, platform_code, device, fault};
  const std::string body = feedback::feedback_request_body(*validated, facts);
  auto outcome = co_await post_feedback(*app, body);
  if (!outcome) {
    // The clipboard may wait for its owner's word, and the opener for the desktop: on the
    // blocking pool, neither holds up a task.
    auto copy = [&app, text = feedback::feedback_mail_text(*validated, facts)] { copy_and_open_mail(*app, text); };
    co_await base::run_blocking(app->runtime().blocking_pool(), std::move(copy));
    outcome = FeedbackOutcome::copied;
  }
  co_return json_string(feedback::outcome_word(*outcome));
}

}  // namespace korvane::app::commands
