/*
 * Looks up files compiled into the executable by binary search, over the page's table and the
 * bridge scripts' table, both sorted by path.
 */
#include "shell/embedded_assets.hpp"

#include <algorithm>

namespace korvane::shell {
namespace {

std::optional<EmbeddedAsset> find_in(std::span<const EmbeddedAsset> table, std::string_view path) {
  // lower_bound needs the table sorted by path; a path that is absent lands on a neighbour or on
  // the end, hence the equality check.
  const auto found = std::ranges::lower_bound(table, path, {}, &EmbeddedAsset::path);
  if (found == table.end() || found->path != path) return std::nullopt;
  return *found;
}

}  // namespace

std::optional<EmbeddedAsset> find_embedded_asset(std::string_view path) { return find_in(embedded_asset_table(), path); }

std::optional<EmbeddedAsset> find_bridge_script(std::string_view name) { return find_in(bridge_script_table(), name); }

}  // namespace korvane::shell
