#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <deque>

#include <asio/experimental/awaitable_operators.hpp>

#include "phonesim/tunnel/services.hpp"
#include "phonewire/memory_socket.hpp"
#include "phonewire/tcp/connection.hpp"
#include "phonewire/tcp/packet.hpp"
#include "phonewire/tcp/tunnel_stack.hpp"
#include "support/async_test.hpp"
#include "tcp_test_support.hpp"

namespace phonewire::tcp {
namespace {

using namespace std::chrono_literals;
using phonesim::tunnel::pattern_byte;
using testing::LwipRig;
using testing::run_to_completion;
using namespace testing::ports;
using testing::run_until;

TEST(TunnelStack, EightMebibytesCrossIntactBothWaysOverEitherFamily) {
  struct Case {
    bool ipv6;
    std::uint16_t mtu;
  };
  for (const auto& c : {Case{true, 1500}, Case{false, 1280}}) {
    SCOPED_TRACE(c.ipv6 ? "IPv6" : "IPv4");
    LwipRig rig(c.ipv6, c.mtu);
    constexpr std::size_t kTotal = 8u << 20;
    std::size_t echoed = 0;
    bool intact = true;
    ASSERT_TRUE(run_to_completion(rig.io, [&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      auto socket = co_await connect_tunnel_tcp(*rig.handle, kEchoPort);
      if (!socket) co_return;
      auto writer = [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> chunk(100'000);
        for (std::size_t sent = 0; sent < kTotal;) {
          const std::size_t n = std::min(chunk.size(), kTotal - sent);
          for (std::size_t i = 0; i < n; ++i) chunk[i] = pattern_byte(sent + i);
          if (!co_await write_all(**socket, std::span(chunk).first(n))) co_return;
          sent += n;
        }
      };
      auto reader = [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> chunk(70'000);
        while (echoed < kTotal) {
          auto got = co_await (*socket)->read(chunk);
          if (!got || *got == 0) co_return;
          for (std::size_t i = 0; i < *got; ++i) intact = intact && chunk[i] == pattern_byte(echoed + i);
          echoed += *got;
        }
      };
      co_await (writer() && reader());
    }));
    EXPECT_EQ(echoed, kTotal);
    EXPECT_TRUE(intact);
    EXPECT_EQ(*rig.max_payload, max_segment_payload_for_mtu(c.mtu)) << "segments fill but never pass MTU - 60";
  }
}

TEST(TunnelStack, ConnectOutcomes) {
  LwipRig rig(true, 1500);
  std::error_code refused;
  bool shut_then_read = false;
  bool source_ended = false;
  ASSERT_TRUE(run_to_completion(rig.io, [&]() -> asio::awaitable<void> {
    auto closed = co_await connect_tunnel_tcp(*rig.handle, kClosedPort);
    if (!closed) refused = closed.error();

    // Shutting down sends nothing: the source keeps sending and we keep reading.
    auto source = co_await connect_tunnel_tcp(*rig.handle, kSourcePort);
    if (!source || !co_await (*source)->shutdown()) co_return;
    std::vector<std::uint8_t> all(100'000);
    shut_then_read = (co_await read_exact(**source, all)).has_value() && all[99'999] == pattern_byte(99'999);
    std::uint8_t after[16];
    auto end = co_await (*source)->read(after);
    source_ended = end && *end == 0;

    // Dropping a stream closes its connection.
    auto sink = co_await connect_tunnel_tcp(*rig.handle, kSinkPort);
    if (!sink) co_return;
    co_await write_all(**sink, std::vector<std::uint8_t>(5000, 1));
  }));
  EXPECT_EQ(refused, std::errc::connection_refused);
  EXPECT_TRUE(shut_then_read);
  EXPECT_TRUE(source_ended) << "the phone finishing its side reads as the end of the stream";
  EXPECT_TRUE(run_until(rig.io, [&] { return rig.sink->finished.load(); }));
  EXPECT_EQ(rig.sink->bytes, 5000u);
}

TEST(TunnelStack, SilentPortFailsExactlyAtTheDeadline) {
  auto clock = std::make_shared<korvane::base::VirtualClock>();
  LwipRig rig(true, 1500, clock);
  std::optional<IoResult<DeviceSocketPtr>> result;
  asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> { result = co_await connect_tunnel_tcp(*rig.handle, kSilentPort); },
                 asio::detached);
  run_until(rig.io, [] { return false; }, 0s);
  for (int i = 0; i < 20; ++i) rig.io.run_for(5ms);
  clock->advance(7999ms);
  for (int i = 0; i < 20; ++i) rig.io.run_for(5ms);
  EXPECT_FALSE(result) << "no answer before 8 seconds";
  clock->advance(1ms);
  ASSERT_TRUE(run_until(rig.io, [&] { return result.has_value(); }));
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), std::errc::timed_out);
  EXPECT_EQ(result->error().message(), "channel recv timeout");
}

// A clock that counts the sleeps it is asked for; time stands still.
class CountingClock final : public korvane::base::Clock {
 public:
  korvane::base::WallTime wall_now() const override { return clock_.wall_now(); }
  korvane::base::MonoTime mono_now() const override { return clock_.mono_now(); }
  asio::awaitable<bool> sleep_until(korvane::base::MonoTime deadline) override {
    ++sleeps;
    return clock_.sleep_until(deadline);
  }
  std::atomic<int> sleeps{0};

