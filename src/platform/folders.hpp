#pragma once

#include <filesystem>
#include <optional>

namespace korvane::platform {

// The user's home (profile) folder: $HOME, else the account's home; none when neither is known.
std::optional<std::filesystem::path> profile_dir();

// The per-user local application-data folder: $XDG_DATA_HOME (default ~/.local/share) joined
// with the application identifier. Not created here.
std::filesystem::path local_data_dir();

// The per-user configuration folder: $XDG_CONFIG_HOME (default ~/.config) joined with the
// application identifier. Not created here.
std::filesystem::path config_dir();

// The folder of the running executable, where the files shipped beside it live; empty when it
// cannot be determined.
std::filesystem::path resource_dir();

}  // namespace korvane::platform
