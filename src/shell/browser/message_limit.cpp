/*
 * Counts the payload of each WebSocket message read from a connection and makes reads fail once a
 * message would pass a cap. MessageSizeTracker walks the byte stream one frame header at a time
 * and skips payload bytes without keeping them. The LimitedInput GObject stream wraps the
 * connection's input stream and feeds every successful read, blocking or non-blocking, to its
 * tracker; a refusal becomes G_IO_ERROR_MESSAGE_TOO_LARGE. limit_websocket_messages pairs that
 * stream with the connection's own output stream and keeps the original stream alive until the
 * pair goes.
 */
#include "shell/browser/message_limit.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

namespace korvane::shell::browser {

bool MessageSizeTracker::feed(std::span<const std::byte> bytes) {
  // Each pass either skips payload of the current frame or adds one byte to the header; once over_
  // is set, the rest of the input is left unread and the answer stays false.
  while (!over_ && !bytes.empty()) {
    if (payload_left_ > 0) {
      // The count is at most bytes.size(), so narrowing the 64-bit remainder back to size_t cannot
      // lose bits.
      const auto skipped = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, bytes.size()));
      payload_left_ -= skipped;
      bytes = bytes.subspan(skipped);
      continue;
    }
    // take_header resets header_size_ as soon as a header is complete, and no header is longer
    // than 14 bytes, so header_ cannot overrun.
    header_[header_size_++] = bytes.front();
    bytes = bytes.subspan(1);
    // Its result is not needed here: an incomplete header keeps gathering, and a complete one has
    // already set payload_left_.
    take_header();
  }
  return !over_;
}

// Reads the frame header gathered so far; true once it was complete and has been taken.
bool MessageSizeTracker::take_header() {
  if (header_size_ < 2) return false;
  const auto first = std::to_integer<unsigned>(header_[0]);
  const auto second = std::to_integer<unsigned>(header_[1]);
  const unsigned short_length = second & 0x7FU;
  // Example: a second byte of 0xFE gives length code 126 with the mask bit set, so the header is
  // complete at 2 + 2 + 4 = 8 bytes.
  const std::size_t length_bytes = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
  const std::size_t mask_bytes = (second & 0x80U) != 0 ? 4 : 0;
  if (header_size_ < 2 + length_bytes + mask_bytes) return false;

  std::uint64_t length = short_length;
  if (length_bytes > 0) {
    length = 0;
    // The extended length is big-endian: bytes 0x01 0x00 give 256.
    for (std::size_t i = 0; i < length_bytes; ++i) length = (length << 8) | std::to_integer<unsigned>(header_[2 + i]);
  }
  header_size_ = 0;
  payload_left_ = length;
  const unsigned opcode = first & 0x0FU;
  if (opcode >= 0x8) return true;  // control frames stand between fragments and belong to no message
  // Compared as a subtraction so a huge announced length cannot overflow a sum; message_bytes_
  // never exceeds the cap, so the subtraction cannot wrap. Example: cap 100, 60 bytes so far, a
  // 50-byte frame: 50 > 40, refused.
  if (length > max_message_bytes_ - message_bytes_) {
    over_ = true;
    return true;
  }
  const bool last_fragment = (first & 0x80U) != 0;
  // A final fragment ends the message, so the running total starts again at zero; a non-final one
  // adds its length.
  message_bytes_ = last_fragment ? 0 : message_bytes_ + length;
  return true;
}

}  // namespace korvane::shell::browser

// ---- the limiting input stream (GObject) ----

namespace {

using korvane::shell::browser::MessageSizeTracker;

struct LimitedInput {
  GInputStream parent;
  GInputStream* base;
  MessageSizeTracker* tracker;
};
struct LimitedInputClass {
  GInputStreamClass parent;
};

GType limited_input_get_type();
void limited_input_pollable_init(GPollableInputStreamInterface* iface);

G_DEFINE_TYPE_WITH_CODE(LimitedInput, limited_input, G_TYPE_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM, limited_input_pollable_init))