 private:
  korvane::base::VirtualClock clock_;
};

// A send and its answer wake the timer loop only when a deadline comes earlier than the one it
// already sleeps until, not on every write and every packet that arrives.
TEST(TunnelStack, ExchangesDoNotWakeTheTimersEachTime) {
  auto clock = std::make_shared<CountingClock>();
  LwipRig rig(true, 1500, clock);
  constexpr int kExchanges = 40;
  int echoed = 0;
  ASSERT_TRUE(run_to_completion(rig.io, [&]() -> asio::awaitable<void> {
    auto echo = co_await connect_tunnel_tcp(*rig.handle, kEchoPort);
    if (!echo) co_return;
    for (int i = 0; i < kExchanges; ++i) {
      std::array<std::uint8_t, 16> message{};
      message.fill(static_cast<std::uint8_t>(i));
      if (!co_await write_all(**echo, message)) co_return;
      std::array<std::uint8_t, 16> answer{};
      if (!co_await read_exact(**echo, answer) || answer != message) co_return;
      ++echoed;
    }
  }));
  EXPECT_EQ(echoed, kExchanges);
  EXPECT_LT(clock->sleeps.load(), kExchanges / 4);
}

// A hand-driven phone end: reads our packets and answers with crafted ones.
struct ScriptedRig {
  ScriptedRig() {
    auto [ours, theirs] = make_memory_socket_pair(8 << 20);
    phone = std::move(theirs);
    auto stack = parse_tunnel_address({"fd00:9::2", "", 1500, "fd00:9::1", 0, std::move(ours)});
    handle.emplace(StackHandle::start(std::move(*stack), io.get_executor(), clock));
    asio::co_spawn(io, [this]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> chunk(65'536);
      for (;;) {
        auto got = co_await phone->read(chunk);
        if (!got || *got == 0) co_return;
        pending.insert(pending.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));
      }
    }, asio::detached);
  }
  ~ScriptedRig() {
    handle.reset();
    korvane::testing::run_until_idle(io);  // the stack's end of the tunnel goes; waiting tasks see the end
    socket.reset();
    phone.reset();
  }

  // Every packet our stack has sent since the last call.
  std::vector<TcpPacket> take_packets() {
    korvane::testing::run_until_idle(io);
    std::vector<TcpPacket> packets;
    for (;;) {
      auto length = ip_packet_length(pending);
      if (!length || !*length || **length > pending.size()) break;
      raw.emplace_back(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(**length));
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(**length));
      packets.push_back(*parse_tcp_packet(raw.back()));
    }
    return packets;
  }

  // Opens `socket` to port 80, the peer answering with the window given; answers our SYN.
  TcpSegment open_to_port_80(std::uint16_t window) {
    asio::co_spawn(io, [this]() -> asio::awaitable<void> { socket = co_await connect_tunnel_tcp(*handle, 80); },
                   asio::detached);
    const TcpSegment syn = take_packets().at(0).segment;
    send({80, syn.source_port, 1000, syn.seq + 1, tcp_flags::kSyn | tcp_flags::kAck, window, 1440, std::nullopt, {}});
    return syn;
  }

