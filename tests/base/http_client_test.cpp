/*
 * Checks Client against a scripted local server: each route returns a ScriptedResponse, and
 * requests() records what arrived. The tests cover which User-Agent is sent, which Accept-Encoding
 * a streamed read asks for, and how timeouts, body caps, short bodies and non-HTTP URLs come back
 * as errors rather than responses.
 */
#include <gtest/gtest.h>

#include "base/http/client.hpp"
#include "support/http_standin.hpp"

namespace korvane::base::http {
namespace {

using korvane::testing::HttpStandIn;
using korvane::testing::ScriptedResponse;
using namespace std::chrono_literals;

TEST(HttpClient, SendsOneUserAgentAndReadsTheAnswer) {
  HttpStandIn server;
  server.route("GET", "/index.json", ScriptedResponse{200, {{"X-Test", "yes"}}, R"({"ok":true})"});
  // Of the two user_agent calls only the last takes effect; the request carries exactly one
  // User-Agent.
  const Client client = ClientBuilder().user_agent("Other/1.0").user_agent("Korvane/0.3.5").build();
  auto response = client.get(server.url("/index.json?x=1"));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, R"({"ok":true})");
  // The lookup uses a lowercase name for the "X-Test" header, so it is case-insensitive.
  EXPECT_EQ(response->header("x-test"), "yes");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The query string reaches the server unchanged.
  EXPECT_EQ(requests[0].target, "/index.json?x=1");
  EXPECT_EQ(requests[0].header_values("User-Agent"), std::vector<std::string>{"Korvane/0.3.5"});
}

TEST(HttpClient, NoUserAgentUnlessSet) {
  HttpStandIn server;
  server.route("POST", "/feedback", ScriptedResponse{204});
  const Client client = ClientBuilder().build();
  auto response = client.send({"POST", server.url("/feedback"), {{"Content-Type", "application/json"}}, "{}"});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 204);
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.body, "{}");
  // Passes either when no User-Agent is sent or when none of the values mention Korvane.
  for (const auto& agent : request.header_values("User-Agent")) EXPECT_EQ(agent.find("Korvane"), std::string::npos);
}

TEST(HttpClient, AFileReadAsSentAsksForTheIdentityEncoding) {
  const std::string file(4096, 'k');  // compresses well
  HttpStandIn server;
  server.route("GET", "/file", korvane::testing::compressing(file));
  const Client client = ClientBuilder().build();
  struct Case {
    bool as_sent;
    std::string_view accepted;
  };
  // With as_sent false the client asks for gzip and the chunks are decoded; with true it asks for
  // identity, so the announced Content-Length equals the byte count.
  for (const Case c : {Case{false, "gzip"}, Case{true, "identity"}}) {
    Request request{"GET", server.url("/file"), {}, {}};
    request.as_sent = c.as_sent;
    std::uint64_t received = 0;
    std::optional<std::string> announced;
    auto response = client.stream(
        request,
        [&](std::span<const char> chunk) {
          // Returning true keeps the stream going; received counts the bytes after any decoding.
          received += chunk.size();
          return true;
        },
        {},
        [&](long, const Headers& headers) {
          for (const auto& [name, value] : headers)
            if (name == "Content-Length") announced = value;
          return true;
        });
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(received, file.size()) << c.as_sent;
    const auto accepted = server.requests().back().header_values("accept-encoding");
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_NE(accepted[0].find(c.accepted), std::string::npos) << accepted[0];
    EXPECT_EQ(announced == std::to_string(file.size()), c.as_sent) << "the length announced is the length received";
  }
}

TEST(HttpClient, TimeoutsCapsAndAbortsAreErrors) {
  HttpStandIn server;
  server.route("GET", "/slow", ScriptedResponse{200, {}, "late", 600ms});
  server.route("GET", "/big", ScriptedResponse{200, {}, std::string(4096, 'b')});
  server.route("GET", "/cut", ScriptedResponse{200, {}, std::string(1000, 'c'), 0ms, 10});

  // The 150ms timeout is shorter than the 600ms given to the /slow route.
  auto slow = ClientBuilder().timeout(150ms).build().get(server.url("/slow"));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, Error::Kind::timeout);

  // The 4096-byte body exceeds the 1024-byte cap.
  auto big = ClientBuilder().max_body_bytes(1024).build().get(server.url("/big"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, Error::Kind::too_large);

  auto cut = ClientBuilder().build().get(server.url("/cut"));
  EXPECT_FALSE(cut) << "a body shorter than its length is a failure";

  std::string streamed;
  // stream hands the body to the callback, so the same 4096 bytes succeed here, and the response's
  // own body stays empty.
  auto ok = ClientBuilder().build().stream({"GET", server.url("/big"), {}, {}}, [&](std::span<const char> chunk) {
    streamed.append(chunk.data(), chunk.size());
    return true;
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(streamed.size(), 4096u);
  EXPECT_TRUE(ok->body.empty());

  // A file: URL is refused as invalid_url before any request is made.
  auto refused = ClientBuilder().build().get("file:///etc/passwd");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Error::Kind::invalid_url);
}

}  // namespace
}  // namespace korvane::base::http
