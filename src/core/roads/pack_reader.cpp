/*
 * Reads a road pack from disk or from memory, checks it step by step and decodes it into a
 * RoadGraph. read_road_pack loads the whole file. parse_road_pack then runs the fixed-header
 * checks, reads and checks the header strings, checks the body's length and CRC-32, maps the class
 * table to class ids, and hands the body to decode_body. decode_body rebuilds each edge's points
 * from delta-coded varints, then measures the edges and numbers their end points as nodes,
 * building the snap grid alongside when asked. read_pack_info stops after the header strings, and
 * failures come back as RoadPackError values, with running out of memory reported as a corrupt
 * pack.
 */
#include "core/roads/pack_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "core/roads/large_arrays.hpp"
#include "core/roads/parallel_chunks.hpp"
#include "core/roads/road_class.hpp"
#include "core/roads/snap_grid.hpp"

namespace korvane::core::roads {
namespace {

using pack_format::RawHeader;
namespace detail = corrupt_detail;

// decode_body shifts 1u left by a class id. With at most 32 classes, every id below
// road_class_count fits that 32-bit mask.
static_assert(road_class_count <= 32, "a graph's classes_present holds one bit per class");

std::unexpected<RoadPackError> corrupt(std::string_view text) {
  return std::unexpected(RoadPackError::corrupt(text));
}

// Steps 15 and 16 of the header checks need the strings; everything else is in the fixed part.
std::expected<void, RoadPackError> check_bounds_on_earth(const RawHeader& h) {
  // Bounds are stored in scale units, and dividing by the scale gives degrees. With scale
  // 1'000'000, a min_lon of 181'000'000 is 181 degrees and fails.
  const double scale = h.scale;
  const auto off_earth = [&](std::int32_t lon, std::int32_t lat) {
    return std::abs(lon / scale) > 180.0 || std::abs(lat / scale) > 90.0;
  };
  if (off_earth(h.min_lon, h.min_lat) || off_earth(h.max_lon, h.max_lat)) {
    return corrupt(detail::bounds_off_earth);
  }
  return {};
}

// A cursor over one body section; varints never read past its end.
class SectionReader {
 public:
  explicit SectionReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Reads a base-128 varint, lowest group first: seven bits per byte, with the high bit set while
  // more bytes follow. So 0x96 0x01 gives 0x16 + (1 << 7) = 150.
  std::expected<std::uint64_t, std::string_view> varint() {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < pack_format::max_varint_bytes; ++i) {
      if (at_ >= bytes_.size()) {
        return std::unexpected(detail::varint_runs_off);
      }
      const std::uint8_t byte = bytes_[at_++];
      // The tenth byte can only supply bit 63, since 9 × 7 = 63. If that byte still has its
      // continuation bit set, the result is "runs off" when the section ends there and "too long"
      // when bytes remain.
      if (i == pack_format::max_varint_bytes - 1) {
        if (byte & 0x80) {
          return std::unexpected(at_ == bytes_.size() ? detail::varint_runs_off : detail::varint_too_long);
        }
        return value | (std::uint64_t{byte & 0x01u} << 63);
      }
      value |= std::uint64_t{byte & 0x7Fu} << (7 * i);
      if (!(byte & 0x80)) {
        return value;
      }
    }
    return value;  // not reached: the tenth byte always returns
  }

  // Zigzag gives small codes to small magnitudes of either sign: 3 decodes to -2 and 4 decodes to
  // 2.
  std::expected<std::int64_t, std::string_view> signed_varint() {
    const auto raw = varint();
    if (!raw) {
      return std::unexpected(raw.error());
    }
    return pack_format::zigzag_decode(*raw);
  }

  // Returns false at the section's end instead of an error text, so the caller picks which detail
  // to report.
  bool byte(std::uint8_t& out) {
    if (at_ >= bytes_.size()) {
      return false;
    }
    out = bytes_[at_++];
    return true;
  }

