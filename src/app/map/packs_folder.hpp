#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::app::map {

// The folder holding road packs, map packs and the world overview pack: $KORVANE_PACKS_DIR when
// set, valid UTF-8 and not empty (taken exactly as written), else config_dir()/"packs".
// Creates nothing and does not check that it exists.
std::optional<std::filesystem::path> packs_dir();

// The same rule over given values (the environment variable's value, the configuration folder).
std::optional<std::filesystem::path> packs_dir_from(const char* packs_dir_variable,
                                                    std::optional<std::filesystem::path> config_dir);

// The answer of the "packs_dir" command: the folder as a JSON string (characters that cannot be
// represented replaced by U+FFFD), or null when there is none.
std::string packs_dir_json(const std::optional<std::filesystem::path>& folder);

// Creates the packs folder and its missing parents at start-up; a failure is logged as a
// warning and start-up goes on. Nothing happens when there is no packs folder.
void create_packs_dir(const std::optional<std::filesystem::path>& folder);

// The text after the last "." of a file name; nothing for a name without one, one whose only
// "." is its first character, and "..".
std::optional<std::string> file_extension(const std::filesystem::path& path);

// The build of a world overview pack "world-overview-<build>.pmtiles", where the build is 1 to
// 32 of a-z, 0-9 and "-"; nothing for any other name.
std::optional<std::string> overview_build_of(const std::filesystem::path& path);

// Orders two builds as their makers mean them: runs of digits compare as numbers ("10" after
// "9", so date-like builds such as 2025-06 compare as dates), everything else byte by byte.
// Negative, zero or positive.
int compare_builds(std::string_view a, std::string_view b);

// The world overview pack with the greatest build (`compare_builds`), or nothing.
std::optional<std::filesystem::path> installed_overview_pack(const std::filesystem::path& packs_folder);

// The region packs directly in the folder, newest modification first, equal times by path.
// A folder that cannot be listed gives an empty list.
std::vector<std::filesystem::path> list_region_packs(const std::filesystem::path& packs_folder);

}  // namespace korvane::app::map
