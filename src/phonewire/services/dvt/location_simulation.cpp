#include "phonewire/services/dvt/location_simulation.hpp"

#include <string>
#include <utility>
#include <vector>

#include "plist/keyed_archive.hpp"

namespace phonewire::services::dvt {
namespace {

// A real archives without fail; the check keeps encoding free of panics all the same.
std::expected<AuxValue, PhonewireError> archived_real(double value) {
  auto archived = plist::archive(plist::Value(value));
  if (!archived) return std::unexpected(PhonewireError(DvtError{DvtError::Kind::NsKeyedArchiveError, 0, archived.error()}));
  return AuxValue::array(std::move(*archived));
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
