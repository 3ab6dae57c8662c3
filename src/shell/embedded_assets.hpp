#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace korvane::shell {

// One file of the web interface, compiled into the executable.
struct EmbeddedAsset {
  std::string_view path;  // relative to the page's folder, '/' separators: "assets/index-abc.js"
  std::string_view mime;  // Content-Type to serve it with
  std::span<const unsigned char> bytes;
};

// The page's file at `path`, or nothing. Without a page in the build every lookup answers nothing.
std::optional<EmbeddedAsset> find_embedded_asset(std::string_view path);

// The script with which a shell gives the page its bridge object ("desktop.js", "browser.js").
std::optional<EmbeddedAsset> find_bridge_script(std::string_view name);

// The tables behind the lookups, sorted by path. The page's table is generated from the built
// page and linked into the executable (tests link a fixture page instead); the bridge scripts'
// table belongs to the shell library.
std::span<const EmbeddedAsset> embedded_asset_table();
std::span<const EmbeddedAsset> bridge_script_table();

}  // namespace korvane::shell
