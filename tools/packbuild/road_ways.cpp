/*
 * Reads an OpenStreetMap extract in one libosmium pass. NodeLocationsForWays stores node locations
 * in a FlexMem index and fills in way node locations before RoadWayCollector sees each object, so
 * ways arrive with locations set when nodes precede ways in the file. Tag helpers decide which
 * highways are routable and their direction.
 */
#include "road_ways.hpp"

#include <array>
#include <cstring>
#include <optional>
#include <string_view>

#include <osmium/handler.hpp>
#include <osmium/handler/node_locations_for_ways.hpp>
#include <osmium/index/map/flex_mem.hpp>
#include <osmium/io/any_input.hpp>
#include <osmium/visitor.hpp>

#include "core/roads/road_class.hpp"

namespace korvane::packbuild {
namespace {

using core::roads::EdgeDirection;

// A missing tag arrives as null and never matches.
bool is_one_of(const char* value, std::initializer_list<std::string_view> options) {
  if (!value) {
    return false;
  }
  for (std::string_view option : options) {
    if (option == value) {
      return true;
    }
  }
  return false;
}

// Keys that grant or refuse access to one kind of traffic, more specific than "access".
constexpr std::array<const char*, 5> traffic_access_keys = {"foot", "bicycle", "vehicle", "motor_vehicle", "motorcar"};

// Only access=no or access=private can close a way, and an open value on any of the five traffic
// keys reopens it. Example: access=no with bicycle=designated is kept, but with foot=no it stays
// closed.
bool closed_to_public(const osmium::TagList& tags) {
  if (!is_one_of(tags.get_value_by_key("access"), {"no", "private"})) {
    return false;
  }
  for (const char* key : traffic_access_keys) {
    if (is_one_of(tags.get_value_by_key(key), {"yes", "designated", "permissive", "destination"})) {
      return false;
    }
  }
  return true;
}

std::optional<std::uint8_t> routable_class(const osmium::TagList& tags) {
  const char* highway = tags.get_value_by_key("highway");
  // Ways without highway, areas and closed ways are rejected first. A highway value with no class
  // of its own maps to other_road_class and is rejected too.
  if (!highway || is_one_of(tags.get_value_by_key("area"), {"yes"}) || closed_to_public(tags)) {
    return std::nullopt;
  }
  const std::uint8_t id = core::roads::road_class_id(highway);
  if (id == core::roads::other_road_class) {
    return std::nullopt;
  }
  return id;
}

// An explicit oneway tag wins over the implied rules: with any oneway value, a motorway or
// roundabout is two-way unless the value is yes, 1, true or -1.
EdgeDirection direction_of(const osmium::TagList& tags, std::uint8_t road_class) {
  const char* oneway = tags.get_value_by_key("oneway");
  if (is_one_of(oneway, {"yes", "1", "true"})) {
    return EdgeDirection::forward;
  }
  if (is_one_of(oneway, {"-1"})) {
    return EdgeDirection::backward;
  }
  if (oneway) {  // "no", "reversible", "alternating" and anything unknown
    return EdgeDirection::both_ways;
  }
  const bool motorway = road_class == core::roads::road_class_id("motorway");
  const bool roundabout = is_one_of(tags.get_value_by_key("junction"), {"roundabout", "circular"});
  return motorway || roundabout ? EdgeDirection::forward : EdgeDirection::both_ways;
}

class RoadWayCollector : public osmium::handler::Handler {
 public:
  explicit RoadWayCollector(RoadWays& out) : out_(out) {}

  // Nodes only feed the newest timestamp, since the index already holds their locations.
  void node(const osmium::Node& node) { note_time(node); }

  void way(const osmium::Way& way) {
    note_time(way);
    const auto road_class = routable_class(way.tags());
    if (!road_class) {
      return;
    }
    RoadWay road;
    road.id = way.id();
    road.road_class = *road_class;
    road.direction = direction_of(way.tags(), *road_class);
    std::uint64_t missing = 0;
    for (const osmium::NodeRef& ref : way.nodes()) {
      // With ignore_errors, a reference to a node absent from the extract keeps an invalid
      // location instead of raising an error.
      if (!ref.location().valid()) {
        ++missing;
        continue;
      }
      road.node_ids.push_back(ref.ref());
      road.points.push_back({ref.location().x(), ref.location().y()});
    }
    // Counted before the length check, so even a short way with a missing node is reported.
    if (missing > 0) {
      out_.missing_locations += missing;
      ++out_.ways_missing_locations;
      return;
    }
    // A way with a single usable point gives no segment and is dropped without being counted.
    if (road.points.size() >= 2) {
      out_.ways.push_back(std::move(road));
    }
  }

 private:
  void note_time(const osmium::OSMObject& object) {
    const auto seconds = object.timestamp().seconds_since_epoch();
    out_.newest_unix = std::max<std::uint64_t>(out_.newest_unix, seconds);
  }

  RoadWays& out_;
};

}  // namespace

RoadWays read_road_ways(const std::filesystem::path& extract) {
  using Index = osmium::index::map::FlexMem<osmium::unsigned_object_id_type, osmium::Location>;
  Index index;
  osmium::handler::NodeLocationsForWays<Index> locations(index);
  locations.ignore_errors();
  RoadWays result;
  RoadWayCollector collector(result);
  // Only nodes and ways are decoded; relations are skipped.
  osmium::io::Reader reader(extract.string(), osmium::osm_entity_bits::node | osmium::osm_entity_bits::way);
  osmium::apply(reader, locations, collector);
  reader.close();
  return result;
}

}  // namespace korvane::packbuild
