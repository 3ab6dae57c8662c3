// packbuild: OpenStreetMap extract -> road pack (and its catalogue entry).
//
//   packbuild <extract.osm.pbf> <out.rgraph> [--name TEXT] [--slug TEXT] [--url URL]
//             [--catalogue out.json] [--built-unix SECONDS]
//
// The output depends only on the input and the options: the build time is --built-unix, else
// SOURCE_DATE_EPOCH, else the newest timestamp in the extract.

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>

#include <fmt/format.h>

#include "base/fs/files.hpp"
#include "catalogue_entry.hpp"
#include "core/roads/pack_reader.hpp"
#include "core/roads/pack_writer.hpp"
#include "edge_split.hpp"
#include "road_ways.hpp"

namespace {

using namespace korvane;

constexpr std::string_view usage =
    "usage: packbuild <extract.osm.pbf> <out.rgraph> [--name TEXT] [--slug TEXT] [--url URL] "
    "[--catalogue out.json] [--built-unix SECONDS]\n";

// The file name up to its first dot: "region.osm.pbf" gives "region".
std::string stem_of(const std::filesystem::path& path) {
  std::string stem = path.filename().string();
  return stem.substr(0, stem.find('.'));
}

// Returns 2 for a malformed command line. Returns 1 for an extract with missing locations or for
// any failure to encode, write or reopen. Returns 0 after printing a summary.
int run(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << usage;
    return 2;
  }
  const std::filesystem::path input = argv[1];
  const std::filesystem::path output = argv[2];
  std::map<std::string, std::string> options;
  // Options come in key/value pairs after the two paths. A lone trailing key or a key without "--"
  // is a usage error, and a repeated key keeps its last value.
  for (int i = 3; i < argc; i += 2) {
    const std::string key = argv[i];
    if (i + 1 >= argc || !key.starts_with("--")) {
      std::cerr << usage;
      return 2;
    }
    options[key.substr(2)] = argv[i + 1];
  }
  const auto option = [&](const std::string& key, std::string fallback) {
    const auto it = options.find(key);
    return it == options.end() ? fallback : it->second;
  };

  const auto started = std::chrono::steady_clock::now();
  const packbuild::RoadWays roads = packbuild::read_road_ways(input);
  // Any count above zero stops the run before anything is written.
  if (roads.missing_locations > 0) {
    std::cerr << fmt::format(
        "packbuild: {} nodes of {} roads have no location in {}; the extract was cut without its "
        "ways' complete nodes (cut it with `osmium extract --strategy complete_ways`), refusing to build\n",
        roads.missing_locations, roads.ways_missing_locations, input.string());
    return 1;
  }
  // The extract's newest timestamp is the default, SOURCE_DATE_EPOCH replaces it, and --built-unix
  // replaces both. std::stoull throws on text that is not a number, and main reports that with
  // status 1.
  std::uint64_t built_unix = roads.newest_unix;
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH")) {
    built_unix = std::stoull(epoch);
  }
  if (options.contains("built-unix")) {
    built_unix = std::stoull(options["built-unix"]);
  }
  const std::string slug = option("slug", stem_of(output));
  // osm_unix always stays the extract's newest timestamp, whatever the build time is set to.
  const packbuild::PackStrings strings{
      .name = option("name", stem_of(input)),
      .source = input.filename().string(),
      .attribution = "© OpenStreetMap contributors",
      .osm_unix = roads.newest_unix,
      .built_unix = built_unix,
  };
  const auto bytes = core::roads::encode_road_pack(packbuild::split_into_edges(roads, strings));
  if (!bytes) {
    std::cerr << "packbuild: " << bytes.error() << "\n";
    return 1;
  }
  // A view over the encoded bytes, without a copy, for the text-based writer.
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (auto written = base::fs::write_atomic(output, text); !written) {
    std::cerr << "packbuild: cannot write " << output << ": " << written.error().message() << "\n";
    return 1;
  }
  // Read back what was written: the pack must open, and the catalogue takes its header's bounds.
  auto graph = core::roads::parse_road_pack(*bytes);
  if (!graph) {
    std::cerr << "packbuild: the written pack does not open: " << graph.error().text() << "\n";
    return 1;
  }
  if (options.contains("catalogue")) {
    // The URL defaults to the slug with ".rgraph" appended, and the size is the written pack's
    // byte count.
    const std::string document = packbuild::catalogue_document(slug, option("url", slug + ".rgraph"),
                                                                bytes->size(), graph->header);
    if (auto written = base::fs::write_atomic(options["catalogue"], document); !written) {
      std::cerr << "packbuild: cannot write the catalogue: " << written.error().message() << "\n";
      return 1;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The edge, node and point counts come from the header of the reopened pack.
  std::cout << fmt::format("packbuild: {} ways -> {} edges, {} nodes, {} points, {} bytes in {:.3f} s\n",
                           roads.ways.size(), graph->header.edge_count, graph->header.node_count,
                           graph->header.point_count, bytes->size(), seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Exceptions from reading the extract, parsing numbers or anywhere else in run end with status 1
  // and a message.
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "packbuild: " << error.what() << "\n";
    return 1;
  }
}
