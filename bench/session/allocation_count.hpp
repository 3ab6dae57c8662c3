#pragma once

// Counts this process's heap allocations, so a benchmark can give allocations per unit of work.
// Include in exactly one file of a benchmark: it puts counting versions of the C allocation
// functions in front of the C library's own, so operator new, Asio's recycling allocators (which
// take their blocks with aligned_alloc) and OpenSSL are all counted. Frees are not replaced.
// A preloaded allocation tracer (heaptrack) sees nothing of such a process.

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <atomic>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace korvane::bench {

inline std::atomic<std::uint64_t> allocations{0};

// Heap allocations made so far (a realloc counts only when it starts a block).
inline std::uint64_t allocation_count() { return allocations.load(std::memory_order_relaxed); }

inline void count_allocation() { allocations.fetch_add(1, std::memory_order_relaxed); }

}  // namespace korvane::bench

extern "C" {

void* malloc(std::size_t size) {
  korvane::bench::count_allocation();
  return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
  korvane::bench::count_allocation();
  return __libc_calloc(count, size);
}

void* realloc(void* block, std::size_t size) {
  if (block == nullptr) korvane::bench::count_allocation();
  return __libc_realloc(block, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  korvane::bench::count_allocation();
  return __libc_memalign(alignment, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
  korvane::bench::count_allocation();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  korvane::bench::count_allocation();
  void* block = __libc_memalign(alignment, size);
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}

}  // extern "C"
