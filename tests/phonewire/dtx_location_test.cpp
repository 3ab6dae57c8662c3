/*
 * Drives location simulation end to end against a simulated instruments hub over an in-memory
 * socket pair, with time taken from a shared virtual clock. LocationSession owns the io_context,
 * the clock, the hub, our RemoteServer and the opened channel. Each helper spawns a coroutine and
 * runs the context until idle, so by the time a helper returns, everything that can finish without
 * the clock moving has finished. Requests hand back a shared Outcome that stays empty until an
 * answer, timeout, close or cancel arrives. Tests move the clock with advance, and hub faults set
 * per session select fragmentation, delays, error replies and closes.
 */
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>

#include "base/async/task.hpp"
#include "base/clock.hpp"
#include "phonesim/instruments/instruments_hub.hpp"
#include "phonewire/memory_socket.hpp"
#include "phonewire/services/dvt/location_simulation.hpp"
#include "phonewire/services/dvt/remote_server.hpp"
#include "plist/keyed_archive.hpp"
#include "support/async_test.hpp"

namespace phonewire::services::dvt {
namespace {

using namespace std::chrono_literals;
using korvane::testing::run_until_idle;
using phonesim::instruments::HubFaults;
using phonesim::instruments::InstrumentsHub;
using phonesim::instruments::RecordedLocation;
using Outcome = std::optional<std::expected<void, PhonewireError>>;

// Our connection to the simulated hub, with the location channel open.
class LocationSession {
 public:
  // The hub starts serving the far socket before our side opens, so the capabilities exchange and
  // channel request are answered during this constructor's run. If opening fails, server_ and
  // channel_ stay empty, and tests assert on channel() or channel_error().
  explicit LocationSession(HubFaults faults = {}) {
    hub_.set_faults(std::move(faults));
    auto [ours, theirs] = make_memory_socket_pair();
    asio::co_spawn(io_, [this, socket = std::move(theirs)]() mutable { return hub_.serve(std::move(socket)); },
                   asio::detached);
    run([this, socket = std::move(ours)]() mutable -> asio::awaitable<void> {
      // The 5 s is the reply timeout that the timeout tests advance the clock to.
      RemoteServerOptions options{clock_, 5s};
      auto opened = co_await open_remote_server(std::move(socket), std::move(options));
      if (!opened) co_return;
      server_.emplace(std::move(*opened));
      auto channel = co_await make_channel(*server_, kLocationSimulationService);
      if (channel) channel_ = *channel;
      else channel_error_ = channel.error();
    });
  }

  // The server is dropped and the hub closed before settling, so pending coroutines that hold this
  // can run to their end while the members still exist. io_ is declared first and is therefore
  // destroyed last.
  ~LocationSession() {
    server_.reset();
    hub_.close();
    settle();
  }
  LocationSession(const LocationSession&) = delete;
  LocationSession& operator=(const LocationSession&) = delete;

  template <typename Task>
  void run(Task task) {
    asio::co_spawn(io_, std::move(task), asio::detached);
    settle();
  }
  // Settling runs the context until idle without moving the virtual clock. Only advance does, so
  // timed waits stay pending until then.
  void settle() { run_until_idle(io_); }
  void advance(korvane::base::Duration by) {
    clock_->advance(by);
    settle();
  }

  // Starts a request; the outcome fills in as the hub answers.
  std::shared_ptr<Outcome> simulate(double latitude, double longitude) {
    // The outcome is shared with the coroutine because it may be filled after simulate returns.
    // The coroutine dereferences channel_, so an opened channel is required.
    auto outcome = std::make_shared<Outcome>();
    run([this, outcome, latitude, longitude]() -> asio::awaitable<void> {
      *outcome = co_await simulate_location(*channel_, latitude, longitude);
    });
    return outcome;
  }
  std::shared_ptr<Outcome> clear() {
    auto outcome = std::make_shared<Outcome>();
    run([this, outcome]() -> asio::awaitable<void> { *outcome = co_await clear_location(*channel_); });
    return outcome;
  }

  template <typename Task>
  korvane::base::TaskHandle spawn(Task task) {
    // Unlike run, spawn keeps a TaskHandle, so a test can cancel the request and ask whether it
    // finished.
    auto handle = korvane::base::spawn(io_.get_executor(), std::move(task), "location request");
    settle();
    return handle;
  }

