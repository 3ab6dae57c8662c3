#pragma once

#include <sys/types.h>

#include <expected>
#include <system_error>

// Programs this process starts get the limits it was started with: the browser shell raises its
// own descriptor limit, and programs that still use select() fail above 1,024 descriptors.
namespace korvane::platform {

// Raises the soft limit on open file descriptors to the hard limit, for this process only; the
// limit it replaces is put back in every program started through this module.
void raise_descriptor_limit();

// Puts back the limits this process was started with. Only async-signal-safe calls: it runs in
// a child between fork and exec, or just before this process replaces itself.
void restore_started_limits() noexcept;

// The same, as a GLib child set-up function (GSpawnChildSetupFunc).
void restore_started_limits_in_child(void* unused) noexcept;

// Starts the program at `path` with `argv` and `envp` (null-terminated), standard input and
// error on the null device and standard output on `output`, with the limits this process was
// started with. Fails, with nothing left running, when the program cannot be run.
std::expected<pid_t, std::error_code> spawn_with_output(const char* path, char* const argv[], char* const envp[],
                                                        int output);

}  // namespace korvane::platform
