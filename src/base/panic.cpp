/*
 * Reports a fatal condition. panic builds a PanicInfo whose location is relative to the source
 * tree, runs a copy of the registered hooks, and prints to stderr. It then ends the process with
 * code 101 on the thread marked by mark_main_thread, and throws TaskPanic on any other thread. All
 * threads share the hook list under one mutex, while the recursion guard is kept per thread.
 */
#include "base/panic.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace korvane::base {
namespace {

std::mutex hooks_mutex;
std::vector<PanicHook>& hooks() {
  static std::vector<PanicHook> list;
  return list;
}

// A default-constructed id matches no running thread. Until mark_main_thread is called, every
// thread therefore counts as off the main thread, and panics throw instead of exiting.
std::thread::id main_thread_id{};
thread_local bool in_panic = false;

// Source paths relative to the source tree: the compiler sees them from the build folder
// ("../../src/...") or whole ("/home/.../src/..."); neither names the build machine's folders.
std::string_view relative_to_source_tree(std::string_view file) {
  constexpr std::string_view root = KORVANE_SOURCE_ROOT;
  if (file.starts_with(root)) file.remove_prefix(root.size());
  while (file.starts_with("../") || file.starts_with("./")) file.remove_prefix(file.find('/') + 1);
  return file;
}

}  // namespace

void add_panic_hook(PanicHook hook) {
  std::lock_guard lock(hooks_mutex);
  hooks().push_back(std::move(hook));
}

void clear_panic_hooks() {
  std::lock_guard lock(hooks_mutex);
  hooks().clear();
}

void mark_main_thread() { main_thread_id = std::this_thread::get_id(); }

bool on_main_thread() { return std::this_thread::get_id() == main_thread_id; }

void panic(std::string_view message, std::source_location where) {
  PanicInfo info{std::string(message),
                 std::string(relative_to_source_tree(where.file_name())) + ":" + std::to_string(where.line()) +
                     ":" + std::to_string(where.column()),
                 on_main_thread()};
  if (!in_panic) {  // a hook that panics must not recurse
    in_panic = true;
    std::vector<PanicHook> snapshot;
    {
      std::lock_guard lock(hooks_mutex);
      // The hooks run on a copy, outside the lock, so a hook can call add_panic_hook or
      // clear_panic_hooks without deadlocking on the non-recursive mutex.
      snapshot = hooks();
    }
    for (const auto& hook : snapshot) hook(info);
    in_panic = false;
  }
  std::fprintf(stderr, "panic at %s: %s\n", info.location.c_str(), info.message.c_str());
  std::fflush(stderr);
  // std::_Exit ends the process at once, without running atexit handlers or destructors.
  if (info.on_main_thread) std::_Exit(101);
  throw TaskPanic{info.message};
}

}  // namespace korvane::base
