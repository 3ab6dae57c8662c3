// The tunnel handshake on its own: the request's exact bytes, reading the phone's answer, and
// the handshake over an in-memory stream (bad magic, short body, bytes after the answer).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "phonewire/memory_socket.hpp"
#include "phonewire/services/core_device_proxy.hpp"

namespace phonewire::services {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> frame(std::string_view magic, std::string_view body, std::size_t declared) {
  std::vector<std::uint8_t> out = bytes_of(magic);
  out.push_back(static_cast<std::uint8_t>(declared >> 8));
  out.push_back(static_cast<std::uint8_t>(declared & 0xFF));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
std::vector<std::uint8_t> frame(std::string_view body) { return frame("CDTunnel", body, body.size()); }

constexpr std::string_view kAnswer =
    R"({"clientParameters":{"address":"fd00::2","mtu":1280,"netmask":"ffff:ffff:ffff:ffff::"},)"
    R"("serverAddress":"fd00::1","serverRSDPort":58783,"type":"serverHandshakeResponse"})";

TEST(TunnelOpenHandshake, RequestBytesAreExact) {
  const std::string body = R"({"mtu":16000,"type":"clientHandshakeRequest"})";
  EXPECT_EQ(encode_cdtunnel_request(kRequestedTunnelMtu), frame(body));
  EXPECT_EQ(body.size(), 0x2Du);
  // The length field is big-endian and follows the requested MTU's digits.
  const auto small = encode_cdtunnel_request(7);
  EXPECT_EQ(small[8], 0);
  EXPECT_EQ(small[9], std::string_view(R"({"mtu":7,"type":"clientHandshakeRequest"})").size());
}

TEST(TunnelOpenHandshake, AnswerFieldsDefaultsAndOutOfRangeValues) {
  auto full = parse_cdtunnel_answer(kAnswer);
  ASSERT_TRUE(full) << full.error().debug();
  EXPECT_EQ(*full, (TunnelInfo{"fd00::2", "ffff:ffff:ffff:ffff::", "fd00::1", 1280, 58783}));

  // No MTU, no port, no netmask: 1500, 0 and empty.
  auto bare = parse_cdtunnel_answer(R"({"clientParameters":{"address":"10.0.0.2"},"serverAddress":"10.0.0.1"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, (TunnelInfo{"10.0.0.2", "", "10.0.0.1", 1500, 0}));

  // Values that are not unsigned 16-bit integers count as not named; they are never truncated.
  for (const char* odd : {R"("58783")", "-1", "1.5", "65536", "4294967297", "null"}) {
    const std::string text = std::string(R"({"clientParameters":{"address":"a","mtu":)") + odd +
                             R"(,"netmask":7},"serverAddress":"b","serverRSDPort":)" + odd + "}";
    auto info = parse_cdtunnel_answer(text);
    ASSERT_TRUE(info) << odd;
    EXPECT_EQ(info->mtu, 1500) << odd;
    EXPECT_EQ(info->server_rsd_port, 0) << odd;
    EXPECT_EQ(info->netmask, "") << odd;
  }
  auto top = parse_cdtunnel_answer(R"({"clientParameters":{"address":"a","mtu":65535},"serverAddress":"b","serverRSDPort":65535})");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->mtu, 65535);
  EXPECT_EQ(top->server_rsd_port, 65535);
}

TEST(TunnelOpenHandshake, MalformedAnswersNameWhatIsMissing) {
  const auto failure = [](std::string_view body) {
    auto info = parse_cdtunnel_answer(body);
    EXPECT_FALSE(info) << body;
    return info ? std::string("(parsed)") : info.error().display();
  };
  const std::string prefix = "unexpected response from device: ";
  EXPECT_EQ(failure(R"({"serverAddress":"b"})"), prefix + "missing clientParameters in CDTunnel handshake response");
  EXPECT_EQ(failure(R"({"clientParameters":"x","serverAddress":"b"})"),
            prefix + "missing clientParameters in CDTunnel handshake response");
  EXPECT_EQ(failure(R"([1,2])"), prefix + "missing clientParameters in CDTunnel handshake response");
  EXPECT_EQ(failure(R"({"clientParameters":{"address":5},"serverAddress":"b"})"),
            prefix + "missing client address in CDTunnel handshake response");
  EXPECT_EQ(failure(R"({"clientParameters":{"address":"a"},"serverAddress":1})"),
            prefix + "missing serverAddress in CDTunnel handshake response");
  // Client parameters are checked before the server address.
  EXPECT_EQ(failure(R"({"clientParameters":{}})"), prefix + "missing client address in CDTunnel handshake response");

  for (std::string_view not_json : {"", "{", R"({"a":1} x)", R"({"a":1}{"b":2})"}) {
    auto info = parse_cdtunnel_answer(not_json);
    ASSERT_FALSE(info) << not_json;
    EXPECT_EQ(info.error().kind(), PhonewireError::Kind::Json) << not_json;
  }
  // White space after the value is fine.
  EXPECT_TRUE(parse_cdtunnel_answer(std::string(kAnswer) + " \n\t"));
}

// Runs the handshake against `phone_bytes` already waiting on the stream; returns the outcome
// and what the phone received.
struct Exchange {
  PhonewireResult<std::pair<DeviceSocketPtr, TunnelInfo>> result = std::unexpected(PhonewireError::internal_error("not run"));
  std::vector<std::uint8_t> received;
  std::vector<std::uint8_t> after;  // bytes the tunnel stream still yields after the handshake
};

Exchange exchange(const std::vector<std::uint8_t>& phone_bytes, bool end_after, std::size_t read_after = 0) {
  asio::io_context io;
  auto [ours, theirs] = make_memory_socket_pair();
  Exchange out;
  asio::co_spawn(io, [&, phone = std::move(theirs)]() mutable -> asio::awaitable<void> {
    (void)co_await write_all(*phone, phone_bytes);
    if (end_after) (void)co_await phone->shutdown();
    DeviceConnection connection(std::move(ours), "test");
    out.result = co_await cdtunnel_handshake(connection, kRequestedTunnelMtu);
    EXPECT_FALSE(connection.has_socket());
    std::vector<std::uint8_t> request(encode_cdtunnel_request(kRequestedTunnelMtu).size());
    if (co_await read_exact(*phone, request)) out.received = request;
    if (out.result && read_after > 0) {
      out.after.resize(read_after);
      if (!co_await read_exact(*out.result->first, out.after)) out.after.clear();
    }
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run();
  return out;
}

TEST(TunnelOpenHandshake, HandshakeOverAStream) {
  // The answer followed at once by the first tunnel bytes: the handshake takes only its frame.
  auto phone_bytes = frame(kAnswer);
  for (std::uint8_t b : {0x60, 0x00, 0x00}) phone_bytes.push_back(b);
  auto good = exchange(phone_bytes, false, 3);
  ASSERT_TRUE(good.result) << good.result.error().debug();
  EXPECT_EQ(good.result->second.server_rsd_port, 58783);
  EXPECT_EQ(good.received, encode_cdtunnel_request(kRequestedTunnelMtu));
  EXPECT_EQ(good.after, (std::vector<std::uint8_t>{0x60, 0x00, 0x00}));

  auto magic = exchange(frame("CDTunnex", kAnswer, kAnswer.size()), false);
  ASSERT_FALSE(magic.result);
  EXPECT_EQ(magic.result.error(), PhonewireError::unexpected_response("invalid CDTunnel magic in handshake response"));
  EXPECT_EQ(magic.received, encode_cdtunnel_request(kRequestedTunnelMtu));

  // The body announced is longer than what comes before the stream ends.
  auto short_body = exchange(frame("CDTunnel", kAnswer, kAnswer.size() + 1), true);
  ASSERT_FALSE(short_body.result);
  EXPECT_EQ(short_body.result.error().kind(), PhonewireError::Kind::Socket);

  // The stream ends inside the header.
  auto short_header = exchange(bytes_of("CDTun"), true);
  ASSERT_FALSE(short_header.result);
  EXPECT_EQ(short_header.result.error().kind(), PhonewireError::Kind::Socket);

  // A zero-length body is not JSON.
  auto empty = exchange(frame(""), false);
  ASSERT_FALSE(empty.result);
  EXPECT_EQ(empty.result.error().kind(), PhonewireError::Kind::Json);
}

TEST(TunnelOpenHandshake, ConnectionWithoutStream) {
  asio::io_context io;
  std::optional<PhonewireResult<std::pair<DeviceSocketPtr, TunnelInfo>>> result;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    DeviceConnection none;
    result = co_await cdtunnel_handshake(none, kRequestedTunnelMtu);
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().kind(), PhonewireError::Kind::NoEstablishedConnection);
}

}  // namespace
}  // namespace phonewire::services
