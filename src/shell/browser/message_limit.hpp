#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <gio/gio.h>

namespace korvane::shell::browser {

// Follows the frame headers of a WebSocket byte stream from the page and adds up the payload of
// each message across its fragments, so that a message can be refused as soon as a header
// announces more than the cap, before its payload is read.
class MessageSizeTracker {
 public:
  explicit MessageSizeTracker(std::uint64_t max_message_bytes) : max_message_bytes_(max_message_bytes) {}

  // Takes the next bytes of the stream; false once a message has passed the cap (and from then on).
  bool feed(std::span<const std::byte> bytes);

 private:
  // Longest frame header: 2 bytes, an 8-byte length, a 4-byte mask key.
  static constexpr std::size_t max_header_bytes = 14;

  bool take_header();

  std::uint64_t max_message_bytes_;
  std::uint64_t message_bytes_ = 0;   // payload of the message so far, its fragments included
  std::uint64_t payload_left_ = 0;    // payload bytes of the current frame still to pass
  std::byte header_[max_header_bytes]{};
  std::size_t header_size_ = 0;
  bool over_ = false;
};

// A stream over `base` whose reads fail (G_IO_ERROR_MESSAGE_TOO_LARGE) once a WebSocket message
// read through it passes `max_message_bytes`; writes go to `base` unchanged. Closing it closes
// `base`. Returns a new reference.
GIOStream* limit_websocket_messages(GIOStream* base, std::uint64_t max_message_bytes);

}  // namespace korvane::shell::browser