  void send(const OutgoingSegment& segment) {
    ByteBuffer packet;
    append_tcp_packet(packet, *parse_ip_address("fd00:9::1"), *parse_ip_address("fd00:9::2"), segment);
    asio::co_spawn(io, [this, packet]() -> asio::awaitable<void> { co_await write_all(*phone, packet); }, asio::detached);
    korvane::testing::run_until_idle(io);
  }

  asio::io_context io;
  std::shared_ptr<korvane::base::VirtualClock> clock = std::make_shared<korvane::base::VirtualClock>();
  DeviceSocketPtr phone;
  ByteBuffer pending;
  std::deque<ByteBuffer> raw;
  std::optional<StackHandle> handle;
  std::optional<IoResult<DeviceSocketPtr>> socket;  // a test's connection; goes before the io_context
};

TEST(TunnelStack, InFlightDataStopsAtOneMebibyteEvenUnderALargerWindow) {
  ScriptedRig rig;
  auto& socket = rig.socket;
  asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> { socket = co_await connect_tunnel_tcp(*rig.handle, 80); }, asio::detached);
  auto syn = rig.take_packets();
  ASSERT_EQ(syn.size(), 1u);
  const TcpSegment& s = syn[0].segment;
  EXPECT_EQ(s.flags, tcp_flags::kSyn);
  EXPECT_EQ(s.mss, 1440);
  rig.send({80, s.source_port, 1000, s.seq + 1, tcp_flags::kSyn | tcp_flags::kAck, 0xFFFF, 1440, 7, {}});
  ASSERT_TRUE(socket && *socket);
  rig.take_packets();  // our ACK
  // The window of a SYN is never scaled; the first ACK after it opens 0xFFFF << 7 = 8 MiB.
  rig.send({80, s.source_port, 1001, s.seq + 1, tcp_flags::kAck, 0xFFFF, std::nullopt, std::nullopt, {}});

  asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> {
    co_await write_all(***socket, std::vector<std::uint8_t>(3u << 20, 0xAB));
  }, asio::detached);
  std::size_t sent = 0;
  for (const auto& packet : rig.take_packets()) {
    EXPECT_LE(packet.segment.payload.size(), 1440u);
    sent += packet.segment.payload.size();
  }
  EXPECT_EQ(sent, 1'048'576u) << "the window allows 8 MiB; the stack holds back at 1 MiB";

  rig.send({80, s.source_port, 1001, s.seq + 1 + 100'000, tcp_flags::kAck, 0xFFFF, std::nullopt, std::nullopt, {}});
  std::size_t more = 0;
  for (const auto& packet : rig.take_packets()) more += packet.segment.payload.size();
  EXPECT_EQ(more, 100'000u) << "each acknowledged byte lets one more go";
}

TEST(TunnelStack, AnswerAfterTheDeadlineIsResetNotKept) {
  ScriptedRig rig;
  auto& socket = rig.socket;
  asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> { socket = co_await connect_tunnel_tcp(*rig.handle, 80); }, asio::detached);
  auto syn = rig.take_packets();
  ASSERT_FALSE(syn.empty());
  const TcpSegment s = syn[0].segment;
  rig.clock->advance(8s);
  rig.take_packets();  // SYN retransmissions
  ASSERT_TRUE(socket);
  EXPECT_EQ(socket->error(), std::errc::timed_out);

  rig.send({80, s.source_port, 5000, s.seq + 1, tcp_flags::kSyn | tcp_flags::kAck, 0xFFFF, 1440, std::nullopt, {}});
  auto answer = rig.take_packets();
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_TRUE(answer[0].segment.flags & tcp_flags::kRst);
  EXPECT_EQ(answer[0].segment.seq, s.seq + 1);
}

TEST(TunnelStack, EndedStackAnswersAdapterClosed) {
  ScriptedRig rig;
  std::optional<IoResult<DeviceSocketPtr>> pending;
  asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> { pending = co_await connect_tunnel_tcp(*rig.handle, 80); }, asio::detached);
  rig.take_packets();
  asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> { co_await rig.phone->shutdown(); }, asio::detached);
  korvane::testing::run_until_idle(rig.io);  // the tunnel ends
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->error(), std::errc::broken_pipe);
  EXPECT_EQ(pending->error().message(), "adapter closed");
  EXPECT_FALSE(rig.handle->running());

  std::optional<IoResult<DeviceSocketPtr>> late;
  asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> { late = co_await connect_tunnel_tcp(*rig.handle, 80); }, asio::detached);
  korvane::testing::run_until_idle(rig.io);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->error(), std::errc::network_unreachable);
  EXPECT_EQ(late->error().message(), "adapter closed");
}

}  // namespace
}  // namespace phonewire::tcp

