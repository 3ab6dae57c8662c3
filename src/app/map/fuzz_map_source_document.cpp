// Feeds arbitrary bytes to the readers of the hand-written map configuration: the map source
// document (map.json) and the streamed-tile configuration (tiles.json).

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/map/map_source_file.hpp"
#include "app/map/remote_tiles.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto source = korvane::app::map::parse_map_source_document(text)) {
    std::string out;
    korvane::app::map::map_source_to_json(*source, out);
  }
  (void)korvane::app::map::parse_remote_tiles(text);
  return 0;
}
