// libFuzzer target: the road-pack catalogue reader on arbitrary text. Whatever it accepts must
// give entries whose bounds are four numbers; the entry checks and the choice must not fail.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/graphs/catalogue.hpp"

using namespace korvane::app::graphs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entries = parse_catalogue(text);
  if (!entries) return 0;
  for (const Published& entry : *entries) {
    (void)catalogue_entry_allowed(entry, "https://tiles.example.com/packs/index.json");
  }
  const korvane::core::Coordinate points[] = {{53.5, 13.2}, {47.1, 9.5}};
  (void)pick_catalogue_pack(*entries, points);
  return 0;
}
