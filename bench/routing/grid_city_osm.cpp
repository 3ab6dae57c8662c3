// grid_city_osm: writes a synthetic grid city as an OpenStreetMap XML extract, for packbuild.
//
//   grid_city_osm <streets> <out.osm>
//
// <streets> streets run east-west and as many north-south, 100 m apart, crossing at every
// junction, so the pack has 2 × streets × (streets − 1) edges of one segment each: 1,415 streets
// give 4 million. The street with index i (counted the same way in both directions) is, first
// match wins: primary every 16th, secondary every 8th (offset 4), footway every 10th (offset 3),
// cycleway every 12th (offset 6), otherwise residential, one-way on every 4th (offset 1) with the
// direction alternating. Drivers, cyclists and walkers each keep a connected network.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

namespace {

constexpr double origin_lat = 52.0;
constexpr double origin_lon = 13.0;
constexpr double block_m = 100.0;
constexpr double metres_per_degree = 111195.08023353292;
constexpr int max_streets = 20'000;

struct Street {
  const char* highway;
  const char* oneway;  // null for both ways
};

Street street(int index) {
  if (index % 16 == 0) return {"primary", nullptr};
  if (index % 8 == 4) return {"secondary", nullptr};
  if (index % 10 == 3) return {"footway", nullptr};
  if (index % 12 == 6) return {"cycleway", nullptr};
  if (index % 4 == 1) return {"residential", (index / 4) % 2 == 0 ? "yes" : "-1"};
  return {"residential", nullptr};
}

std::int64_t node_id(int row, int column, int streets) {
  return static_cast<std::int64_t>(row) * streets + column + 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: grid_city_osm <streets> <out.osm>\n";
    return 2;
  }
  const int streets = std::atoi(argv[1]);
  if (streets < 2 || streets > max_streets) {
    std::cerr << "grid_city_osm: streets must be 2 to " << max_streets << "\n";
    return 2;
  }
  std::ofstream out(argv[2], std::ios::binary);
  if (!out) {
    std::cerr << "grid_city_osm: cannot write " << argv[2] << "\n";
    return 1;
  }
  const double lat_step = block_m / metres_per_degree;
  const double lon_step = block_m / (metres_per_degree * std::cos(origin_lat * M_PI / 180.0));

  out << "<?xml version='1.0' encoding='UTF-8'?>\n<osm version=\"0.6\" generator=\"grid_city_osm\">\n";
  char line[160];
  for (int row = 0; row < streets; ++row) {
    for (int column = 0; column < streets; ++column) {
      std::snprintf(line, sizeof line, " <node id=\"%lld\" lat=\"%.7f\" lon=\"%.7f\"/>\n",
                    static_cast<long long>(node_id(row, column, streets)), origin_lat + row * lat_step,
                    origin_lon + column * lon_step);
      out << line;
    }
  }
  std::int64_t way_id = 1;
  const auto write_way = [&](int index, bool east_west) {
    out << " <way id=\"" << way_id++ << "\">\n";
    for (int i = 0; i < streets; ++i) {
      out << "  <nd ref=\"" << (east_west ? node_id(index, i, streets) : node_id(i, index, streets)) << "\"/>\n";
    }
    const Street kind = street(index);
    out << "  <tag k=\"highway\" v=\"" << kind.highway << "\"/>\n";
    if (kind.oneway) {
      out << "  <tag k=\"oneway\" v=\"" << kind.oneway << "\"/>\n";
    }
    out << " </way>\n";
  };
  for (int index = 0; index < streets; ++index) {
    write_way(index, true);
    write_way(index, false);
  }
  out << "</osm>\n";
  out.close();
  if (!out) {
    std::cerr << "grid_city_osm: writing " << argv[2] << " failed\n";
    return 1;
  }
  return 0;
}