namespace phonewire::tcp {
namespace {

TEST(TunnelStack, UnacknowledgedDataIsSentAgainAfterTheTimeoutAndAClosedWindowIsProbed) {
  using namespace std::chrono_literals;
  ScriptedRig rig;
  const TcpSegment syn = rig.open_to_port_80(4000);
  const std::uint16_t port = syn.source_port;
  ASSERT_TRUE(rig.socket && *rig.socket);
  rig.take_packets();

  asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> {
    co_await write_all(***rig.socket, std::vector<std::uint8_t>(6000, 0x11));
  }, asio::detached);
  auto first = rig.take_packets();
  std::size_t sent = 0;
  for (const auto& p : first) sent += p.segment.payload.size();
  EXPECT_EQ(sent, 4000u) << "the peer's window of 4000 bounds what goes out";

  rig.clock->advance(999ms);
  EXPECT_TRUE(rig.take_packets().empty());
  rig.clock->advance(1ms);
  auto again = rig.take_packets();
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again[0].segment.seq, syn.seq + 1) << "go back to the oldest unacknowledged byte";

  // Everything acknowledged, window closed: after the timeout one byte probes the window.
  rig.send({80, port, 1001, syn.seq + 1 + 4000, tcp_flags::kAck, 0, std::nullopt, std::nullopt, {}});
  EXPECT_TRUE(rig.take_packets().empty());
  rig.clock->advance(1s);
  auto probe = rig.take_packets();
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_EQ(probe[0].segment.payload.size(), 1u);
  EXPECT_EQ(probe[0].segment.seq, syn.seq + 1 + 4000);

  // The window opens: the rest follows.
  rig.send({80, port, 1001, syn.seq + 1 + 4001, tcp_flags::kAck, 8000, std::nullopt, std::nullopt, {}});
  std::size_t rest = 0;
  for (const auto& p : rig.take_packets()) rest += p.segment.payload.size();
  EXPECT_EQ(rest, 1999u);
}

// A peer may shrink its window below data already sent. A reset then carries the window's
// right edge, the one place where the peer still takes it.
TEST(TunnelStack, AResetAfterTheWindowShrankStaysInsideIt) {
  using namespace std::chrono_literals;
  ScriptedRig rig;
  const TcpSegment syn = rig.open_to_port_80(4000);
  const std::uint16_t port = syn.source_port;
  ASSERT_TRUE(rig.socket && *rig.socket);
  asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> {
    co_await write_all(***rig.socket, std::vector<std::uint8_t>(4000, 0x22));
  }, asio::detached);
  rig.take_packets();
  for (int timeout = 0; timeout < kMaxRetransmits; ++timeout) {
    rig.clock->advance(kMaxRetransmitTimeout);
    rig.take_packets();  // the 4000 bytes again
  }
  rig.send({80, port, 1001, syn.seq + 1, tcp_flags::kAck, 0, std::nullopt, std::nullopt, {}});
  rig.clock->advance(kMaxRetransmitTimeout);  // the last timeout: the stack gives up
  auto reset = rig.take_packets();
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_TRUE(reset[0].segment.flags & tcp_flags::kRst);
  EXPECT_EQ(reset[0].segment.seq, syn.seq + 1) << "not where the stack would have sent next, beyond the window";
}

// A phone service that stops reading, with more written to it than its window takes.
struct StalledService {
  static constexpr std::uint16_t kPort = 13;
  static constexpr std::size_t kWritten = 300'000;

