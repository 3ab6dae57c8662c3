#pragma once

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
// The link `current` is replaced atomically once the new folder is complete. At start-up the
// program looks at `current` and, when it names a version newer than its own, replaces itself
// with that version's executable: the next start runs the update.
namespace korvane::platform {

// The executable every package must hold at its root.
inline constexpr std::string_view update_executable_name = "korvane";

// <local data>/versions.
std::filesystem::path update_versions_dir();

// Whether `candidate` is a newer version than `running`. Versions are dot-separated decimal
// numbers ("0.3.5"); anything else is never newer.
bool is_newer_version(std::string_view candidate, std::string_view running);
// Whether the text is such a version (one to four numbers, no leading zeros beyond "0").
bool is_version_text(std::string_view text);

// Unpacks the package into versions/<version> and points `current` at it. Only folders and
// regular files at relative paths are accepted; a failure leaves `current` as it was and
// removes what was unpacked.
std::expected<void, std::string> install_update_package(const std::filesystem::path& versions,
                                                        std::string_view version, std::string_view package);

// The installed update to run instead of this program: versions/current/korvane when
// `current` names a version newer than `running_version` and that file is executable.
std::optional<std::filesystem::path> staged_executable(const std::filesystem::path& versions,
                                                       std::string_view running_version);

// Replaces this process by `executable` with the same arguments. Returns only on failure.
std::error_code exec_with_own_arguments(const std::filesystem::path& executable);

}  // namespace korvane::platform
