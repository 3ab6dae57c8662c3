#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

// Splitting the work of loading a large graph over the cores this process may use.
namespace korvane::core::roads {

// The cores this process may run on (its affinity mask), at least 1.
unsigned usable_cores();

// [begin, end) of one chunk.
struct ChunkRange {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// How [0, count) splits into chunks of at least `grain` items: a few chunks per core, so a core
// that the machine slows down holds up little; one chunk when the count is small.
std::size_t chunk_count_for(std::size_t count, std::size_t grain);
ChunkRange chunk_range(std::size_t count, std::size_t chunks, std::size_t chunk);

// Runs work(chunk, range) once for each of `chunks` chunks of [0, count), on up to
// usable_cores() threads, the calling one included; threads take the next chunk as they finish
// one. Returns when every chunk is done; the first exception a chunk threw is thrown again here
// (the remaining chunks are skipped).
template <typename Work>
void for_each_chunk(std::size_t count, std::size_t chunks, Work&& work) {
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  const auto run = [&] {
    for (std::size_t chunk = next++; chunk < chunks; chunk = next++) {
      try {
        work(chunk, chunk_range(count, chunks, chunk));
      } catch (...) {
        const std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
        next = chunks;
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    const std::size_t helper_count = std::min<std::size_t>(usable_cores(), chunks) - (chunks > 0 ? 1 : 0);
    for (std::size_t i = 0; i < helper_count; ++i) {
      helpers.emplace_back(run);
    }
    run();
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}

// Runs `first` on the calling thread and `second` beside it on a thread of its own (in turn when
// the process may use one core only), returning when both are done. An exception of either is
// thrown again here, the first's when both threw.
template <typename First, typename Second>
void run_side_by_side(First&& first, Second&& second) {
  if (usable_cores() < 2) {
    first();
    second();
    return;
  }
  std::exception_ptr first_failure;
  std::exception_ptr second_failure;
  {
    const std::jthread beside([&] {
      try {
        second();
      } catch (...) {
        second_failure = std::current_exception();
      }
    });
    try {
      first();
    } catch (...) {
      first_failure = std::current_exception();
    }
  }
  if (first_failure) {
    std::rethrow_exception(first_failure);
  }
  if (second_failure) {
    std::rethrow_exception(second_failure);
  }
}

}  // namespace korvane::core::roads
