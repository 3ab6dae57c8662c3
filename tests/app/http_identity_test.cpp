/*
 * Checks that apply_user_agent overrides a user agent already set on a client builder and returns
 * the builder for chaining, and that the server then receives exactly one user-agent header
 * carrying the app's name and build version.
 */
#include <gtest/gtest.h>

#include "app/http_identity.hpp"
#include "support/http_standin.hpp"

namespace korvane::app {
namespace {

TEST(HttpIdentity, ReplacesAnEarlierAgentWithTheApplications) {
  korvane::testing::HttpStandIn server;
  server.route("GET", "/near.json", korvane::testing::ScriptedResponse{200, {}, "{}"});
  base::http::ClientBuilder builder;
  builder.user_agent("curl/8");
  apply_user_agent(builder).timeout(std::chrono::milliseconds(1500));
  ASSERT_TRUE(builder.build().get(server.url("/near.json")));
  EXPECT_EQ(server.requests().at(0).header_values("user-agent"), std::vector<std::string>{"Korvane/" KORVANE_PROJECT_VERSION});
}

}  // namespace
}  // namespace korvane::app
