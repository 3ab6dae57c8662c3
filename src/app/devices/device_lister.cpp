#include "app/devices/device_lister.hpp"

#include <utility>
#include <variant>

#include "app/application.hpp"
#include "app/devices/multiplexer.hpp"
#include "app/services/neighbours.hpp"
#include "base/log/log.hpp"
#include "core/device/listing.hpp"
#include "core/device/pairing.hpp"

namespace korvane::app::devices {
namespace {

using core::device::DeviceError;
using core::device::DeviceErrorKind;
using core::device::DeviceList;
using core::device::DeviceListing;
using core::device::ErrorReason;

constexpr const char* log_target = "korvane_app::bridge";

AppError app_error(const ErrorReason& reason) {
  return AppError{reason.kind, reason.message, reason.hint, reason.transient};
}

}  // namespace

ErrorReason device_service_missing() {
  return ErrorReason{"apple_devices_missing", "usbmuxd isn't installed.",
                     "Korvane talks to your iPhone through usbmuxd, the system's iPhone connection service. Install "
                     "the usbmuxd package from your distribution, then plug your iPhone in again.",
                     false};
}

asio::awaitable<std::expected<DeviceListing, DeviceError>> DeviceLister::relist_after_check(DeviceError first) {
  const auto check = parts_.service->check_gated();
  if (check != platform::ServiceCheck::socket_present) co_return std::unexpected(std::move(first));
  std::expected<DeviceListing, DeviceError> listed = std::unexpected(std::move(first));
  for (int attempt = 1; attempt <= service_relist_attempts; ++attempt) {
    if (!co_await parts_.clock->sleep_for(service_relist_delay)) co_return listed;
    auto relisting = parts_.list(parts_.address());
    listed = co_await std::move(relisting);
    if (listed) co_return listed;
    if (listed.error().kind() != DeviceErrorKind::muxd_unavailable) break;
  }
  KLOG(warn, log_target, "usbmuxd's socket is there, but the multiplexer did not answer");
  co_return listed;
}

asio::awaitable<DeviceList> DeviceLister::list_devices_with_service() {
  // Awaitables are made apart from the co_await that runs them: g++ 12 may destroy temporaries
  // of a co_await expression twice.
  const auto address = parts_.address();
  auto listing = parts_.list(address);
  auto listed = co_await std::move(listing);
  if (!listed && listed.error().kind() == DeviceErrorKind::muxd_unavailable) {
    auto relisting = relist_after_check(std::move(listed.error()));
    listed = co_await std::move(relisting);
  }
  // The system's daemon runs only while a phone is attached: installed but without its socket
  // means no phone, not a failure.
  if (!listed && listed.error().kind() == DeviceErrorKind::muxd_unavailable &&
      std::holds_alternative<phonewire::usbmuxd::UnixAddress>(address) && parts_.service->waiting_for_phone()) {
    listed = DeviceListing{};
  }
  if (!listed) {
    const DeviceError& error = listed.error();
    const bool service_missing = error.kind() == DeviceErrorKind::muxd_unavailable && parts_.service->missing();
    const ErrorReason reason = service_missing ? device_service_missing() : core::device::error_reason(error);
    std::optional<AppError> replacement;
    if (service_missing) replacement = app_error(reason);
    parts_.reports->track_listing_failure(error, replacement);
    co_return DeviceList{.devices = {}, .error = reason};
  }
  parts_.reports->track_device_listing(*listed);
  parts_.trust->prompt_untrusted_devices(listed->rows);
  co_return DeviceList{.devices = std::move(listed->rows), .error = std::nullopt};
}

std::shared_ptr<DeviceLister> make_device_lister(Application& app) {
  auto clock = base::system_clock();
  auto reports = app.services().device_reports(app);
  PairFunction pair = [clock, pool = &app.runtime().blocking_pool()](std::string udid, core::observe::Observe observe) {
    return core::device::pair_device(std::move(udid), multiplexer_address(),
                                     core::device::PairOptions{.clock = clock, .blocking = pool}, observe);
  };
  ListFunction list = [clock](phonewire::usbmuxd::UsbmuxdAddress address) {
    return core::device::list_devices(std::move(address), core::device::ListOptions{.clock = clock});
  };
  return std::make_shared<DeviceLister>(DeviceLister::Parts{
      .list = std::move(list),
      .address = multiplexer_address,
      .service = std::make_shared<platform::DeviceService>(),
      .trust = std::make_shared<TrustRequests>(app.runtime().executor(), clock, std::move(pair), reports),
      .reports = reports,
      .clock = clock,
  });
}

}  // namespace korvane::app::devices
