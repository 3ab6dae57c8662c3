#pragma once

// Road packs built from real OpenStreetMap extracts by the build (tools/packbuild). Tests that
// need one skip when the extracts were not there to build it, and fail in CI.

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "core/roads/pack_reader.hpp"
#include "support/required.hpp"

namespace korvane::core::roads::test {

inline std::filesystem::path fixture_pack_path(const std::string& slug) {
  return std::filesystem::path(KORVANE_BINARY_DIR) / "fixtures" / "roads" / (slug + ".rgraph");
}

// What a test that finds no pack names as missing.
inline std::string missing_pack_text(const std::string& slug) {
  return "road pack fixture " + fixture_pack_path(slug).string() +
         " (the build makes it from the OpenStreetMap extracts in ../shared/data/osm beside the clone)";
}

// The opened pack with its grid, loaded once per test program; null when it is missing.
inline std::shared_ptr<const RoadGraph> fixture_graph(const std::string& slug) {
  static std::map<std::string, std::shared_ptr<const RoadGraph>> cache;
  if (auto it = cache.find(slug); it != cache.end()) {
    return it->second;
  }
  std::shared_ptr<const RoadGraph> graph;
  if (auto read = read_road_pack(fixture_pack_path(slug), SnapGridBuild::alongside)) {
    graph = std::make_shared<const RoadGraph>(std::move(*read));
  }
  return cache[slug] = graph;
}

}  // namespace korvane::core::roads::test
