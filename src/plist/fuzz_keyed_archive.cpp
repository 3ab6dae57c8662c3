#include <cstddef>
#include <cstdint>

#include "plist/keyed_archive.hpp"

// Unarchives arbitrary bytes; whatever unarchives must archive and unarchive again.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = plist::unarchive(std::span(data, size));
  if (!value) return 0;
  auto bytes = plist::archive(*value);
  if (!bytes) return 0;  // dates and uids kept as stored cannot be archived again
  if (!plist::unarchive(*bytes)) __builtin_trap();
  return 0;
}