  // True only when every byte was consumed. decode_body uses this to reject a section with bytes
  // left over.
  bool exhausted() const { return at_ == bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// Length of one segment in metres, from scale units, in the flat approximation.
double segment_length_m(PackPoint a, PackPoint b, double scale) {
  // The same value as metres_per_degree in geo.hpp.
  constexpr double k = 111195.08023353292;
  // Longitude steps shrink by the cosine of the mean latitude. At scale 10'000 near latitude 60, a
  // longitude step of 10'000 units (one degree) is about 111195 × 0.5 ≈ 55598 m east, while the
  // same step in latitude is 111195 m north.
  const double mean_lat = (static_cast<double>(a.lat) + b.lat) / (2 * scale) * (M_PI / 180.0);
  const double east = (static_cast<double>(b.lon) - a.lon) / scale * k * std::cos(mean_lat);
  const double north = (static_cast<double>(b.lat) - a.lat) / scale * k;
  return std::sqrt(east * east + north * north);
}

// Splits the table at each newline and maps every line to a class id. A trailing newline adds one
// more entry for the empty text after it.
std::vector<std::uint8_t> class_ids_of(std::string_view table) {
  std::vector<std::uint8_t> ids;
  for (std::size_t start = 0;;) {
    const std::size_t end = table.find('\n', start);
    ids.push_back(road_class_id(table.substr(start, end == std::string_view::npos ? end : end - start)));
    // Stops once it holds more than max_class_count entries. Such a result can never equal a
    // class_count that passed the header checks, so a table of many lines costs at most 65
    // lookups.
    if (end == std::string_view::npos || ids.size() > pack_format::max_class_count) {
      return ids;
    }
    start = end + 1;
  }
}

// The edge's length: its segments summed in order.
float edge_length_m(std::span<const PackPoint> points, double scale) {
  // Sums in double and narrows to float once at the end, so rounding does not build up over many
  // segments.
  double length_m = 0;
  for (std::size_t i = 1; i < points.size(); ++i) {
    length_m += segment_length_m(points[i - 1], points[i], scale);
  }
  return static_cast<float>(length_m);
}

// Each edge's end points as node ids, in edge order, first point then last.
std::vector<PackPoint> intern_end_points(std::span<RoadEdge> edges, std::span<const PackPoint> points,
                                         std::size_t expected_nodes) {
  NodeInterner interner(expected_nodes);
  // Far enough ahead that the table's memory arrives before it is needed.
  constexpr std::size_t lookahead = 16;
  for (std::size_t index = 0; index < edges.size(); ++index) {
    // Prefetches both end points of the edge sixteen places ahead. The last sixteen edges have
    // nothing ahead of them and are only interned.
    if (index + lookahead < edges.size()) {
      const RoadEdge& ahead = edges[index + lookahead];
      interner.prefetch(points[ahead.first_point]);
      interner.prefetch(points[ahead.first_point + ahead.point_count - 1]);
    }
    RoadEdge& edge = edges[index];
    // from is taken from the edge's first point and to from its last. Every edge reaching here has
    // at least two points, so these are different points of the edge.
    edge.from = interner.intern_node(points[edge.first_point]);
    edge.to = interner.intern_node(points[edge.first_point + edge.point_count - 1]);
  }
  return interner.take_nodes();
}

// Edges per chunk of the length computation; a smaller graph is measured on the calling thread.
constexpr std::size_t edges_per_length_chunk = 16'384;

// The lengths of edges whose points are decoded and checked, runs of edges side by side.
void measure_edges(RoadGraph& graph) {
  const std::span<RoadEdge> edges(graph.edges);
  const std::span<const PackPoint> points(graph.points);
  // Each index writes only its own edge's length_m and reads the shared points and scale, so the
  // chunks touch no common data they write.
  const std::size_t chunks = chunk_count_for(edges.size(), edges_per_length_chunk);
  for_each_chunk(edges.size(), chunks, [&](std::size_t, ChunkRange range) {
    for (std::size_t index = range.begin; index < range.end; ++index) {
      RoadEdge& edge = edges[index];
      edge.length_m = edge_length_m(points.subspan(edge.first_point, edge.point_count), graph.scale);
    }
  });
}

// Measures the decoded edges, numbers their end points as nodes and links the nodes by arcs.
std::expected<void, RoadPackError> link_edges(RoadGraph& graph, const RawHeader& h) {
  measure_edges(graph);
  // Every edge has two end points, so at most twice the edge count of them are distinct.
  graph.nodes = intern_end_points(graph.edges, graph.points, std::min<std::uint64_t>(h.node_count, 2ull * h.edge_count));
  // A node count that differs from the header fails here, before build_directed_adjacency is given
  // h.node_count as the number of nodes.
  if (graph.nodes.size() != h.node_count) {
    return corrupt(detail::node_count_mismatch);
  }
  graph.directed = build_directed_adjacency(graph.edges, h.node_count);
  return {};
}

// Decodes a body whose header, size and checksum are checked.
std::expected<RoadGraph, RoadPackError> decode_body(const RawHeader& h, PackHeader header,
                                                    std::span<const std::uint8_t> body,
                                                    std::span<const std::uint8_t> class_ids, SnapGridBuild grid) {
  // The meta section is the body's first meta_length bytes, and the geometry section follows it.
  // check_fixed_header has ensured the two lengths add up to the body's length.
  SectionReader meta(body.first(h.meta_length));
  SectionReader geometry(body.subspan(h.meta_length, h.geometry_length));

  RoadGraph graph;
  graph.scale = h.scale;
  // Reserving the declared counts up front lets the push_backs below fill without reallocating.
  // The header checks tie both counts to a body of at most 512 MiB: each edge needs two meta bytes
  // and each point two geometry bytes.
  reserve_for_filling(graph.points, h.point_count);
  reserve_for_filling(graph.edges, h.edge_count);

  // The running coordinates carry over from edge to edge. Each point is a zigzag delta from the
  // previous point in the whole geometry section, not from the start of its own edge.
  std::int64_t lon = 0;
  std::int64_t lat = 0;
  std::uint64_t points_decoded = 0;
  for (std::uint32_t index = 0; index < h.edge_count; ++index) {
    // The point count is read as a signed varint, so a negative count is rejected together with
    // counts below two.
    const auto point_count = meta.signed_varint();
    if (!point_count) {
      return corrupt(point_count.error());
    }
    if (*point_count < 2) {
      return corrupt(detail::edge_too_short);
    }
    std::uint8_t flags = 0;
    if (!meta.byte(flags)) {
      return corrupt(detail::meta_ends_mid_edge);
    }
    // Flags hold the direction in the low two bits and the class index in the upper six. For
    // example, 0x0D gives direction 1 and class index 3.
    const std::uint8_t direction = flags & 0x03;
    const std::uint8_t class_index = flags >> 2;
    if (direction == 3) {
      return corrupt(detail::bad_direction);
    }
    if (class_index >= class_ids.size()) {
      return corrupt(detail::bad_class);
    }

    const std::uint64_t first_point = points_decoded;
    for (std::int64_t i = 0; i < *point_count; ++i) {
      for (std::int64_t* running : {&lon, &lat}) {
        const auto delta = geometry.signed_varint();
        if (!delta) {
          return corrupt(delta.error());
        }
        std::int64_t sum = 0;
        // The sum is checked first for int64 overflow and then for the int32 range a PackPoint
        // holds, so a run of large deltas can never wrap.
        if (__builtin_add_overflow(*running, *delta, &sum) || sum < std::numeric_limits<std::int32_t>::min() ||
            sum > std::numeric_limits<std::int32_t>::max()) {
          return corrupt(detail::coordinate_range);
        }
        *running = sum;
      }
      const PackPoint point{static_cast<std::int32_t>(lon), static_cast<std::int32_t>(lat)};
      // The point is compared with the bounds in raw scale units, the same units the header stores
      // them in.
      if (point.lon < h.min_lon || point.lon > h.max_lon || point.lat < h.min_lat || point.lat > h.max_lat) {
        return corrupt(detail::point_outside_bounds);
      }
      // Points beyond the declared count are checked but not kept: the pack fails below anyway.
      if (points_decoded < h.point_count) {
        graph.points.push_back(point);
      }
      ++points_decoded;
    }
    // Marks the edge's class id as present in the graph.
    graph.classes_present |= 1u << class_ids[class_index];
    // While points_decoded stays within the declared count, both fields are exact. The clamps
    // matter only for a pack with extra points, and such a pack fails at the point count check
    // below, so those values never reach a returned graph.
    graph.edges.push_back(RoadEdge{
        .first_point = static_cast<std::uint32_t>(std::min<std::uint64_t>(first_point, h.point_count)),
        .point_count = static_cast<std::uint32_t>(std::min<std::int64_t>(*point_count, h.point_count)),
        .road_class = class_ids[class_index],
        .direction = static_cast<EdgeDirection>(direction),
    });
  }
  if (!meta.exhausted()) {
    return corrupt(detail::meta_left_over);
  }
  if (!geometry.exhausted()) {
    return corrupt(detail::geometry_left_over);
  }
  // This check runs after both sections are exhausted, so it catches a body with fewer points than
  // declared as well as one with more.
  if (points_decoded != h.point_count) {
    return corrupt(detail::point_count_mismatch);
  }
  graph.header = std::move(header);
  std::expected<void, RoadPackError> linked;
  // Linking and the grid each receive the whole graph, so the header is moved in before either
  // starts.
  if (grid == SnapGridBuild::alongside) {
    // The grid needs only the bounds, the points and where each edge's points lie, none of which
    // linking writes: the two are built side by side.
    run_side_by_side([&] { linked = link_edges(graph, h); }, [&] { graph.grid = build_snap_grid(graph); });
  } else {
    linked = link_edges(graph, h);
  }
  if (!linked) {
    return std::unexpected(linked.error());
  }
  return graph;
}

// Reads up to `wanted` bytes from the start of a file, retrying interrupted reads. Stops early
// at the end of the file.
class File {
 public:
  // Opens the file read-only and close-on-exec, so a process started from this one does not
  // inherit the descriptor.
  explicit File(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  bool is_open() const { return fd_ >= 0; }
  std::error_code open_error() const { return open_errno_; }

  // Appends up to `wanted` bytes; returns the error of a failed read. The vector grows a chunk at
  // a time, with what the file holds, never at once to a length the file claims.
  std::error_code read(std::uint64_t wanted, std::vector<std::uint8_t>& out) {
    // Each round grows the vector by at most 64 KiB, reads into that tail and trims it back to
    // what arrived. A short fill means the end of the file and returns no error, so callers
    // compare the vector's size with what they need.
    constexpr std::size_t chunk = 1 << 16;
    while (wanted > 0) {
      const std::size_t start = out.size();
      const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, chunk));
      out.resize(start + size);
      std::size_t filled = 0;
      const std::error_code error = read_into(std::span(out).subspan(start), filled);
      out.resize(start + filled);
      if (error || filled < size) {
        return error;
      }
      wanted -= size;
    }
    return {};
  }

  // Reads into `into` from its `filled` bytes on, until it is full or the file ends; returns
  // the error of a failed read.
  std::error_code read_into(std::span<std::uint8_t> into, std::size_t& filled) {
    while (filled < into.size()) {
      // A result of zero bytes is the end of the file. EINTR retries the same read, and any other
      // failure returns its errno.
      const ssize_t n = ::read(fd_, into.data() + filled, into.size() - filled);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return {errno, std::generic_category()};
      }
      if (n == 0) {
        break;
      }
      filled += static_cast<std::size_t>(n);
    }
    return {};
  }

