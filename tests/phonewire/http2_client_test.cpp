/*
 * Drives the HTTP/2 client, and the XPC client built on it, against a scripted peer over an
 * in-memory socket pair. The harness connects a client, records every byte it writes, and lets
 * tests inject raw frames built by frame(). Each step runs the io_context until idle, so a
 * coroutine blocked on flow control or input stays suspended, and a later peer write resumes it.
 * Tests cover the connect handshake, exact frame encodings, parse errors, send-window accounting,
 * window updates answering received data, and XPC message reassembly and sending.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "phonewire/memory_socket.hpp"
#include "phonewire/xpc/remote_xpc_client.hpp"
#include "support/async_test.hpp"

namespace phonewire::xpc::http2 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Concatenates the parts in order; used to put several frames or messages into one peer write.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Builds a 9-byte frame header followed by the payload. The header holds a 24-bit big-endian
// payload length, then type, then flags, then a 32-bit big-endian stream id. For example, a 5-byte
// payload on stream 1 gives 00 00 05 type flags 00 00 00 01.
Bytes frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const Bytes& payload) {
  Bytes out{std::uint8_t(payload.size() >> 16), std::uint8_t(payload.size() >> 8), std::uint8_t(payload.size()), type,
            flags, std::uint8_t(stream >> 24), std::uint8_t(stream >> 16), std::uint8_t(stream >> 8), std::uint8_t(stream)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The expected connect output. A preface is followed by a settings header with a 12-byte payload.
// That payload holds two settings whose bytes equal encode_setting for max_concurrent_streams 100
// and initial_window_size 1048576, as checked below. Last comes a connection-level window update
// equal to encode_window_update_frame(0, 983041).
const Bytes kConnectBytes = cat({
    {'P', 'R', 'I', ' ', '*', ' ', 'H', 'T', 'T', 'P', '/', '2', '.', '0', '\r', '\n', '\r', '\n', 'S', 'M', '\r', '\n', '\r', '\n'},
    {0x00, 0x00, 0x0C, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x00, 0x03, 0x00, 0x00, 0x00, 0x64, 0x00, 0x04, 0x00, 0x10, 0x00, 0x00},
    {0x00, 0x00, 0x04, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0F, 0x00, 0x01},
});

// A connected client with a scripted peer on the other end of an in-memory stream. Everything
// the client writes is collected in `sent`.
class Http2Harness {
 public:
  // The peer-side reader runs for the harness's lifetime, appending everything the client writes
  // to sent until a read fails or returns zero. Connect then runs to completion, and client stays
  // empty if it failed, which is why tests assert on it.
  Http2Harness() {
    auto [ours, theirs] = make_memory_socket_pair(4 << 20);
    peer_ = std::move(theirs);
    asio::co_spawn(io, [this]() -> asio::awaitable<void> {
      std::uint8_t chunk[4096];
      for (;;) {
        auto got = co_await peer_->read(chunk);
        if (!got || *got == 0) co_return;
        sent.insert(sent.end(), chunk, chunk + *got);
      }
    }, asio::detached);
    run([&, socket = std::move(ours)]() mutable -> asio::awaitable<void> {
      auto connected = co_await Http2Client::connect(std::move(socket));
      if (connected) client.emplace(std::move(*connected));
    });
  }

  // Spawns f detached and runs io until no handler is ready. Coroutines still waiting on the peer
  // or on window space stay parked between calls, and later calls can resume them.
  template <typename F>
  void run(F f) {
    asio::co_spawn(io, std::move(f), asio::detached);
    korvane::testing::run_until_idle(io);
  }
  // Writes the bytes from the peer side. Any client coroutine waiting for input proceeds within
  // the same run.
  void peer_sends(Bytes bytes) {
    run([this, bytes = std::move(bytes)]() -> asio::awaitable<void> { co_await write_all(*peer_, bytes); });
  }
  // Returns what was collected and clears it, so each check sees only output produced since the
  // previous call.
  Bytes take_sent() { return std::exchange(sent, {}); }
  void close_peer() {
    run([this]() -> asio::awaitable<void> { co_await peer_->shutdown(); });
  }

  asio::io_context io;
  std::optional<Http2Client> client;
  Bytes sent;

 private:
  // The far end of the socket pair; the reader coroutine spawned in the constructor reads from it
  // through this.
  DeviceSocketPtr peer_;
};

TEST(Http2Client, ConnectWritesPrefaceSettingsAndWindowUpdate) {
  Http2Harness h;
  ASSERT_TRUE(h.client);
  EXPECT_EQ(h.take_sent(), kConnectBytes);
  // The connection send window starts at 65535; the client's own window update does not raise it.
  EXPECT_EQ(h.client->connection_send_window(), 65535);
}

TEST(Http2Client, FrameWritersProduceExactBytes) {
  EXPECT_EQ(encode_headers_frame(3), (Bytes{0x00, 0x00, 0x00, 0x01, 0x04, 0x00, 0x00, 0x00, 0x03}));
  EXPECT_EQ(encode_window_update_frame(0, 983'041),
            (Bytes{0x00, 0x00, 0x04, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0F, 0x00, 0x01}));
  EXPECT_EQ(encode_data_frame(1, Bytes{1, 2, 3, 4, 5}),
            (Bytes{0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 1, 2, 3, 4, 5}));
  EXPECT_EQ(encode_setting({Setting::Kind::max_concurrent_streams, 100}), (Bytes{0x00, 0x03, 0x00, 0x00, 0x00, 0x64}));
  EXPECT_EQ(encode_setting({Setting::Kind::initial_window_size, 1'048'576}), (Bytes{0x00, 0x04, 0x00, 0x10, 0x00, 0x00}));
}

TEST(Http2Client, ParsesOrRefusesEachFrameKind) {
  using K = WireError::Kind;
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<K> error;
    std::string text = {};
  };
  // A settings payload of 7 bytes parses as one 6-byte setting, and the trailing byte is ignored.
  // Setting id 1 is refused. Ping, priority and unknown types are all unknown_frame. GOAWAY text
  // is taken after the first 8 payload bytes: it reads <MISSING> when the payload is shorter, and
  // invalid UTF-8 is shown as U+FFFD.
  const Case cases[] = {
      {"settings with 7 bytes yields one", frame(4, 0, 0, {0, 4, 0, 0, 0, 9, 0xAA}), std::nullopt},
      {"settings id 1", frame(4, 0, 0, {0, 1, 0, 0, 0, 9}), K::unknown_http_setting, "unknown http setting type: 1"},
      {"ping", frame(6, 0, 0, Bytes(8, 0)), K::unknown_frame, "unknown http frame type: 6"},
      {"priority", frame(2, 0, 1, Bytes(5, 0)), K::unknown_frame, "unknown http frame type: 2"},
      {"type 9", frame(9, 0, 1, {}), K::unknown_frame, "unknown http frame type: 9"},
      {"rst_stream", frame(3, 0, 1, Bytes(4, 0)), K::http_stream_reset, "stream reset"},
      {"goaway with 8 bytes", frame(7, 0, 0, Bytes(8, 0)), K::http_go_away, "go away packet received: "},
      {"goaway with 4 bytes", frame(7, 0, 0, Bytes(4, 0)), K::http_go_away, "go away packet received: <MISSING>"},
      {"goaway with text", frame(7, 0, 0, cat({Bytes(8, 0), {'b', 'y', 0xFF}})), K::http_go_away,
       "go away packet received: by\xEF\xBF\xBD"},
      {"window update of 3 bytes", frame(8, 0, 0, {0, 0, 1}), K::unexpected_response,
       "unexpected response from device: HTTP/2 window update frame body was not 4 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_http2_frame(c.bytes);
    if (!c.error) {
      ASSERT_TRUE(parsed && *parsed);
      auto* settings = std::get_if<SettingsFrame>(&(*parsed)->frame);
      ASSERT_NE(settings, nullptr);
      EXPECT_EQ(settings->settings, (std::vector<Setting>{{Setting::Kind::initial_window_size, 9}}));
      continue;
    }
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind, *c.error);
    EXPECT_EQ(parsed.error().message(), c.text);
  }
  // The header declares 5 payload bytes but only 2 follow. The result is success holding an empty
  // optional, meaning more bytes are needed, not an error.
  auto incomplete = parse_http2_frame(Bytes{0, 0, 5, 0, 0, 0, 0, 0, 1, 1, 2});
  ASSERT_TRUE(incomplete);
  EXPECT_FALSE(*incomplete);
}

TEST(Http2Client, DataIsCutIntoPiecesAndWaitsForWindow) {
  Http2Harness h;
  h.take_sent();
  // 16385 bytes exceed the 16384-byte piece limit by one. The data goes out as a frame of length
  // 0x004000 followed by a frame of length 1.
  Bytes big(16'385, 0x5A);
  h.run([&]() -> asio::awaitable<void> { co_await h.client->write_http2_data(1, big); });
  Bytes sent = h.take_sent();
  ASSERT_EQ(sent.size(), 9 + 16'384 + 9 + 1u);
  EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 9), (Bytes{0x00, 0x40, 0x00, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(Bytes(sent.begin() + 9 + 16'384, sent.begin() + 18 + 16'384), (Bytes{0, 0, 1, 0, 0, 0, 0, 0, 1}));

  bool empty_done = false;
  // An empty write still sends one zero-length DATA frame, here on stream 3, and reports success.
  h.run([&]() -> asio::awaitable<void> { empty_done = (co_await h.client->write_http2_data(3, {})).has_value(); });
  EXPECT_TRUE(empty_done);
  EXPECT_EQ(h.take_sent(), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 3}));

  // Drive the connection window down to 10, then ask for a 24-byte piece.
  Bytes rest(65'535 - 16'385 - 10, 0);
  // The window is 65535 - 16385 after the first write, the empty write uses nothing, and this
  // write of 49140 bytes leaves exactly 10.
  h.run([&]() -> asio::awaitable<void> { co_await h.client->write_http2_data(5, rest); });
  h.take_sent();
  ASSERT_EQ(h.client->connection_send_window(), 10);
  bool done = false;
  // The 24-byte piece is not split to fit the window; it waits whole. A window update of 10 brings
  // the window to 20, which is not enough, and a further 4 brings it to 24, so it is sent and the
  // window drops to 0.
  h.run([&]() -> asio::awaitable<void> { done = (co_await h.client->write_http2_data(1, Bytes(24, 1))).has_value(); });
  EXPECT_FALSE(done);
  h.peer_sends(frame(8, 0, 0, {0, 0, 0, 10}));
  EXPECT_FALSE(done) << "20 is still below 24";
  h.peer_sends(frame(8, 0, 0, {0, 0, 0, 4}));
  EXPECT_TRUE(done);
  EXPECT_EQ(h.client->connection_send_window(), 0);
  EXPECT_EQ(h.take_sent().size(), 9 + 24u);
}

TEST(Http2Client, PeerSettingsRaiseStreamWindowsAndAreAcknowledged) {
  Http2Harness h;
  h.run([&]() -> asio::awaitable<void> {
    co_await h.client->write_http2_data(1, Bytes(5, 0));
    co_await h.client->write_http2_data(3, Bytes(5, 0));
  });
  h.take_sent();
  // A settings frame sets initial_window_size to 1048576, followed by a settings ACK. Streams 1
  // and 3 each already spent 5 bytes, leaving 65530. The change adds the difference 1048576 -
  // 65535 = 983041 to every existing stream window. Only the first frame is answered with an empty
  // ACK.
  h.peer_sends(cat({frame(4, 0, 0, {0, 4, 0, 0x10, 0, 0}), frame(4, 1, 0, {})}));
  h.run([&]() -> asio::awaitable<void> {
    co_await h.client->read_http2_frame();
    co_await h.client->read_http2_frame();
  });
  EXPECT_EQ(h.client->stream_send_window(1), 65'530 + 983'041);
  EXPECT_EQ(h.client->stream_send_window(3), 65'530 + 983'041);
  EXPECT_EQ(h.take_sent(), (Bytes{0x00, 0x00, 0x00, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00})) << "the ACK is not answered";

  // Stream 7 has not been used yet, so its window is created at the new initial size of 1048576
  // before the update adds 5.
  h.peer_sends(frame(8, 0, 7, {0, 0, 0, 5}));
  h.run([&]() -> asio::awaitable<void> { co_await h.client->read_http2_frame(); });
  EXPECT_EQ(h.client->stream_send_window(7), 1'048'576 + 5) << "a new window starts from the initial window";
}

TEST(Http2Client, ReceivedDataIsQueuedAndAcknowledged) {
  Http2Harness h;
  h.run([&]() -> asio::awaitable<void> { co_await h.client->open_http2_stream(1); });
  h.take_sent();
  // Each non-empty DATA frame is answered with two window updates of its length, one on stream 0
  // and one on its own stream. The empty frame gets no update but is still queued as an empty
  // chunk. Stream 5 has its own queue, separate from stream 1.
  h.peer_sends(cat({frame(0, 0, 1, Bytes(100, 7)), frame(0, 0, 1, {}), frame(0, 0, 5, {9})}));
  std::vector<Bytes> got;
  h.run([&]() -> asio::awaitable<void> {
    got.push_back(*co_await h.client->read_http2_data(1));
    got.push_back(*co_await h.client->read_http2_data(1));
    got.push_back(*co_await h.client->read_http2_data(5));
  });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], Bytes(100, 7));
  EXPECT_TRUE(got[1].empty());
  EXPECT_EQ(got[2], Bytes{9});
  EXPECT_EQ(h.take_sent(), cat({frame(8, 0, 0, {0, 0, 0, 100}), frame(8, 0, 1, {0, 0, 0, 100}),
                                frame(8, 0, 0, {0, 0, 0, 1}), frame(8, 0, 5, {0, 0, 0, 1})}));
}

TEST(Http2Client, PeerClosingEndsTheRead) {
  Http2Harness h;
  h.close_peer();
  std::optional<WireError> error;
  // After the peer shuts down, the next frame read fails with an unexpected_response error instead
  // of returning an empty result.
  h.run([&]() -> asio::awaitable<void> { error = (co_await h.client->read_http2_frame()).error(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), "unexpected response from device: HTTP/2 connection closed by peer");
}

// Encodes with message id 1, the id the client itself uses.
Bytes xpc_bytes(const XPCMessage& message) { return encode_xpc_message(message, 1); }

// The filler messages, one with no body and one with an empty dictionary, are never returned: the
// first read yields answer. The last frame carries two whole messages, which come back as two
// separate reads.
TEST(RemoteXpcClient, ReassemblesMessagesAcrossAndWithinFrames) {
  Http2Harness h;
  RemoteXpcClient rx(std::move(*h.client));
  Bytes answer = xpc_bytes({std::nullopt, XPCObject(XPCDictionary{{"k", std::string("v")}}), flags::kAlwaysSet});
  Bytes filler = cat({xpc_bytes({std::nullopt, std::nullopt, flags::kAlwaysSet}),
                      xpc_bytes({std::nullopt, XPCObject(XPCDictionary{}), flags::kAlwaysSet})});
  Bytes text = xpc_bytes({std::nullopt, XPCObject(std::string("s")), flags::kAlwaysSet});
  Bytes stream = cat({filler, answer});
  // Cuts at one third and two thirds of the stream, so the frame boundaries fall inside encoded
  // messages.
  const std::size_t a = stream.size() / 3, b = 2 * stream.size() / 3;
  h.peer_sends(cat({frame(0, 0, 1, Bytes(stream.begin(), stream.begin() + a)),
                    frame(0, 0, 1, Bytes(stream.begin() + a, stream.begin() + b)),
                    frame(0, 0, 1, Bytes(stream.begin() + b, stream.end())), frame(0, 0, 1, cat({text, text}))}));
  std::vector<XPCMessage> got;
  h.run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto message = co_await rx.recv_xpc_message(1);
      if (!message) co_return;
      got.push_back(std::move(*message));
    }
  });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].message, XPCObject(XPCDictionary{{"k", std::string("v")}}));
  EXPECT_EQ(got[1].message, XPCObject(std::string("s")));
  EXPECT_EQ(got[2].message, XPCObject(std::string("s")));
}

TEST(RemoteXpcClient, RefusesBadMessagesAndOversizedBodies) {
  Http2Harness h;
  RemoteXpcClient rx(std::move(*h.client));
  Bytes huge = xpc_bytes({std::nullopt, std::nullopt, flags::kAlwaysSet});
  huge[15] = 0x01;  // declares a body of 2^56 bytes
  h.peer_sends(frame(0, 0, 1, huge));
  std::optional<WireError> error;
  // A declared body this large is refused with unexpected_response rather than waited for.
  h.run([&]() -> asio::awaitable<void> { error = (co_await rx.recv_xpc_message(1)).error(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, WireError::Kind::unexpected_response);
}

TEST(RemoteXpcClient, SendsOnStreamOneWithMessageIdOne) {
  Http2Harness h;
  RemoteXpcClient rx(std::move(*h.client));
  h.take_sent();
  XPCMessage message{99, std::nullopt, 0x201};
  // The message's own id 99 does not reach the wire. It is encoded with id 1 in a DATA frame on
  // stream 1, and message_id reports 1 afterwards.
  h.run([&]() -> asio::awaitable<void> { co_await rx.send_xpc_message(message); });
  EXPECT_EQ(h.take_sent(), frame(0, 0, 1, encode_xpc_message(message, 1)));
  EXPECT_EQ(rx.message_id(), 1u);
}

}  // namespace
}  // namespace phonewire::xpc::http2
