#pragma once

#include <cstdint>
#include <expected>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "config.hpp"
#include "identity.hpp"
#include "pairing.hpp"
#include "phone_state.hpp"
#include "phonesim/instruments/instruments_hub.hpp"
#include "phonewire/connection.hpp"
#include "phonewire/usbmuxd/address.hpp"
#include "plist/value.hpp"

namespace asio {
class io_context;
}

namespace phonesim {

// One multiplexer request as the simulator received it.
struct MuxRequest {
  std::uint32_t version = 0;
  std::uint32_t message_type = 0;
  std::uint32_t tag = 0;
  plist::Dictionary body;
};

// One lockdown request, with the phone it went to.
struct LockdownRequest {
  std::string udid;
  plist::Dictionary body;
};

class Simulator;
class CoreDeviceProxyState;

// What a service handler runs with: its phone, the phone's run-time state and the (already
// encrypted, when the service asks for TLS) connection, which it owns for the handler's whole
// run.
struct ServiceSession {
  Simulator& simulator;
  const PhoneConfig& phone;
  PhoneState& state;
  phonewire::DeviceConnection& connection;
};

using ServiceHandler = std::function<asio::awaitable<void>(ServiceSession)>;

// A service lockdown can start: its handler and whether it speaks TLS.
struct ServiceEntry {
  ServiceHandler handler;
  bool tls = true;
};

// Where the simulated multiplexer listens: a loopback TCP port (0 picks a free one) or a unix
// socket path (created by start, removed by stop).
struct ListenTcp {
  std::uint16_t port = 0;
};
struct ListenUnix {
  std::string path;
};
using ListenAt = std::variant<ListenTcp, ListenUnix>;

// Simulated phones behind a multiplexer: ListDevices, ReadPairRecord, ReadBUID, SavePairRecord
// and Connect; lockdown on port 62078 (GetValue, StartSession with TLS, StartService); and the
// services of its registry on the ports StartService hands out. Runs on a thread of its own;
// phones can be unplugged and plugged back in while it runs.
class Simulator {
 public:
  // Builds the phones (making their keys on first use in the process). Heartbeat, amfi and the
  // image mounter's queries are registered as services.
  static std::expected<std::unique_ptr<Simulator>, std::string> create(SimConfig config);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Registers or replaces a service by name; before start().
  void add_service(std::string name, ServiceEntry entry);
  // Runs `hook` when the simulator stops, after its thread ended and before its connections go.
  // A hook returns whether it ended something; the simulator's context then runs briefly so
  // that what it ended (cancelled tasks, woken waiters) can finish.
  void add_stop_hook(std::function<bool()> hook);
  // The phones' tunnels: each phone's instruments hub and service-directory log.
  const std::shared_ptr<CoreDeviceProxyState>& core_device_proxy() const { return core_device_proxy_; }

  // Starts listening and serving; returns the address clients connect to.
  std::expected<phonewire::usbmuxd::UsbmuxdAddress, std::string> start(ListenAt where);
  // Stops serving and closes every connection. Idempotent.
  void stop();

  // Run-time control, callable from any thread while the simulator runs; each returns false
  // for a UDID that names no phone.
  //
  // Takes the phone away: it leaves the device list, every connection made to it through the
  // multiplexer (lockdown, services, the tunnel with everything inside it) closes, and Connect
  // to it is refused as a bad device until replug().
  bool unplug(std::string_view udid);
  // Plugs the phone back in: listed and connectable again.
  bool replug(std::string_view udid);
  // What the Developer Mode status request answers from now on.
  bool set_developer_mode(std::string_view udid, bool on);
  // Requests to reveal the Developer Mode setting the phone received (0 for an unknown UDID).
  std::size_t developer_mode_reveals(std::string_view udid) const;
  // Called with the phone's UDID on every request to reveal the Developer Mode setting, on the
  // thread that serves the request.
  void set_reveal_observer(std::function<void(const std::string& udid)> observer);
  void note_developer_mode_reveal(const std::string& udid) const;
  // The disk images the phone mounted, oldest first (none for an unknown UDID).
  std::vector<ImageMount> image_mounts(std::string_view udid) const;
  // The faults of the phone's instruments hub, from its next message on.
  bool set_hub_faults(std::string_view udid, instruments::HubFaults faults);
  // Every location the phone's hub recorded, oldest first, across tunnels and replugs (a copy).
  std::vector<instruments::RecordedLocation> recorded_locations(std::string_view udid) const;

