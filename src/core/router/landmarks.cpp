#include "core/router/landmarks.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <new>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include "core/roads/road_class.hpp"
#include "core/router/class_costs.hpp"
#include "core/router/memory_budget.hpp"
#include "core/router/search_queue.hpp"

namespace korvane::core::router {
namespace {

constexpr std::size_t stop_check_interval = 4096;

std::span<const roads::Arc> leaving(const Landmarks::Arcs& arcs, std::uint32_t node) {
  return arcs.arcs.subspan(arcs.offsets[node], arcs.offsets[node + 1] - arcs.offsets[node]);
}

// The arcs of `forward` turned around: node v lists u for every arc u -> v.
roads::Adjacency reversed(const Landmarks::Arcs& forward) {
  const std::size_t node_count = forward.offsets.size() - 1;
  roads::Adjacency reverse;
  reverse.offsets.assign(node_count + 1, 0);
  for (const roads::Arc& arc : forward.arcs) {
    ++reverse.offsets[arc.neighbour + 1];
  }
  for (std::size_t node = 0; node < node_count; ++node) {
    reverse.offsets[node + 1] += reverse.offsets[node];
  }
  reverse.arcs.resize(forward.arcs.size());
  std::vector<std::uint32_t> next(reverse.offsets.begin(), reverse.offsets.end() - 1);
  for (std::uint32_t node = 0; node < node_count; ++node) {
    for (const roads::Arc& arc : leaving(forward, node)) {
      reverse.arcs[next[arc.neighbour]++] = roads::Arc{node, arc.edge, arc.length_m, arc.road_class};
    }
  }
  return reverse;
}

// The cheapest cost from `source` to every node, summed as the route search sums it; false
// when `stop` was raised meanwhile.
bool costs_from(const Landmarks::Arcs& adjacency, std::uint32_t source, const ClassCosts& class_costs,
                const std::atomic<bool>& stop, std::vector<double>& cost, SearchQueue& queue) {
  cost.assign(adjacency.offsets.size() - 1, infinity);
  queue.clear();
  cost[source] = 0;
  queue.push({0, source});
  for (std::size_t popped = 0; !queue.empty(); ++popped) {
    if (popped % stop_check_interval == 0 && stop.load(std::memory_order_relaxed)) {
      return false;
    }
    const auto [g, node] = queue.pop();
    if (g > cost[node]) {
      continue;
    }
    for (const roads::Arc& arc : leaving(adjacency, node)) {
      if (!class_costs.allowed[arc.road_class]) {
        continue;
      }
      const double next = static_cast<double>(arc.length_m) / class_costs.factor[arc.road_class] + g;
      if (next < cost[arc.neighbour]) {
        cost[arc.neighbour] = next;
        queue.push({next, arc.neighbour});
      }
    }
  }
  return true;
}

// Landmarks only speed searches up: the thread that computes them runs at the lowest nice value
// (19), so that it takes only the processor time that searches and the rest of the application
// leave. On Linux the nice value is the calling thread's own, and threads it starts inherit it.
void lower_thread_priority() { ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19); }

// Landmarks being computed for one graph and mode on a thread of their own, within the process's
// landmark memory budget: their memory is reserved before it is taken, and given back when the
// aid goes with its graph.
class LandmarkAid final : public roads::GraphAid {
 public:
  LandmarkAid(const roads::RoadGraph& graph, TravelMode mode) : graph_(graph), mode_(mode) {}

  ~LandmarkAid() override {
    stop_.store(true);
    if (worker_.joinable()) {
      worker_.join();
    }
  }

