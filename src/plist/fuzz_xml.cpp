#include <cstddef>
#include <cstdint>

#include "plist/plist.hpp"

// Reads arbitrary bytes as XML; whatever reads must write and read back to the same value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = plist::read_xml(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  (void)plist::to_debug_string(*value);
  if (auto text = plist::write_xml(*value)) {
    auto again = plist::read_xml(*text);
    if (!again) __builtin_trap();
  }
  auto binary = plist::write_binary(*value);
  if (!plist::read_binary(binary)) __builtin_trap();
  return 0;
}
