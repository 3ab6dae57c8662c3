#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/application.hpp"
#include "app/error.hpp"
#include "app/graphs/catalogue.hpp"
#include "app/graphs/graphs.hpp"
#include "core/coordinate.hpp"

// Fetching a missing region's road pack from the maker's catalogue: the catalogue answer and
// its cache, the download into the packs folder with its limits, and the "packs://download"
// events the interface shows.
namespace korvane::app::graphs {

inline constexpr std::string_view pack_download_event = "packs://download";

// The payload of "packs://download".
struct PackDownloadDto {
  enum class State { downloading, ready, failed };
  State state = State::downloading;
  std::string name;
  std::string slug;
  std::uint64_t bytes = 0;  // as the catalogue states it
  std::optional<AppError> reason;  // for "failed"
};

// {"state","name","slug","bytes","reason"} in that order, compact.
std::string pack_download_to_json(const PackDownloadDto& download);

// The allowed catalogue entries, from the remembered answer while it is fresh, else asked anew
// (conditionally when an ETag is known). Never fails: problems are logged, and a failed or
// rate-limited request keeps the previous entries for about a minute.
asio::awaitable<std::vector<Published>> fetch_catalogue(Graphs& graphs, Application& app);

// Downloads one entry's pack into the packs folder ("<slug>.rgraph.part", streamed within the
// size limit), verifies it by opening it, installs it as "<slug>.rgraph" and caches its graph.
asio::awaitable<std::expected<SharedGraph, AppError>> download_road_pack(Graphs& graphs, Application& app,
                                                                        const Published& entry);

// A graph for the points from a pack installed meanwhile or downloaded now, or null. One
// download runs at a time; a slug whose download failed is left alone for five minutes. Never
// fails: download problems reach the interface through "packs://download".
asio::awaitable<SharedGraph> ensure_road_pack(Graphs& graphs, Application& app, std::vector<core::Coordinate> points);

}  // namespace korvane::app::graphs
