// Feeds arbitrary bytes to the readers of what the map services answer: the coarse position
// (near.json) and the world overview manifest.

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/map/coarse_location.hpp"
#include "app/map/overview_updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto near = korvane::app::map::parse_near(text)) (void)korvane::app::map::near_to_json(*near);
  (void)korvane::app::map::parse_manifest(text);
  return 0;
}
