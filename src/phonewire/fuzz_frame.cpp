// Feeds arbitrary bytes to the service-frame answer path: the property-list body and the
// mapping of its "Error" entry.
#include <cstddef>
#include <cstdint>
#include <span>

#include "phonewire/connection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)phonewire::decode_answer_frame(std::span<const std::uint8_t>(data, size));
  return 0;
}
