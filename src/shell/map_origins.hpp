#pragma once

#include <string>
#include <vector>

#include "app/application.hpp"
#include "app/map/map_source_records.hpp"

namespace korvane::shell {

// The origins the page fetches from to draw `source` (its tile addresses, glyphs and sprite),
// each once, in the order first named. Addresses that are not http(s) are left out.
std::vector<std::string> map_source_origins(const app::map::MapSourceDto& source);

// Resolves the map source as `map_source` answers it now, and gives its origins joined by
// spaces, ready for the page's "connect-src". Waits for the resolution (its tile probe is
// bounded); call it before the page loads.
std::string resolve_map_connect_sources(const app::AppHandle& app);

}  // namespace korvane::shell
