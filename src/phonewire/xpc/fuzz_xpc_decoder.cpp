// Fuzzes the XPC message decoder: any bytes either decode or fail cleanly, and whatever decodes
// encodes back to a message that decodes to the same value.
#include <cstdlib>

#include "phonewire/xpc/xpc_format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace phonewire::xpc;
  const std::span<const std::uint8_t> bytes(data, size);
  auto message = decode_xpc_message(bytes);
  if (message) {
    const auto again = decode_xpc_message(encode_xpc_message(*message, *message->message_id));
    if (!again || again->message != message->message || again->flags != message->flags) std::abort();
  }
  XpcCursor cursor{bytes};
  (void)decode_xpc_object(cursor);
  if (cursor.position > size) std::abort();
  return 0;
}
