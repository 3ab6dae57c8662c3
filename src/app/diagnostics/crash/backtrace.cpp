/*
 * Captures the calling thread's stack as numbered, demangled function names, then trims that text
 * to the frames of the failing code. render_current_stack produces the text. backtrace_frames
 * parses it back, cuts off the panic machinery above and the runtime entry frames below, and caps
 * the result. The two meet only through the "<index>: <name>" line format.
 */
#include "app/diagnostics/crash/backtrace.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>

#include "app/diagnostics/crash/crash_record.hpp"
#include "base/text/ascii.hpp"

namespace korvane::app::diagnostics::crash {
namespace {

// Deepest stack captured.
constexpr int max_captured_frames = 256;

// Frames of the panic machinery: the panic facility, the terminate path and the capture itself.
constexpr std::array<std::string_view, 4> panic_machinery{
    "korvane::base::panic(", "korvane::app::diagnostics::crash::", "__cxa_throw", "std::terminate"};
// Frames below the application's code: the async runtime's task polling, program start and the
// threads' entry.
constexpr std::array<std::string_view, 3> entry_prefixes{"asio::detail::", "__libc_start", "std::thread::_State_impl"};
// Unlike entry_prefixes, these markers match anywhere in a name, not only at its start.
constexpr std::array<std::string_view, 2> entry_markers{"execute_native_thread_routine", "start_thread"};

bool contains_any(std::string_view name, std::span<const std::string_view> markers) {
  return std::ranges::any_of(markers, [&](std::string_view m) { return name.find(m) != std::string_view::npos; });
}

bool is_entry(std::string_view name) {
  return std::ranges::any_of(entry_prefixes, [&](std::string_view p) { return name.starts_with(p); }) ||
         contains_any(name, entry_markers);
}

std::string demangled(const char* symbol) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, which the unique_ptr frees; a symbol that is not a
  // mangled C++ name gives a nonzero status, and the raw symbol is kept.
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(symbol, nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(symbol);
}

// "N: name" lines only: digits, ": ", then the name.
std::optional<std::string_view> frame_name(std::string_view line) {
  line = base::text::trim_ascii(line);
  const auto colon = line.find(": ");
  // Example: "12: main" gives "main", while ": main" (colon at 0), "x2: main" and "12:main" give
  // none.
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  if (!std::ranges::all_of(line.substr(0, colon), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  const auto name = base::text::trim_ascii(line.substr(colon + 2));
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace

std::string render_current_stack() {
  std::array<void*, max_captured_frames> addresses{};
  const int count = ::backtrace(addresses.data(), max_captured_frames);
  std::string out;
  for (int i = 0; i < count; ++i) {
    Dl_info info{};
    // Frames without a symbol name are skipped, but i keeps counting, so the printed indices can
    // have gaps.
    if (::dladdr(addresses[static_cast<std::size_t>(i)], &info) == 0 || info.dli_sname == nullptr) continue;
    out += std::to_string(i) + ": " + demangled(info.dli_sname) + "\n";
  }
  return out;
}

std::vector<std::string> backtrace_frames(std::string_view rendered) {
  std::vector<std::string_view> frames;
  while (!rendered.empty()) {
    const auto end = rendered.find('\n');
    if (const auto name = frame_name(rendered.substr(0, end))) frames.push_back(*name);
    rendered = end == std::string_view::npos ? std::string_view{} : rendered.substr(end + 1);
  }

  std::size_t first = 0;
  // Scanning from the outermost end finds the last panic-machinery frame, and the kept frames
  // start just below it; with none found, all frames are kept. Example: [capture, panic(, f, g, g,
  // asio::detail::run] keeps f and g.
  for (std::size_t i = frames.size(); i > 0; --i) {
    if (contains_any(frames[i - 1], panic_machinery)) {
      first = i;
      break;
    }
  }
  std::vector<std::string> kept;
  for (std::size_t i = first; i < frames.size() && kept.size() < max_backtrace_frames; ++i) {
    if (is_entry(frames[i])) break;
    if (!kept.empty() && kept.back() == frames[i]) continue;
    kept.emplace_back(frames[i]);
  }
  return kept;
}

}  // namespace korvane::app::diagnostics::crash
