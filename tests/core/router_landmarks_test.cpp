/*
 * Checks the router's search queue, its landmark lower bounds and the memory budget that decides
 * whether landmarks are built. The queue test pops entries and compares each one with the front of
 * a sorted copy of everything pushed. The landmark tests run on a synthetic street grid and
 * compare the bounds with plain Dijkstra costs, and routes with those found on an identical graph
 * that has no landmarks. The memory tests feed meminfo and cgroup text to the parsers and drive a
 * MemoryBudget through an injected reader. The last test points the process-wide landmark budget
 * at a chosen figure through a scoped helper.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <random>

#include "core/router/landmarks.hpp"
#include "core/router/memory_budget.hpp"
#include "core/router/route_search.hpp"
#include "core/router/search_queue.hpp"
#include "roads_test_packs.hpp"
#include "router_test_geometry.hpp"

namespace korvane::core::router {
namespace {

using roads::EdgeDirection;
using roads::RoadGraph;
using roads::test::EdgeSpec;
using roads::test::graph_of;
using test::at;

constexpr double infinity = std::numeric_limits<double>::infinity();

// Orders entries the way the queue must pop them: the smaller key first, and on equal keys the
// larger node first. For example, (3, 10) comes before (3, 4), which comes before (5, 99).
bool in_order(const SearchQueue::Entry& a, const SearchQueue::Entry& b) {
  return a.key < b.key || (a.key == b.key && a.node > b.node);
}

TEST(SearchQueue, PopsTheSmallestKeyFirstAndOnEqualKeysTheLargerNode) {
  std::mt19937 random(7);
  std::vector<SearchQueue::Entry> pushed;
  SearchQueue queue;
  // Each test pops at pushes i = 0, 3, …, 1998, which is 667 pops interleaved with 2000 pushes, so
  // 1333 entries remain for the final drain.
  for (int i = 0; i < 2'000; ++i) {
    // Few distinct keys and nodes: many equal keys, some entries pushed twice.
    const SearchQueue::Entry entry{static_cast<double>(random() % 50),
                                   static_cast<std::uint32_t>(random() % 300)};
    pushed.push_back(entry);
    queue.push(entry);
    if (i % 3 == 0) {
      // The shadow is re-sorted before every pop because new entries are appended unsorted.
      std::ranges::sort(pushed, in_order);
      const auto popped = queue.pop();
      EXPECT_EQ(popped.key, pushed.front().key);
      EXPECT_EQ(popped.node, pushed.front().node);
      pushed.erase(pushed.begin());
    }
  }
  // The remaining entries must come out in exactly the sorted order, and then the queue must be
  // empty.
  std::ranges::sort(pushed, in_order);
  for (const auto& expected : pushed) {
    ASSERT_FALSE(queue.empty());
    const auto popped = queue.pop();
    EXPECT_EQ(popped.key, expected.key);
    EXPECT_EQ(popped.node, expected.node);
  }
  EXPECT_TRUE(queue.empty());
}

// A small street grid like the benchmark's grid city: 100 m blocks, classes that each mode
// prices differently, one-way streets both ways round, and a footbridge island only walkers
// and cyclists reach.
RoadGraph street_grid() {
  constexpr int streets = 9;
  std::vector<EdgeSpec> edges;
  // Maps a street index to its class and direction. Indexes 0, 4 and 8 are primary and 3 is
  // footway. Index 6 returns cycleway before the residential rule is reached, so only 1 and 5 are
  // forward, only 2 is backward, and 7 is two-way residential.
  const auto kind = [](int index) -> std::pair<const char*, EdgeDirection> {
    if (index % 4 == 0) return {"primary", EdgeDirection::both_ways};
    if (index == 3) return {"footway", EdgeDirection::both_ways};
    if (index == 6) return {"cycleway", EdgeDirection::both_ways};
    return {"residential", index % 4 == 1 ? EdgeDirection::forward : index % 4 == 2 ? EdgeDirection::backward
                                                                                    : EdgeDirection::both_ways};
  };
  for (int index = 0; index < streets; ++index) {
    const auto [road_class, direction] = kind(index);
    for (int block = 0; block + 1 < streets; ++block) {
      // Each index adds a street along northing index*100 and another along easting index*100,
      // each made of 8 blocks of 100 m with the same class and direction.
      edges.push_back({{at(index * 100, block * 100), at(index * 100, block * 100 + 100)}, road_class, direction});
      edges.push_back({{at(block * 100, index * 100), at(block * 100 + 100, index * 100)}, road_class, direction});
    }
  }
  // The corner (800, 800) joins the extension only through a footway, so drivers cannot reach it,
  // while walkers and cyclists can.
  edges.push_back({{at(800, 800), at(1000, 1000)}, "footway"});
  edges.push_back({{at(1000, 1000), at(1000, 1200), at(1100, 1200)}, "residential"});
  // A driving island: no road for cars joins it to the grid.
  edges.push_back({{at(-300, -300), at(-300, -200)}, "residential"});
  return graph_of(edges);
}

// The cheapest cost from `source` to every node, by plain Dijkstra.
std::vector<double> exact_costs(const RoadGraph& graph, std::uint32_t source, TravelMode mode) {
  // Walking ignores one-way rules by using the both-ways adjacency, and the other modes follow the
  // directed arcs.
  const auto& adjacency = mode == TravelMode::walking ? graph.both_ways() : graph.directed;
  std::vector<double> cost(graph.nodes.size(), infinity);
  using Entry = std::pair<double, std::uint32_t>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap;
  cost[source] = 0;
  heap.push({0, source});
  while (!heap.empty()) {
    const auto [g, node] = heap.top();
    heap.pop();
    // Stale heap entries whose cost has since improved are skipped instead of being removed from
    // the heap.
    if (g > cost[node]) {
      continue;
    }
    for (const auto& arc : adjacency.leaving(node)) {
      if (roads::mode_allows_class(mode, arc.road_class)) {
        // An arc costs its length divided by the mode's class factor. For example, 100 m at a
        // factor of 0.85 costs about 117.6.
        const double next = g + static_cast<double>(arc.length_m) / class_factor(mode, arc.road_class);
        if (next < cost[arc.neighbour]) {
          cost[arc.neighbour] = next;
          heap.push({next, arc.neighbour});
        }
      }
    }
  }
  return cost;
}

TEST(Landmarks, BoundNeverExceedsTheCheapestCost) {
  const RoadGraph graph = street_grid();
  for (TravelMode mode : {TravelMode::walking, TravelMode::cycling, TravelMode::driving}) {
    const Landmarks* landmarks = wait_for_landmarks(graph, mode);
    ASSERT_NE(landmarks, nullptr);
    // After the build has been waited for, ready_landmarks must hand back the very same object.
    EXPECT_EQ(ready_landmarks(graph, mode), landmarks);
    std::size_t tight = 0;
    for (std::uint32_t from = 0; from < graph.nodes.size(); ++from) {
      const auto exact_from = exact_costs(graph, from, mode);
      for (std::uint32_t to = 0; to < graph.nodes.size(); ++to) {
        const double exact = exact_from[to];
        const double bound = landmarks->lower_bound(from, landmarks->target(to));
        // Unreachable pairs are skipped, because their exact cost is infinite and gives no check
        // on the bound.
        if (std::isinf(exact)) {
          continue;
        }
        EXPECT_LE(bound, exact) << static_cast<int>(mode) << " " << from << "->" << to;
        // Counts the pairs whose bound is within 1% of the exact cost.
        tight += bound > 0.99 * exact;
      }
    }
    // The landmarks make the bound exact or nearly so for many pairs.
    EXPECT_GT(tight, graph.nodes.size()) << static_cast<int>(mode);
  }
}

// With landmarks the search costs exactly what it costs without them, on every pair of points.
TEST(Landmarks, SearchCostsStayTheSame) {
  // Both graphs are identical, but only with_landmarks has its landmarks built.
  const RoadGraph plain = street_grid();
  const RoadGraph with_landmarks = street_grid();
  std::mt19937 random(11);
  // This range covers the grid (0 to 800 m), the driving island at -300 m, the extension up to
  // 1200 m, and points far from any road.
  std::uniform_real_distribution<double> metres(-350, 1150);
  for (TravelMode mode : {TravelMode::walking, TravelMode::cycling, TravelMode::driving}) {
    ASSERT_NE(wait_for_landmarks(with_landmarks, mode), nullptr);
    EXPECT_EQ(ready_landmarks(plain, mode), nullptr);  // a small graph gets none on its own
    std::size_t routed = 0;
    for (int pair = 0; pair < 300; ++pair) {
      const Coordinate from = at(metres(random), metres(random));
      const Coordinate to = at(metres(random), metres(random));
      const auto expected = find_route(plain, from, to, mode);
      const auto found = find_route(with_landmarks, from, to, mode);
      ASSERT_EQ(found.has_value(), expected.has_value()) << static_cast<int>(mode) << " " << pair;
      if (expected) {
        // The tolerance is relative, so long routes are checked to the same precision as short
        // ones.
        EXPECT_NEAR(found->cost, expected->cost, 1e-9 * expected->cost) << static_cast<int>(mode) << " " << pair;
        ++routed;
      } else {
        // When both searches fail, they must fail for the same reason.
        EXPECT_EQ(found.error(), expected.error());
      }
    }
    EXPECT_GT(routed, 50u) << static_cast<int>(mode);
  }
}

TEST(MemoryBudget, ReadsTheMemoryAvailableAndTheRoomUnderAGroupLimit) {
  // MemAvailable is read in kB and returned in bytes. A text without that line, or one that has no
  // number on it, yields nothing.
  EXPECT_EQ(meminfo_available("MemTotal:       24000000 kB\nMemFree:  1 kB\nMemAvailable:   21265516 kB\n"),
            21265516ull * 1024);
  EXPECT_EQ(meminfo_available("MemTotal: 1 kB\nMemFree: 1 kB\n"), std::nullopt);
  EXPECT_EQ(meminfo_available("MemAvailable: lots kB\n"), std::nullopt);
  // The room is the first figure less the second: 8589934592 − 1073741824 = 7516192768. When usage
  // exceeds the limit, the result clamps to 0 instead of wrapping, and a "max" limit yields
  // nothing.
  EXPECT_EQ(cgroup_room("8589934592\n", "1073741824\n"), 7516192768ull);
  EXPECT_EQ(cgroup_room("1000\n", "4000\n"), 0u);  // over the limit: no room
  EXPECT_EQ(cgroup_room("max\n", "1073741824\n"), std::nullopt);
  EXPECT_TRUE(memory_available().has_value());  // this machine's own figures read
}

TEST(MemoryBudget, HoldsAShareOfTheMemoryAvailableAndGivesBackWhatGoes) {
  std::optional<std::uint64_t> available = 4000;
  // The budget grants up to a quarter of the available figure, so 4000 gives a limit of 1000.
  MemoryBudget budget([&] { return available; });
  auto first = budget.reserve(600);
  ASSERT_TRUE(first);
  EXPECT_FALSE(budget.reserve(401));  // a quarter of 4000, less the 600 held
  {
    // The second grant is released at the end of this scope, which brings the reserved total back
    // to 600.
    auto second = budget.reserve(400);
    ASSERT_TRUE(second);
    EXPECT_EQ(budget.figures().reserved, 1000u);
  }
  first->shrink_to(100);
  EXPECT_EQ(budget.figures().reserved, 100u);
  // A limit of 100 is already fully used by the 100 bytes held, so even 1 more byte is refused.
  available = 400;  // the account already passes a quarter of it
  EXPECT_FALSE(budget.reserve(1));
  available = std::nullopt;  // unreadable: nothing is granted
  EXPECT_FALSE(budget.reserve(1));
  available = 4000;
  first.reset();
  EXPECT_EQ(budget.figures().reserved, 0u);
  // With nothing held, a grant exactly equal to the limit is accepted.
  EXPECT_TRUE(budget.reserve(1000));
  EXPECT_EQ(budget.figures().available, 4000u);
  EXPECT_EQ(budget.figures().limit, 1000u);
}

// The process's landmark budget reading a chosen figure for the life of the object.
class InjectedMemoryAvailable {
 public:
  // Swaps the global budget's reader for one returning a fixed figure, and the destructor puts
  // memory_available back. Copying is deleted so that only one object ever does that restore.
  explicit InjectedMemoryAvailable(std::uint64_t bytes) {
    landmark_budget().read_available_with([bytes] { return std::optional(bytes); });
  }
  ~InjectedMemoryAvailable() { landmark_budget().read_available_with(memory_available); }
  InjectedMemoryAvailable(const InjectedMemoryAvailable&) = delete;
  InjectedMemoryAvailable& operator=(const InjectedMemoryAvailable&) = delete;
};

// With memory for walking's landmarks alone, walking gets them and the directed modes, which
// take more, go without; every mode's searches still cost what they cost without landmarks, and
// the memory held goes back with the graph.
TEST(Landmarks, ComputedOnlyWithinTheMemoryBudget) {
  const RoadGraph plain = street_grid();
  auto budgeted = std::make_unique<RoadGraph>(street_grid());
  const auto& walking_arcs = budgeted->both_ways();
  // The false and true flags give the peak memory needed to compute landmarks over the undirected
  // walking arcs and over the directed arcs.
  const std::uint64_t walking_peak = Landmarks::computing_bytes({walking_arcs.offsets, walking_arcs.arcs}, false);
  ASSERT_GT(Landmarks::computing_bytes({budgeted->directed.offsets, budgeted->directed.arcs}, true), walking_peak);
  // Earlier tests in this process may still hold reservations in the shared budget, so every
  // figure below is measured relative to this one.
  const std::uint64_t held_before = landmark_budget().figures().reserved;
  {
    // Multiplying by share_divisor makes the limit exactly held_before + walking_peak. Walking's
    // peak fits with nothing to spare, while the directed modes' larger peak does not.
    const InjectedMemoryAvailable small(MemoryBudget::share_divisor * (held_before + walking_peak));
    ASSERT_NE(wait_for_landmarks(*budgeted, TravelMode::walking), nullptr);
    EXPECT_EQ(wait_for_landmarks(*budgeted, TravelMode::cycling), nullptr);
    EXPECT_EQ(wait_for_landmarks(*budgeted, TravelMode::driving), nullptr);
  }
  // Once computing ends, walking's grant shrinks to the bytes kept for the landmarks.
  EXPECT_EQ(landmark_budget().figures().reserved - held_before,
            Landmarks::kept_bytes(budgeted->nodes.size(), false));

  std::mt19937 random(5);
  std::uniform_real_distribution<double> metres(-350, 1150);
  for (TravelMode mode : {TravelMode::walking, TravelMode::cycling, TravelMode::driving}) {
    for (int pair = 0; pair < 200; ++pair) {
      const Coordinate from = at(metres(random), metres(random));
      const Coordinate to = at(metres(random), metres(random));
      const auto expected = find_route(plain, from, to, mode);
      const auto found = find_route(*budgeted, from, to, mode);
      ASSERT_EQ(found.has_value(), expected.has_value()) << static_cast<int>(mode) << " " << pair;
      if (expected) {
        EXPECT_NEAR(found->cost, expected->cost, 1e-9 * expected->cost) << static_cast<int>(mode) << " " << pair;
      }
    }
  }
  // Destroying the graph must give its landmark reservation back to the budget.
  budgeted.reset();
  EXPECT_EQ(landmark_budget().figures().reserved, held_before);
}

}  // namespace
}  // namespace korvane::core::router
