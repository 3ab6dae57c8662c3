/*
 * Implements the simulated instruments hub. serve races one DTX conversation against a close
 * request; handle routes each decoded message by channel and selector; answer_location_request
 * records locations and applies the configured faults before replying. A Connection holds
 * per-socket state: the channel codes the computer opened, the hub's own message identifiers and
 * the current fragment size. Hub-wide state (faults, observer, recorded locations, request counter
 * and close flag) is shared under mutex_ between the simulator's thread and callers of the public
 * getters. Each handler works from a snapshot of the faults taken when it starts.
 */
#include "phonesim/instruments/instruments_hub.hpp"

#include <algorithm>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "phonewire/services/dvt/frame_reader.hpp"
#include "plist/keyed_archive.hpp"
#include "phonewire/services/dvt/location_simulation.hpp"
#include "phonewire/services/dvt/remote_server.hpp"

namespace phonesim::instruments {
namespace {

namespace dvt = phonewire::services::dvt;

constexpr std::string_view kErrorText = "location simulation failed";
constexpr std::string_view kNoticeSelector = "_notifyOfSimulatedLocationChange:";

// An archive failure yields empty bytes, which go out as an empty payload rather than failing the
// send.
dvt::ByteVector archived(const plist::Value& value) {
  auto bytes = plist::archive(value);
  return bytes ? std::move(*bytes) : dvt::ByteVector{};
}

// Only an array aux value whose bytes unarchive to a real counts. Any other shape gives nullopt,
// which makes the whole location request invalid.
std::optional<double> archived_real(const dvt::AuxValue& value) {
  const auto* array = value.as_array();
  if (!array) return std::nullopt;
  auto decoded = plist::unarchive(array->bytes);
  if (!decoded || !decoded->as_real()) return std::nullopt;
  return *decoded->as_real();
}

// A message the hub starts itself (conversation 0) on the given wire channel.
dvt::Message hub_message(std::uint32_t identifier, std::int32_t wire_channel, std::string_view selector,
                         std::optional<std::vector<dvt::AuxValue>> aux) {
  // The selector becomes the message data and the type is request. Aux values, when given, are
  // wrapped with a default first field.
  dvt::Message message;
  message.message_header.identifier = identifier;
  message.message_header.channel = wire_channel;
  message.payload_header.msg_type = dvt::kMessageTypeRequest;
  if (aux) message.aux = dvt::Aux{{}, std::move(*aux)};
  message.data = plist::Value(std::string(selector));
  return message;
}

}  // namespace

struct InstrumentsHub::Connection {
  phonewire::DeviceSocket& socket;
  // 0 disables splitting. It is refreshed from the faults before each incoming message is handled.
  std::size_t fragment_size = 0;
  std::map<std::int32_t, std::string> channels;  // computer's channel code -> service identifier
  // send_new pre-increments this, so the hub's first message (the capabilities announcement)
  // carries identifier 1.
  std::uint32_t next_identifier = 0;

  // Writes one frame, split into fragments when asked to.
  asio::awaitable<bool> send_frame(const dvt::ByteVector& frame) {
    // The frame starts with a message header; body_size counts only the bytes after it.
    const std::size_t body_size = frame.size() - dvt::kMessageHeaderSize;
    if (fragment_size == 0 || body_size <= fragment_size) co_return (co_await write_all(socket, frame)).has_value();
    // Example: fragment_size 100 and a 250-byte body give chunks 3, fragment_count 4, and body
    // fragments of 100, 100 and 50 bytes.
    const std::size_t chunks = (body_size + fragment_size - 1) / fragment_size;
    auto header = dvt::decode_message_header(std::span<const std::uint8_t, dvt::kMessageHeaderSize>(frame.data(), dvt::kMessageHeaderSize));
    header.fragment_count = static_cast<std::uint16_t>(chunks + 1);
    header.fragment_id = 0;
    // Fragment 0 is the header alone, still carrying the decoded header's length, and announces
    // the count; the body follows in fragments 1 to chunks.
    if (!co_await write_all(socket, dvt::encode_message_header(header))) co_return false;
    for (std::size_t i = 0; i < chunks; ++i) {
      const std::size_t start = dvt::kMessageHeaderSize + i * fragment_size;
      // Only the last chunk can be shorter: in the example, start is header size plus 200, leaving
      // 50 bytes.
      const std::size_t length = std::min(fragment_size, frame.size() - start);
      header.fragment_id = static_cast<std::uint16_t>(i + 1);
      header.length = static_cast<std::uint32_t>(length);
      if (!co_await write_all(socket, dvt::encode_message_header(header))) co_return false;
      if (!co_await write_all(socket, dvt::ByteView(frame).subspan(start, length))) co_return false;
    }
    co_return true;
  }

