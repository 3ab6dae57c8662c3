/*
 * Tests the remote service discovery handshake at three levels: parsing port text, reading a
 * handshake answer into RsdHandshake, and building the request. It also checks the exact HTTP/2
 * frames that rsd_handshake writes. Answers are built as XPC objects and converted to plist before
 * they are parsed. Entries of the Services dictionary come from service(), and whole answers come
 * from answer_with(). The two wire tests drive rsd_handshake over an in-memory socket pair and
 * through a tunnel to a separate HTTP/2 peer. That peer logs the flags of every message it
 * receives.
 */
#include <gtest/gtest.h>

#include <limits>

#include "phonesim/tunnel/rsd_peer.hpp"
#include "phonewire/services/rsd.hpp"
#include "phonewire/xpc/http2/frame.hpp"
#include "phonewire/xpc/to_plist.hpp"
#include "phonewire/xpc/xpc_format.hpp"
#include "support/async_test.hpp"
#include "tcp_test_support.hpp"

namespace phonewire::services {
namespace {

using xpc::XPCArray;
using xpc::XPCDictionary;
using xpc::XPCObject;

// Builds one Services entry with an Entitlement string, the given Port and, if given, Properties.
// The port is an XPCObject so that cases can pass either strings or numbers.
XPCObject service(XPCObject port, std::optional<XPCDictionary> properties = std::nullopt) {
  XPCDictionary entry{{"Entitlement", std::string("com.apple.private.dt")}, {"Port", std::move(port)}};
  if (properties) entry.insert("Properties", std::move(*properties));
  return entry;
}

// read_handshake_answer takes the plist form, so every answer is converted with xpc_to_plist
// first.
std::expected<RsdHandshake, xpc::WireError> read_answer(const XPCObject& answer) {
  return read_handshake_answer(xpc::xpc_to_plist(answer));
}

// A complete, valid answer around the given services, with version 7, UUID "ABC" and Properties
// {k: true}. The failure cases are made from it by removing or replacing one top-level key.
XPCObject answer_with(XPCDictionary services) {
  return XPCDictionary{{"MessagingProtocolVersion", std::uint64_t{7}},
                       {"Services", std::move(services)},
                       {"UUID", std::string("ABC")},
                       {"Properties", XPCDictionary{{"k", true}}}};
}

// Only decimal digits with an optional leading '+' are accepted, and leading zeros are allowed
// ("00080" gives 80). Any value above 65535 is rejected, including an eleven-digit one. A bare
// sign, empty text, surrounding spaces and a "0x" prefix give no port.
TEST(RsdAnswer, PortTexts) {
  const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
      {"62078", 62078}, {"+62078", 62078}, {"0", 0},          {"00080", 80},    {"65535", 65535},
      {"65536", {}},    {"-1", {}},        {"+", {}},         {"", {}},         {"62078 ", {}},
      {" 1", {}},       {"99999999999", {}}, {"0x10", {}},
  };
  // The text is printed in quotes so that empty or space-only cases are visible in a failure.
  for (const auto& [text, port] : cases) EXPECT_EQ(parse_port_text(text), port) << '"' << text << '"';
}

// Eight entries go in and four come out. An entry is dropped, without failing the whole answer,
// when it is not a dictionary, lacks an Entitlement, has a numeric Port, or has a port above
// 65535. Properties fields of the wrong type are left unset rather than rejected.
TEST(RsdAnswer, ReadsServicesAndSkipsMalformedEntries) {
  auto answer = answer_with(XPCDictionary{
      {"bare", service(std::string("+62078"))},
      {"full", service(std::string("1"),
                       XPCDictionary{{"UsesRemoteXPC", true},
                                     {"Features", XPCArray{std::string("a"), std::int64_t{3}, std::string("b")}},
                                     {"ServiceVersion", std::int64_t{2}}})},
      {"empty features", service(std::string("2"), XPCDictionary{{"Features", XPCArray{}}, {"ServiceVersion", std::string("2")}})},
      {"odd types", service(std::string("3"), XPCDictionary{{"UsesRemoteXPC", std::string("yes")}, {"Features", true}})},
      {"not a dictionary", std::string("x")},
      {"no entitlement", XPCDictionary{{"Port", std::string("4")}}},
      {"numeric port", service(std::uint64_t{5})},
      {"port out of range", service(std::string("65536"))},
  });
  auto result = read_answer(answer);
  ASSERT_TRUE(result) << result.error().message();
  // The four kept entries are bare, full, empty features and odd types.
  ASSERT_EQ(result->services.size(), 4u);
  const auto& bare = result->services.at("bare");
  EXPECT_EQ(bare.port, 62078);
  EXPECT_FALSE(bare.uses_remote_xpc);
  EXPECT_FALSE(bare.features);
  EXPECT_FALSE(bare.service_version);
  const auto& full = result->services.at("full");
  EXPECT_TRUE(full.uses_remote_xpc);
  // Non-string items in Features are skipped: ["a", 3, "b"] gives {"a", "b"}.
  EXPECT_EQ(full.features, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(full.service_version, 2);
  // An empty Features array is kept as an empty list, which differs from an absent one. A
  // ServiceVersion given as the string "2" leaves the version unset.
  EXPECT_EQ(result->services.at("empty features").features, std::vector<std::string>{});
  EXPECT_FALSE(result->services.at("empty features").service_version);
  // The string "yes" is not read as true, and a boolean Features gives no list at all.
  EXPECT_FALSE(result->services.at("odd types").uses_remote_xpc);
  EXPECT_FALSE(result->services.at("odd types").features);
  EXPECT_EQ(result->messaging_protocol_version, 7);
  EXPECT_EQ(result->uuid, "ABC");
  EXPECT_EQ(result->properties, (plist::Dictionary{{"k", true}}));
}

// A top-level value that is not a dictionary is reported as a missing Services dictionary. A null
// value counts as missing for every key. A version of 2^63, one above the int64 maximum, also
// counts as missing, so the version must fit a signed 64-bit integer.
TEST(RsdAnswer, MissingTopLevelKeysFailInOrder) {
  // Copies the full answer without one key and keeps the other keys in their order.
  auto without = [](const char* key) {
    XPCDictionary full = *answer_with(XPCDictionary{}).get_if<XPCDictionary>();
    XPCDictionary out;
    for (const auto& [k, v] : full) {
      if (k != key) out.insert(k, v);
    }
    return XPCObject(out);
  };
  // Relies on insert replacing the value already stored under the key; otherwise the Services case
  // would still parse.
  auto with = [](const char* key, XPCObject value) {
    XPCDictionary full = *answer_with(XPCDictionary{}).get_if<XPCDictionary>();
    full.insert(key, std::move(value));
    return XPCObject(full);
  };
  const std::pair<XPCObject, const char*> cases[] = {
      {std::string("not a dictionary"), "missing Services dictionary in RSD handshake"},
      {without("Services"), "missing Services dictionary in RSD handshake"},
      {without("MessagingProtocolVersion"), "missing MessagingProtocolVersion in RSD handshake"},
      {with("MessagingProtocolVersion", std::uint64_t{std::numeric_limits<std::int64_t>::max()} + 1),
       "missing MessagingProtocolVersion in RSD handshake"},
      {with("Services", xpc::XPCNull{}), "missing Services dictionary in RSD handshake"},
      {with("MessagingProtocolVersion", xpc::XPCNull{}), "missing MessagingProtocolVersion in RSD handshake"},
      {with("Properties", xpc::XPCNull{}), "missing Properties dictionary in RSD handshake"},
      {without("UUID"), "missing UUID in RSD handshake"},
      {without("Properties"), "missing Properties dictionary in RSD handshake"},
  };
  for (const auto& [answer, message] : cases) {
    auto result = read_answer(answer);
    ASSERT_FALSE(result) << message;
    // Every failure carries the prefix "unexpected response from device: " before its reason.
    EXPECT_EQ(result.error().message(), std::string("unexpected response from device: ") + message);
  }
  // An empty Services dictionary is valid and yields no services.
  auto empty = read_answer(answer_with(XPCDictionary{}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->services.empty());
}

TEST(RsdRequest, ListsItsKeysInOrderWithAFreshUuid) {
  // Two calls that differ show that each UUID is freshly generated.
  const auto first = random_uuid_v4(), second = random_uuid_v4();
  EXPECT_NE(first, second);
  // The high nibble of byte 6 is the version (4), and the top two bits of byte 8 are the RFC 4122
  // variant (binary 10).
  EXPECT_EQ(first[6] >> 4, 4);
  EXPECT_EQ(first[8] & 0xC0, 0x80);
  auto request = build_handshake_request(first);
  std::vector<std::string> keys;
  for (const auto& [key, value] : *request.get_if<XPCDictionary>()) keys.push_back(key);
  // The keys are compared in iteration order, so the request must insert them in exactly this
  // order.
  EXPECT_EQ(keys, (std::vector<std::string>{"MessageType", "MessagingProtocolVersion", "UUID", "Properties", "Services"}));
  const auto& dict = *request.get_if<XPCDictionary>();
  EXPECT_EQ(*dict.find("MessagingProtocolVersion"), XPCObject(std::uint64_t{7}));
  EXPECT_EQ(*dict.find("UUID"), XPCObject(first));
  EXPECT_EQ(*dict.find("Services"), XPCObject(XPCDictionary{}));
  EXPECT_EQ(*dict.find("Properties"), XPCObject(XPCDictionary{{"RemoteXPCVersionFlags", std::uint64_t{0x0100000000000006}},
                                                              {"SensitivePropertiesVisible", true}}));
}

TEST(RsdHandshakeWire, WritesTheExactFrameSequence) {
  asio::io_context io;
  auto [ours, theirs] = make_memory_socket_pair(1 << 20);
  std::vector<std::uint8_t> sent;
  std::optional<std::expected<RsdHandshake, xpc::WireError>> result;
  // The handshake runs as a coroutine, and its result stays empty until it finishes.
  asio::co_spawn(io, [&, socket = std::move(ours)]() mutable -> asio::awaitable<void> {
    result = co_await rsd_handshake(std::move(socket));
  }, asio::detached);
  // Collects every byte the handshake writes, stopping on a read error or end of stream.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::uint8_t chunk[4096];
    for (;;) {
      auto got = co_await theirs->read(chunk);
      if (!got || *got == 0) co_return;
      sent.insert(sent.end(), chunk, chunk + *got);
    }
  }, asio::detached);
  // Returns once both coroutines are waiting; at that point the handshake has sent its request and
  // waits for the answer.
  korvane::testing::run_until_idle(io);

  using namespace xpc::http2;
  // The first 24 + 9 + 12 + 13 = 58 bytes are copied from what was sent rather than rebuilt, so
  // only the frames after them are checked exactly.
  const std::size_t connect_bytes = 24 + 9 + 12 + 13;
  std::vector<std::uint8_t> expected(sent.begin(), sent.begin() + connect_bytes);
  auto add = [&](const ByteBuffer& bytes) { expected.insert(expected.end(), bytes.begin(), bytes.end()); };
  // Expected order: HEADERS and an empty-dictionary message (flags 0x1) on stream 1, then HEADERS
  // and a body-less message (flags 0x400001) on stream 3, then flags 0x201 back on stream 1.
  add(encode_headers_frame(1));
  add(encode_data_frame(1, xpc::encode_xpc_message({std::nullopt, XPCObject(XPCDictionary{}), 0x1}, 1)));
  add(encode_headers_frame(3));
  add(encode_data_frame(3, xpc::encode_xpc_message({std::nullopt, std::nullopt, 0x400001}, 1)));
  add(encode_data_frame(1, xpc::encode_xpc_message({std::nullopt, std::nullopt, 0x201}, 1)));
  // Strictly greater, because the request frame follows the expected prefix.
  ASSERT_GT(sent.size(), expected.size());
  EXPECT_EQ(std::vector(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
  // Assumes a 9-byte HEADERS frame and a 9-byte DATA frame header. The empty-dictionary message
  // after them must be exactly 24 + 20 = 44 bytes.
  EXPECT_EQ(std::vector(expected.begin() + connect_bytes + 9 + 9, expected.begin() + connect_bytes + 9 + 9 + 24 + 20),
            xpc::encode_xpc_message({std::nullopt, XPCObject(XPCDictionary{}), 0x1}, 1));

  // The request follows as one DATA frame on stream 1; answer it and the handshake completes.
  auto request = xpc::decode_xpc_message(std::span(sent).subspan(expected.size() + 9));
  // The subspan skips the 9-byte DATA frame header in front of the request message.
  ASSERT_TRUE(request);
  EXPECT_EQ(request->flags, 0x101u);
  EXPECT_EQ(request->message_id, 1u);
  // The reply uses message id 0 and flags 0x20001, and lists one service on port "9".
  const auto reply = encode_data_frame(
      1, xpc::encode_xpc_message({std::nullopt, answer_with(XPCDictionary{{"svc", service(std::string("9"))}}), 0x20001}, 0));
  // The reply is written from a coroutine because write_all is awaitable, while the test body is
  // not.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await write_all(*theirs, reply); }, asio::detached);
  korvane::testing::run_until_idle(io);
  // Checks both that the handshake finished and that it succeeded.
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->services.at("svc").port, 9);
}

// The peer answers from make_rsd_answer(listed) and logs each message it reads into log.
TEST(RsdHandshakeWire, ThroughTheTunnelToAnIndependentHttp2Peer) {
  tcp::testing::LwipRig rig(true, 1500);
  auto log = std::make_shared<phonesim::tunnel::RsdPeerLog>();
  const std::map<std::string, std::uint16_t> listed = {{"com.apple.instruments.dtservicehub", 50'123},
                                                       {"com.apple.mobile.lockdown.remote.trusted", 50'124}};
  ASSERT_TRUE(rig.peer->listen(tcp::testing::kRsdPort, phonesim::tunnel::rsd_service(phonesim::tunnel::make_rsd_answer(listed), log)));

  std::optional<std::expected<RsdHandshake, xpc::WireError>> result;
  ASSERT_TRUE(tcp::testing::run_to_completion(rig.io, [&]() -> asio::awaitable<void> {
    auto socket = co_await tcp::connect_tunnel_tcp(*rig.handle, tcp::testing::kRsdPort);
    // If the tunnel connection fails, result stays empty, and the next assertion reports it.
    if (socket) result = co_await rsd_handshake(std::move(*socket));
  }));
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << (*result).error().message();
  EXPECT_EQ((*result)->services.at("com.apple.instruments.dtservicehub").port, 50'123);
  EXPECT_EQ((*result)->services.size(), 2u);
  EXPECT_EQ((*result)->messaging_protocol_version, 7);

  // The log is shared with the peer's code, so its mutex is held while received is read.
  std::lock_guard lock(log->mutex);
  std::map<std::uint32_t, std::vector<std::uint32_t>> flags_by_stream;  // the peer reads stream by stream
  for (const auto& [stream, message] : log->received) flags_by_stream[stream].push_back(message.flags);
  // Stream 1 sees 0x1, then 0x201, then the request's 0x101, which matches the byte-level test
  // above. Stream 3 carries a single 0x400001 message.
  EXPECT_EQ(flags_by_stream[1], (std::vector<std::uint32_t>{0x1, 0x201, 0x101}));
  EXPECT_EQ(flags_by_stream[3], (std::vector<std::uint32_t>{0x400001}));
}

}  // namespace
}  // namespace phonewire::services