  // Starts the computation once, when the budget has room for it; otherwise the mode goes
  // without landmarks on this graph. The worker keeps only the graph's arrays, whose storage
  // stays where it is when the graph object itself is moved.
  void start() {
    std::call_once(started_, [this] {
      const bool directed = mode_ != TravelMode::walking;
      const roads::Adjacency& adjacency = directed ? graph_.directed : graph_.both_ways();
      const Landmarks::Arcs arcs{adjacency.offsets, adjacency.arcs};
      reservation_ = landmark_budget().reserve(Landmarks::computing_bytes(arcs, directed));
      if (!reservation_) {
        const std::lock_guard lock(mutex_);
        finished_ = true;
        return;
      }
      const std::span<const roads::PackPoint> nodes = graph_.nodes;
      worker_ = std::thread([this, arcs, nodes, directed] {
        lower_thread_priority();
        std::optional<Landmarks> computed;
        try {
          computed = Landmarks::compute(arcs, nodes, mode_, mode_cost_model(mode_), directed, stop_);
        } catch (const std::bad_alloc&) {
          // Searches go on with the straight-line bound alone.
        }
        reservation_->shrink_to(computed ? computed->memory_bytes() : 0);
        const std::lock_guard lock(mutex_);
        landmarks_ = std::move(computed);
        finished_ = true;
        if (landmarks_) {
          ready_.store(&*landmarks_, std::memory_order_release);
        }
        done_.notify_all();
      });
    });
  }

  const Landmarks* ready() const { return ready_.load(std::memory_order_acquire); }

  const Landmarks* wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return finished_; });
    return landmarks_ ? &*landmarks_ : nullptr;
  }

 private:
  const roads::RoadGraph& graph_;  // read only in start(), on the caller's thread
  const TravelMode mode_;
  std::once_flag started_;
  std::atomic<bool> stop_{false};
  std::atomic<const Landmarks*> ready_{nullptr};
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::optional<MemoryBudget::Reservation> reservation_;  // given back once the landmarks are freed
  std::optional<Landmarks> landmarks_;
  std::thread worker_;
};

LandmarkAid& landmark_aid(const roads::RoadGraph& graph, TravelMode mode) {
  // Slots 0 to 2, one per mode.
  return static_cast<LandmarkAid&>(
      graph.aid(roads::mode_index(mode), [&] { return std::make_unique<LandmarkAid>(graph, mode); }));
}

}  // namespace

std::uint64_t Landmarks::computing_bytes(Arcs adjacency, bool directed) {
  const std::uint64_t nodes = adjacency.offsets.empty() ? 0 : adjacency.offsets.size() - 1;
  const std::uint64_t searches = directed ? 2 : 1;
  // The landmarks; the costs from the nearest landmark and of each search; the queues, whose
  // frontier on a road graph stays well below one entry per node; the arcs turned around.
  const std::uint64_t turned =
      directed ? (2 * nodes + 1) * sizeof(std::uint32_t) + adjacency.arcs.size() * sizeof(roads::Arc) : 0;
  return kept_bytes(nodes, directed) + nodes * sizeof(double) * (1 + searches) +
         nodes * sizeof(SearchQueue::Entry) * searches + turned;
}

