/*
 * Runs the place search, reverse lookup and own-position commands. Search and reverse lookup check
 * any coordinate first, then run on the blocking pool with the app state's places clients. The
 * own-position command asks the position source shared with the application and waits at most
 * here_limit. Any failure from these steps rejects the call with its error.
 */
#include "app/commands/places_commands.hpp"

#include <chrono>
#include <utility>

#include "app/places/here.hpp"
#include "app/places/places_clients.hpp"
#include "app/places/search.hpp"
#include "base/json/write.hpp"

namespace korvane::app::commands {
namespace {

// This is the longest here_locate waits for a position fix.
constexpr std::chrono::seconds here_limit{15};

}  // namespace

asio::awaitable<CommandResult> places_search(AppHandle app, std::shared_ptr<AppState> state, std::string query,
                                             std::optional<CoordinateDto> bias, std::optional<BoundsDto> bounds,
                                             std::optional<double> zoom) {
  if (bias) {
    // An invalid bias rejects the whole search before any lookup. The checked point itself is
    // discarded, and the raw bias is passed on.
    if (auto point = checked(*bias); !point) co_return std::unexpected(point.error());
  }
  places::SearchRequest request{std::move(query), bias, std::nullopt, zoom};
  // The bounds are copied field by field, in west, south, east, north order.
  if (bounds) request.bounds = places::Bounds{bounds->west, bounds->south, bounds->east, bounds->north};
  auto rows = co_await places::search_places(state->places(), app->runtime().blocking_pool(), request);
  if (!rows) co_return std::unexpected(rows.error());
  co_return places::places_to_json(*rows);
}

asio::awaitable<CommandResult> places_reverse(AppHandle app, std::shared_ptr<AppState> state, CoordinateDto at) {
  if (auto point = checked(at); !point) co_return std::unexpected(point.error());
  auto line = co_await places::reverse_lookup(state->places(), app->runtime().blocking_pool(), at);
  if (!line) co_return std::unexpected(line.error());
  // A lookup that succeeds but finds no place answers JSON null. A failed lookup rejects instead.
  if (!*line) co_return std::string("null");
  std::string out;
  base::json::append_string(out, **line);
  co_return out;
}

asio::awaitable<CommandResult> here_locate(AppHandle app) {
  auto source = app->shared().get<platform::PositionSource>();
  // With no position source shared with the application, the call rejects at once with an
  // unavailable location error instead of waiting.
  if (!source) {
    platform::PositionFailure missing{platform::PositionFailure::Kind::unavailable, "no location service is set up"};
    co_return std::unexpected(places::location_error(missing));
  }
  auto fix = co_await places::locate_here(source, here_limit);
  if (!fix) co_return std::unexpected(fix.error());
  co_return places::here_fix_to_json(*fix);
}

}  // namespace korvane::app::commands
