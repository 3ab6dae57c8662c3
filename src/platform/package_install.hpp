#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

// Installing the system's iPhone connection service, usbmuxd, through PackageKit's command-line
// client. The program is looked up on PATH and started with a fixed argument list, never
// through a shell.
namespace korvane::platform {

inline constexpr std::string_view packagekit_program = "pkcon";
inline constexpr std::array<std::string_view, 3> usbmuxd_install_arguments{"install", "--noninteractive", "usbmuxd"};

// The first regular, executable file called `program` in the folders of `path_list` (a PATH
// value); none when there is none. Empty entries and relative folders are skipped.
std::optional<std::filesystem::path> find_program(std::string_view program, std::string_view path_list);

// How a program ended: its exit code, or the signal that ended it.
struct ProgramExit {
  int code = 0;
  bool signalled = false;
};

// Runs `program` with `arguments`: standard input and error on the null device, standard output
// read in pieces of at most 4,096 bytes, each handed to `on_output`, until it closes. Then waits
// for the program to end. Fails when it cannot be started or waited for.
std::expected<ProgramExit, std::error_code> run_reading_output(const std::filesystem::path& program,
                                                               std::span<const std::string_view> arguments,
                                                               const std::function<void(std::span<const char>)>& on_output);

}  // namespace korvane::platform
