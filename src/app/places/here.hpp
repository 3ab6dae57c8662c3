#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "app/coordinate.hpp"
#include "app/error.hpp"
#include "platform/position/position_source.hpp"

namespace korvane::app::places {

// The computer's own position as the map shows it.
struct HereFix {
  CoordinateDto coordinate;
  double accuracy_m = 0;  // 65 when the location service gave no usable value
};

// {"coordinate":{..},"accuracy_m":..,"source":"desktop"}
std::string here_fix_to_json(const HereFix& fix);

// A reading becomes a fix when it is finite and in range.
std::expected<HereFix, AppError> here_fix_from_position(double latitude, double longitude, double accuracy_m);

// What the user is told when the location service will not or cannot answer.
AppError location_error(const platform::PositionFailure& failure);

// Asks the location service on a thread of its own and waits at most `limit`; the thread is
// given the same deadline, so nothing is left running long after it.
asio::awaitable<std::expected<HereFix, AppError>> locate_here(const std::shared_ptr<platform::PositionSource>& source,
                                                              std::chrono::milliseconds limit);

}  // namespace korvane::app::places