  // How the phone's user answers the next Pair requests, after `pending_rounds` pending ones.
  bool set_trust_answer(std::string_view udid, TrustAnswer answer, std::uint32_t pending_rounds = 0);
  // Pair requests the phone received (0 for an unknown UDID).
  std::size_t pair_requests(std::string_view udid) const;

  const SimConfig& config() const { return config_; }
  // The requests received, oldest first (at most the newest kMaxRecordedRequests of each kind).
  std::vector<MuxRequest> mux_requests() const;
  std::vector<LockdownRequest> lockdown_requests() const;
  // How many multiplexer requests of this MessageType arrived.
  std::size_t mux_request_count(std::string_view message_type) const;
  // Pair records stored with SavePairRecord, by UDID; ReadPairRecord answers with them.
  std::map<std::string, plist::Data> saved_pair_records() const;

 private:
  struct Phone {
    PhoneConfig config;
    std::shared_ptr<const PhoneIdentity> identity;
    std::unique_ptr<PhoneState> state = std::make_unique<PhoneState>();
    std::unique_ptr<PairingState> pairing = std::make_unique<PairingState>(config.pairing);
    // Touched by the simulator's thread only.
    std::map<std::uint16_t, std::string> service_ports;
    std::uint16_t next_service_port = 49152;
  };

  explicit Simulator(SimConfig config);
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve_mux(phonewire::DeviceSocketPtr socket);
  // Answers one request; false when the connection is done (dropped, or handed to a phone port).
  asio::awaitable<bool> answer_mux(phonewire::DeviceSocketPtr& socket, std::uint32_t tag,
                                   const plist::Dictionary& request);
  asio::awaitable<void> connect_through(phonewire::DeviceSocketPtr socket, Phone* phone, std::uint32_t tag,
                                        const plist::Dictionary& request);
  asio::awaitable<void> serve_lockdown(Phone& phone, phonewire::DeviceConnection connection);
  asio::awaitable<void> serve_service(Phone& phone, const std::string& name, phonewire::DeviceConnection connection);
  // Faults of the phone a request names; requests that name none (ListDevices, ReadBUID) take
  // the strictest of all phones'.
  bool drops(const Phone* phone, const std::string& message_type) const;
  std::uint32_t delay_for(const Phone* phone) const;
  asio::awaitable<bool> delay(std::uint32_t ms);
  Phone* phone_by_id(std::uint32_t device_id);
  Phone* phone_by_udid(std::string_view udid);
  const Phone* phone_by_udid(std::string_view udid) const;
  plist::Dictionary answer_list_devices() const;
  // The context lockdown and TLS services present: a stranger's under the mismatch fault, else
  // the one admitting the latest session's host.
  phonewire::SslContext server_context(const Phone& phone) const;
  // What the multiplexer holds for the phone: the record saved last, else the configured one.
  std::optional<plist::Data> stored_pair_record(const Phone* phone) const;

  SimConfig config_;
  std::vector<Phone> phones_;
  std::map<std::string, ServiceEntry> services_;
  std::vector<std::function<bool()>> stop_hooks_;
  mutable std::mutex reveal_mutex_;
  std::function<void(const std::string& udid)> reveal_observer_;
  std::shared_ptr<CoreDeviceProxyState> core_device_proxy_;

  // The newest requests are kept, so a long-running simulator does not grow without bound.
  static constexpr std::size_t kMaxRecordedRequests = 4096;
  mutable std::mutex records_mutex_;
  std::deque<MuxRequest> mux_requests_;
  std::deque<LockdownRequest> lockdown_requests_;
  std::map<std::string, plist::Data> saved_pair_records_;

  struct Listener;
  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<Listener> listener_;
  std::thread thread_;
  std::string unix_path_;
};

}  // namespace phonesim
