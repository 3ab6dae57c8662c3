#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "phonewire/memory_socket.hpp"
#include "phonewire/pairing/pairing_file.hpp"
#include "phonewire/services/lockdown.hpp"

namespace phonewire::services {
namespace {

// A lockdown peer over an in-memory stream that answers each request with the next scripted
// answer and records what it was sent.
struct ScriptedLockdown {
  std::vector<plist::Dictionary> answers;
  std::vector<plist::Dictionary> requests;

  asio::awaitable<void> serve(DeviceSocketPtr socket) {
    DeviceConnection connection(std::move(socket), "phone");
    for (const auto& answer : answers) {
      auto request = co_await read_plist(connection);
      if (!request) co_return;
      requests.push_back(*request);
      const plist::Value reply(answer);
      if (!co_await send_plist(connection, reply)) co_return;
    }
  }
};

// Runs `body` on a lockdown client whose peer is `peer`.
template <typename T, typename Body>
T with_client(ScriptedLockdown& peer, Body body) {
  asio::io_context io;
  auto [ours, theirs] = make_memory_socket_pair();
  asio::co_spawn(io, [&peer, s = std::move(theirs)]() mutable { return peer.serve(std::move(s)); }, asio::detached);
  std::optional<T> result;
  asio::co_spawn(
      io,
      [&body, socket = std::move(ours)]() mutable -> asio::awaitable<T> {
        LockdownClient client(DeviceConnection(std::move(socket), "Korvane"));
        co_return co_await body(client);
      },
      [&](std::exception_ptr, T value) { result.emplace(std::move(value)); });
  io.run();
  return std::move(*result);
}

std::vector<std::string> keys_of(const plist::Dictionary& dict) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : dict) keys.push_back(key);
  return keys;
}

TEST(LockdownClient, GetValueSendsOnlyWhatIsGiven) {
  ScriptedLockdown peer{{{{"Value", "17.4"}}, {{"Value", 1}}, {{"Key", "x"}}}};
  const auto results = with_client<std::vector<PhonewireResult<plist::Value>>>(
      peer, [](LockdownClient& client) -> asio::awaitable<std::vector<PhonewireResult<plist::Value>>> {
        std::vector<PhonewireResult<plist::Value>> out;
        out.push_back(co_await lockdown_get_value(client, std::nullopt, std::nullopt));
        out.push_back(co_await lockdown_get_value(client, std::string("ProductVersion"), std::nullopt));
        out.push_back(co_await lockdown_get_value(client, std::string("Key"), std::string("com.apple.domain")));
        co_return out;
      });
  ASSERT_EQ(peer.requests.size(), 3u);
  EXPECT_EQ(keys_of(peer.requests[0]), (std::vector<std::string>{"Label", "Request"}));
  EXPECT_EQ(keys_of(peer.requests[1]), (std::vector<std::string>{"Label", "Request", "Key"}));
  EXPECT_EQ(keys_of(peer.requests[2]), (std::vector<std::string>{"Label", "Request", "Key", "Domain"}));
  EXPECT_EQ(*peer.requests[0].find("Label")->as_string(), "Korvane");
  EXPECT_EQ(*results[0]->as_string(), "17.4");
  ASSERT_FALSE(results[2].has_value());
  EXPECT_EQ(*results[2].error().text(), "missing Value in GetValue response");
}

