/*
 * Tests RemoteServer against a phone side that the test reads and writes frame by frame over an
 * in-memory socket pair. Connection opens the server in its constructor, which sends our
 * capabilities message, and then exposes the phone's end. phone_reads takes the next frame the
 * server wrote, phone_writes and phone_sends put bytes or messages on the wire, and read_queue
 * pops one message from a local channel's queue. Each helper spawns a coroutine and runs the
 * io_context until idle; time passes only when the virtual clock is advanced.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "base/clock.hpp"
#include "phonewire/memory_socket.hpp"
#include "phonewire/services/dvt/frame_reader.hpp"
#include "plist/keyed_archive.hpp"
#include "phonewire/services/dvt/remote_server.hpp"
#include "support/async_test.hpp"

namespace phonewire::services::dvt {
namespace {

using namespace std::chrono_literals;
using korvane::testing::run_until_idle;

constexpr std::string_view kLocationService = "com.apple.instruments.server.services.LocationSimulation";

// Dereferences the archive result, so only values that can be archived may be passed.
ByteVector archived(const plist::Value& value) { return *plist::archive(value); }

// A message as the phone puts it on the wire.
Message phone_message(std::int32_t wire_channel, std::uint32_t identifier, std::uint32_t conversation,
                      std::optional<plist::Value> data, std::optional<std::vector<AuxValue>> aux = std::nullopt) {
  // wire_channel and conversation are stored as given. The reader turns them into a local channel
  // code, as the filing tests show.
  Message message;
  message.message_header.channel = wire_channel;
  message.message_header.identifier = identifier;
  message.message_header.conversation_index = conversation;
  message.data = std::move(data);
  if (aux) message.aux = Aux{{}, std::move(*aux)};
  return message;
}

ByteVector frame_of(const Message& message) { return *encode_dtx_message(message); }

// One connection between our RemoteServer and a phone whose side the test drives byte by byte.
class Connection {
 public:
  Connection() {
    auto [ours, theirs] = make_memory_socket_pair();
    phone_ = std::move(theirs);
    // Opening does not wait on the phone, because the capabilities message expects no reply, so
    // the open completes during this settle. If it does not, the constructor throws.
    start([this, socket = std::move(ours)]() mutable -> asio::awaitable<void> {
      RemoteServerOptions options{clock_, 5s};
      auto opened = co_await open_remote_server(std::move(socket), std::move(options));
      if (opened) server_.emplace(std::move(*opened));
    });
    if (!server_) throw std::runtime_error("connection did not open");
  }

  // The server is dropped first, then the phone's socket, then a settle, so coroutines still
  // holding either can finish before io_ is destroyed.
  ~Connection() {
    server_.reset();
    phone_.reset();
    settle();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  template <typename Task>
  void start(Task task) {
    asio::co_spawn(io_, std::move(task), asio::detached);
    settle();
  }
  void settle() { run_until_idle(io_); }

  RemoteServer& server() { return *server_; }
  RemoteServerState& state() { return *server_->state(); }
  // Builds a handle on the shared state for a code. It does not register a queue; tests do that
  // with register_channel.
  DtxChannel channel(std::int32_t code) { return DtxChannel{server_->state(), code}; }
  korvane::base::VirtualClock& clock() { return *clock_; }

  // The next message the phone receives (its header as on the wire).
  Message phone_reads() {
    std::optional<std::expected<Message, PhonewireError>> read;
    // Throws when no whole message has arrived after settling, so a test expecting a frame fails
    // loudly instead of reading stale data.
    start([&]() -> asio::awaitable<void> { read = co_await read_dtx_message(*phone_); });
    if (!read || !*read) throw std::runtime_error("phone read nothing");
    return std::move(**read);
  }
  void phone_writes(const ByteVector& bytes) {
    // bytes is captured by value so the coroutine owns the buffer while write_all runs across
    // suspensions.
    start([&, bytes]() -> asio::awaitable<void> { (void)co_await write_all(*phone_, bytes); });
  }
  void phone_sends(const Message& message) { phone_writes(frame_of(message)); }
  void phone_hangs_up() {
    phone_.reset();
    settle();
  }

  std::optional<std::expected<Message, PhonewireError>> read_queue(std::int32_t code) {
    std::optional<std::expected<Message, PhonewireError>> result;
    // Returns an empty optional if the read is still waiting after settle, which tests use to see
    // that nothing was queued.
    start([&, channel = channel(code)]() -> asio::awaitable<void> { result = co_await read_channel_message(channel); });
    return result;
  }

 private:
  asio::io_context io_;
  std::shared_ptr<korvane::base::VirtualClock> clock_ = std::make_shared<korvane::base::VirtualClock>();
  DeviceSocketPtr phone_;
  std::optional<RemoteServer> server_;
};

// A request the phone never answers is still waiting a millisecond before the reply timeout and
// has failed with a time-out at it.
void expect_timeout_after_the_reply_timeout(Connection& connection,
                                            const std::optional<std::expected<DtxChannel, PhonewireError>>& outcome) {
  // 4999 ms is one millisecond short of the 5 s reply timeout given in Connection's options.
  connection.clock().advance(4999ms);
  connection.settle();
  EXPECT_FALSE(outcome);
  connection.clock().advance(1ms);
  connection.settle();
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_EQ(outcome->error().kind(), PhonewireError::Kind::Timeout);
}

TEST(DtxRemoteServer, AnnouncesCapabilitiesThenRequestsChannels) {
  Connection connection;
  const Message capabilities = connection.phone_reads();
  // Our first frame is the capabilities announcement: identifier 1 on channel 0, conversation 0,
  // one fragment and no reply expected.
  EXPECT_EQ(capabilities.message_header.channel, 0);
  EXPECT_EQ(capabilities.message_header.identifier, 1u);
  EXPECT_EQ(capabilities.message_header.conversation_index, 0u);
  EXPECT_EQ(capabilities.message_header.fragment_count, 1);
  EXPECT_FALSE(capabilities.message_header.expects_reply);
  EXPECT_EQ(capabilities.payload_header.msg_type, kMessageTypeRequest);
  EXPECT_EQ(capabilities.data, plist::Value(std::string(kCapabilitiesSelector)));
  ASSERT_TRUE(capabilities.aux && capabilities.aux->values.size() == 1);
  auto announced = decode_capabilities(capabilities.aux->values[0]);
  ASSERT_TRUE(announced);
  EXPECT_EQ(*announced, (plist::Dictionary{{"com.apple.private.DTXBlockCompression", 0},
                                          {"com.apple.private.DTXConnection", 1}}));

  std::optional<std::expected<DtxChannel, PhonewireError>> opened;
  // make_channel asks for channel 1, the first code this connection hands out, using the next
  // identifier, 2.
  connection.start([&]() -> asio::awaitable<void> { opened = co_await make_channel(connection.server(), kLocationService); });
  const Message request = connection.phone_reads();
  EXPECT_EQ(request.message_header.identifier, 2u);
  EXPECT_EQ(request.message_header.channel, 0);
  EXPECT_TRUE(request.message_header.expects_reply);
  EXPECT_EQ(request.data, plist::Value(std::string(kRequestChannelSelector)));
  ASSERT_TRUE(request.aux && request.aux->values.size() == 2);
  // The first aux value is the channel code we chose, and the second is the service identifier.
  EXPECT_EQ(request.aux->values[0], AuxValue::u32(1));
  EXPECT_EQ(decode_channel_identifier(request.aux->values[1]), std::string(kLocationService));
  // Still empty, because the request waits for the phone's reply.
  EXPECT_FALSE(opened);

  // An empty reply on channel 0 to identifier 2 completes the request with channel code 1.
  connection.phone_writes(encode_dtx_reply(0, 2, 0, {}));
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ((*opened)->code, 1);
}

TEST(DtxRemoteServer, ChannelRequestFailures) {
  {  // a reply with a payload fails, and the channel's queue stays registered
    Connection connection;
    // Consumes the capabilities frame so that the next read is the channel request.
    connection.phone_reads();
    std::optional<std::expected<DtxChannel, PhonewireError>> opened;
    connection.start([&]() -> asio::awaitable<void> { opened = co_await make_channel(connection.server(), "svc"); });
    connection.phone_reads();
    // An archived payload where an empty reply is expected fails the request as an unexpected
    // response.
    connection.phone_writes(encode_dtx_reply(0, 2, 0, archived("surprise")));
    ASSERT_TRUE(opened && !*opened);
    EXPECT_EQ(opened->error(), PhonewireError::unexpected_response("unexpected response"));
    // The queue for channel 1 was registered when the request went out, and the failure does not
    // remove it.
    EXPECT_NE(find_channel_queue(connection.state(), 1), nullptr);
  }
  {  // the connection ends while the request waits
    Connection connection;
    std::optional<std::expected<DtxChannel, PhonewireError>> opened;
    connection.start([&]() -> asio::awaitable<void> { opened = co_await make_channel(connection.server(), "svc"); });
    // Dropping the phone's socket ends the stream. The waiting request fails with kind Socket and
    // a broken_pipe source whose message names the closed connection.
    connection.phone_hangs_up();
    ASSERT_TRUE(opened && !*opened);
    EXPECT_EQ(opened->error().kind(), PhonewireError::Kind::Socket);
    EXPECT_EQ(opened->error().display(), "device socket io failed");
    EXPECT_EQ(std::get<std::error_code>(*opened->error().source()), std::errc::broken_pipe);
    EXPECT_EQ(std::get<std::error_code>(*opened->error().source()).message(), "remote server connection closed");
  }
  {  // no answer at all: the request gives up after the reply timeout
    Connection connection;
    std::optional<std::expected<DtxChannel, PhonewireError>> opened;
    connection.start([&]() -> asio::awaitable<void> { opened = co_await make_channel(connection.server(), "svc"); });
    expect_timeout_after_the_reply_timeout(connection, opened);
    // A timed-out request takes its reply waiter with it.
    EXPECT_TRUE(connection.state().reply_waiters.empty());
  }
}

TEST(DtxRemoteServer, EveryRequestGetsItsWholeReplyTimeout) {
  Connection connection;
  connection.phone_reads();
  // Asked 3 s after the connection opened: the request's time runs out at 8 s, not at the
  // connection's first look for late replies at 5 s.
  connection.clock().advance(3s);
  connection.settle();
  std::optional<std::expected<DtxChannel, PhonewireError>> first;
  connection.start([&]() -> asio::awaitable<void> { first = co_await make_channel(connection.server(), "svc"); });
  connection.phone_reads();
  expect_timeout_after_the_reply_timeout(connection, first);

  // The connection goes on matching replies, and on timing out the next silent request.
  std::optional<std::expected<DtxChannel, PhonewireError>> second;
  connection.start([&]() -> asio::awaitable<void> { second = co_await make_channel(connection.server(), "svc"); });
  const Message request = connection.phone_reads();
  // Answering whatever identifier the second request used shows that reply matching still works
  // after the earlier timeout.
  connection.phone_writes(encode_dtx_reply(0, request.message_header.identifier, 0, {}));
  ASSERT_TRUE(second && *second);
  std::optional<std::expected<DtxChannel, PhonewireError>> third;
  // The phone never reads or answers this request, and it must still time out on its own schedule.
  connection.start([&]() -> asio::awaitable<void> { third = co_await make_channel(connection.server(), "svc"); });
  expect_timeout_after_the_reply_timeout(connection, third);
  EXPECT_TRUE(connection.state().reply_waiters.empty());
}

TEST(DtxReader, JoinsFragmentsIntoOneMessage) {
  Connection connection;
  // Our channel 1 is registered first so that the joined message has a queue to land in.
  register_channel(connection.state(), 1);
  // The phone's own message on our channel 1 travels as -1 with conversation 0.
  const ByteVector whole = frame_of(phone_message(-1, 40, 0, plist::Value("_notice:"), std::vector{AuxValue::u32(3)}));
  // The body is everything after the 32-byte header. It is split in half, and each fragment header
  // carries its half's size as length.
  const ByteView body = ByteView(whole).subspan(32);
  const std::size_t half = body.size() / 2;

  auto fragment = [&](std::uint16_t id, std::uint16_t count, std::uint32_t identifier, ByteView part) {
    MessageHeader header;
    header.fragment_id = id;
    header.fragment_count = count;
    header.identifier = identifier;
    header.channel = -1;
    header.length = static_cast<std::uint32_t>(part.size());
    ByteVector bytes = encode_message_header(header);
    bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
  };

  // Header-only opening frame, then two fragments; the last frame's header wins.
  MessageHeader opening;
  opening.fragment_count = 3;
  opening.channel = -1;
  // The opening frame announces the whole body's length but carries none of its bytes.
  opening.length = static_cast<std::uint32_t>(body.size());
  connection.phone_writes(encode_message_header(opening));
  connection.phone_writes(fragment(1, 3, 41, body.first(half)));
  connection.phone_writes(fragment(2, 3, 42, body.subspan(half)));
  auto joined = connection.read_queue(1);
  ASSERT_TRUE(joined && *joined) << (joined ? joined->error().debug() : "nothing");
  // The identifier is 42, from the last fragment, not 40 from the encoded message or 41 from the
  // first fragment. Wire channel -1 is filed as local 1.
  EXPECT_EQ((*joined)->message_header.identifier, 42u);
  EXPECT_EQ((*joined)->message_header.channel, 1);
  EXPECT_EQ((*joined)->data, plist::Value("_notice:"));
  EXPECT_EQ((*joined)->aux->values, std::vector{AuxValue::u32(3)});

  // With a fragment count of 0 a message completes only at fragment 65535.
  connection.phone_writes(fragment(0, 0, 50, body.first(half)));
  connection.phone_writes(fragment(65535, 0, 51, body.subspan(half)));
  auto wrapped = connection.read_queue(1);
  ASSERT_TRUE(wrapped && *wrapped);
  // Again the last fragment's identifier, 51, is kept.
  EXPECT_EQ((*wrapped)->message_header.identifier, 51u);
}

TEST(DtxReader, FilesMessagesByLocalChannelCode) {
  Connection connection;
  register_channel(connection.state(), 1);
  register_channel(connection.state(), -1);
  // Wire channel 1: conversation 0 is the phone's channel -1, conversation 1 answers our channel 1.
  connection.phone_sends(phone_message(1, 7, 0, plist::Value("to -1")));
  connection.phone_sends(phone_message(1, 8, 1, plist::Value("to 1")));
  connection.phone_sends(phone_message(1, 9, 1, plist::Value("to 1 again")));

  auto phones = connection.read_queue(-1);
  ASSERT_TRUE(phones && *phones);
  EXPECT_EQ((*phones)->data, plist::Value("to -1"));
  // Queues are first in, first out, so identifiers 8 then 9.
  auto first = connection.read_queue(1);
  auto second = connection.read_queue(1);
  ASSERT_TRUE(first && *first && second && *second);
  EXPECT_EQ((*first)->message_header.identifier, 8u);
  EXPECT_EQ((*second)->message_header.identifier, 9u);

  // A reader waiting on an empty queue wakes for the next arrival.
  std::optional<std::expected<Message, PhonewireError>> waiting;
  connection.start([&, channel = connection.channel(1)]() -> asio::awaitable<void> {
    waiting = co_await read_channel_message(channel);
  });
  // Nothing for channel 1 is queued, so the reader is still suspended.
  EXPECT_FALSE(waiting);
  // A message with no data still wakes the reader.
  connection.phone_sends(phone_message(1, 10, 1, std::nullopt));
  ASSERT_TRUE(waiting && *waiting);
  EXPECT_EQ((*waiting)->message_header.identifier, 10u);

  // Reading a code that has no queue fails with UnknownChannel, and the error carries 7 for code
  // -7.
  auto unknown = connection.read_queue(-7);
  ASSERT_TRUE(unknown && !*unknown);
  EXPECT_EQ(unknown->error(), PhonewireError(DvtError{DvtError::Kind::UnknownChannel, 7, {}}));
}

TEST(DtxReader, QueuesThePhonesCapabilitiesOnChannelZero) {
  Connection connection;
  plist::Dictionary offered{{"com.apple.instruments.server.services.LocationSimulation", 1}};
  // Malformed notifications are logged and dropped; the good one is queued.
  connection.phone_sends(phone_message(0, 1, 0, plist::Value(std::string(kCapabilitiesSelector))));
  connection.phone_sends(phone_message(0, 2, 0, plist::Value(std::string(kCapabilitiesSelector)), std::vector<AuxValue>{}));
  connection.phone_sends(phone_message(0, 3, 0, plist::Value(std::string(kCapabilitiesSelector)),
                                       std::vector{AuxValue::string("not an archive")}));
  connection.phone_sends(phone_message(0, 4, 0, plist::Value(std::string(kCapabilitiesSelector)),
                                       std::vector{AuxValue::array(archived(offered))}));
  auto queued = connection.read_queue(0);
  ASSERT_TRUE(queued && *queued);
  EXPECT_EQ((*queued)->message_header.identifier, 4u);
  // After the one read, channel 0's queue is empty, so none of the three malformed notices was
  // queued.
  EXPECT_EQ(find_channel_queue(connection.state(), 0)->pop(), std::nullopt);
}

TEST(DtxReader, CancellationRemovesOnlyThePhonesChannel) {
  Connection connection;
  register_channel(connection.state(), 1);
  register_channel(connection.state(), -1);
  std::optional<std::expected<Message, PhonewireError>> waiting;
  connection.start([&, channel = connection.channel(-1)]() -> asio::awaitable<void> {
    waiting = co_await read_channel_message(channel);
  });
  // The cancel on channel 0 names code 1. It removes our record of the phone's channel, local -1,
  // while our own channel 1 stays.
  connection.phone_sends(phone_message(0, 5, 0, plist::Value(std::string(kChannelCanceledSelector)), std::vector{AuxValue::u32(1)}));

  EXPECT_EQ(find_channel_queue(connection.state(), -1), nullptr);
  EXPECT_NE(find_channel_queue(connection.state(), 1), nullptr);
  ASSERT_TRUE(waiting && !*waiting);  // a reader waiting on the cancelled channel is released
  // The released reader gets UnknownChannel carrying 1.
  EXPECT_EQ(waiting->error(), PhonewireError(DvtError{DvtError::Kind::UnknownChannel, 1, {}}));

  // Later messages for it are dropped; ours still flow.
  connection.phone_sends(phone_message(1, 6, 0, plist::Value("late")));
  // Conversation 0 on wire channel 1 was the phone's channel and is dropped. Conversation 1 still
  // reaches our queue, which therefore holds only identifier 7.
  connection.phone_sends(phone_message(1, 7, 1, plist::Value("ours")));
  auto ours = connection.read_queue(1);
  ASSERT_TRUE(ours && *ours);
  EXPECT_EQ((*ours)->message_header.identifier, 7u);
}

TEST(DtxReader, AcknowledgesChannelsThePhoneOpens) {
  Connection connection;
  connection.phone_reads();  // our capabilities
  const plist::Value request{std::string(kRequestChannelSelector)};
  // Missing its identifier: logged and queued on channel 0, unacknowledged.
  connection.phone_sends(phone_message(0, 11, 0, request, std::vector{AuxValue::u32(5)}));
  // With code 5 and an archived identifier the request is acknowledged, and the phone's channel 5
  // is registered locally as -5.
  connection.phone_sends(phone_message(0, 12, 0, request, std::vector{AuxValue::u32(5), AuxValue::array(archived("com.example"))}));

  EXPECT_NE(find_channel_queue(connection.state(), -5), nullptr);
  // The first frame the phone reads after capabilities is the acknowledgement for 12, so 11
  // received none.
  const Message ack = connection.phone_reads();
  EXPECT_EQ(ack.message_header.identifier, 12u);
  EXPECT_EQ(ack.message_header.conversation_index, 1u);
  EXPECT_EQ(ack.message_header.channel, 0);
  // Length 16 is the payload header alone, an empty reply with no aux and no data. Its
  // conversation index is one above the request's.
  EXPECT_EQ(ack.message_header.length, 16u);
  EXPECT_FALSE(ack.message_header.expects_reply);
  EXPECT_EQ(ack.payload_header.msg_type, kMessageTypeEmptyReply);
  EXPECT_FALSE(ack.aux);
  EXPECT_FALSE(ack.data);

  // The incomplete request, identifier 11, is what was left on channel 0.
  auto queued = connection.read_queue(0);
  ASSERT_TRUE(queued && *queued);
  EXPECT_EQ((*queued)->message_header.identifier, 11u);
}

TEST(DtxReader, EndOfStreamClosesButLeavesQueuedMessagesReadable) {
  Connection connection;
  register_channel(connection.state(), 1);
  // This message is queued before the hang-up and must survive the close.
  connection.phone_sends(phone_message(1, 3, 1, plist::Value("kept")));
  std::optional<std::expected<Message, PhonewireError>> reply;
  connection.start([&, channel = connection.channel(1)]() -> asio::awaitable<void> {
    // The request goes out and waits for its reply; the hang-up then fails it with broken_pipe.
    auto pending = co_await send_dtx_request(channel, std::nullopt, plist::Value("ask"));
    if (pending) reply = co_await await_dtx_reply(std::move(*pending));
  });
  connection.phone_hangs_up();

  EXPECT_TRUE(connection.state().closed.load());
  ASSERT_TRUE(reply && !*reply);
  EXPECT_EQ(std::get<std::error_code>(*reply->error().source()), std::errc::broken_pipe);
  // Reading after the close first drains what was queued, then fails with the closed-connection
  // error.
  auto kept = connection.read_queue(1);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->data, plist::Value("kept"));
  auto after = connection.read_queue(1);
  ASSERT_TRUE(after && !*after);
  EXPECT_EQ(std::get<std::error_code>(*after->error().source()).message(), "remote server connection closed");
}

TEST(DtxReader, OversizedFrameEndsTheConnection) {
  Connection connection;
  MessageHeader header;
  // Only the header is written. A length one over kMaxFrameLength must close the connection
  // without any body bytes arriving.
  header.length = static_cast<std::uint32_t>(kMaxFrameLength + 1);
  connection.phone_writes(encode_message_header(header));
  EXPECT_TRUE(connection.state().closed.load());
}

TEST(DtxRemoteServer, ConcurrentSendersNeverInterleaveFrames) {
  Connection connection;
  connection.phone_reads();
  // Each frame is bigger than the socket's buffer, so its write is split.
  const ByteVector big(700 * 1024, 0x5A);
  // Two senders on channel 0 both start before either has finished writing. Each frame must decode
  // back whole, with its own identifier.
  for (int i = 0; i < 2; ++i) {
    connection.start([&, channel = connection.channel(0)]() -> asio::awaitable<void> {
      std::vector<AuxValue> aux;
      aux.push_back(AuxValue::array(big));
      (void)co_await send_dtx_message(channel, std::move(aux), plist::Value("bulk"), false);
    });
  }
  const Message first = connection.phone_reads();
  const Message second = connection.phone_reads();
  EXPECT_NE(first.message_header.identifier, second.message_header.identifier);
  for (const auto* message : {&first, &second}) {
    ASSERT_TRUE(message->aux);
    EXPECT_EQ(message->aux->values, std::vector{AuxValue::array(big)});
  }
}

TEST(DtxRemoteServer, DroppingTheServerReleasesEveryWaiter) {
  Connection connection;
  register_channel(connection.state(), 1);
  const DtxChannel channel = connection.channel(1);
  std::optional<std::expected<Message, PhonewireError>> waiting;
  connection.start([&]() -> asio::awaitable<void> { waiting = co_await read_channel_message(channel); });
  EXPECT_FALSE(waiting);
  { RemoteServer dropped(std::move(connection.server())); }
  connection.settle();
  ASSERT_TRUE(waiting && !*waiting);
  EXPECT_EQ(std::get<std::error_code>(*waiting->error().source()), std::errc::broken_pipe);
}

TEST(DtxArguments, DecodeChannelCodesIdentifiersAndWaiters) {
  struct CodeCase {
    AuxValue value;
    std::optional<std::int32_t> code;
  };
  // Codes must fit a signed 32-bit value. U32 up to 0x7FFFFFFF and I64 down to INT32_MIN are
  // accepted, while 0x80000000 in either kind and a string are not.
  for (const auto& c : {CodeCase{AuxValue::u32(5), 5}, CodeCase{AuxValue::u32(0x7FFFFFFF), 0x7FFFFFFF},
                        CodeCase{AuxValue::u32(0x80000000), std::nullopt}, CodeCase{AuxValue::i64(-1), -1},
                        CodeCase{AuxValue::i64(INT32_MIN), INT32_MIN}, CodeCase{AuxValue::i64(0x80000000LL), std::nullopt},
                        CodeCase{AuxValue::string("5"), std::nullopt}}) {
    auto code = decode_channel_code(c.value);
    EXPECT_EQ(code ? std::optional(*code) : std::nullopt, c.code) << c.value.display();
  }
  // An identifier may be a plain string. An archive of a non-string is an unexpected response, and
  // bytes that are no archive give an archive error.
  EXPECT_EQ(decode_channel_identifier(AuxValue::string("plain")), "plain");
  EXPECT_EQ(decode_channel_identifier(AuxValue::array(archived(3))).error(),
            PhonewireError::unexpected_response("unexpected response"));
  EXPECT_EQ(decode_channel_identifier(AuxValue::array({1, 2})).error().nested<DvtError>()->kind,
            DvtError::Kind::NsKeyedArchiveError);
  // Archived text is not a capabilities dictionary, so decoding it fails.
  EXPECT_FALSE(decode_capabilities(AuxValue::array(archived("text"))));

  ReplyWaiters waiters;
  auto [first, first_reply] = ReplySlot::make();
  auto [second, second_reply] = ReplySlot::make();
  // The first insert under 9 displaces nothing. The second returns the slot it displaced, and the
  // map keeps one entry.
  EXPECT_FALSE(insert_reply_waiter(waiters, 9, std::move(first)));
  auto displaced = insert_reply_waiter(waiters, 9, std::move(second));
  EXPECT_TRUE(displaced);
  EXPECT_EQ(waiters.size(), 1u);
}

}  // namespace
}  // namespace phonewire::services::dvt
