#include <cstddef>
#include <cstdint>

#include "plist/plist.hpp"

// Reads arbitrary bytes as a binary property list; whatever reads must write and read back.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = plist::read_binary(std::span(data, size));
  if (!value) return 0;
  (void)plist::to_debug_string(*value);
  auto binary = plist::write_binary(*value);
  auto again = plist::read_binary(binary);
  if (!again) __builtin_trap();
  (void)plist::write_xml(*value);
  return 0;
}
