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

// The frame of a location request, encoded once with both coordinates at the marker value, and
// where each coordinate's eight bytes sit in it.
struct FixFrame {
  ByteVector bytes;
  std::size_t latitude_at = 0;
  std::size_t longitude_at = 0;
};

std::expected<FixFrame, PhonewireError> make_fix_frame() {
  auto marker_archive = archive_real(kMarkerReal);
  if (!marker_archive) return std::unexpected(PhonewireError(DvtError{DvtError::Kind::NsKeyedArchiveError, 0, marker_archive.error()}));
  Message message;
  message.message_header.expects_reply = true;
  message.payload_header.msg_type = kMessageTypeRequest;
  message.aux = Aux{{}, {AuxValue::array(*marker_archive), AuxValue::array(*marker_archive)}};
  message.data = plist::Value(std::string(kSimulateLocationSelector));
  auto encoded = encode_dtx_message(message);
  if (!encoded) return std::unexpected(encoded.error());
  std::array<std::uint8_t, 9> marker{0x23};
  store_be64(marker.data() + 1, kMarkerReal);
  // The latitude's archive comes first; the marker must be found exactly twice.
  std::array<std::size_t, 2> found{};
  auto from = encoded->begin();
  for (auto& at : found) {
    const auto hit = std::search(from, encoded->end(), marker.begin(), marker.end());
    if (hit == encoded->end()) return std::unexpected(PhonewireError::internal_error("location frame without its coordinates"));
    at = static_cast<std::size_t>(hit - encoded->begin()) + 1;
    from = hit + 1;
  }
  if (std::search(from, encoded->end(), marker.begin(), marker.end()) != encoded->end()) {
    return std::unexpected(PhonewireError::internal_error("location frame with a coordinate found twice"));
  }
  return FixFrame{std::move(*encoded), found[0], found[1]};
}

const std::expected<FixFrame, PhonewireError>& fix_frame() {
  static const std::expected<FixFrame, PhonewireError> frame = make_fix_frame();
  return frame;
}

// Writes the position into `frame`, which holds the fix frame already or is filled with it.
std::expected<void, PhonewireError> write_fix(ByteVector& frame, double latitude, double longitude) {
  const auto& shape = fix_frame();
  if (!shape) return std::unexpected(shape.error());
  if (frame.size() != shape->bytes.size()) frame = shape->bytes;
  store_be64(frame.data() + shape->latitude_at, latitude);
  store_be64(frame.data() + shape->longitude_at, longitude);
  return {};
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
  LocationSimulation simulation(channel);
  co_return co_await simulation.simulate(latitude, longitude);
}

asio::awaitable<std::expected<void, PhonewireError>> LocationSimulation::simulate(double latitude, double longitude) {
  // Holds the channel's frame while its bytes are being written; a cancelled write lets go too.
  struct FrameClaim {
    bool* in_use = nullptr;
    void release() {
      if (in_use != nullptr) *std::exchange(in_use, nullptr) = false;
    }
    ~FrameClaim() { release(); }
  };
  ByteVector own_frame;  // only for a request that overlaps another
  FrameClaim claim;
  if (!frame_in_use_) {
    frame_in_use_ = true;
    claim.in_use = &frame_in_use_;
  }
  ByteVector& frame = claim.in_use != nullptr ? frame_ : own_frame;
  if (auto written = write_fix(frame, latitude, longitude); !written) co_return std::unexpected(written.error());
  auto pending = co_await send_encoded_dtx_request(channel_, frame);
  claim.release();  // the stream has taken the bytes
  if (!pending) co_return std::unexpected(pending.error());
  auto reply = co_await await_dtx_reply(std::move(*pending));
  if (!reply) co_return std::unexpected(reply.error());
  co_return std::expected<void, PhonewireError>{};
}

std::expected<ByteVector, PhonewireError> encode_simulate_location(double latitude, double longitude) {
  ByteVector frame;
  if (auto written = write_fix(frame, latitude, longitude); !written) return std::unexpected(written.error());
  return frame;
}

asio::awaitable<std::expected<void, PhonewireError>> clear_location(const DtxChannel& channel) {
  co_return co_await request(channel, std::nullopt, kStopLocationSimulationSelector);
}

}  // namespace phonewire::services::dvt
