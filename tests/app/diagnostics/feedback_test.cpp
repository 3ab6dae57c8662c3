#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/diagnostics/feedback/feedback.hpp"
#include "app/diagnostics/sending/account_service.hpp"
#include "app/host/app_host.hpp"
#include "app/support/support_links.hpp"
#include "../fakes.hpp"
#include "support/http_standin.hpp"

namespace korvane::app::diagnostics::feedback {
namespace {

using korvane::testing::HttpStandIn;
using korvane::testing::ScriptedResponse;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(FeedbackMessage, CountsCharactersOfTheTrimmedText) {
  // "  hello \n" trims to five characters, which is too short. Ten é are ten characters (20 bytes)
  // and pass. The leading U+3000 and the trailing spaces and tab are trimmed, leaving exactly
  // 1,000 characters, which pass. 1,001 characters are too long.
  const std::tuple<std::string, std::string, const char*> cases[] = {
      {"  hello \n", "", "feedback_too_short"},
      {repeat("é", 10), repeat("é", 10), nullptr},
      {"\u3000" + repeat("a", 1'000) + "   \t", repeat("a", 1'000), nullptr},
      {repeat("a", 1'001), "", "feedback_too_long"},
  };
  for (const auto& [message, trimmed, error] : cases) {
    const auto validated = validate_feedback(message);
    if (error) {
      ASSERT_FALSE(validated) << message;
      EXPECT_EQ(validated.error().kind, error);
    } else {
      ASSERT_TRUE(validated) << message;
      EXPECT_EQ(*validated, trimmed);
    }
  }
}

TEST(FeedbackMessage, BodyAndMailTextCarryOnlyWhatIsGiven) {
  const std::optional<DeviceDto> device = DeviceDto{"udid-1", "Ann's iPhone", "iPhone15,2", "17.4", true};
  const std::optional<DeviceDto> no_device;
  const std::optional<std::string> fault = "device_locked";
  const std::optional<std::string> no_fault;

  const FeedbackFacts with_device{"0.3.5", "linux", device, no_fault};
  // Quotes and newlines are escaped in the JSON. Only the device's model and iOS are sent, never
  // its udid or name, and the fault key is left out when there is none.
  EXPECT_EQ(feedback_request_body("It \"works\"\nmostly", with_device),
            R"({"message":"It \"works\"\nmostly","app_version":"0.3.5","platform":"linux",)"
            R"("device_model":"iPhone15,2","device_ios":"17.4"})");
  EXPECT_EQ(feedback_mail_text("It works\nmostly", with_device),
            "It works\nmostly\n\n---\nKorvane 0.3.5 (Linux)\nDevice: iPhone15,2, iOS 17.4");

  // Without a device, the device keys are left out and the fault is sent instead. The platform is
  // capitalised in the mail text.
  const FeedbackFacts with_fault{"0.3.5", "windows", no_device, fault};
  EXPECT_EQ(feedback_request_body("Hello there", with_fault),
            R"({"message":"Hello there","app_version":"0.3.5","platform":"windows","fault":"device_locked"})");
  EXPECT_EQ(feedback_mail_text("Hello there", with_fault), "Hello there\n\n---\nKorvane 0.3.5 (Windows)\nLast error: device_locked");
}

TEST(FeedbackMailLink, EncodesBytesAndFitsWithoutCuttingAnEscape) {
  // Unreserved characters stay as they are. The space, '/' and newline are escaped, and é becomes
  // its two UTF-8 bytes, %C3%A9.
  EXPECT_EQ(percent_encode("a-Z.0_~ /\né"), "a-Z.0_~%20%2F%0A%C3%A9");
  EXPECT_EQ(mail_draft_link("help@korvane.test", mail_subject, "Hi there"),
            "mailto:help@korvane.test?subject=Feedback%20about%20Korvane&body=Hi%20there");

  // Each letter mix puts escapes of a different width at the end. The link must come within 2
  // bytes of the limit without ending in part of an escape: a cut escape would leave "%" or "%X"
  // at the end.
  for (const std::string_view letter : {"é", "a\xe2\x82\xac", "ab"}) {
    const std::string link = mail_draft_link("help@korvane.test", mail_subject, repeat(letter, 1'000));
    EXPECT_LE(link.size(), max_mail_link_bytes) << letter;
    EXPECT_GE(link.size(), max_mail_link_bytes - 2) << letter;
    const std::string_view tail = std::string_view(link).substr(link.size() - 2);
    EXPECT_EQ(tail.find('%'), std::string_view::npos) << link;
  }
  // A prefix longer than the limit keeps nothing of the body.
  const std::string long_mailbox(1'600, 'm');
  EXPECT_TRUE(mail_draft_link(long_mailbox, mail_subject, "Hello there").ends_with("&body="));
}

// The token source reports an account exactly when a token is present.
class TokenSource final : public sending::AccountTokenSource {
 public:
  explicit TokenSource(std::optional<std::string> token) : token_(std::move(token)) {}
  bool has_account() override { return token_.has_value(); }
  std::optional<std::string> bearer_token() override { return token_; }

 private:
  std::optional<std::string> token_;
};

class FeedbackCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    host.start();
    host.app()->shared().manage<platform::Clipboard>(clipboard);
    host.app()->shared().manage<platform::Launcher>(launcher);
    host.app()->shared().manage(account);
  }
  Answer send(std::string_view payload) { return host.call("feedback_send", nlohmann::json::parse(payload)); }
  void expect_no_fallback() const {
    EXPECT_TRUE(clipboard->texts.empty());
    EXPECT_TRUE(launcher->opened.empty());
  }

  HttpStandIn server;
  std::shared_ptr<testing::RecordingClipboard> clipboard = std::make_shared<testing::RecordingClipboard>();
  std::shared_ptr<testing::RecordingLauncher> launcher = std::make_shared<testing::RecordingLauncher>();
  std::shared_ptr<sending::AccountService> account = std::make_shared<sending::AccountService>(
      sending::AccountService{server.url(), std::make_shared<TokenSource>("secret-token")});
  testing::RecordingNeighbours neighbours;
  AppHost host{neighbours, {.workers = 2, .blocking_threads = 1}};
};

TEST_F(FeedbackCommand, SendsTheMessageWithTheAccountToken) {
  server.route("POST", "/feedback", ScriptedResponse{202, {}, "ignored"});
  const Answer answer =
      send(R"({"message":"  The route stops early. ","device":{"udid":"u","name":"n","model":"iPhone14,5","ios":"18.1","supported":true},"fault":null})");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, R"("sent")");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"message":"The route stops early.","app_version":"0.3.5","platform":"linux",)"
                              R"("device_model":"iPhone14,5","device_ios":"18.1"})");
  // The account token is sent as a Bearer header, and no cookie is sent.
  EXPECT_EQ(requests[0].header_values("Authorization"), std::vector<std::string>{"Bearer secret-token"});
  EXPECT_EQ(requests[0].header_values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_TRUE(requests[0].header_values("Cookie").empty());
  expect_no_fallback();
}

TEST_F(FeedbackCommand, RefusedAndLimitedAnswersCopyNothing) {
  // 413 and 400 give "refused" and 429 gives "limited". None of them falls back to the clipboard.
  const std::pair<int, const char*> cases[] = {{413, R"("refused")"}, {400, R"("refused")"}, {429, R"("limited")"}};
  for (const auto& [status, outcome] : cases) {
    server.route("POST", "/feedback", ScriptedResponse{status, {}, ""});
    EXPECT_EQ(send(R"({"message":"Something odd happened","device":null,"fault":"device_locked"})").json, outcome)
        << status;
  }
  expect_no_fallback();
}

TEST_F(FeedbackCommand, FallsBackToTheClipboardAndAMailDraft) {
  host.app()->shared().manage(std::make_shared<support::SupportSites>(support::SupportSites{.mailbox = "help@korvane.test"}));
  const std::string message = R"({"message":")" + repeat("ö", 1'000) + R"(","device":null,"fault":"session_closed"})";
  // No answer the service would stand by, then no token at all.
  server.route("POST", "/feedback", std::vector<ScriptedResponse>{{503, {}, ""}, {401, {}, ""}});
  EXPECT_EQ(send(message).json, R"("copied")");
  EXPECT_EQ(send(message).json, R"("copied")");
  *account = sending::AccountService{server.url(), std::make_shared<TokenSource>(std::nullopt)};
  EXPECT_EQ(send(message).json, R"("copied")");
  EXPECT_EQ(server.requests().size(), 2u);

  ASSERT_EQ(clipboard->texts.size(), 3u);
  // The clipboard gets the full 1,000-character message with its footer, not cut to the link
  // limit.
  EXPECT_EQ(clipboard->texts[2], repeat("ö", 1'000) + "\n\n---\nKorvane 0.3.5 (Linux)\nLast error: session_closed");
  ASSERT_EQ(launcher->opened.size(), 3u);
  const std::string& link = launcher->opened[2];
  EXPECT_TRUE(link.starts_with("mailto:help@korvane.test?")) << link;
  // The draft body starts with ö encoded as %C3%B6.
  EXPECT_NE(link.find("?subject=Feedback%20about%20Korvane&body=%C3%B6"), std::string::npos) << link;
  EXPECT_LE(link.size(), max_mail_link_bytes);

  // The answer does not depend on the clipboard or the mail program.
  clipboard->fail = true;
  launcher->fail = true;
  // A clipboard or launcher that fails does not change the answer.
  EXPECT_EQ(send(message).json, R"("copied")");
}

TEST_F(FeedbackCommand, WithoutASupportMailboxOnlyCopiesTheText) {
  host.app()->shared().manage(std::make_shared<support::SupportSites>(support::SupportSites{}));
  *account = sending::AccountService{};
  EXPECT_EQ(send(R"({"message":"Something odd happened","device":null,"fault":null})").json, R"("copied")");
  EXPECT_EQ(clipboard->texts.size(), 1u);
  EXPECT_TRUE(launcher->opened.empty());
}

TEST_F(FeedbackCommand, RejectsAMessageTooLongBeforeSendingAnything) {
  // The 1,001-character message is rejected with the full error JSON. No request is made and
  // nothing is copied.
  const Answer answer = send(R"({"message":")" + repeat("x", 1'001) + R"("})");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json,
            R"({"kind":"feedback_too_long","message":"That message is too long to send.","hint":"Shorten the message to 1000 characters or fewer.","transient":false})");
  EXPECT_TRUE(server.requests().empty());
  expect_no_fallback();
}

}  // namespace
}  // namespace korvane::app::diagnostics::feedback
