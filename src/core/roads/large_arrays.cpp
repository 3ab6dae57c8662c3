#include "core/roads/large_arrays.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace korvane::core::roads {
namespace {

constexpr std::uintptr_t page_bytes = 4096;
constexpr std::uintptr_t huge_page_bytes = std::uintptr_t{2} << 20;
// Below this many whole pages a range is left to fault in as it fills.
constexpr std::uintptr_t min_prepared_pages = 16;

// The whole `unit`-aligned blocks inside [start, start + bytes), as [first, last).
struct Blocks {
  std::uintptr_t first;
  std::uintptr_t last;
};
Blocks whole_blocks(std::uintptr_t start, std::size_t bytes, std::uintptr_t unit) {
  return {(start + unit - 1) & ~(unit - 1), (start + bytes) & ~(unit - 1)};
}

}  // namespace

void prepare_for_filling(void* data, std::size_t bytes) {
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  // Advice only: a kernel without transparent huge pages, or one too old to populate a range,
  // answers with an error and the pages fault in as before.
  if (const Blocks huge = whole_blocks(start, bytes, huge_page_bytes); huge.last > huge.first) {
    ::madvise(reinterpret_cast<void*>(huge.first), huge.last - huge.first, MADV_HUGEPAGE);
  }
  if (const Blocks pages = whole_blocks(start, bytes, page_bytes); pages.last >= pages.first + min_prepared_pages * page_bytes) {
    ::madvise(reinterpret_cast<void*>(pages.first), pages.last - pages.first, MADV_POPULATE_WRITE);
  }
}

}  // namespace korvane::core::roads
