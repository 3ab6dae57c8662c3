#include "core/roads/large_arrays.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace korvane::core::roads {
namespace {

constexpr std::uintptr_t huge_page_bytes = std::uintptr_t{2} << 20;

}  // namespace

void advise_huge_pages(void* data, std::size_t bytes) {
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
  const std::uintptr_t last = (start + bytes) & ~(huge_page_bytes - 1);
  if (last > first) {
    // Advice only: a kernel without transparent huge pages answers with an error, and the pages
    // stay ordinary ones.
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
}

}  // namespace korvane::core::roads
