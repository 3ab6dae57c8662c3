#pragma once

#include <cstddef>
#include <vector>

// The arrays of a large graph are filled once, right after they are allocated. Page faults, one
// per 4 KiB touched, can cost more than the filling itself, so such arrays ask for huge pages.
namespace korvane::core::roads {

// Asks the kernel to back the whole 2 MiB pages inside [data, data + bytes) with huge pages.
// Smaller ranges, and systems that refuse, keep ordinary pages: this changes only speed.
void advise_huge_pages(void* data, std::size_t bytes);

// Reserves room for `count` items, in huge pages when that room is large.
template <typename T>
void reserve_for_filling(std::vector<T>& items, std::size_t count) {
  items.reserve(count);
  advise_huge_pages(items.data(), items.capacity() * sizeof(T));
}

}  // namespace korvane::core::roads