std::optional<Landmarks> Landmarks::compute(Arcs adjacency, std::span<const roads::PackPoint> nodes, TravelMode mode,
                                            const CostModel& costs, bool directed, const std::atomic<bool>& stop) {
  const ClassCosts class_costs(mode, costs);
  const std::size_t node_count = adjacency.offsets.empty() ? 0 : adjacency.offsets.size() - 1;
  Landmarks result;
  result.directed_ = directed;
  const std::size_t stride = result.stride();
  result.step_count_ = node_count * stride;
  result.steps_.reset(static_cast<std::uint16_t*>(
      ::operator new[](result.step_count_ * sizeof(std::uint16_t), std::align_val_t{64})));
  std::fill_n(result.steps_.get(), result.step_count_, unreachable);
  if (node_count == 0) {
    return result;
  }
  const roads::Adjacency reverse_rows = directed ? reversed(adjacency) : roads::Adjacency{};
  const Arcs reverse{reverse_rows.offsets, reverse_rows.arcs};

  // The first landmark is the node farthest from the usable node nearest the middle of the
  // graph, so that a far-off island holding no one's route does not take it.
  std::int64_t min_lat = std::numeric_limits<std::int64_t>::max();
  std::int64_t max_lat = std::numeric_limits<std::int64_t>::min();
  std::int64_t min_lon = min_lat;
  std::int64_t max_lon = max_lat;
  for (const roads::PackPoint& point : nodes) {
    min_lat = std::min<std::int64_t>(min_lat, point.lat);
    max_lat = std::max<std::int64_t>(max_lat, point.lat);
    min_lon = std::min<std::int64_t>(min_lon, point.lon);
    max_lon = std::max<std::int64_t>(max_lon, point.lon);
  }
  const double middle_lat = (static_cast<double>(min_lat) + static_cast<double>(max_lat)) / 2;
  const double middle_lon = (static_cast<double>(min_lon) + static_cast<double>(max_lon)) / 2;
  std::uint32_t middle = 0;
  double closest = infinity;
  for (std::uint32_t node = 0; node < node_count; ++node) {
    const auto arcs = leaving(adjacency, node);
    const bool usable =
        std::any_of(arcs.begin(), arcs.end(), [&](const roads::Arc& arc) { return class_costs.allowed[arc.road_class]; });
    const double lat = nodes[node].lat - middle_lat;
    const double lon = nodes[node].lon - middle_lon;
    if (usable && lat * lat + lon * lon < closest) {
      closest = lat * lat + lon * lon;
      middle = node;
    }
  }
  const auto farthest_of = [&](const std::vector<double>& cost) {
    std::uint32_t farthest = 0;
    double largest_cost = -1;
    for (std::uint32_t node = 0; node < node_count; ++node) {
      if (cost[node] != infinity && cost[node] > largest_cost) {
        largest_cost = cost[node];
        farthest = node;
      }
    }
    return farthest;
  };

  std::vector<double> nearest(node_count, infinity);  // cost from the nearest landmark so far
  std::vector<double> from_cost;
  std::vector<double> to_cost;
  SearchQueue from_queue;
  SearchQueue to_queue;
  if (!costs_from(adjacency, middle, class_costs, stop, from_cost, from_queue)) {
    return std::nullopt;
  }
  std::uint32_t next = farthest_of(from_cost);
  // A cost is stored rounded down to a step, so that the bound may take a difference of two
  // as one step less. A cost too large for 16 bits is stored as unreachable, which keeps the
  // bound true: as the far end it bounds by less than the cost, as the near end it bounds by
  // nothing.
  const auto store = [&](const std::vector<double>& cost, std::size_t column) {
    for (std::size_t node = 0; node < node_count; ++node) {
      const double steps = std::floor(cost[node] / result.step_);
      if (steps < unreachable) {
        result.steps_[node * stride + column] = static_cast<std::uint16_t>(steps);
      }
    }
  };
  for (std::size_t l = 0; l < count; ++l) {
    // The costs to a landmark do not choose the next one: they are searched alongside.
    std::future<bool> to_landmark;
    if (directed) {
      to_landmark = std::async(std::launch::async, [&, source = next] {
        return costs_from(reverse, source, class_costs, stop, to_cost, to_queue);
      });
    }
    const bool from_done = costs_from(adjacency, next, class_costs, stop, from_cost, from_queue);
    if (!(to_landmark.valid() ? to_landmark.get() : true) || !from_done) {
      return std::nullopt;
    }
    if (l == 0) {
      // The first landmark lies at the graph's edge: its costs span nearly the whole graph, and
      // a quarter more leaves room for the costs of the others.
      double largest = 0;
      for (const std::vector<double>* cost : {&from_cost, &to_cost}) {
        for (double c : *cost) {
          largest = c != infinity ? std::max(largest, c) : largest;
        }
      }
      result.step_ = largest > 0 ? 1.25 * largest / (unreachable - 1) : 1;
      result.slack_ = 1.25 * largest * 0x1p-30;
    }
    store(from_cost, l);
    if (directed) {
      store(to_cost, count + l);
    }
    for (std::size_t node = 0; node < node_count; ++node) {
      nearest[node] = std::min(nearest[node], from_cost[node]);
    }
    next = farthest_of(nearest);
  }
  return result;
}

const Landmarks* ready_landmarks(const roads::RoadGraph& graph, TravelMode mode) {
  LandmarkAid& aid = landmark_aid(graph, mode);
  if (graph.nodes.size() >= landmark_min_nodes) {
    aid.start();
  }
  return aid.ready();
}

const Landmarks* wait_for_landmarks(const roads::RoadGraph& graph, TravelMode mode) {
  LandmarkAid& aid = landmark_aid(graph, mode);
  aid.start();
  return aid.wait();
}

}  // namespace korvane::core::router