  asio::awaitable<bool> send(const dvt::Message& message) {
    auto frame = dvt::encode_dtx_message(message);
    if (!frame) co_return false;
    co_return co_await send_frame(*frame);
  }

  asio::awaitable<bool> send_new(std::int32_t wire_channel, std::string_view selector,
                                 std::optional<std::vector<dvt::AuxValue>> aux = std::nullopt) {
    co_return co_await send(hub_message(++next_identifier, wire_channel, selector, std::move(aux)));
  }

  // Answers `request` (as it came on the wire) with archived `data`, possibly empty.
  asio::awaitable<bool> reply(const dvt::Message& request, const dvt::ByteVector& data) {
    const auto& header = request.message_header;
    // The reply's channel is derived from the request's channel and conversation index through
    // local_channel_code, and the reply keeps the request's identifier.
    const std::int32_t local = dvt::local_channel_code(header.channel, header.conversation_index);
    co_return co_await send_frame(dvt::encode_dtx_reply(local, header.identifier, header.conversation_index, data));
  }

  asio::awaitable<bool> error_reply(const dvt::Message& request) {
    dvt::Message answer;
    answer.message_header = request.message_header;
    // Same identifier and channel as the request, with the next conversation index marking it as
    // an answer. It is an error-type message carrying kErrorText and expects no reply.
    answer.message_header.conversation_index = request.message_header.conversation_index + 1;
    answer.message_header.expects_reply = false;
    answer.payload_header.msg_type = dvt::kMessageTypeError;
    answer.data = plist::Value(std::string(kErrorText));
    co_return co_await send(answer);
  }
};

InstrumentsHub::InstrumentsHub(std::shared_ptr<korvane::base::Clock> clock) : clock_(std::move(clock)) {}

// Latitude and longitude are set to null up front, so ordered_json keeps the key order udid,
// latitude, longitude for both kinds.
std::string location_json(std::string_view udid, const RecordedLocation& location) {
  nlohmann::ordered_json line{{"udid", udid}, {"latitude", nullptr}, {"longitude", nullptr}};
  if (location.kind == RecordedLocation::Kind::simulated) {
    line["latitude"] = location.latitude;
    line["longitude"] = location.longitude;
  }
  return line.dump();
}

void InstrumentsHub::set_observer(Observer observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

void InstrumentsHub::set_faults(HubFaults faults) {
  std::lock_guard lock(mutex_);
  faults_ = std::move(faults);
}

HubFaults InstrumentsHub::faults() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

std::vector<RecordedLocation> InstrumentsHub::locations() const {
  std::lock_guard lock(mutex_);
  return locations_;
}

std::size_t InstrumentsHub::location_requests() const {
  std::lock_guard lock(mutex_);
  return location_requests_;
}

void InstrumentsHub::close() {
  {
    std::lock_guard lock(mutex_);
    // The flag is set before notifying, so a waiter that checks after the notify still sees the
    // close.
    close_requested_ = true;
  }
  close_signal_.notify();
}

asio::awaitable<void> InstrumentsHub::serve(phonewire::DeviceSocketPtr socket) {
  using namespace asio::experimental::awaitable_operators;
  {
    std::lock_guard lock(mutex_);
    // Cleared at the start of each serve, so a close aimed at an earlier connection does not end
    // this one at once.
    close_requested_ = false;
  }
  // The flag is checked under the lock before each wait, so a close that landed before the wait
  // began is not missed. If the wait itself fails, this returns too, which also ends the
  // conversation.
  auto close_requested = [this]() -> asio::awaitable<void> {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (close_requested_) co_return;
      }
      if (!co_await close_signal_.wait()) co_return;
    }
  };

  auto converse = [this, &socket]() -> asio::awaitable<void> {
    Connection connection{*socket};
    connection.fragment_size = faults().fragment_size;
    plist::Dictionary capabilities;
    capabilities.insert(std::string(dvt::kLocationSimulationService), 1);
    std::vector<dvt::AuxValue> announcement;
    announcement.push_back(dvt::AuxValue::array(archived(capabilities)));
    // The hub speaks first with one capabilities message on channel 0 listing location simulation.
    // A failed write ends the connection before any read.
    if (!co_await connection.send_new(0, dvt::kCapabilitiesSelector, std::move(announcement))) co_return;
    for (;;) {
      auto message = co_await dvt::read_dtx_message(*socket);
      if (!message) co_return;
      // Refreshed for each message, so a fragment size changed mid-connection applies to the next
      // replies.
      connection.fragment_size = faults().fragment_size;
      if (!co_await handle(connection, std::move(*message))) co_return;
    }
  };
  // A close request ends the conversation wherever it waits; the socket closes with it.
  co_await (converse() || close_requested());
}

