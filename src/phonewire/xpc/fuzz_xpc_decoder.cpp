// Fuzzes the XPC message decoder: any bytes either decode or fail cleanly, and whatever decodes
// encodes to bytes that decode and encode to the same bytes again (values are compared by their
// encoding, since a NaN never equals itself). A decoded body is also read as the service
// directory's answer, through its property-list form.
#include <cstdlib>

#include "phonewire/services/rsd.hpp"
#include "phonewire/xpc/to_plist.hpp"
#include "phonewire/xpc/xpc_format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace phonewire::xpc;
  const std::span<const std::uint8_t> bytes(data, size);
  auto message = decode_xpc_message(bytes);
  if (message) {
    const auto encoded = encode_xpc_message(*message, *message->message_id);
    const auto again = decode_xpc_message(encoded);
    if (!again || encode_xpc_message(*again, *again->message_id) != encoded) std::abort();
    if (message->message) (void)phonewire::services::read_handshake_answer(xpc_to_plist(*message->message));
  }
  XpcCursor cursor{bytes};
  (void)decode_xpc_object(cursor);
  if (cursor.position > size) std::abort();
  return 0;
}
