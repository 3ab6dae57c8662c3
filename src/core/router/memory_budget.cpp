/*
 * Reads how much memory the process may still take, from /proc/meminfo and from the memory limits
 * of its control groups, and keeps the process-wide account that optional work reserves against.
 * `memory_available` takes the smaller of the kernel's MemAvailable and the least room under any
 * control group the process belongs to. `MemoryBudget::reserve` reads that figure afresh on each
 * call, under the account's mutex, and grants only what fits in a quarter of it less what is
 * already reserved. A `Reservation` gives its bytes back, under the same mutex, when it is shrunk
 * or destroyed.
 */
#include "core/router/memory_budget.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>

#include "base/fs/files.hpp"

namespace korvane::core::router {
namespace {

constexpr std::size_t max_status_file_bytes = 64 * 1024;

// Accepts leading spaces or tabs, then digits that either end the text or stop at a newline or a
// space: " 4096\n" gives 4096, while "max", an empty text or "12kB" give nothing.
std::optional<std::uint64_t> leading_number(std::string_view text) {
  const auto start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data() + start, text.data() + text.size(), value);
  if (error != std::errc{} || (end != text.data() + text.size() && *end != '\n' && *end != ' ')) return std::nullopt;
  return value;
}

// Nothing when the file cannot be read; the text is read with a limit of max_status_file_bytes.
std::optional<std::string> status_file(const std::string& path) {
  auto text = base::fs::read_all(path, max_status_file_bytes);
  return text ? std::optional(std::move(*text)) : std::nullopt;
}

// The least room under the memory limits of a control group and the groups above it: `group` is
// its path in the hierarchy mounted at `mount`. Groups whose folders this process does not see
// (a container shows its own group as the root) are passed over.
std::optional<std::uint64_t> least_room_along(const std::string& mount, std::string_view group,
                                              const char* limit_file, const char* usage_file) {
  while (group.ends_with('/')) group.remove_suffix(1);
  std::optional<std::uint64_t> least;
  // Walks from the group up to the mount's root: for "/a/b" it reads the folders "/a/b", then
  // "/a", then the mount itself, where `end` reaches 0. A folder whose limit or usage cannot be
  // read or parsed, as with a limit of "max", is skipped.
  for (std::size_t end = group.size();; end = group.rfind('/', end - 1)) {
    const std::string folder = mount + std::string(group.substr(0, end));
    const auto limit = status_file(folder + limit_file);
    const auto usage = status_file(folder + usage_file);
    if (const auto room = limit && usage ? cgroup_room(*limit, *usage) : std::nullopt)
      least = std::min(least.value_or(*room), *room);
    if (end == 0 || end == std::string_view::npos) break;
  }
  return least;
}

// The least room under the memory limits of the process's control groups: the unified hierarchy
// (cgroup v2) and the memory controller's own hierarchy where a machine still mounts one (v1).
std::optional<std::uint64_t> cgroup_room_of_process() {
  const auto membership = status_file("/proc/self/cgroup");
  if (!membership) return std::nullopt;
  std::optional<std::uint64_t> least;
  // Each line names one hierarchy; the least room over every memory hierarchy listed wins, and the
  // result is nothing when none of them gives a reading.
  for (std::size_t at = 0; at < membership->size();) {
    const std::size_t end = std::min(membership->find('\n', at), membership->size());
    const std::string_view line = std::string_view(*membership).substr(at, end - at);
    at = end + 1;
    // "hierarchy-id:controllers:path"
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view group = line.substr(second + 1);
    std::optional<std::uint64_t> room;
    // Hierarchy 0, with an empty controller list, is the unified hierarchy.
    if (line.starts_with("0::")) {
      room = least_room_along("/sys/fs/cgroup", group, "/memory.max", "/memory.current");
    } else if (controllers == "memory") {
      room = least_room_along("/sys/fs/cgroup/memory", group, "/memory.limit_in_bytes", "/memory.usage_in_bytes");
    }
    if (room) least = std::min(least.value_or(*room), *room);
  }
  return least;
}

}  // namespace

std::optional<std::uint64_t> meminfo_available(std::string_view meminfo) {
  constexpr std::string_view key = "MemAvailable:";
  for (std::size_t at = 0; at < meminfo.size();) {
    const std::size_t end = std::min(meminfo.find('\n', at), meminfo.size());
    std::string_view line = meminfo.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    const auto unit = line.rfind(" kB");
    // The figure must be followed by " kB" and nothing else.
    if (unit == std::string_view::npos || unit + 3 != line.size()) return std::nullopt;
    const auto kib = leading_number(line.substr(0, unit));
    // A count that would overflow 64 bits once turned into bytes is refused; "MemAvailable:   2048
    // kB" gives 2,097,152.
    if (!kib || *kib > UINT64_MAX / 1024) return std::nullopt;
    return *kib * 1024;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> cgroup_room(std::string_view max, std::string_view current) {
  const auto limit = leading_number(max);
  const auto used = leading_number(current);
  if (!limit || !used) return std::nullopt;
  // Usage above the limit gives no room rather than wrapping around.
  return *limit > *used ? *limit - *used : 0;
}

std::optional<std::uint64_t> memory_available() {
  const auto meminfo = status_file("/proc/meminfo");
  const auto system = meminfo ? meminfo_available(*meminfo) : std::nullopt;
  const auto group = cgroup_room_of_process();
  // Either reading alone stands when the other is missing.
  if (system && group) return std::min(*system, *group);
  return system ? system : group;
}

void MemoryBudget::Reservation::shrink_to(std::uint64_t bytes) {
  // Only shrinks: a moved-from reservation (no budget) or a figure at or above the current one
  // changes nothing.
  if (budget_ == nullptr || bytes >= bytes_) return;
  const std::lock_guard lock(budget_->mutex_);
  budget_->reserved_ -= bytes_ - bytes;
  bytes_ = bytes;
}

std::optional<MemoryBudget::Reservation> MemoryBudget::reserve(std::uint64_t bytes) {
  const std::lock_guard lock(mutex_);
  const std::optional<std::uint64_t> available = available_();
  // Kept for `figures` even when the request is refused or the reading fails.
  last_available_ = available.value_or(0);
  // The room is the share less what is reserved, floored at 0 so it cannot wrap: with 8 GiB
  // available the share is 2 GiB, and with 1.5 GiB already reserved at most 0.5 GiB more is
  // granted.
  if (!available || bytes > *available / share_divisor - std::min(reserved_, *available / share_divisor)) {
    return std::nullopt;
  }
  reserved_ += bytes;
  return Reservation(*this, bytes);
}

MemoryBudget::Figures MemoryBudget::figures() const {
  const std::lock_guard lock(mutex_);
  return {last_available_, last_available_ / share_divisor, reserved_};
}

void MemoryBudget::read_available_with(Reading available) {
  const std::lock_guard lock(mutex_);
  available_ = std::move(available);
}

MemoryBudget& landmark_budget() {
  // Built once, on first use; every caller shares this one account.
  static MemoryBudget budget(memory_available);
  return budget;
}

}  // namespace korvane::core::router