asio::awaitable<bool> InstrumentsHub::handle(Connection& connection, dvt::Message message) {
  const auto& header = message.message_header;
  const std::string* selector = message.data ? message.data->as_string() : nullptr;
  const HubFaults current = faults();

  // The computer's own capabilities announcement needs no answer.
  if (header.channel == 0 && selector && *selector == dvt::kCapabilitiesSelector) co_return true;
  if (header.channel == 0 && selector && *selector == dvt::kRequestChannelSelector) {
    const std::uint32_t* code = nullptr;
    std::optional<std::string> identifier;
    // A channel request must carry exactly two aux values: a u32 code, then an encoded service
    // identifier. Anything else gets an error reply and opens nothing.
    if (message.aux && message.aux->values.size() == 2) {
      code = message.aux->values[0].as_u32();
      if (auto decoded = dvt::decode_channel_identifier(message.aux->values[1])) identifier = std::move(*decoded);
    }
    if (!code || !identifier) co_return co_await connection.error_reply(message);
    // A repeated code replaces the earlier service. Later messages for that service arrive on this
    // code.
    connection.channels[static_cast<std::int32_t>(*code)] = *identifier;
    const auto payload = current.channel_reply_payload ? archived(*current.channel_reply_payload) : dvt::ByteVector{};
    if (!co_await connection.reply(message, payload)) co_return false;
    // The channel stays registered after the cancel notice, so later location requests on it are
    // still served.
    if (current.cancel_channels) {
      std::vector<dvt::AuxValue> cancelled;
      cancelled.push_back(dvt::AuxValue::u32(*code));
      co_return co_await connection.send_new(0, dvt::kChannelCanceledSelector, std::move(cancelled));
    }
    co_return true;
  }

  auto channel = connection.channels.find(header.channel);
  // Location selectors count only on a channel the computer opened for the location simulation
  // service.
  const bool location_channel =
      channel != connection.channels.end() && channel->second == dvt::kLocationSimulationService && selector;
  std::optional<RecordedLocation> location;
  // Simulate needs exactly two aux values, latitude then longitude, each an archived real. Any
  // other shape leaves location empty.
  if (location_channel && *selector == dvt::kSimulateLocationSelector && message.aux && message.aux->values.size() == 2) {
    auto latitude = archived_real(message.aux->values[0]);
    auto longitude = archived_real(message.aux->values[1]);
    if (latitude && longitude) location = RecordedLocation{RecordedLocation::Kind::simulated, *latitude, *longitude, {}};
  } else if (location_channel && *selector == dvt::kStopLocationSimulationSelector) {
    location = RecordedLocation{RecordedLocation::Kind::cleared, 0, 0, {}};
  }
  // Unknown or malformed messages are not counted as location requests. They get an error reply
  // only when the sender expects one; otherwise they are ignored and the connection goes on.
  if (!location) co_return header.expects_reply ? co_await connection.error_reply(message) : true;
  co_return co_await answer_location_request(connection, message, location);
}

asio::awaitable<bool> InstrumentsHub::answer_location_request(Connection& connection, const dvt::Message& request,
                                                              std::optional<RecordedLocation> location) {
  const HubFaults current = faults();
  std::size_t received = 0;
  Observer observer;
  {
    std::lock_guard lock(mutex_);
    // Counted before any fault applies, so location_requests includes requests that end the
    // connection or get an error reply.
    received = ++location_requests_;
    if (location) {
      location->at = clock_->wall_now();
      locations_.push_back(*location);
      // The observer is copied under the lock and called after it is released. It can therefore
      // call locations() or other locking getters without deadlocking on the non-recursive mutex.
      observer = observer_;
    }
  }
  if (observer) observer(*location);
  // Example: with close_after_requests 2, the first request is answered; the second is recorded,
  // then the connection ends without a reply.
  if (current.close_after_requests && received >= *current.close_after_requests) co_return false;
  if (current.reply_delay > korvane::base::Duration::zero()) {
    // A failed sleep ends the connection with the request unanswered.
    if (!co_await clock_->sleep_for(current.reply_delay)) co_return false;
  }
  // The phone's own messages on the computer's channel carry its negated code.
  const std::int32_t wire_channel = dvt::local_channel_code(request.message_header.channel, 0);
  // Each notice is a new hub-started message with its own identifier, and all of them go out
  // before the reply.
  for (std::size_t i = 0; i < current.unsolicited_before_reply; ++i) {
    if (!co_await connection.send_new(wire_channel, kNoticeSelector)) co_return false;
  }
  // The location is already recorded and observed at this point; only the answer turns into an
  // error.
  if (current.error_replies) co_return co_await connection.error_reply(request);
  const dvt::ByteVector no_payload;
  co_return co_await connection.reply(request, no_payload);
}

}  // namespace phonesim::instruments
