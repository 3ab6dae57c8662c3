/*
 * Names temporaries as "<path>.tmp-<pid>-<n>-<random>", reads the owning pid back from such a
 * name, and sweeps folders for temporaries whose owner has exited. The pid ties each temporary to
 * its process, so the sweep leaves those of running processes alone.
 */
#include "base/fs/temporaries.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <random>
#include <string>
#include <system_error>

namespace korvane::base::fs {
namespace {

constexpr std::string_view marker = ".tmp-";

// Reads the decimal number at the start of `text` and moves past it.
std::optional<std::uint64_t> take_number(std::string_view& text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

// Only ESRCH shows the process is gone; EPERM, a process of another user, counts as running, as
// does this process.
bool process_runs(pid_t pid) { return pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH; }

}  // namespace

std::filesystem::path temporary_beside(const std::filesystem::path& path) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  // The counter keeps names made in one process apart, and the random part keeps them apart from
  // an earlier process with the same pid: "a.bin" might become "a.bin.tmp-4242-0-123456".
  return std::filesystem::path(path.string() + std::string(marker) + std::to_string(::getpid()) + "-" +
                               std::to_string(counter++) + "-" + std::to_string(random() % 1'000'000));
}

std::optional<pid_t> temporary_owner(std::string_view file_name) {
  const auto at = file_name.rfind(marker);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::string_view rest = file_name.substr(at + marker.size());
  const auto pid = take_number(rest);
  // "a.bin.tmp-4242-0-123456" gives 4242; a pid of zero or above 0x3fffffff, and any missing or
  // extra part, give none.
  if (!pid || *pid == 0 || *pid > 0x3fffffff || !rest.starts_with('-')) return std::nullopt;
  rest.remove_prefix(1);
  if (!take_number(rest) || !rest.starts_with('-')) return std::nullopt;
  rest.remove_prefix(1);
  if (!take_number(rest) || !rest.empty()) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

std::size_t remove_leftover_temporaries(std::span<const std::filesystem::path> folders) {
  namespace stdfs = std::filesystem;
  std::size_t removed = 0;
  for (const auto& folder : folders) {
    std::error_code error;
    stdfs::recursive_directory_iterator entries(folder, stdfs::directory_options::skip_permission_denied, error);
    for (; !error && entries != stdfs::recursive_directory_iterator(); entries.increment(error)) {
      const auto owner = temporary_owner(entries->path().filename().string());
      if (owner && !process_runs(*owner)) {
        // A matching folder is not descended into because it is removed whole; it counts as one
        // entry however much it held.
        entries.disable_recursion_pending();
        std::error_code ignored;
        if (stdfs::remove_all(entries->path(), ignored) != static_cast<std::uintmax_t>(-1)) ++removed;
        continue;
      }
      // Children of the top folder are at depth 0, so entries down to depth 7 are looked at.
      if (entries.depth() + 1 >= leftover_search_depth) entries.disable_recursion_pending();
    }
  }
  return removed;
}

}  // namespace korvane::base::fs