  StalledService() {
    rig.peer->listen(kPort, phonesim::tunnel::held_sink_service(totals, release));
    run_to_completion(rig.io, [&]() -> asio::awaitable<void> {
      auto connected = co_await connect_tunnel_tcp(*rig.handle, kPort);
      if (connected && co_await write_all(**connected, data)) socket = std::move(*connected);
    });
  }
  // Lets the longest retransmission timeout pass `rounds` times, each time until every answer
  // is in: the stack's timer fires once per round.
  void let_time_pass(int rounds) {
    for (int i = 0; i < rounds; ++i) {
      clock->advance(kMaxRetransmitTimeout);
      korvane::testing::run_until_idle(rig.io);
    }
  }
  // Whether the connection still takes data, or its error.
  IoResult<void> write_more() {
    IoResult<void> written = std::unexpected(std::make_error_code(std::errc::timed_out));
    run_to_completion(rig.io, [&]() -> asio::awaitable<void> { written = co_await write_all(*socket, data); });
    return written;
  }

  std::shared_ptr<korvane::base::VirtualClock> clock = std::make_shared<korvane::base::VirtualClock>();
  LwipRig rig{true, 1500, clock};
  std::shared_ptr<phonesim::tunnel::SinkTotals> totals = std::make_shared<phonesim::tunnel::SinkTotals>();
  std::shared_ptr<korvane::base::Notify> release = std::make_shared<korvane::base::Notify>();
  std::vector<std::uint8_t> data = std::vector<std::uint8_t>(kWritten, 0x5A);
  DeviceSocketPtr socket;
};

// The phone answers every probe of its closed window at once. However long the service does
// not read, the connection holds, and everything arrives once it reads again.
TEST(TunnelStack, AnsweredProbesOfAClosedWindowNeverEndTheConnection) {
  StalledService service;
  ASSERT_TRUE(service.socket);
  service.let_time_pass(20);  // ten minutes
  EXPECT_EQ(service.totals->bytes, 0u);
  auto more = service.write_more();
  ASSERT_TRUE(more) << more.error().message();
  service.release->notify();
  EXPECT_TRUE(run_until(service.rig.io, [&] { return service.totals->bytes == 2 * StalledService::kWritten; }))
      << service.totals->bytes;
  EXPECT_FALSE(service.totals->failed);
}

// When the phone stops answering the probes too, the stack gives up, and its reset reaches a
// closed window that takes it: the phone's end of the connection goes as well.
TEST(TunnelStack, UnansweredProbesEndTheConnectionOnBothSides) {
  StalledService service;
  ASSERT_TRUE(service.socket);
  service.let_time_pass(3);
  service.rig.peer->mute(StalledService::kPort);
  service.let_time_pass(20);  // ten minutes
  auto more = service.write_more();
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error(), std::errc::timed_out);
  service.release->notify();
  EXPECT_TRUE(run_until(service.rig.io, [&] { return service.totals->finished.load(); }));
  EXPECT_TRUE(service.totals->failed) << "the phone took the reset";
}

// lwIP numbers its interfaces with 8 bits: the peer after the last number is refused with a
// clear error instead of spinning forever, and a stopped peer frees its number for the next.
TEST(TunnelStack, PeersBeyondWhatLwipCanNumberAreRefused) {
  using phonesim::tunnel::LwipPeer;
  asio::io_context io;
  std::vector<DeviceSocketPtr> our_ends;
  auto start_peer = [&, n = 0]() mutable {
    auto [ours, theirs] = make_memory_socket_pair(4096);
    our_ends.push_back(std::move(ours));
    ++n;
    const std::string prefix = "fd77:" + std::to_string(n / 0x10000) + ":" + std::to_string(n % 0x10000) + "::";
    return LwipPeer::start(io.get_executor(), std::move(theirs), {prefix + "1", prefix + "2", "", 1500});
  };
  std::vector<std::unique_ptr<LwipPeer>> peers;
  std::optional<std::string> refusal;
  while (!refusal && peers.size() <= phonesim::tunnel::kMaxPeers) {
    auto peer = start_peer();
    if (peer) {
      peers.push_back(std::move(*peer));
    } else {
      refusal = peer.error();
    }
  }
  ASSERT_TRUE(refusal.has_value()) << "more peers started than lwIP can number";
  EXPECT_NE(refusal->find("several phonesim processes"), std::string::npos) << *refusal;
  peers.pop_back();
  EXPECT_TRUE(start_peer().has_value()) << "a stopped peer gives its interface back";
  peers.clear();
  io.run_for(std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace phonewire::tcp
