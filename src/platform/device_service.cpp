/*
 * Detects whether the usbmuxd daemon's socket and program exist, using an injectable path probe
 * and clock. check_gated rate-limits these probes with a timestamp held under a mutex and records
 * the last result. facts reads that result together with fresh probes for diagnostics.
 */
#include "platform/device_service.hpp"

#include <system_error>

#include "base/log/log.hpp"

namespace korvane::platform {
namespace {

constexpr const char* log_target = "korvane_app::device_service";

// Errors such as unreadable directories are swallowed, so such a path counts as absent.
bool exists_on_disk(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

}  // namespace

const std::vector<std::filesystem::path>& usbmuxd_program_paths() {
  static const std::vector<std::filesystem::path> paths = {"/usr/sbin/usbmuxd", "/usr/bin/usbmuxd", "/sbin/usbmuxd",
                                                           "/usr/local/sbin/usbmuxd"};
  return paths;
}

DeviceService::DeviceService(Probe probe, std::shared_ptr<base::Clock> clock)
    : probe_(std::move(probe)), clock_(std::move(clock)) {}

DeviceService::DeviceService() : DeviceService(exists_on_disk, base::system_clock()) {}

bool DeviceService::installed() const {
  for (const auto& path : usbmuxd_program_paths()) {
    if (probe_(path)) return true;
  }
  return false;
}

std::optional<ServiceCheck> DeviceService::check_gated() {
  const auto now = clock_->mono_now();
  {
    std::lock_guard lock(mutex_);
    // A clock reading earlier than the stored time also refuses, and it leaves the stored time
    // unchanged.
    if (checked_at_ && (now < *checked_at_ || now - *checked_at_ < service_retry)) return std::nullopt;
    // The time is stored before probing, so callers arriving during the probes are refused rather
    // than probing twice.
    checked_at_ = now;
  }
  // The lock is not held during the probes. The result depends only on the socket, and the program
  // check only selects the log line.
  const bool socket = probe_(std::filesystem::path(usbmuxd_socket_path));
  const bool program = installed();
  const auto found = socket ? ServiceCheck::socket_present : ServiceCheck::nothing;
  if (!socket && !program) {
    KLOG(info, log_target, "usbmuxd is not installed");
  } else if (!socket) {
    KLOG(info, log_target, "usbmuxd is installed but not running; the system starts it when an iPhone is plugged in");
  }
  std::lock_guard lock(mutex_);
  last_check_ = found;
  return found;
}

void DeviceService::forget_check() {
  std::lock_guard lock(mutex_);
  checked_at_.reset();
}

ServiceFacts DeviceService::facts() const {
  ServiceFacts facts;
  if (installed()) facts.present.push_back("usbmuxd");
  if (probe_(std::filesystem::path(usbmuxd_socket_path))) facts.present.push_back("usbmuxd_socket");
  std::lock_guard lock(mutex_);
  if (!last_check_) {
    facts.started = "already";
  } else {
    facts.started = *last_check_ == ServiceCheck::socket_present ? "socket" : "none";
  }
  return facts;
}

}  // namespace korvane::platform
