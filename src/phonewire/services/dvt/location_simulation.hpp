#pragma once

// The phone's location-simulation service: one channel of the instruments connection on which
// the phone is told which position to report, or to report its real one again.

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "phonewire/error.hpp"
#include "phonewire/services/dvt/remote_server.hpp"
#include "plist/error.hpp"

namespace phonewire::services::dvt {

inline constexpr std::string_view kLocationSimulationService = "com.apple.instruments.server.services.LocationSimulation";
inline constexpr std::string_view kSimulateLocationSelector = "simulateLocationWithLatitude:longitude:";
inline constexpr std::string_view kStopLocationSimulationSelector = "stopLocationSimulation";

// Makes the phone report the position (degrees, passed on exactly as given) and waits for the
// reply to this very request, at most the connection's reply timeout. An error reply fails.
asio::awaitable<std::expected<void, PhonewireError>> simulate_location(const DtxChannel& channel, double latitude,
                                                                       double longitude);

// The location requests of one channel. A position is written into a frame the channel keeps,
// encoded once, so a fix goes out without building a message or allocating. Meant for one
// request at a time; one that overlaps another gets a frame of its own.
class LocationSimulation {
 public:
  explicit LocationSimulation(DtxChannel channel) : channel_(std::move(channel)) {}

  // As `simulate_location`.
  asio::awaitable<std::expected<void, PhonewireError>> simulate(double latitude, double longitude);
  const DtxChannel& channel() const { return channel_; }

 private:
  DtxChannel channel_;
  ByteVector frame_;
  bool frame_in_use_ = false;
};

// The frame of a request to report the position, with identifier and channel code 0 (see
// `address_encoded_frame`): byte for byte what `encode_dtx_message` writes for it.
std::expected<ByteVector, PhonewireError> encode_simulate_location(double latitude, double longitude);

// The keyed archive of `value`, as `plist::archive` writes it, without building it each time.
plist::Result<std::vector<std::uint8_t>> archive_real(double value);

// Ends the simulation, so the phone reports its real position again; waits like
// `simulate_location`.
asio::awaitable<std::expected<void, PhonewireError>> clear_location(const DtxChannel& channel);

}  // namespace phonewire::services::dvt