#define LIMITED_INPUT(object) (G_TYPE_CHECK_INSTANCE_CAST((object), limited_input_get_type(), LimitedInput))

gssize checked(LimitedInput* self, gssize count, const void* buffer, GError** error) {
  // End of stream (0) and errors (-1, with the base stream's error already set) pass through
  // unchecked.
  if (count <= 0) return count;
  if (self->tracker->feed({static_cast<const std::byte*>(buffer), static_cast<std::size_t>(count)})) return count;
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE, "message too large");
  return -1;
}

gssize limited_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  auto* self = LIMITED_INPUT(stream);
  // The bytes are already in the caller's buffer when checked; on refusal the read reports -1 and
  // an error instead of a count.
  return checked(self, g_input_stream_read(self->base, buffer, count, cancellable, error), buffer, error);
}

gboolean limited_close(GInputStream* stream, GCancellable* cancellable, GError** error) {
  // Only the wrapped input is closed here; the socket is closed through the base stream held by
  // limit_websocket_messages.
  return g_input_stream_close(LIMITED_INPUT(stream)->base, cancellable, error);
}

gboolean limited_can_poll(GPollableInputStream* stream) {
  return g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(LIMITED_INPUT(stream)->base));
}

gboolean limited_is_readable(GPollableInputStream* stream) {
  return g_pollable_input_stream_is_readable(G_POLLABLE_INPUT_STREAM(LIMITED_INPUT(stream)->base));
}

// Readiness is the wrapped stream's: its own source serves (the callback is handed the wrapped
// stream, which the socket's reader does not look at).
GSource* limited_create_source(GPollableInputStream* stream, GCancellable* cancellable) {
  return g_pollable_input_stream_create_source(G_POLLABLE_INPUT_STREAM(LIMITED_INPUT(stream)->base), cancellable);
}

gssize limited_read_nonblocking(GPollableInputStream* stream, void* buffer, gsize count, GError** error) {
  auto* self = LIMITED_INPUT(stream);
  const gssize got =
      g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(self->base), buffer, count, nullptr, error);
  return checked(self, got, buffer, error);
}

void limited_input_pollable_init(GPollableInputStreamInterface* iface) {
  iface->can_poll = limited_can_poll;
  iface->is_readable = limited_is_readable;
  iface->create_source = limited_create_source;
  iface->read_nonblocking = limited_read_nonblocking;
}

void limited_finalize(GObject* object) {
  auto* self = LIMITED_INPUT(object);
  // Drops the reference taken on the wrapped input stream and frees the tracker allocated for this
  // stream.
  g_object_unref(self->base);
  delete self->tracker;
  G_OBJECT_CLASS(limited_input_parent_class)->finalize(object);
}

void limited_input_class_init(LimitedInputClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = limited_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = limited_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = limited_close;
}

void limited_input_init(LimitedInput*) {}

}  // namespace

namespace korvane::shell::browser {

GIOStream* limit_websocket_messages(GIOStream* base, std::uint64_t max_message_bytes) {
  auto* input = LIMITED_INPUT(g_object_new(limited_input_get_type(), nullptr));
  input->base = G_INPUT_STREAM(g_object_ref(g_io_stream_get_input_stream(base)));
  input->tracker = new MessageSizeTracker(max_message_bytes);
  GIOStream* stream = g_simple_io_stream_new(G_INPUT_STREAM(input), g_io_stream_get_output_stream(base));
  // The pair now holds the stream, so this creation reference is released.
  g_object_unref(input);
  // The connection's own stream closes the socket; the pair above only closes its two halves.
  g_object_set_data_full(G_OBJECT(stream), "korvane-base-stream", g_object_ref(base), [](gpointer held) {
    // Errors from closing are ignored; the hold ends when the pair is finalized.
    g_io_stream_close(G_IO_STREAM(held), nullptr, nullptr);
    g_object_unref(held);
  });
  return stream;
}

}  // namespace korvane::shell::browser
