#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/application.hpp"
#include "app/map/map_source_records.hpp"

namespace korvane::shell {

// The longest start-up waits for the map source before the page's policy goes without it.
inline constexpr std::chrono::milliseconds map_source_wait{2000};

// The origins the page fetches from to draw `source` (its tile addresses, glyphs and sprite),
// each once, in the order first named. Addresses that are not http(s) are left out.
std::vector<std::string> map_source_origins(const app::map::MapSourceDto& source);

// Runs `resolve` as a task on `runtime` and waits at most `bound` for its answer: nothing when
// the task fails or takes longer (it then runs on, and its answer is dropped).
std::optional<app::map::MapSourceDto> resolve_within(base::Runtime& runtime,
                                                     std::function<asio::awaitable<app::map::MapSourceDto>()> resolve,
                                                     std::chrono::milliseconds bound);

// Resolves the map source as `map_source` answers it now, without asking a tile service for its
// top zoom, and gives its origins joined by spaces, ready for the page's "connect-src". Waits at
// most `bound`; past it, or when the resolution fails, the policy names only the tile service of
// this build or run (which it always names). Call it before the page loads.
std::string resolve_map_connect_sources(const app::AppHandle& app, std::chrono::milliseconds bound = map_source_wait);

}  // namespace korvane::shell