  InstrumentsHub& hub() { return hub_; }
  // Dereferences server_, so this is only valid once the connection has opened.
  RemoteServerState& state() { return *server_->state(); }
  const std::optional<DtxChannel>& channel() const { return channel_; }
  const std::optional<PhonewireError>& channel_error() const { return channel_error_; }
  korvane::base::VirtualClock& clock() { return *clock_; }

 private:
  asio::io_context io_;
  // clock_ is declared before hub_ because hub_ is built from it, and members are initialised in
  // declaration order.
  std::shared_ptr<korvane::base::VirtualClock> clock_ = std::make_shared<korvane::base::VirtualClock>();
  InstrumentsHub hub_{clock_};
  std::optional<RemoteServer> server_;
  std::optional<DtxChannel> channel_;
  std::optional<PhonewireError> channel_error_;
};

// True only when the outcome has been filled and holds success; a request still waiting counts as
// not succeeded.
bool succeeded(const std::shared_ptr<Outcome>& outcome) { return *outcome && **outcome; }

// Expects a filled error. Otherwise the expectation fails and a NotFound error is returned, so the
// caller's checks still have a value to compare.
PhonewireError failure(const std::shared_ptr<Outcome>& outcome) {
  EXPECT_TRUE(*outcome && !**outcome);
  return (*outcome && !**outcome) ? (**outcome).error() : PhonewireError(PhonewireError::Kind::NotFound);
}

// A closed connection is recognised by its source, a std::error_code equal to broken_pipe, not by
// the error's kind.
bool is_connection_closed(const PhonewireError& error) {
  const auto source = error.source();
  return source && std::holds_alternative<std::error_code>(*source) &&
         std::get<std::error_code>(*source) == std::errc::broken_pipe;
}

TEST(DtxLocation, HubRecordsExactlyTheCoordinatesSentThenTheClear) {
  // The points include both poles, both signs at the antimeridian and both signed zeros, so the
  // hub must keep every bit of each coordinate.
  const std::vector<std::pair<double, double>> points{
      {48.856614, 2.3522219}, {90.0, 180.0}, {-90.0, -180.0}, {-0.0, -0.0}, {0.0, 0.0}, {-33.8688197, 151.2092955}};
  // Each sequence runs once with fragment_size 0 and once with 7, as set in the hub's faults.
  for (std::size_t fragment_size : {std::size_t{0}, std::size_t{7}}) {
    LocationSession session(HubFaults{.fragment_size = fragment_size});
    ASSERT_TRUE(session.channel()) << fragment_size;
    for (const auto& [latitude, longitude] : points) {
      // The clock moves one second before each fix. With six points, recorded[0] is stamped five
      // seconds before the final wall time and recorded[5] at it, which the check below computes
      // as points.size() - 1 - i.
      session.advance(1s);
      EXPECT_TRUE(succeeded(session.simulate(latitude, longitude)));
    }
    EXPECT_TRUE(succeeded(session.clear()));

    const auto recorded = session.hub().locations();
    // Six fixes plus the clear make seven recorded entries.
    ASSERT_EQ(recorded.size(), points.size() + 1);
    for (std::size_t i = 0; i < points.size(); ++i) {
      EXPECT_EQ(recorded[i].kind, RecordedLocation::Kind::simulated);
      // bit_cast compares raw bits, so a -0.0 recorded as 0.0 fails here even though the two
      // doubles compare equal.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(recorded[i].latitude), std::bit_cast<std::uint64_t>(points[i].first)) << i;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(recorded[i].longitude), std::bit_cast<std::uint64_t>(points[i].second)) << i;
      EXPECT_EQ(recorded[i].at, session.clock().wall_now() - std::chrono::seconds(points.size() - 1 - i));
    }
    EXPECT_EQ(recorded.back().kind, RecordedLocation::Kind::cleared);
  }
}

// One channel's requests share a frame the channel keeps: each fix, and a fix sent while the
// previous one is still being written, reaches the hub as given.
TEST(DtxLocation, ChannelFrameCarriesEachFixInTurnAndOverlappingOnes) {
  for (std::size_t fragment_size : {std::size_t{0}, std::size_t{7}}) {
    LocationSession session(HubFaults{.fragment_size = fragment_size});
    ASSERT_TRUE(session.channel()) << fragment_size;
    LocationSimulation simulation(*session.channel());
    // Outcomes are filled by index, so a request that never completes leaves its slot empty and
    // fails the check below.
    std::vector<Outcome> outcomes(5);
    auto send = [&](std::size_t i) -> asio::awaitable<void> {
      outcomes[i] = co_await simulation.simulate(10.0 + static_cast<double>(i), -20.0 - static_cast<double>(i));
    };
    // These two run one after the other, each settling before the next starts.
    session.run(send(0));
    session.run(send(1));
    // Three at once: whichever finds the frame taken writes one of its own.
    session.run([&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      co_await (send(2) && send(3) && send(4));
    });
    const auto recorded = session.hub().locations();
    ASSERT_EQ(recorded.size(), outcomes.size());
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      EXPECT_TRUE(outcomes[i] && *outcomes[i]) << i;
      // recorded[i] matching send i shows the hub received the fixes in send order, including the
      // three sent together.
      EXPECT_EQ(recorded[i].latitude, 10.0 + static_cast<double>(i)) << i;
      EXPECT_EQ(recorded[i].longitude, -20.0 - static_cast<double>(i)) << i;
    }
  }
}

// The frame written once and addressed per request is byte for byte the request encoded whole.
TEST(DtxLocation, EncodedFixFrameIsTheEncodedRequest) {
  const std::vector<std::pair<double, double>> points{{48.856614, 2.3522219}, {-0.0, 0.0}, {1.5, 1.5},
                                                      {std::numeric_limits<double>::quiet_NaN(), -1e300}};
  for (const auto& [latitude, longitude] : points) {
    // The channels include a negative code, and one identifier is the largest 32-bit value, so
    // addressing must write both fields in full.
    for (const auto& [channel, identifier] : {std::pair<std::int32_t, std::uint32_t>{1, 1}, {7, 0xFFFF'FFFF}, {-3, 512}}) {
      SCOPED_TRACE(::testing::Message() << latitude << "," << longitude << " channel " << channel << " id " << identifier);
      Message message;
      message.message_header.identifier = identifier;
      message.message_header.channel = channel;
      message.message_header.expects_reply = true;
      message.payload_header.msg_type = kMessageTypeRequest;
      // Each coordinate travels as an aux array holding the keyed archive of the real, latitude
      // first.
      message.aux = Aux{{}, {AuxValue::array(*plist::archive(plist::Value(latitude))),
                             AuxValue::array(*plist::archive(plist::Value(longitude)))}};
      message.data = plist::Value(std::string(kSimulateLocationSelector));
      const auto expected = encode_dtx_message(message);
      auto frame = encode_simulate_location(latitude, longitude);
      ASSERT_TRUE(expected && frame);
      // encode_simulate_location produces the frame without channel or identifier.
      // address_encoded_frame writes them in place, after which the frame must equal the message
      // encoded whole.
      address_encoded_frame(*frame, channel, identifier);
      EXPECT_EQ(*frame, *expected);
    }
  }
}

TEST(DtxLocation, ErrorReplyFailsTheRequest) {
  // With error_replies set, the hub answers both requests here with error replies, which simulate
  // and clear each turn into UnexpectedResponse.
  LocationSession session(HubFaults{.error_replies = true});
  const PhonewireError error = failure(session.simulate(1, 2));
  EXPECT_EQ(error.kind(), PhonewireError::Kind::UnexpectedResponse);
  EXPECT_EQ(*error.text(), "error reply: location simulation failed");
  EXPECT_EQ(failure(session.clear()).kind(), PhonewireError::Kind::UnexpectedResponse);
}

TEST(DtxLocation, LateAndUnsolicitedMessagesNeverAnswerALaterRequest) {
  // Replies come 6 s after each request, 1 s past the 5 s reply timeout, and each reply is
  // preceded by two unsolicited messages.
  LocationSession session(HubFaults{.reply_delay = 6s, .unsolicited_before_reply = 2});
  auto late = session.simulate(1, 1);
  // Five seconds reaches the reply timeout, so the first request fails before its answer exists.
  session.advance(5s);
  EXPECT_EQ(failure(late).kind(), PhonewireError::Kind::Timeout);
  session.hub().set_faults(HubFaults{.error_replies = true});
  session.advance(1s);  // the late answer and two notices now sit in the channel's queue

  // The next request gets its own (error) answer, not the late success queued before it.
  EXPECT_EQ(failure(session.simulate(2, 2)).kind(), PhonewireError::Kind::UnexpectedResponse);
  session.hub().set_faults({});
  EXPECT_TRUE(succeeded(session.simulate(3, 3)));
  // Three locations, because the hub recorded the timed-out request and the error-answered one as
  // well as the last.
  EXPECT_EQ(session.hub().locations().size(), 3u);
}

TEST(DtxLocation, RequestsFailWithinTheirBoundWhenTheHubGoesAway) {
  {  // the hub closes the connection on the second request
    LocationSession session(HubFaults{.close_after_requests = 2});
    // The hub closes on the second request, so that request fails with broken_pipe and the third
    // fails with kind Socket.
    EXPECT_TRUE(succeeded(session.simulate(1, 1)));
    EXPECT_TRUE(is_connection_closed(failure(session.simulate(2, 2))));
    EXPECT_EQ(failure(session.simulate(3, 3)).kind(), PhonewireError::Kind::Socket);
  }
  {  // the hub is killed while a request waits
    LocationSession session(HubFaults{.reply_delay = 1h});
    auto waiting = session.simulate(1, 1);
    // The one-hour reply delay keeps the request waiting after settle, so the outcome is still
    // empty here.
    EXPECT_FALSE(*waiting);
    session.hub().close();
    // Closing the hub fails the waiting request with no clock movement at all.
    session.settle();
    EXPECT_TRUE(is_connection_closed(failure(waiting)));
  }
  {  // the hub stays silent: the request times out as a transient failure
    LocationSession session(HubFaults{.reply_delay = 1h});
    auto waiting = session.simulate(1, 1);
    session.advance(5s);
    EXPECT_EQ(failure(waiting).kind(), PhonewireError::Kind::Timeout);
  }
}

TEST(DtxLocation, CancelledRequestEndsAtOnceAndLeavesNoWaiter) {
  LocationSession session(HubFaults{.reply_delay = 1h});
  std::optional<std::expected<void, PhonewireError>> outcome;
  auto request = session.spawn([&]() -> asio::awaitable<void> {
    outcome = co_await simulate_location(*session.channel(), 1, 1);
  });
  // While the request waits, its reply waiter is the only one registered on the server.
  EXPECT_EQ(session.state().reply_waiters.size(), 1u);
  // Cancelling must end the request with operation_canceled and remove its reply waiter.
  request.cancel();
  session.settle();
  EXPECT_TRUE(request.finished());
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_EQ(std::get<std::error_code>(*outcome->error().source()), std::errc::operation_canceled);
  EXPECT_TRUE(session.state().reply_waiters.empty());
}

TEST(DtxLocation, ChannelMisbehaviour) {
  {
    // channel_reply_payload makes the hub answer the channel request with a payload. The
    // constructor records this as channel_error instead of opening the channel.
    LocationSession session(HubFaults{.channel_reply_payload = "unexpected"});
    ASSERT_TRUE(session.channel_error());
    EXPECT_EQ(*session.channel_error(), PhonewireError::unexpected_response("unexpected response"));
  }
  {  // the hub cancelling its side of channel 1 leaves our channel 1 working
    LocationSession session(HubFaults{.cancel_channels = true});
    ASSERT_TRUE(session.channel());
    EXPECT_TRUE(succeeded(session.simulate(5, 5)));
  }
}

// The archive of a coordinate is written from a copy of one built once; its bytes are exactly
// what archiving the value gives, for every kind of real.
TEST(DtxLocation, ArchivedRealsAreTheArchiveOfTheValue) {
  // Bytes are compared instead of values because NaN never equals itself. Infinity, denormals and
  // both zeros are covered too.
  for (const double value : {48.85, -122.4194, 0.0, -0.0, 1.5, 90.0, -180.0, 1e-300, 1e300,
                             std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::denorm_min()}) {
    SCOPED_TRACE(value);
    const auto expected = plist::archive(plist::Value(value));
    const auto written = archive_real(value);
    ASSERT_TRUE(expected && written);
    EXPECT_EQ(*written, *expected);
  }
}

}  // namespace
}  // namespace phonewire::services::dvt
