#pragma once

#include <filesystem>
#include <system_error>

#include "app/error.hpp"
#include "core/roads/pack_error.hpp"

namespace korvane::app::graphs {

// The log target of the road graph cache, the installed packs and the pack downloads.
inline constexpr const char* log_target = "korvane_app::graphs";

// The error record of a pack the reader refused: its text as the message, its kind and hint.
AppError road_pack_app_error(const core::roads::RoadPackError& error);

// The record of a failed file operation on a pack path: "the pack at {path} could not be read".
AppError pack_io_error(const std::filesystem::path& path, std::error_code error);

// Warns "road pack unreadable" with the path and the reader's text.
void log_unreadable_pack(const std::filesystem::path& path, const core::roads::RoadPackError& error);

}  // namespace korvane::app::graphs
