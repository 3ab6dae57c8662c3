#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

// Self-update on Linux. A verified update package (a tar archive, plain or compressed) is
// unpacked into a per-user folder named by its version, beside the other installed versions:
//
//   <local data>/versions/<version>/korvane   (and whatever else the package holds)
//   <local data>/versions/current -> <version>
//
// The unpacked program must report the package's version before `current` is replaced
// atomically; the version it replaces is kept beside it and older ones are removed. At start-up
// the program looks at `current` and, when it names a version newer than its own, replaces
// itself with that version's executable: the next start runs the update.
namespace korvane::platform {

// The executable every package must hold at its root.
inline constexpr std::string_view update_executable_name = "korvane";

// Set in the environment of a program that another handed over to: it never hands over again.
inline constexpr const char* handed_over_variable = "KORVANE_HANDED_OVER";

// The longest an unpacked program may take to report its version.
inline constexpr std::chrono::seconds version_report_timeout{10};

// <local data>/versions.
std::filesystem::path update_versions_dir();

// Whether `candidate` is a newer version than `running`. Versions are dot-separated decimal
// numbers ("0.3.5"); anything else is never newer.
bool is_newer_version(std::string_view candidate, std::string_view running);
// Whether the text is such a version (one to four numbers, no leading zeros beyond "0").
bool is_version_text(std::string_view text);

// What an install needs to know of the running program.
struct InstallContext {
  // The running program: the version folder it was started from is never removed.
  std::filesystem::path self = "/proc/self/exe";
  // The longest the unpacked program may take to report its version and end.
  std::chrono::milliseconds version_limit = version_report_timeout;
};

// Unpacks the package into versions/<version>, runs its program with --version and, when that
// reports exactly `version` and ends within the limit (it is killed otherwise), points `current`
// at it; then removes every other version folder but the one `current` named before and the one
// the running program was started from. Only folders and regular files at relative paths are
// accepted; a failure leaves `current` as it was and removes what was unpacked. Run only on a
// package whose signature was checked.
std::expected<void, std::string> install_update_package(const std::filesystem::path& versions,
                                                        std::string_view version, std::string_view package,
                                                        const InstallContext& context = {});

// The installed update to run instead of this program: versions/current/korvane when
// `current` names a version newer than `running_version` and that file is executable.
std::optional<std::filesystem::path> staged_executable(const std::filesystem::path& versions,
                                                       std::string_view running_version);

// The installed update to run instead of this program at start: the staged executable, unless
// this program was itself handed over to or the staged executable is this very program
// (`self`). Either would hand over again at every start and never open the application.
std::optional<std::filesystem::path> handover_target(const std::filesystem::path& versions,
                                                     std::string_view running_version,
                                                     const std::filesystem::path& self = "/proc/self/exe");

// Replaces this process by `executable` with the same arguments, marked as handed over. Returns
// only on failure.
std::error_code hand_over(const std::filesystem::path& executable);

// Replaces this process by `executable` with the same arguments, unmarked, so that it may hand
// over to a newer installed version (a restart after an install). Returns only on failure.
std::error_code exec_with_own_arguments(const std::filesystem::path& executable);

}  // namespace korvane::platform
