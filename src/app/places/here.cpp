/*
 * Works out the computer's position. locate_here runs the platform position source on a detached
 * thread and races its one-shot answer against a timer. The helpers turn a reading into a HereFix
 * or a failure into an AppError. A reading is range-checked before it becomes a fix, with a
 * fallback accuracy when the source gives none usable, and here_fix_to_json writes the fix for the
 * page.
 */
#include "app/places/here.hpp"

#include <cmath>
#include <thread>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/async/oneshot.hpp"
#include "base/json/write.hpp"

namespace korvane::app::places {
namespace {

// Used when a reading's accuracy is non-finite, zero or negative.
constexpr double fallback_accuracy_m = 65.0;
constexpr std::string_view no_position_hint = "Connect to Wi-Fi, or move somewhere with a network in range, and try again.";

AppError nowhere() {
  return AppError{"location_unavailable", "This computer couldn't work out where it is.", no_position_hint, true};
}

AppError timed_out() {
  return AppError{"location_timeout", "Locating this computer took too long.",
                  "Try again. If it keeps happening, check that location services are on in your desktop's privacy "
                  "settings.",
                  true};
}

using Outcome = std::expected<platform::PositionReading, platform::PositionFailure>;

}  // namespace

std::string here_fix_to_json(const HereFix& fix) {
  // Writes {"coordinate":...,"accuracy_m":...,"source":"desktop"}, with the source always
  // "desktop".
  std::string out = "{\"coordinate\":";
  coordinate_to_json(fix.coordinate, out);
  out += ",\"accuracy_m\":";
  base::json::append_number(out, fix.accuracy_m);
  out += ",\"source\":\"desktop\"}";
  return out;
}

std::expected<HereFix, AppError> here_fix_from_position(double latitude, double longitude, double accuracy_m) {
  // NaN, infinite or out-of-range coordinates become the no-position error rather than a fix.
  if (!std::isfinite(latitude) || !std::isfinite(longitude) || std::abs(latitude) > 90 || std::abs(longitude) > 180) {
    return std::unexpected(nowhere());
  }
  const double accuracy = std::isfinite(accuracy_m) && accuracy_m > 0 ? accuracy_m : fallback_accuracy_m;
  return HereFix{CoordinateDto{latitude, longitude}, accuracy};
}

AppError location_error(const platform::PositionFailure& failure) {
  switch (failure.kind) {
    case platform::PositionFailure::Kind::denied:
      return AppError{"location_denied", "The location service isn't sharing this computer's location with Korvane.",
                      "Turn on location services in your desktop's privacy settings, and allow Korvane to use them.",
                      false};
    case platform::PositionFailure::Kind::timeout:
      return timed_out();
    case platform::PositionFailure::Kind::unavailable:
      // unavailable leaves the switch for the generic error, which carries the source's detail
      // text.
      break;
  }
  return AppError{"location_unavailable",
                  "The location service couldn't report this computer's location: " + failure.detail,
                  "Install GeoClue (the geoclue-2.0 package) and connect to Wi-Fi or a network in range, then try "
                  "again.",
                  true};
}

asio::awaitable<std::expected<HereFix, AppError>> locate_here(const std::shared_ptr<platform::PositionSource>& source,
                                                              std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // The worker gets the deadline so the source can stop by itself, while the timer below bounds
  // the wait here.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto [sender, receiver] = base::OneShot<Outcome>::make();
  // The thread holds its own copy of the shared source and the sender, so it can keep running
  // after this coroutine has returned.
  std::thread([source, sender = std::move(sender), deadline]() mutable {
    sender.send(source->locate(deadline));
  }).detach();

  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The || operator yields a variant, with index 0 for the receiver's result and index 1 for the
  // timer, and cancels whichever loses.
  auto outcome = co_await (receiver.receive() || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return std::unexpected(timed_out());
  auto& received = std::get<0>(outcome);
  if (!received) co_return std::unexpected(nowhere());  // the worker ended without a value
  // A reported failure maps through location_error; a reading still passes through the range
  // checks.
  if (!*received) co_return std::unexpected(location_error(received->error()));
  const auto& reading = **received;
  co_return here_fix_from_position(reading.latitude, reading.longitude, reading.accuracy_m);
}

}  // namespace korvane::app::places