  std::uint64_t size_hint() const {
    struct stat info{};
    // Returns 0 when fstat fails or reports no positive size, so read_road_pack starts from a
    // one-byte buffer and grows it.
    return ::fstat(fd_, &info) == 0 && info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  }

 private:
  int fd_;
  // Declared after fd_, so it is initialised right after open runs and captures errno before
  // anything else can change it.
  std::error_code open_errno_{fd_ < 0 ? errno : 0, std::generic_category()};
};

}  // namespace

std::expected<RawHeader, RoadPackError> check_fixed_header(std::span<const std::uint8_t> bytes) {
  using namespace pack_format;
  // A buffer that is too short or lacks the magic is not_a_pack. The checks after that return the
  // first failure, in the order of corrupt_detail.
  if (bytes.size() < fixed_header_bytes ||
      std::string_view(reinterpret_cast<const char*>(bytes.data()), magic.size()) != magic) {
    return std::unexpected(RoadPackError::not_a_pack());
  }
  const RawHeader h = decode_raw_header(bytes);
  if (h.version != pack_format::version) {
    return std::unexpected(RoadPackError::version(h.version));
  }
  if (h.compression != uncompressed) {
    return std::unexpected(RoadPackError::compression(h.compression));
  }
  if (!(h.flags & morton_order_flag)) {
    return corrupt(detail::not_morton);
  }
  if (h.class_count == 0 || h.class_count > max_class_count) {
    return corrupt(detail::class_count);
  }
  if (h.scale < min_scale || h.scale > max_scale) {
    return corrupt(detail::scale);
  }
  const std::uint32_t strings = std::uint32_t{h.name_length} + h.source_length + h.attribution_length +
                                h.class_table_length;
  if (h.header_length != fixed_header_bytes + strings) {
    return corrupt(detail::header_length);
  }
  if (h.min_lon > h.max_lon || h.min_lat > h.max_lat) {
    return corrupt(detail::bounds_inside_out);
  }
  if (h.edge_count == 0) {
    return corrupt(detail::no_edges);
  }
  // Every edge has at least two points, which is where this factor of two comes from.
  if (h.point_count < 2ull * h.edge_count) {
    return corrupt(detail::too_few_points);
  }
  // Nodes come from edge end points, so there cannot be more nodes than points.
  if (h.node_count == 0 || h.node_count > h.point_count) {
    return corrupt(detail::node_count);
  }
  std::uint64_t body = 0;
  // The two section lengths must add up to body_length without overflow, and the body must stay
  // within max_body_bytes.
  if (__builtin_add_overflow(h.meta_length, h.geometry_length, &body) || body != h.body_length ||
      h.body_length > max_body_bytes) {
    return corrupt(detail::body_length);
  }
  // Each edge needs at least one byte for its point count and one for its flags, and each point at
  // least one byte per coordinate varint.
  if (h.meta_length < 2ull * h.edge_count || h.geometry_length < 2ull * h.point_count) {
    return corrupt(detail::counts_exceed_body);
  }
  return h;
}

