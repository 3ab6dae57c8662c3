/*
 * Builds the catalogue JSON for one pack: a single entry made from the slug, the URL, the byte
 * size and the pack header's name, bounds and attribution, printed with a two-space indent and a
 * final newline.
 */
#include "catalogue_entry.hpp"

#include <nlohmann/json.hpp>

namespace korvane::packbuild {

std::string catalogue_document(const std::string& slug, const std::string& url, std::uint64_t bytes,
                               const core::roads::PackHeader& header) {
  // ordered_json keeps keys in insertion order, so the entry lists them as written here rather
  // than sorted.
  nlohmann::ordered_json entry;
  entry["slug"] = slug;
  entry["name"] = header.name;
  entry["url"] = url;
  entry["bytes"] = bytes;
  entry["bounds"] = {header.min_lon, header.min_lat, header.max_lon, header.max_lat};
  entry["attribution"] = header.attribution;
  nlohmann::ordered_json document;
  document["packs"] = nlohmann::ordered_json::array({entry});
  return document.dump(2) + "\n";
}

}  // namespace korvane::packbuild
