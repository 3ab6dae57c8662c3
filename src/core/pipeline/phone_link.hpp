#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/ddi/ddi_folder.hpp"
#include "core/device/device_error.hpp"
#include "core/observe/observe.hpp"

namespace korvane::core::pipeline {

// The seam between the simulation core and the device wire. Every operation that the
// preparation pipeline and the session task perform on a phone goes through the interfaces
// below; the device-protocol library implements them (multiplexer, lockdown, tunnel,
// instruments), and tests implement them with scripted fakes.
//
// Common rules for implementations:
// - Operations are asynchronous and run on the calling session's task; they must honour asio
//   cancellation (the session drops a connection attempt by cancelling it) and release what
//   they opened when cancelled or destroyed.
// - Device-protocol failures come back as PhonewireError; the core maps them with
//   device_error_from. Operations that already have core semantics return DeviceError.
// - Objects returned (tunnel, instruments connection, location channel, heartbeat connection)
//   are owned by the caller; dropping one closes it and stops its background tasks.

using device::DeviceError;
using device::PhonewireError;

template <typename T>
using WireResult = std::expected<T, PhonewireError>;
template <typename T>
using DeviceResult = std::expected<T, DeviceError>;

// The Developer Mode service's requests, by their "action" number.
enum class DeveloperModeAction : std::int64_t { reveal = 0, status = 3 };

// A Developer Mode answer, reduced to the two entries the core reads.
struct DeveloperModeAnswer {
  enum class Entry : std::uint8_t { missing, is_true, is_false, not_boolean };
  Entry success = Entry::missing;
  Entry status = Entry::missing;
};

// One message from the phone's heartbeat service, reduced to the two entries the core reads.
struct HeartbeatMessage {
  enum class Interval : std::uint8_t { absent, unsigned_integer, negative_integer, not_integer };
  Interval interval_form = Interval::absent;
  std::uint64_t interval_secs = 0;     // when `unsigned_integer`
  std::optional<std::string> command;  // "Command", when it is text
};

// The phone's heartbeat service connection (opened through lockdown, TLS when asked).
class HeartbeatConnection {
 public:
  virtual ~HeartbeatConnection() = default;
  // Reads one message; an "Error" answer, a malformed frame or a closed stream is an error.
  virtual asio::awaitable<WireResult<HeartbeatMessage>> read_message() = 0;
  // Sends {"Command": "Polo"}.
  virtual asio::awaitable<WireResult<void>> send_polo() = 0;
};

// The location-simulation channel of an instruments connection. Each request sends one message
// and completes when the phone's next message arrives on the channel. Implementations should
// bound how long they wait for it; the session also bounds every request it makes, and when it
// gives up on one it drops the whole connection, so a late answer never pairs with a later
// request.
class LocationChannel {
 public:
  virtual ~LocationChannel() = default;
  // A failed request notes the phone's raw error as the detail of `observe`.
  virtual asio::awaitable<DeviceResult<void>> simulate_location(double latitude, double longitude,
                                                                observe::Observe observe) = 0;
  virtual asio::awaitable<DeviceResult<void>> clear_location(observe::Observe observe) = 0;
};

// An instruments connection ("dvt") whose reader runs and whose capabilities were announced.
class InstrumentsConnection {
 public:
  virtual ~InstrumentsConnection() = default;
  // Opens "com.apple.instruments.server.services.LocationSimulation" on the next local channel
  // code. A reply with a payload, or none at all, is an UnexpectedResponse ("unexpected
  // response"); a stopped reader is a Socket error ("remote server connection closed").
  virtual asio::awaitable<WireResult<std::unique_ptr<LocationChannel>>> open_location_channel() = 0;
};

// A TCP connection to a port of the phone through the tunnel.
class TunnelStream {
 public:
  virtual ~TunnelStream() = default;
};

// An open tunnel with the phone's service directory, read when it opened.
class DeviceTunnel {
 public:
  virtual ~DeviceTunnel() = default;
  // The port of a service in the directory; none when the directory does not list it.
  virtual std::optional<std::uint16_t> service_port(std::string_view service) const = 0;
  virtual asio::awaitable<WireResult<std::unique_ptr<TunnelStream>>> connect_tcp(std::uint16_t port) = 0;
  // Builds the instruments connection over `stream` (first message identifier 1, first local
  // channel code 1, channel 0 named "ctrl"), starts its reader and sends the capabilities
  // announcement on channel 0 without waiting for a reply.
  virtual asio::awaitable<WireResult<std::shared_ptr<InstrumentsConnection>>> start_instruments(
      std::unique_ptr<TunnelStream> stream) = 0;
};

// An open connection to the phone's image mounter.
class ImageMounter {
 public:
  virtual ~ImageMounter() = default;
  // LookupImage: whether a personalised image is mounted.
  virtual asio::awaitable<WireResult<bool>> personalized_image_mounted() = 0;
  // Personalises the image for this phone (its own manifest, else a ticket from the signing
  // service over a fresh mounter connection), uploads it and mounts it with its trust cache.
  virtual asio::awaitable<WireResult<void>> mount_personalized_image(const ddi::DdiBuild& build,
                                                                     std::uint64_t unique_chip_id) = 0;
};

// One phone: the shared device provider every connection to it is made through.
class PhoneLink {
 public:
  virtual ~PhoneLink() = default;
  virtual std::string udid() const = 0;
  // Opens a fresh Developer Mode service connection, sends {"action": n} (an integer), reads
  // one answer and closes the connection.
  virtual asio::awaitable<WireResult<DeveloperModeAnswer>> developer_mode_request(DeveloperModeAction action) = 0;
  // Opens the tunnel with its own attempts and pauses; device errors are mapped (and recorded
  // in `observe`) by the implementation.
  virtual asio::awaitable<DeviceResult<std::unique_ptr<DeviceTunnel>>> open_tunnel(observe::Observe observe) = 0;
  // Connects to "com.apple.mobile.heartbeat" through lockdown.
  virtual asio::awaitable<WireResult<std::unique_ptr<HeartbeatConnection>>> connect_heartbeat() = 0;
  // Connects to "com.apple.mobile.mobile_image_mounter" through lockdown.
  virtual asio::awaitable<WireResult<std::unique_ptr<ImageMounter>>> connect_image_mounter() = 0;
  // Lockdown's "UniqueChipID", read inside a lockdown session; a value that is not a
  // non-negative integer is UnexpectedResponse "UniqueChipID was not an integer".
  virtual asio::awaitable<WireResult<std::uint64_t>> read_unique_chip_id() = 0;
  // Lockdown's "ProductVersion", read without a session; none when it cannot be read as text.
  virtual asio::awaitable<std::optional<std::string>> read_product_version() = 0;
};

}  // namespace korvane::core::pipeline