std::expected<HeaderStrings, RoadPackError> read_header_strings(const RawHeader& h,
                                                                std::span<const std::uint8_t> bytes) {
  // header_length equals the fixed part plus the four string lengths, so the span holds exactly
  // name, source, attribution and class table, in that order.
  if (bytes.size() < h.header_length) {
    return std::unexpected(RoadPackError::truncated());
  }
  const auto* text = reinterpret_cast<const char*>(bytes.data());
  std::size_t at = pack_format::fixed_header_bytes;
  const auto next = [&](std::uint16_t length) {
    const std::string_view piece(text + at, length);
    at += length;
    return piece;
  };
  HeaderStrings strings;
  strings.name = next(h.name_length);
  strings.source = next(h.source_length);
  strings.attribution = next(h.attribution_length);
  strings.class_table = next(h.class_table_length);
  for (std::string_view piece : {strings.name, strings.source, strings.attribution, strings.class_table}) {
    if (!base::is_valid_utf8(piece)) {
      return corrupt(detail::strings_not_utf8);
    }
  }
  return strings;
}

std::expected<PackHeader, RoadPackError> read_pack_header(const RawHeader& h, std::span<const std::uint8_t> bytes) {
  const auto strings = read_header_strings(h, bytes);
  if (!strings) {
    return std::unexpected(strings.error());
  }
  if (auto on_earth = check_bounds_on_earth(h); !on_earth) {
    return std::unexpected(on_earth.error());
  }
  const double scale = h.scale;
  // Bounds are turned into degrees by dividing by the scale: for example, 52'500'000 at scale
  // 1'000'000 is 52.5.
  return PackHeader{
      .name = std::string(strings->name),
      .source = std::string(strings->source),
      .attribution = std::string(strings->attribution),
      .min_lon = h.min_lon / scale,
      .min_lat = h.min_lat / scale,
      .max_lon = h.max_lon / scale,
      .max_lat = h.max_lat / scale,
      .osm_unix = h.osm_unix,
      .built_unix = h.built_unix,
      .edge_count = h.edge_count,
      .node_count = h.node_count,
      .point_count = h.point_count,
  };
}

