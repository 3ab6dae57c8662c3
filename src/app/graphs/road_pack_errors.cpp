/*
 * Turns road pack reader refusals and failed file operations on pack paths into the interface's
 * error records, and logs packs that cannot be read.
 */
#include "app/graphs/road_pack_errors.hpp"

#include "base/log/log.hpp"

namespace korvane::app::graphs {

AppError road_pack_app_error(const core::roads::RoadPackError& error) {
  return AppError{error.kind_name(), error.text(), error.hint(), false};
}

AppError pack_io_error(const std::filesystem::path& path, std::error_code error) {
  // Goes through the reader's io error, so file failures get the same kind, text and hint as
  // refusals.
  return road_pack_app_error(core::roads::RoadPackError::io(path.string(), error));
}

void log_unreadable_pack(const std::filesystem::path& path, const core::roads::RoadPackError& error) {
  KLOG(warn, log_target, "road pack unreadable", {"path", path.string()}, {"error", error.text()});
}

}  // namespace korvane::app::graphs
