#include "phonewire/services/dvt/location_simulation.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plist/keyed_archive.hpp"

namespace phonewire::services::dvt {
namespace {

// The keyed archive of a real is the same bytes whatever the real, but for the real's own eight
// (big-endian, after its 0x23 marker). It is built once with a marker value and then copied with
// each value written in, so a fix does not build and write a property list twice.
struct RealArchive {
  std::vector<std::uint8_t> bytes;
  std::size_t value_at = 0;
};

constexpr double kMarkerReal = 1.5;  // 0x3FF8000000000000, found once in the archive

void store_be64(std::uint8_t* out, double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(bits >> (8 * (7 - i)));
}

std::optional<RealArchive> make_real_archive() {
  auto archived = plist::archive(plist::Value(kMarkerReal));
  if (!archived) return std::nullopt;
  std::array<std::uint8_t, 9> marker{0x23};
  store_be64(marker.data() + 1, kMarkerReal);
  const auto found = std::search(archived->begin(), archived->end(), marker.begin(), marker.end());
  if (found == archived->end() || std::search(found + 1, archived->end(), marker.begin(), marker.end()) != archived->end()) {
    return std::nullopt;
  }
  const auto at = static_cast<std::size_t>(found - archived->begin()) + 1;
  return RealArchive{std::move(*archived), at};
}

// A real archives without fail; the check keeps encoding free of panics all the same.
std::expected<AuxValue, PhonewireError> archived_real(double value) {
  auto bytes = archive_real(value);
  if (!bytes) return std::unexpected(PhonewireError(DvtError{DvtError::Kind::NsKeyedArchiveError, 0, bytes.error()}));
  return AuxValue::array(std::move(*bytes));
}

asio::awaitable<std::expected<void, PhonewireError>> request(const DtxChannel& channel,
                                                             std::optional<std::vector<AuxValue>> aux,
                                                             std::string_view selector) {
  auto pending = co_await send_dtx_request(channel, std::move(aux), plist::Value(std::string(selector)));
  if (!pending) co_return std::unexpected(pending.error());
  auto reply = co_await await_dtx_reply(std::move(*pending));
  if (!reply) co_return std::unexpected(reply.error());
  co_return std::expected<void, PhonewireError>{};
}

}  // namespace

plist::Result<std::vector<std::uint8_t>> archive_real(double value) {
  static const std::optional<RealArchive> shape = make_real_archive();
  if (!shape) return plist::archive(plist::Value(value));
  std::vector<std::uint8_t> bytes = shape->bytes;
  store_be64(bytes.data() + shape->value_at, value);
  return bytes;
}

asio::awaitable<std::expected<void, PhonewireError>> simulate_location(const DtxChannel& channel, double latitude,
                                                                       double longitude) {
  auto archived_latitude = archived_real(latitude);
  if (!archived_latitude) co_return std::unexpected(archived_latitude.error());
  auto archived_longitude = archived_real(longitude);
  if (!archived_longitude) co_return std::unexpected(archived_longitude.error());
  std::vector<AuxValue> aux{std::move(*archived_latitude), std::move(*archived_longitude)};
  co_return co_await request(channel, std::move(aux), kSimulateLocationSelector);
}

asio::awaitable<std::expected<void, PhonewireError>> clear_location(const DtxChannel& channel) {
  co_return co_await request(channel, std::nullopt, kStopLocationSimulationSelector);
}

}  // namespace phonewire::services::dvt
