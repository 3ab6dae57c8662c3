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

bool multiplexer_unavailable(const std::expected<DeviceListing, DeviceError>& listed) {
  return !listed && listed.error().kind() == DeviceErrorKind::muxd_unavailable;
}

// Whether the listing could not reach the multiplexer because its socket file is not there: the
// system removes it when the daemon exits with the last phone unplugged. A socket file that is
// there but refuses (a daemon starting, or one that crashed) is a different matter.
bool socket_file_absent(const std::expected<DeviceListing, DeviceError>& listed,
                        const phonewire::usbmuxd::UsbmuxdAddress& address) {
  if (!multiplexer_unavailable(listed) || !std::holds_alternative<phonewire::usbmuxd::UnixAddress>(address)) {
    return false;
  }
  const auto source = std::get<core::device::MuxdUnavailable>(listed.error().value).error.source();
  const auto* code = source ? std::get_if<std::error_code>(&*source) : nullptr;
  return code != nullptr && *code == std::errc::no_such_file_or_directory;
}

}  // namespace

ErrorReason device_service_missing() {
  return ErrorReason{"apple_devices_missing", "usbmuxd isn't installed.",
                     "Korvane talks to your iPhone through usbmuxd, the system's iPhone connection service. Install "
                     "the usbmuxd package from your distribution, then plug your iPhone in again.",
                     false};
}

asio::awaitable<std::expected<DeviceListing, DeviceError>> DeviceLister::relist_after_check(
    DeviceError first, const phonewire::usbmuxd::UsbmuxdAddress& address) {
  const auto check = parts_.service->check_gated();
  if (check != platform::ServiceCheck::socket_present) co_return std::unexpected(std::move(first));
  std::expected<DeviceListing, DeviceError> listed = std::unexpected(std::move(first));
  for (int attempt = 1; attempt <= service_relist_attempts; ++attempt) {
    if (!co_await parts_.clock->sleep_for(service_relist_delay)) co_return listed;
    auto relisting = parts_.list(address);
    listed = co_await std::move(relisting);
    if (!multiplexer_unavailable(listed) || socket_file_absent(listed, address)) co_return listed;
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
  if (multiplexer_unavailable(listed) && !socket_file_absent(listed, address)) {
    auto relisting = relist_after_check(std::move(listed.error()), address);
    listed = co_await std::move(relisting);
  }
  // The system starts its daemon when a phone is plugged in and removes the socket when the last
  // one is unplugged: with the program installed, no socket file means no phone, not a failure.
  bool service_missing = false;
  if (socket_file_absent(listed, address)) {
    service_missing = !parts_.service->installed();
    if (!service_missing) listed = DeviceListing{};
  }
  if (!listed) {
    const DeviceError& error = listed.error();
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
