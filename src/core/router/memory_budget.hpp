#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace korvane::core::router {

// The memory the process may still take, in bytes: the kernel's estimate of memory available
// without swapping (MemAvailable in /proc/meminfo), or the room left under the memory limit of
// the process's control group or any group above it (cgroup v2) when that is less. Nothing when
// neither can be read.
std::optional<std::uint64_t> memory_available();

// "MemAvailable:" of a /proc/meminfo text, in bytes.
std::optional<std::uint64_t> meminfo_available(std::string_view meminfo);

// The room under a control group's memory limit from its memory.max and memory.current texts;
// nothing when the group has no limit ("max") or a text is not a number.
std::optional<std::uint64_t> cgroup_room(std::string_view max, std::string_view current);

// An account of memory that optional work (the landmarks of road graphs) holds or is about to
// take, shared by every holder in the process. Work reserves its memory before allocating it
// and is refused when the account would pass a share of the memory available at that moment;
// the reservation is given back when the work's memory goes. Memory already reserved no longer
// counts as available either, which errs towards refusing.
class MemoryBudget {
 public:
  using Reading = std::function<std::optional<std::uint64_t>()>;
  static constexpr std::uint64_t share_divisor = 4;  // a quarter of the memory available

  explicit MemoryBudget(Reading available) : available_(std::move(available)) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Bytes held in the account until destroyed; `shrink_to` gives back all but `bytes`.
  class Reservation {
   public:
    Reservation(Reservation&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
    Reservation& operator=(Reservation&& other) noexcept {
      if (this != &other) {
        shrink_to(0);
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = other.bytes_;
      }
      return *this;
    }
    ~Reservation() { shrink_to(0); }
    void shrink_to(std::uint64_t bytes);
    std::uint64_t bytes() const { return bytes_; }

   private:
    friend class MemoryBudget;
    Reservation(MemoryBudget& budget, std::uint64_t bytes) : budget_(&budget), bytes_(bytes) {}
    MemoryBudget* budget_;
    std::uint64_t bytes_;
  };

  // A reservation of `bytes`, or nothing when the account would pass its share of the memory
  // available now (also when that cannot be read).
  std::optional<Reservation> reserve(std::uint64_t bytes);

  struct Figures {
    std::uint64_t available = 0;  // as last read; 0 before the first reservation or when unreadable
    std::uint64_t limit = 0;      // the share of it the account may hold
    std::uint64_t reserved = 0;
  };
  Figures figures() const;

  // Where the memory available is read from from now on (tests give small figures).
  void read_available_with(Reading available);

 private:
  mutable std::mutex mutex_;
  Reading available_;
  std::uint64_t last_available_ = 0;
  std::uint64_t reserved_ = 0;
};

// The process's account for landmarks, reading `memory_available`.
MemoryBudget& landmark_budget();

}  // namespace korvane::core::router