TEST(LockdownClient, StartServiceAnswers) {
  using Kind = PhonewireError::Kind;
  struct Case {
    plist::Dictionary answer;
    std::optional<ServiceEndpoint> endpoint;
    Kind kind = Kind::UnexpectedResponse;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{{"Port", 62078}}, ServiceEndpoint{62078, false}},
      {{{"Port", 49200}, {"EnableServiceSSL", true}}, ServiceEndpoint{49200, true}},
      {{{"Port", 49200}, {"EnableServiceSSL", 1}}, ServiceEndpoint{49200, false}},
      {{{"Port", 65535}}, ServiceEndpoint{65535, false}},
      // A port beyond the TCP range is refused rather than wrapped to 4464.
      {{{"Port", 70000}}, std::nullopt, Kind::UnexpectedResponse, "Port is out of range in StartService response"},
      {{{"Port", -1}}, std::nullopt, Kind::UnexpectedResponse, "Port is not an unsigned integer in StartService response"},
      {{{"Port", "123"}}, std::nullopt, Kind::UnexpectedResponse, "missing Port in StartService response"},
      {{}, std::nullopt, Kind::UnexpectedResponse, "missing Port in StartService response"},
      {{{"Error", "InvalidService"}, {"Port", 1}}, std::nullopt, Kind::UnknownErrorType, "InvalidService"},
  };
  for (const auto& c : cases) {
    ScriptedLockdown peer{{c.answer}};
    const auto result = with_client<PhonewireResult<ServiceEndpoint>>(peer, [](LockdownClient& client) {
      return start_service(client, "com.apple.mobile.heartbeat", std::nullopt);
    });
    ASSERT_EQ(peer.requests.size(), 1u);
    EXPECT_EQ(keys_of(peer.requests[0]), (std::vector<std::string>{"Request", "Service"}));
    if (c.endpoint) {
      ASSERT_TRUE(result.has_value()) << result.error().debug();
      EXPECT_EQ(result->port, c.endpoint->port);
      EXPECT_EQ(result->tls, c.endpoint->tls);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), c.kind);
      EXPECT_EQ(*result.error().text(), c.text);
    }
  }
}

TEST(LockdownClient, EscrowBagTravelsAsData) {
  ScriptedLockdown peer{{{{"Port", 1}}}};
  with_client<PhonewireResult<ServiceEndpoint>>(peer, [](LockdownClient& client) {
    return start_service(client, "svc", plist::Data{9, 9});
  });
  ASSERT_EQ(peer.requests.size(), 1u);
  EXPECT_EQ(*peer.requests[0].find("EscrowBag")->as_data(), (plist::Data{9, 9}));
}

TEST(LockdownClient, StartSessionRefusals) {
  pairing::PairingFile record;
  record.host_id = "HOST";
  record.system_buid = "BUID";
  const struct {
    plist::Value version_answer;
    plist::Dictionary session_answer;
    std::string text;
  } cases[] = {
      {plist::Dictionary{{"Value", "17.4"}}, {{"EnableSessionSSL", 1}}, "missing EnableSessionSSL in StartSession response"},
      {plist::Dictionary{{"Error", "GetProhibited"}}, {}, "missing EnableSessionSSL in StartSession response"},
      {plist::Dictionary{{"Value", 17}}, {{"EnableSessionSSL", false}}, "EnableSessionSSL is false in StartSession response"},
  };
  for (const auto& c : cases) {
    ScriptedLockdown peer{{*c.version_answer.as_dictionary(), c.session_answer}};
    const auto result = with_client<PhonewireResult<bool>>(
        peer, [&record](LockdownClient& client) { return start_lockdown_session(client, record); });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(*result.error().text(), c.text);
    // A failing version query still lets the session request go out.
    ASSERT_EQ(peer.requests.size(), 2u);
    EXPECT_EQ(keys_of(peer.requests[1]), (std::vector<std::string>{"Label", "Request", "HostID", "SystemBUID"}));
    EXPECT_EQ(*peer.requests[1].find("HostID")->as_string(), "HOST");
  }
}

TEST(LockdownClient, LegacyProductVersions) {
  const std::pair<const char*, bool> cases[] = {{"4.3.5", true}, {"17.4", false}, {"+4", true}, {"5", false},
                                                {"0.1", true},   {"256.1", false}, {"-4", false}, {"abc", false},
                                                {"", false},     {"++4", false},   {"4a.1", false}};
  for (const auto& [version, legacy] : cases) EXPECT_EQ(is_legacy_product_version(version), legacy) << version;
}

}  // namespace
}  // namespace phonewire::services
