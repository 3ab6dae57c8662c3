/*
 * Tests send_json, which POSTs a JSON body to the account service and sorts the answer into a
 * SendOutcome. It also tests accepted_base_url, which decides which service addresses are used.
 * Requests go to a local HTTP server with scripted answers, and run_coroutine waits for each send
 * on the fixture's pool.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <asio/thread_pool.hpp>

#include "app/diagnostics/sending/send_json.hpp"
#include "support/async_test.hpp"
#include "support/http_standin.hpp"

namespace korvane::app::diagnostics::sending {
namespace {

using namespace std::chrono_literals;
using korvane::testing::HttpStandIn;
using korvane::testing::ScriptedResponse;

struct Sender : ::testing::Test {
  HttpStandIn server;
  asio::thread_pool pool{2};
  // NoAccount is passed so the tests can check that no credentials reach the request.
  AccountService service{server.url(), std::make_shared<NoAccount>()};

  SendOutcome send(const std::string& body = R"({"schema":1})") {
    return korvane::testing::run_coroutine(send_json(pool, service, body, reports_path, "0.3.5"));
  }
};

// A 2xx is Accepted unless "stored" followed by false appears anywhere in the body, even in text
// that is not JSON; spaces around the colon still match, a tab does not. 400, 413 and 415 are
// Refused with their code, and other 4xx and 5xx are Failed. A 429 is RetryLater and carries a
// wait only when Retry-After is whole seconds that fit, with a leading plus allowed and the header
// name matched in any case. Dates, negatives and values past 64 bits give no wait.
TEST_F(Sender, SortsEachAnswerIntoItsOutcome) {
  struct Case {
    const char* what;
    ScriptedResponse answer;
    SendOutcome outcome;
  };
  const std::string padded = R"({"stored":false,"pad":")" + std::string(4'000, 'x') + R"("})";
  // The cut-short case counts as Accepted, even though the body begins with "stored":false.
  const Case cases[] = {
      {"201 without a body", {201, {}, ""}, Accepted{}},
      {"blanks around the colon", {200, {}, R"({"ok":true, "stored" :  false})"}, NotStored{}},
      {"a tab before false", {200, {}, "{\"stored\":\tfalse}"}, Accepted{}},
      {"stored true", {200, {}, R"({"stored":true})"}, Accepted{}},
      {"nested member", {299, {}, R"({"result":{"stored":false}})"}, NotStored{}},
      {"not even JSON", {200, {}, R"(saved? "stored":false !)"}, NotStored{}},
      {"a body cut short", {200, {}, padded, 0ms, std::size_t{20}}, Accepted{}},
      {"400", {400, {}, R"({"stored":false})"}, Refused{400}},
      {"413", {413, {}, ""}, Refused{413}},
      {"415", {415, {}, ""}, Refused{415}},
      {"401", {401, {}, ""}, Failed{}},
      {"404", {404, {}, ""}, Failed{}},
      {"422", {422, {}, ""}, Failed{}},
      {"500", {500, {}, ""}, Failed{}},
      {"Retry-After seconds", {429, {{"Retry-After", "120"}}, ""}, RetryLater{120}},
      {"Retry-After with a plus", {429, {{"retry-after", "+30"}}, ""}, RetryLater{30}},
      {"Retry-After as a date", {429, {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}, ""}, RetryLater{}},
      {"Retry-After too large", {429, {{"Retry-After", "18446744073709551616"}}, ""}, RetryLater{}},
      {"Retry-After negative", {429, {{"Retry-After", "-5"}}, ""}, RetryLater{}},
      {"no Retry-After", {429, {}, ""}, RetryLater{}},
  };
  for (const auto& c : cases) {
    // route() replaces the answer each round, so every case is sent against its own answer.
    server.route("POST", "/diagnostics/reports", c.answer);
    EXPECT_EQ(send(), c.outcome) << c.what;
  }
}

TEST_F(Sender, PostsTheBodyAnonymouslyWithTheUserAgent) {
  server.route("POST", "/diagnostics/reports", ScriptedResponse{200, {}, "{}"});
  // The body, escapes included, must arrive byte for byte as given.
  const std::string body = R"({"schema":1,"message":"caf\u00e9 \n"})";
  ASSERT_EQ(send(body), SendOutcome{Accepted{}});
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/diagnostics/reports");
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(requests[0].header_values("User-Agent"), std::vector<std::string>{"Korvane/0.3.5"});
  EXPECT_EQ(requests[0].header_values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_TRUE(requests[0].header_values("Authorization").empty());
  EXPECT_TRUE(requests[0].header_values("Cookie").empty());
}

TEST_F(Sender, FailsWithoutAnAnswerInTime) {
  // The answer is held back 1.5 s against a 300 ms timeout.
  server.route("POST", "/diagnostics/reports", ScriptedResponse{200, {}, "", 1'500ms});
  service.timeout = 300ms;
  EXPECT_EQ(send(), SendOutcome{Failed{}});

  // Nobody listening, no address, or a user agent that is not a header value.
  EXPECT_EQ(korvane::testing::run_coroutine(
                send_json(pool, AccountService{"http://127.0.0.1:1"}, "{}", counts_path, "0.3.5")),
            SendOutcome{Failed{}});
  // A default AccountService has no address, so no request can be made.
  EXPECT_EQ(korvane::testing::run_coroutine(send_json(pool, AccountService{}, "{}", counts_path, "0.3.5")),
            SendOutcome{Failed{}});
  // The timeout goes back to 5 s so that the last Failed comes from the CR LF in the version,
  // which cannot be a User-Agent value, and not from running out of time.
  service.timeout = 5s;
  EXPECT_EQ(korvane::testing::run_coroutine(send_json(pool, service, "{}", counts_path, "0.3.5\r\nX: y")),
            SendOutcome{Failed{}});
}

TEST(AccountAddress, AcceptsHttpsAndPlainHttpOnlyOnThisComputer) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://account.example.com/", "https://account.example.com"},
      {"https://account.example.com:8443", "https://account.example.com:8443"},
      {"http://account.example.com", std::nullopt},
      {"http://10.0.0.1:80", std::nullopt},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://localhost:9", "http://localhost:9"},
      {"http://[::1]:9", "http://[::1]:9"},
      {"ftp://account.example.com", std::nullopt},
      {"", std::nullopt},
      {"not an address", std::nullopt},
  };
  for (const auto& [address, accepted] : cases) EXPECT_EQ(accepted_base_url(address), accepted) << address;
}

}  // namespace
}  // namespace korvane::app::diagnostics::sending
