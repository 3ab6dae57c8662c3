#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

namespace korvane::app::map {

enum class NearPrecision { city, country };

// A rough position of the computer, as the coarse-location service tells it.
struct NearDto {
  double latitude = 0;
  double longitude = 0;
  NearPrecision precision = NearPrecision::country;
};

// The coarse-location address: $KORVANE_NEAR_URL trimmed (blank: none), else the service this
// build names, else "near.json" on the tile service, else none.
std::optional<std::string> near_url();

// Reads the service's document: one object with the three members, each once.
std::expected<NearDto, std::string> parse_near(std::string_view text);

// {"latitude":..,"longitude":..,"precision":..}
std::string near_to_json(const NearDto& near);

// Asks the service where the computer roughly is; nothing on any failure (only an unreachable
// service is logged). The request runs on `pool`.
asio::awaitable<std::optional<NearDto>> locate_near(std::optional<std::string> url, asio::thread_pool& pool,
                                                    std::chrono::milliseconds timeout = std::chrono::milliseconds(1500));

}  // namespace korvane::app::map
