#pragma once

// The simulated phone's instruments service hub ("com.apple.instruments.dtservicehub"): it
// answers the computer's capabilities and channel requests, records every simulated and cleared
// location with its time, and misbehaves when a test asks it to.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/async/notify.hpp"
#include "base/clock.hpp"
#include "phonewire/device_socket.hpp"
#include "phonewire/services/dvt/message.hpp"

namespace phonesim::instruments {

struct RecordedLocation {
  enum class Kind { simulated, cleared };
  Kind kind = Kind::simulated;
  double latitude = 0;  // degrees, as received; 0 for a clear
  double longitude = 0;
  korvane::base::WallTime at;
};

// Faults the hub injects; the default is a well-behaved phone.
struct HubFaults {
  // Answer channel requests with this archived text instead of an empty reply.
  std::optional<std::string> channel_reply_payload;
  // Answer location requests with an error reply.
  bool error_replies = false;
  // Wait this long (on the hub's clock) before answering a location request.
  korvane::base::Duration reply_delay{};
  // Send this many unsolicited messages on the location channel before each answer.
  std::size_t unsolicited_before_reply = 0;
  // Split every frame the hub sends into fragments carrying at most this many body bytes
  // (0: never split).
  std::size_t fragment_size = 0;
  // Cancel each channel right after acknowledging it.
  bool cancel_channels = false;
  // Close the connection when this many location requests have been received (the last one
  // unanswered).
  std::optional<std::size_t> close_after_requests;
};

// One line of JSON for a recorded location: {"udid","latitude","longitude"}, both degrees null
// for a clear.
std::string location_json(std::string_view udid, const RecordedLocation& location);

class InstrumentsHub {
 public:
  using Observer = std::function<void(const RecordedLocation&)>;

  explicit InstrumentsHub(std::shared_ptr<korvane::base::Clock> clock = korvane::base::system_clock());

  void set_faults(HubFaults faults);
  // Told about every location as it is recorded, on the simulator's thread.
  void set_observer(Observer observer);
  std::vector<RecordedLocation> locations() const;
  // Location requests received so far, answered or not.
  std::size_t location_requests() const;

  // Serves one connection until the computer closes it, a frame does not decode, or `close`.
  asio::awaitable<void> serve(phonewire::DeviceSocketPtr socket);
  // Ends the connection being served.
  void close();

 private:
  struct Connection;
  asio::awaitable<bool> handle(Connection& connection, phonewire::services::dvt::Message message);
  asio::awaitable<bool> answer_location_request(Connection& connection, const phonewire::services::dvt::Message& request,
                                                std::optional<RecordedLocation> location);
  HubFaults faults() const;

  std::shared_ptr<korvane::base::Clock> clock_;
  mutable std::mutex mutex_;
  HubFaults faults_;
  Observer observer_;
  std::vector<RecordedLocation> locations_;
  std::size_t location_requests_ = 0;
  bool close_requested_ = false;
  korvane::base::Notify close_signal_;
};

}  // namespace phonesim::instruments
