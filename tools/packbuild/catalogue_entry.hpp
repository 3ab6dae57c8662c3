#pragma once

#include <cstdint>
#include <string>

#include "core/roads/road_graph.hpp"

namespace korvane::packbuild {

// The road pack catalogue document announcing one pack: {"packs": [{slug, name, url, bytes,
// bounds [west, south, east, north], attribution}]}, bounds equal to the pack header's.
std::string catalogue_document(const std::string& slug, const std::string& url, std::uint64_t bytes,
                               const core::roads::PackHeader& header);

}  // namespace korvane::packbuild
