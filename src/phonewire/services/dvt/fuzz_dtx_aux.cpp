#include <cstddef>
#include <cstdint>
#include <span>

#include "phonewire/services/dvt/message.hpp"

// Decodes arbitrary bytes as an aux block and as a whole message body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace phonewire::services::dvt;
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto aux = decode_aux(bytes)) {
    for (const auto& value : aux->values) (void)value.display();
    (void)encode_aux(aux->values);
  }
  if (auto message = decode_message_body(MessageHeader{}, bytes)) (void)to_debug_string(*message);
  return 0;
}
