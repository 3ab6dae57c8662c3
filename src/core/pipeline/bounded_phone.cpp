/*
 * Wraps a PhoneLink so that each call that waits on the phone races a clock sleep and gives up if
 * the sleep ends first. BoundedPhone bounds its own calls and also wraps the tunnels and image
 * mounters it returns in BoundedTunnel and BoundedImageMounter. Those carry the same Bounds, so
 * every wrapper shares one clock through its shared pointer. Calls with nothing to wait on, such
 * as udid and service_port, are forwarded without a limit.
 */
#include "core/pipeline/bounded_phone.hpp"

#include <optional>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>

namespace korvane::core::pipeline {

namespace {

struct Bounds {
  std::shared_ptr<base::Clock> clock;
  PhoneWaitLimits limits;
};

PhonewireError phone_timed_out() { return PhonewireError{PhonewireError::Kind::Timeout}; }

// The operation's result, or none when `limit` passed first (the operation is then cancelled).
template <typename T>
asio::awaitable<std::optional<T>> within(std::shared_ptr<base::Clock> clock, base::Duration limit,
                                         asio::awaitable<T> operation) {
  using namespace asio::experimental::awaitable_operators;
  // Asio's || awaitable operator runs both awaitables, and the first to finish without an
  // exception wins while the other is cancelled. The resulting variant records the winner: index 0
  // for the operation, index 1 for the sleep.
  auto raced = co_await (std::move(operation) || clock->sleep_for(limit));
  // If the sleep wins, the limit has passed, so no value is returned.
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

template <typename T>
asio::awaitable<WireResult<T>> bounded(std::shared_ptr<base::Clock> clock, base::Duration limit,
                                       asio::awaitable<WireResult<T>> operation) {
  auto done = co_await within(std::move(clock), limit, std::move(operation));
  // A missing result becomes a Timeout error inside the same WireResult, so callers see no new
  // error type.
  if (!done) co_return std::unexpected(phone_timed_out());
  co_return std::move(*done);
}

class BoundedTunnel final : public DeviceTunnel {
 public:
  BoundedTunnel(std::unique_ptr<DeviceTunnel> tunnel, Bounds bounds)
      : tunnel_(std::move(tunnel)), bounds_(std::move(bounds)) {}

  // This lookup is synchronous and has nothing to wait on, so it is forwarded without a limit.
  std::optional<std::uint16_t> service_port(std::string_view service) const override {
    return tunnel_->service_port(service);
  }
  asio::awaitable<WireResult<std::unique_ptr<TunnelStream>>> connect_tcp(std::uint16_t port) override {
    return bounded(bounds_.clock, bounds_.limits.step, tunnel_->connect_tcp(port));
  }
  asio::awaitable<WireResult<std::shared_ptr<InstrumentsConnection>>> start_instruments(
      std::unique_ptr<TunnelStream> stream) override {
    return bounded(bounds_.clock, bounds_.limits.step, tunnel_->start_instruments(std::move(stream)));
  }

 private:
  std::unique_ptr<DeviceTunnel> tunnel_;
  Bounds bounds_;
};

class BoundedImageMounter final : public ImageMounter {
 public:
  BoundedImageMounter(std::unique_ptr<ImageMounter> mounter, Bounds bounds)
      : mounter_(std::move(mounter)), bounds_(std::move(bounds)) {}

  asio::awaitable<WireResult<bool>> personalized_image_mounted() override {
    return bounded(bounds_.clock, bounds_.limits.step, mounter_->personalized_image_mounted());
  }
  asio::awaitable<WireResult<void>> mount_personalized_image(const ddi::DdiBuild& build,
                                                             std::uint64_t unique_chip_id) override {
    // Only the mount gets the longer image_mount limit; the mounted check uses the per-step limit.
    return bounded(bounds_.clock, bounds_.limits.image_mount, mounter_->mount_personalized_image(build, unique_chip_id));
  }

 private:
  std::unique_ptr<ImageMounter> mounter_;
  Bounds bounds_;
};

class BoundedPhone final : public PhoneLink {
 public:
  BoundedPhone(std::shared_ptr<PhoneLink> phone, Bounds bounds) : phone_(std::move(phone)), bounds_(std::move(bounds)) {}

  std::string udid() const override { return phone_->udid(); }

  asio::awaitable<WireResult<DeveloperModeAnswer>> developer_mode_request(DeveloperModeAction action) override {
    return bounded(bounds_.clock, bounds_.limits.step, phone_->developer_mode_request(action));
  }

  // This call returns DeviceResult instead of WireResult, so it uses within directly. A timeout is
  // converted with device_error_from and the observe context, an error from the phone is passed
  // on, and a successful tunnel is wrapped so its own calls are bounded too.
  asio::awaitable<DeviceResult<std::unique_ptr<DeviceTunnel>>> open_tunnel(observe::Observe observe) override {
    auto opening = phone_->open_tunnel(observe);
    auto opened = co_await within(bounds_.clock, bounds_.limits.step, std::move(opening));
    if (!opened) co_return std::unexpected(device::device_error_from(phone_timed_out(), observe));
    if (!*opened) co_return std::unexpected(std::move(opened->error()));
    co_return std::make_unique<BoundedTunnel>(std::move(**opened), bounds_);
  }

  asio::awaitable<WireResult<std::unique_ptr<HeartbeatConnection>>> connect_heartbeat() override {
    return bounded(bounds_.clock, bounds_.limits.step, phone_->connect_heartbeat());
  }

  asio::awaitable<WireResult<std::unique_ptr<ImageMounter>>> connect_image_mounter() override {
    // Only the connection is bounded here. Wrapping the mounter also bounds its later exchanges,
    // each with its own limit.
    auto connecting = phone_->connect_image_mounter();
    auto mounter = co_await bounded(bounds_.clock, bounds_.limits.step, std::move(connecting));
    if (!mounter) co_return std::unexpected(std::move(mounter.error()));
    co_return std::make_unique<BoundedImageMounter>(std::move(*mounter), bounds_);
  }

  asio::awaitable<WireResult<std::uint64_t>> read_unique_chip_id() override {
    return bounded(bounds_.clock, bounds_.limits.step, phone_->read_unique_chip_id());
  }

  // A version the phone does not give in time is one it could not give.
  asio::awaitable<std::optional<std::string>> read_product_version() override {
    // A timeout and a phone that reports no version both give nullopt, so the caller cannot tell
    // them apart.
    auto reading = phone_->read_product_version();
    auto version = co_await within(bounds_.clock, bounds_.limits.step, std::move(reading));
    if (!version) co_return std::nullopt;
    co_return std::move(*version);
  }

 private:
  std::shared_ptr<PhoneLink> phone_;
  Bounds bounds_;
};

}  // namespace

// The clock and limits are copied into one Bounds, which each wrapper made from this link carries
// along.
std::shared_ptr<PhoneLink> bounded_phone_link(std::shared_ptr<PhoneLink> phone, std::shared_ptr<base::Clock> clock,
                                              PhoneWaitLimits limits) {
  return std::make_shared<BoundedPhone>(std::move(phone), Bounds{std::move(clock), limits});
}

}  // namespace korvane::core::pipeline
