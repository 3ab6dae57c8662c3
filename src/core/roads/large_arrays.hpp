#pragma once

#include <cstddef>
#include <vector>

// The arrays of a graph are filled once, right after they are allocated. Page faults, one per
// 4 KiB touched, can cost more than the filling itself, so such arrays are backed in one go, and
// in huge pages where they are large.
namespace korvane::core::roads {

// Asks the kernel to back [data, data + bytes) with memory now, in huge pages for the whole
// 2 MiB pages inside it. Small ranges, and systems that refuse, keep faulting pages in one by one
// as they are touched: this changes only speed.
void prepare_for_filling(void* data, std::size_t bytes);

// Reserves room for `count` items, backed at once when that room is large.
template <typename T>
void reserve_for_filling(std::vector<T>& items, std::size_t count) {
  items.reserve(count);
  prepare_for_filling(items.data(), items.capacity() * sizeof(T));
}

}  // namespace korvane::core::roads
