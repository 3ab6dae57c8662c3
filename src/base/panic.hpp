#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace korvane::base {

// What a panic hook is told about one fatal condition.
struct PanicInfo {
  std::string message;
  std::string location;  // "file:line:column", the file relative to the source tree
  bool on_main_thread;   // a panic off the main thread ends only its task, so the app survives
};

// Thrown to unwind the task a panic happened in. Only the task runner catches it.
struct TaskPanic {
  std::string message;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Hooks run in the order they were added, before the panic ends its task or process.
void add_panic_hook(PanicHook hook);
void clear_panic_hooks();

// Marks the calling thread as the main thread (done once at start-up).
void mark_main_thread();
bool on_main_thread();

// A fatal condition. On the main thread the process ends (exit code 101) after the hooks ran;
// anywhere else the current task ends by unwinding with TaskPanic.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

}  // namespace korvane::base