std::expected<RoadGraph, RoadPackError> parse_road_pack(std::span<const std::uint8_t> bytes, SnapGridBuild grid) {
  const auto h = check_fixed_header(bytes);
  if (!h) {
    return std::unexpected(h.error());
  }
  auto header = read_pack_header(*h, bytes);
  if (!header) {
    return std::unexpected(header.error());
  }
  // This subtraction cannot underflow, because read_pack_header has already reported a buffer
  // shorter than header_length as truncated. Bytes past the body are ignored.
  if (bytes.size() - h->header_length < h->body_length) {
    return std::unexpected(RoadPackError::truncated());
  }
  const auto body = bytes.subspan(h->header_length, h->body_length);
  // The checksum covers only the body and is verified before any of the body is decoded.
  if (pack_format::crc32(body) != h->body_checksum) {
    return std::unexpected(RoadPackError::checksum());
  }
  // Repeats a read that already succeeded inside read_pack_header on the same bytes, so strings
  // holds a value.
  const auto strings = read_header_strings(*h, bytes);
  const std::vector<std::uint8_t> class_ids = class_ids_of(strings->class_table);
  if (class_ids.size() != h->class_count) {
    return corrupt(detail::class_table);
  }
  // An allocation failure while reserving, decoding, linking or building the grid comes back as
  // the out_of_memory detail.
  try {
    return decode_body(*h, std::move(*header), body, class_ids, grid);
  } catch (const std::bad_alloc&) {
    return corrupt(detail::out_of_memory);
  }
}

