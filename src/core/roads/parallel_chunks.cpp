#include "core/roads/parallel_chunks.hpp"

#include <sched.h>

namespace korvane::core::roads {
namespace {

// Chunks per core: enough that a core slowed by other work holds the rest up little.
constexpr std::size_t chunks_per_core = 4;

}  // namespace

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
  }
  return std::max(std::thread::hardware_concurrency(), 1u);
}

std::size_t chunk_count_for(std::size_t count, std::size_t grain) {
  const std::size_t by_grain = count / std::max<std::size_t>(grain, 1);
  return std::clamp<std::size_t>(by_grain, 1, std::size_t{usable_cores()} * chunks_per_core);
}

ChunkRange chunk_range(std::size_t count, std::size_t chunks, std::size_t chunk) {
  return ChunkRange{count * chunk / chunks, count * (chunk + 1) / chunks};
}

}  // namespace korvane::core::roads
