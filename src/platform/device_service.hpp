#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"

namespace korvane::platform {

// The phones are reached through the system's multiplexer daemon, usbmuxd. The application never
// starts it: the system does when an iPhone is plugged in. When the multiplexer's socket is there
// but does not answer, the listing asks this layer, at most once every 30 seconds, whether it is
// still there, and learns from the answer whether listing again may help. When the socket is
// absent, it asks whether the program is installed at all.

// Where usbmuxd is looked for.
inline constexpr std::string_view usbmuxd_socket_path = "/var/run/usbmuxd";
const std::vector<std::filesystem::path>& usbmuxd_program_paths();

// Minimum time between two checks that the listing acts on.
inline constexpr base::Duration service_retry = std::chrono::seconds(30);

// What a check found.
enum class ServiceCheck : std::uint8_t {
  // The daemon's socket is there: it is (re)starting, so listing again may succeed.
  socket_present = 1,
  // Nothing that listing again would change: not running, or not installed at all.
  nothing = 3,
};

// What diagnostics reports about the device service.
struct ServiceFacts {
  // "usbmuxd" (its program is installed) and "usbmuxd_socket" (its socket exists), as found.
  std::vector<std::string_view> present;
  // The installed version, when known. The program is never run to ask it, so none.
  std::optional<std::string> version;
  // The last check this run: "socket" or "none"; "already" before the first.
  std::string_view started;
};

class DeviceService {
 public:
  // Whether a path exists (following links); the real file system by default.
  using Probe = std::function<bool(const std::filesystem::path&)>;

  DeviceService(Probe probe, std::shared_ptr<base::Clock> clock);
  // The real file system and the system clock.
  DeviceService();

  // Checks the service unless a check ran less than 30 seconds ago (or the clock reads earlier
  // than it): none then. Records what the check found.
  std::optional<ServiceCheck> check_gated();
  // Forgets the last check, so the next call checks at once (after an installation).
  void forget_check();
  // Whether the usbmuxd program is installed, looked at now.
  bool installed() const;
  ServiceFacts facts() const;

 private:
  Probe probe_;
  std::shared_ptr<base::Clock> clock_;
  mutable std::mutex mutex_;
  std::optional<base::MonoTime> checked_at_;
  std::optional<ServiceCheck> last_check_;
};

}  // namespace korvane::platform
