#pragma once

#include <functional>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "phonesim/instruments/instruments_hub.hpp"
#include "phonesim/tunnel/rsd_peer.hpp"

namespace phonesim {

class Simulator;

inline constexpr const char* kCoreDeviceProxyServiceName = "com.apple.internal.devicecompute.CoreDeviceProxy";
inline constexpr const char* kInstrumentsHubServiceName = "com.apple.instruments.dtservicehub";

// What the CoreDeviceProxy service of every phone shares with the tests: each phone's
// instruments hub (one per phone, kept across tunnels) and the directory requests it received.
class CoreDeviceProxyState {
 public:
  std::shared_ptr<instruments::InstrumentsHub> hub(const std::string& udid);
  // Told about every location any phone's hub records, with the phone's UDID.
  using LocationObserver = std::function<void(const std::string& udid, const instruments::RecordedLocation&)>;
  void set_location_observer(LocationObserver observer);
  std::shared_ptr<tunnel::RsdPeerLog> rsd_log(const std::string& udid);
  // Handshake requests answered so far, over all phones.
  std::size_t handshakes() const;

 private:
  friend struct CoreDeviceProxyAccess;
  struct PhoneTunnels;
  PhoneTunnels& phone(const std::string& udid);

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<PhoneTunnels>> phones_;
  LocationObserver location_observer_;
  std::size_t handshakes_ = 0;
};

// Registers "com.apple.internal.devicecompute.CoreDeviceProxy" (TLS): it answers the CDTunnel
// handshake with the phone's tunnel configuration, then serves the rest of the connection as a
// packet tunnel whose phone end is an lwIP stack with the service directory on the RSD port,
// the instruments hub on its port and an optional echo service. A phone has one tunnel at a
// time: a new handshake closes the phone's previous tunnel first. The tunnel's handshake fault
// leaves the request unanswered or answers it with a body that is not JSON.
std::shared_ptr<CoreDeviceProxyState> register_core_device_proxy(Simulator& simulator);

}  // namespace phonesim