std::expected<RoadGraph, RoadPackError> read_road_pack(const std::filesystem::path& path, SnapGridBuild grid) {
  File file(path);
  if (!file.is_open()) {
    return std::unexpected(RoadPackError::io(path.string(), file.open_error()));
  }
  // The file's size decides the buffer, left unwritten until the read fills it; one byte more
  // lets the read see the end of the file, and a file that grew meanwhile gets a larger buffer,
  // up to the most a pack can mean.
  std::size_t capacity = std::min(file.size_hint() + 1, pack_format::max_meaningful_bytes);
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t filled = 0;
  try {
    // The buffer is left uninitialised, and prepare_for_filling asks for it to be backed at once
    // before the read touches it.
    bytes = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    prepare_for_filling(bytes.get(), capacity);
    for (;;) {
      // filled is kept across rounds, so each pass appends after what earlier passes read.
      if (const std::error_code error = file.read_into(std::span(bytes.get(), capacity), filled)) {
        return std::unexpected(RoadPackError::io(path.string(), error));
      }
      // For example, a size hint of 1000 gives capacity 1001, and a 1000-byte file stops with
      // filled at 1000. If the file grew to 1500, filled reaches 1001, capacity becomes max(2002,
      // 65536) = 65536, and reading resumes. Reaching max_meaningful_bytes also stops the loop,
      // leaving any later bytes unread.
      if (filled < capacity || capacity == pack_format::max_meaningful_bytes) {
        break;
      }
      capacity = std::min(std::max<std::uint64_t>(2 * capacity, 1 << 16), pack_format::max_meaningful_bytes);
      auto larger = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
      std::copy_n(bytes.get(), filled, larger.get());
      bytes = std::move(larger);
    }
  } catch (const std::bad_alloc&) {
    return corrupt(detail::out_of_memory);
  }
  return parse_road_pack(std::span<const std::uint8_t>(bytes.get(), filled), grid);
}

std::expected<PackHeader, RoadPackError> read_pack_info(const std::filesystem::path& path) {
  File file(path);
  if (!file.is_open()) {
    return std::unexpected(RoadPackError::io(path.string(), file.open_error()));
  }
  std::vector<std::uint8_t> bytes;
  // A read error or a file shorter than the fixed header is reported as not_a_pack, not as an io
  // error.
  if (file.read(pack_format::fixed_header_bytes, bytes) || bytes.size() < pack_format::fixed_header_bytes) {
    return std::unexpected(RoadPackError::not_a_pack());
  }
  const auto h = check_fixed_header(bytes);
  if (!h) {
    return std::unexpected(h.error());
  }
  // check_fixed_header makes header_length at least fixed_header_bytes, so rest does not
  // underflow. A file that ends inside the strings is reported as truncated.
  const std::uint64_t rest = h->header_length - pack_format::fixed_header_bytes;
  if (file.read(rest, bytes) || bytes.size() < h->header_length) {
    return std::unexpected(RoadPackError::truncated());
  }
  // Only the header and its strings are read here, so the body's length, checksum and contents are
  // not checked.
  return read_pack_header(*h, bytes);
}

}  // namespace korvane::core::roads
