#include <cstddef>
#include <cstdint>
#include <span>

#include "phonewire/services/dvt/keyed_archive.hpp"
#include "plist/plist.hpp"

// Unarchives arbitrary bytes; whatever decodes is rendered and archived again.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace phonewire::services::dvt;
  auto value = unarchive(std::span(data, size));
  if (!value) return 0;
  (void)plist::to_debug_string(*value);
  if (auto archived = archive(*value)) (void)unarchive(*archived);
  return 0;
}
