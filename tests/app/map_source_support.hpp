#pragma once

// Helpers of the map source tests: environment variables set for one test, and small packs
// written with chosen zooms, bounds, centre and metadata.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "map_archive_builder.hpp"

namespace korvane::app::map::testing {

// Sets or clears environment variables for the life of the object, restoring them afterwards.
// Every variable the map source reads starts cleared, so no test depends on the caller's shell.
class Environment {
 public:
  Environment() {
    for (const char* name : {"KORVANE_MAP_SOURCE", "KORVANE_TILE_ENDPOINT", "KORVANE_TILE_SCHEMA", "KORVANE_NEAR_URL",
                             "KORVANE_OVERVIEW_MANIFEST", "KORVANE_PACK_CATALOGUE", "KORVANE_PACKS_DIR",
                             "XDG_CONFIG_HOME"})
      unset(name);
  }
  ~Environment() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  void set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    if (saved_.contains(name)) return;
    const char* value = std::getenv(name.c_str());
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

struct PackSpec {
  std::uint8_t min_zoom = 0;
  std::uint8_t max_zoom = 14;
  std::optional<std::array<double, 4>> bounds;
  std::optional<std::array<double, 3>> center;
  std::string metadata = "{}";
};

inline std::string pack_bytes(const PackSpec& spec) {
  ArchiveBuilder builder;
  builder.metadata = spec.metadata;
  builder.header_fields.min_zoom = spec.min_zoom;
  builder.header_fields.max_zoom = spec.max_zoom;
  if (spec.bounds) {
    builder.header_fields.min_lon_e7 = static_cast<std::int32_t>((*spec.bounds)[0] * 1e7);
    builder.header_fields.min_lat_e7 = static_cast<std::int32_t>((*spec.bounds)[1] * 1e7);
    builder.header_fields.max_lon_e7 = static_cast<std::int32_t>((*spec.bounds)[2] * 1e7);
    builder.header_fields.max_lat_e7 = static_cast<std::int32_t>((*spec.bounds)[3] * 1e7);
  }
  if (spec.center) {
    builder.header_fields.center_lon_e7 = static_cast<std::int32_t>((*spec.center)[0] * 1e7);
    builder.header_fields.center_lat_e7 = static_cast<std::int32_t>((*spec.center)[1] * 1e7);
    builder.header_fields.center_zoom = static_cast<std::uint8_t>((*spec.center)[2]);
  }
  builder.add(0, 0, 0, "tile");
  return builder.build();
}

inline void write_pack(const std::filesystem::path& path, const PackSpec& spec = {}) {
  write_file(path, pack_bytes(spec));
}

}  // namespace korvane::app::map::testing
