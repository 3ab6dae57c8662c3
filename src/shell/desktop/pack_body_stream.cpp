/*
 * Implements a GObject input stream that reads a pack response body chunk by chunk; the Pieces
 * state is allocated by pack_body_stream_new and freed when the stream is finalised.
 */
#include "shell/desktop/pack_body_stream.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace korvane::shell::desktop {
namespace {

// Holds the body, the chunk being read, and how far into that chunk reads have gone.
struct Pieces {
  app::map::ResponseBody body;
  std::string piece;
  std::size_t offset = 0;
};

struct PackBodyStream {
  GInputStream parent;
  Pieces* pieces;
};

struct PackBodyStreamClass {
  GInputStreamClass parent_class;
};

GType pack_body_stream_get_type();
// NOLINTNEXTLINE: GObject's type boilerplate.
G_DEFINE_TYPE(PackBodyStream, pack_body_stream, G_TYPE_INPUT_STREAM)

gssize read_fn(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
  Pieces& pieces = *reinterpret_cast<PackBodyStream*>(stream)->pieces;
  // When the current chunk has been fully read, the next one is pulled. An empty chunk signals the
  // end of the body, and 0 is returned.
  if (pieces.offset == pieces.piece.size()) {
    auto next = pieces.body.next_chunk();
    if (!next) {
      g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "pack read failed: %s", next.error().message().c_str());
      return -1;
    }
    pieces.piece = std::move(*next);
    pieces.offset = 0;
    if (pieces.piece.empty()) return 0;
  }
  // Each read copies at most what remains in the current chunk. A 10-byte chunk read with a count
  // of 4 yields 4, 4, then 2 bytes before the next chunk is pulled.
  const std::size_t n = std::min<std::size_t>(count, pieces.piece.size() - pieces.offset);
  std::memcpy(buffer, pieces.piece.data() + pieces.offset, n);
  pieces.offset += n;
  return static_cast<gssize>(n);
}

void finalize(GObject* object) {
  // Frees the body and its state before the parent class finalises.
  delete reinterpret_cast<PackBodyStream*>(object)->pieces;
  G_OBJECT_CLASS(pack_body_stream_parent_class)->finalize(object);
}

void pack_body_stream_class_init(PackBodyStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = read_fn;
}

// Starts as null; pack_body_stream_new sets it right after construction.
void pack_body_stream_init(PackBodyStream* self) { self->pieces = nullptr; }

}  // namespace

GInputStream* pack_body_stream_new(app::map::ResponseBody body) {
  auto* stream = static_cast<PackBodyStream*>(g_object_new(pack_body_stream_get_type(), nullptr));
  stream->pieces = new Pieces{std::move(body), {}, 0};
  return G_INPUT_STREAM(stream);
}

}  // namespace korvane::shell::desktop
