#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "phonewire/device_socket.hpp"
#include "phonewire/error.hpp"
#include "plist/value.hpp"

namespace phonewire {

namespace pairing {
struct PairingFile;
}

// Largest property-list frame accepted from a phone service, in bytes. Service answers are a
// few kilobytes; disk-image manifests stay well below this.
inline constexpr std::uint32_t kMaxFrameLength = 16u << 20;
// Raw uploads are written in chunks of this many bytes.
inline constexpr std::size_t kRawChunkSize = 65536;

// One connection to one lockdown-style service on a phone: 4-byte big-endian length-framed
// property lists over a stream that can switch to TLS in place. Used by one task at a time.
class DeviceConnection {
 public:
  // A connection without a socket (every operation fails with NoEstablishedConnection).
  DeviceConnection() = default;
  DeviceConnection(DeviceSocketPtr socket, std::string label)
      : socket_(std::move(socket)), label_(std::move(label)) {}

  const std::string& label() const { return label_; }
  // The phone's "UniqueDeviceID" when the connection was opened through lockdown.
  const std::optional<std::string>& udid() const { return udid_; }
  void set_udid(std::optional<std::string> udid) { udid_ = std::move(udid); }

  // The stream, for services that frame their own bytes; null after a failed switch to TLS.
  DeviceSocket* socket() { return socket_.get(); }
  bool has_socket() const { return socket_ != nullptr; }
  DeviceSocketPtr take_socket() { return std::move(socket_); }
  void set_socket(DeviceSocketPtr socket) { socket_ = std::move(socket); }

 private:
  DeviceSocketPtr socket_;
  std::string label_;
  std::optional<std::string> udid_;
};

// Reads one frame and returns its dictionary; an answer carrying "Error" becomes the matching
// error instead.
asio::awaitable<PhonewireResult<plist::Dictionary>> read_plist(DeviceConnection& connection);
// Writes one value (callers pass dictionaries) as one XML property-list frame.
asio::awaitable<PhonewireResult<void>> send_plist(DeviceConnection& connection, const plist::Value& value);
// Writes bytes without framing, in chunks of kRawChunkSize, then flushes.
asio::awaitable<PhonewireResult<void>> send_raw(DeviceConnection& connection, Bytes bytes);

// Turns a frame body into its answer: a property list whose top level is a dictionary, with an
// "Error" entry mapped to its error.
PhonewireResult<plist::Dictionary> decode_answer_frame(std::span<const std::uint8_t> body);
// The error an answer's "Error" entry names; none when the answer has no "Error".
std::optional<PhonewireError> answer_error(const plist::Dictionary& answer);

// Switches the connection to TLS with the pair record's host identity, accepting only a phone
// whose certificate key is the pair record's device certificate key. A failure to build the
// configuration leaves the connection in the clear; a failed handshake leaves it without a
// socket. `legacy` (phones before iOS 5) only adds a warning.
asio::awaitable<PhonewireResult<void>> start_tls(DeviceConnection& connection, const pairing::PairingFile& pairing_file,
                                                 bool legacy);

}  // namespace phonewire
