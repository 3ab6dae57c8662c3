#include <cstddef>
#include <cstdint>

#include "phonewire/pairing/pairing_file.hpp"

// Parses arbitrary bytes as a stored pair record. A record that reads and writes must read back,
// and writing is stable from then on (the first write may wrap keys that were not PEM).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto file = phonewire::pairing::pairing_file_from_bytes(std::span(data, size));
  if (!file) return 0;
  (void)file->debug();
  auto bytes = phonewire::pairing::pairing_file_to_bytes(*file);
  if (!bytes) return 0;
  auto again = phonewire::pairing::pairing_file_from_bytes(*bytes);
  if (!again) __builtin_trap();
  auto bytes_again = phonewire::pairing::pairing_file_to_bytes(*again);
  if (!bytes_again || *bytes_again != *bytes) __builtin_trap();
  return 0;
}
