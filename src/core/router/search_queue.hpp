#pragma once

#include <cstdint>
#include <limits>
#include <vector>

namespace korvane::core::router {

// The cost of a node no search has reached.
inline constexpr double infinity = std::numeric_limits<double>::infinity();

// The open list of a shortest-path search: a 4-ary min-heap of (key, node) entries. Entries are
// never updated in place; a search pushes a node again when its key drops and skips the stale
// entry when it comes out. The order is total: the smallest key first, among equal keys the
// larger node id, so the order in which entries come out does not depend on the heap's shape.
// A 4-ary heap is half as deep as a binary one and its four children share a cache line.
class SearchQueue {
 public:
  struct Entry {
    double key;
    std::uint32_t node;
  };

  void clear() { entries_.clear(); }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

  void push(Entry entry) {
    std::size_t at = entries_.size();
    entries_.push_back(entry);
    while (at > 0) {
      const std::size_t parent = (at - 1) / arity;
      if (!before(entry, entries_[parent])) {
        break;
      }
      entries_[at] = entries_[parent];
      at = parent;
    }
    entries_[at] = entry;
  }

  // The first entry in order; the queue must not be empty.
  Entry pop() {
    const Entry top = entries_.front();
    const Entry last = entries_.back();
    entries_.pop_back();
    const std::size_t count = entries_.size();
    if (count == 0) {
      return top;
    }
    std::size_t at = 0;
    for (;;) {
      const std::size_t first_child = at * arity + 1;
      if (first_child >= count) {
        break;
      }
      const std::size_t end_child = first_child + arity < count ? first_child + arity : count;
      std::size_t best = first_child;
      for (std::size_t child = first_child + 1; child < end_child; ++child) {
        if (before(entries_[child], entries_[best])) {
          best = child;
        }
      }
      if (!before(entries_[best], last)) {
        break;
      }
      entries_[at] = entries_[best];
      at = best;
    }
    entries_[at] = last;
    return top;
  }

 private:
  static constexpr std::size_t arity = 4;

  static bool before(const Entry& a, const Entry& b) { return a.key < b.key || (a.key == b.key && a.node > b.node); }

  std::vector<Entry> entries_;
};

}  // namespace korvane::core::router
