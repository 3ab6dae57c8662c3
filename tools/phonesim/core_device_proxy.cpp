/*
 * Serves each simulated phone's CoreDeviceProxy sessions. A session reads a CDTunnel handshake
 * request and answers it, or applies the configured handshake fault. It then hands the rest of the
 * stream to an lwIP peer that listens on the RSD directory port, the instruments hub's port and an
 * optional echo port. Per-phone records (hub, RSD log, current tunnel, generation) sit in
 * CoreDeviceProxyState under one mutex and are reached through CoreDeviceProxyAccess. A tunnel
 * stays installed until its stream ends and then removes itself only if no newer tunnel replaced
 * it. A stop hook ends every tunnel and closes every hub.
 */
#include "core_device_proxy.hpp"

#include <array>
#include <string_view>

#include <asio/this_coro.hpp>

#include "base/async/notify.hpp"
#include "base/json/strict.hpp"
#include "base/log/log.hpp"
#include "phonesim/tunnel/lwip_peer.hpp"
#include "phonesim/tunnel/services.hpp"
#include "simulator.hpp"

namespace phonesim {

// Created on a phone's first use and never erased, so the hub and log outlive each tunnel;
// generation counts installs so an ending tunnel can tell whether `current` is still its own.
struct CoreDeviceProxyState::PhoneTunnels {
  std::shared_ptr<instruments::InstrumentsHub> hub = std::make_shared<instruments::InstrumentsHub>();
  std::shared_ptr<tunnel::RsdPeerLog> log = std::make_shared<tunnel::RsdPeerLog>();
  std::unique_ptr<tunnel::LwipPeer> current;  // the phone's open tunnel
  std::uint64_t generation = 0;
};

// Access for the service handler and the stop hook.
struct CoreDeviceProxyAccess {
  // Creates the record on first request and wires it to the current location observer, so a phone
  // first seen after set_location_observer still reports; the shared_ptr lets callers keep it once
  // the lock is released.
  static std::shared_ptr<CoreDeviceProxyState::PhoneTunnels> phone(CoreDeviceProxyState& state, const std::string& udid) {
    std::lock_guard lock(state.mutex_);
    auto& slot = state.phones_[udid];
    if (!slot) {
      slot = std::make_shared<CoreDeviceProxyState::PhoneTunnels>();
      observe(state, udid, *slot);
    }
    return slot;
  }
  // Hands the phone's recorded locations to the state's observer (called under its mutex).
  static void observe(CoreDeviceProxyState& state, const std::string& udid, CoreDeviceProxyState::PhoneTunnels& phone) {
    // With no observer, the hub's observer is cleared rather than left pointing at an earlier one.
    if (!state.location_observer_) return phone.hub->set_observer(nullptr);
    phone.hub->set_observer(
        [udid, observer = state.location_observer_](const instruments::RecordedLocation& location) {
          observer(udid, location);
        });
  }
  static void count_handshake(CoreDeviceProxyState& state) {
    std::lock_guard lock(state.mutex_);
    ++state.handshakes_;
  }
  // Installs `peer` as the phone's tunnel; returns the previous one (to be dropped) and the
  // generation of the new one.
  static std::pair<std::unique_ptr<tunnel::LwipPeer>, std::uint64_t> install(CoreDeviceProxyState& state,
                                                                             CoreDeviceProxyState::PhoneTunnels& phone,
                                                                             std::unique_ptr<tunnel::LwipPeer> peer) {
    std::lock_guard lock(state.mutex_);
    // The swap installs the new peer and leaves the old one in `peer` for the caller to destroy;
    // the first install returns generation 1.
    std::swap(phone.current, peer);
    return {std::move(peer), ++phone.generation};
  }
  static std::unique_ptr<tunnel::LwipPeer> take(CoreDeviceProxyState& state, CoreDeviceProxyState::PhoneTunnels& phone,
                                                std::optional<std::uint64_t> generation) {
    std::lock_guard lock(state.mutex_);
    // With a generation, the tunnel is taken only if it is still the installed one: a tunnel of
    // generation 1 ending after generation 2 was installed gets nullptr and leaves the newer
    // tunnel alone. Without one it is taken unconditionally.
    if (generation && phone.generation != *generation) return nullptr;
    return std::move(phone.current);
  }
  // Ends every tunnel and hub conversation. The hubs outlive the simulator's io_context, so
  // nothing of that context may stay parked on them.
  // Returns whether there was anything to end.
  static bool end_all(CoreDeviceProxyState& state) {
    // Peers and hubs are collected under the lock, then closed and destroyed only after it is
    // released.
    std::vector<std::unique_ptr<tunnel::LwipPeer>> peers;
    std::vector<std::shared_ptr<instruments::InstrumentsHub>> hubs;
    {
      std::lock_guard lock(state.mutex_);
      for (auto& [udid, phone] : state.phones_) {
        if (phone->current) peers.push_back(std::move(phone->current));
        hubs.push_back(phone->hub);
      }
    }
    for (const auto& hub : hubs) hub->close();
    // Any registered phone counts, even without an open tunnel, since every record holds a hub.
    const bool ended = !peers.empty() || !hubs.empty();
    peers.clear();
    return ended;
  }
};

namespace {

using korvane::base::json::Json;
constexpr std::string_view kTarget = "phonesim";
constexpr std::string_view kMagic = "CDTunnel";

// The tunnel stream as the lwIP peer reads it, raising `ended` when the computer's side ends
// or the peer lets go of it.
class EndSignalSocket final : public phonewire::DeviceSocket {
 public:
  EndSignalSocket(phonewire::DeviceSocketPtr inner, std::shared_ptr<korvane::base::Notify> ended)
      : inner_(std::move(inner)), ended_(std::move(ended)) {}
  // Raising `ended` on destruction ends serve_tunnel's wait when the peer drops the stream, even
  // if the computer never closes it.
  ~EndSignalSocket() override { ended_->notify(); }

  asio::awaitable<phonewire::IoResult<std::size_t>> read(phonewire::MutableBytes buffer) override {
    auto got = co_await inner_->read(buffer);
    // An error or a zero-byte read (end of stream) both mean the computer's side is gone.
    if (!got || *got == 0) ended_->notify();
    co_return got;
  }
  asio::awaitable<phonewire::IoResult<std::size_t>> write(phonewire::Bytes bytes) override {
    co_return co_await inner_->write(bytes);
  }
  asio::awaitable<phonewire::IoResult<void>> flush() override { co_return co_await inner_->flush(); }
  asio::awaitable<phonewire::IoResult<void>> shutdown() override { co_return co_await inner_->shutdown(); }
  std::string describe() const override { return "tunnel(" + inner_->describe() + ")"; }

 private:
  phonewire::DeviceSocketPtr inner_;
  std::shared_ptr<korvane::base::Notify> ended_;
};

// Reads the computer's handshake request; none when it is not one.
asio::awaitable<std::optional<Json>> read_request(phonewire::DeviceSocket& socket) {
  // The header is the 8-byte magic followed by a big-endian 16-bit body length; bytes 0x01 0x2C,
  // for example, announce a 300-byte body.
  std::array<std::uint8_t, 10> header{};
  if (!co_await phonewire::read_exact(socket, header)) co_return std::nullopt;
  if (!std::equal(kMagic.begin(), kMagic.end(), header.begin())) co_return std::nullopt;
  std::vector<std::uint8_t> body(static_cast<std::size_t>(header[8]) << 8 | header[9]);
  if (!co_await phonewire::read_exact(socket, body)) co_return std::nullopt;
  auto parsed = korvane::base::json::parse_strict(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  // Only a JSON object whose "type" is "clientHandshakeRequest" counts; any other body is treated
  // as no request.
  if (!parsed || !parsed->is_object()) co_return std::nullopt;
  const auto type = parsed->find("type");
  if (type == parsed->end() || *type != "clientHandshakeRequest") co_return std::nullopt;
  co_return std::move(*parsed);
}

std::vector<std::uint8_t> handshake_frame(std::string_view body) {
  // Same framing as read_request: magic, length high byte, length low byte, body.
  std::vector<std::uint8_t> frame(kMagic.begin(), kMagic.end());
  frame.push_back(static_cast<std::uint8_t>(body.size() >> 8));
  frame.push_back(static_cast<std::uint8_t>(body.size() & 0xFF));
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

std::vector<std::uint8_t> answer_frame(const TunnelConfig& config) {
  // The computer's address, MTU and netmask go under "clientParameters"; the phone's own address
  // and RSD port sit at top level.
  Json answer = {{"clientParameters", {{"address", config.computer_address}, {"mtu", config.mtu}, {"netmask", config.netmask}}},
                 {"serverAddress", config.phone_address},
                 {"serverRSDPort", config.rsd_port},
                 {"type", "serverHandshakeResponse"}};
  return handshake_frame(answer.dump());
}

std::map<std::string, std::uint16_t> directory_of(const TunnelConfig& config) {
  std::map<std::string, std::uint16_t> services = config.services;
  // The hub's entry overrides any same-named entry in `services`; the directory only lists ports,
  // and what listens is set up in serve_tunnel.
  if (config.list_instruments) services[kInstrumentsHubServiceName] = config.instruments_port;
  return services;
}

asio::awaitable<void> serve_tunnel(std::shared_ptr<CoreDeviceProxyState> state, ServiceSession session) {
  const TunnelConfig& config = session.phone.tunnel;
  if (!config.enabled) co_return;
  // The session's socket is taken over here; with none there is nothing to serve.
  phonewire::DeviceSocketPtr socket = session.connection.take_socket();
  if (!socket) co_return;
  auto request = co_await read_request(*socket);
  if (!request) {
    KLOG(debug, kTarget, "CoreDeviceProxy: not a tunnel handshake request", {"udid", session.phone.udid});
    co_return;
  }
  // Faults apply only after a valid request was read; "close" returns and drops the socket,
  // "garbage" answers with a framed body that is not JSON.
  switch (config.handshake_fault) {
    case HandshakeFault::none:
      break;
    case HandshakeFault::close:
      co_return;
    case HandshakeFault::garbage:
      if (co_await phonewire::write_all(*socket, handshake_frame("serverHandshakeResponse? no"))) co_await socket->flush();
      co_return;
  }
  const std::vector<std::uint8_t> answer = answer_frame(config);
  if (!co_await phonewire::write_all(*socket, answer)) co_return;
  if (!co_await socket->flush()) co_return;
  // Counted only once the answer is written and flushed, so faulted or failed handshakes are not
  // counted.
  CoreDeviceProxyAccess::count_handshake(*state);

  auto phone = CoreDeviceProxyAccess::phone(*state, session.phone.udid);
  // One tunnel per phone: the previous one goes before the new one takes its addresses.
  CoreDeviceProxyAccess::take(*state, *phone, std::nullopt).reset();

  auto ended = std::make_shared<korvane::base::Notify>();
  auto executor = co_await asio::this_coro::executor;
  // lwIP's IPv4 netmask takes the configured one only when it is dotted; the default
  // "ffff:ffff:ffff:ffff::" has no dot, so it gets 255.255.255.0.
  const std::string ipv4_netmask = config.netmask.find('.') != std::string::npos ? config.netmask : "255.255.255.0";
  auto peer = tunnel::LwipPeer::start(executor, std::make_unique<EndSignalSocket>(std::move(socket), ended),
                                      tunnel::PeerConfig{config.phone_address, config.computer_address, ipv4_netmask, config.mtu});
  if (!peer) {
    KLOG(warn, kTarget, "CoreDeviceProxy: tunnel peer failed", {"error", peer.error()});
    co_return;
  }
  // Services are started in order (RSD, instruments, echo); the first failure drops the peer
  // without installing it, and port 0 skips the instruments or echo service.
  auto listened = (*peer)->listen(config.rsd_port, tunnel::rsd_service(tunnel::make_rsd_answer(directory_of(config)), phone->log));
  if (listened && config.instruments_port != 0) {
    listened = (*peer)->listen(config.instruments_port,
                               [hub = phone->hub](phonewire::DeviceSocketPtr stream) -> asio::awaitable<void> {
                                 co_await hub->serve(std::move(stream));
                               });
  }
  if (listened && config.echo_port != 0) listened = (*peer)->listen(config.echo_port, tunnel::echo_service());
  if (!listened) {
    KLOG(warn, kTarget, "CoreDeviceProxy: tunnel service failed", {"error", listened.error()});
    co_return;
  }
  for (const std::uint16_t port : config.silent_ports) (*peer)->silence(port);

  auto [previous, generation] = CoreDeviceProxyAccess::install(*state, *phone, std::move(*peer));
  // The previous tunnel was normally taken already; this drops one that another handshake
  // installed in between.
  previous.reset();
  // Until the computer ends the tunnel or a newer tunnel replaces this one.
  co_await ended->wait();
  // Passing the generation keeps an ending tunnel from removing a newer one that replaced it.
  CoreDeviceProxyAccess::take(*state, *phone, generation).reset();
}

}  // namespace

// The reference stays valid because entries in phones_ are never erased.
CoreDeviceProxyState::PhoneTunnels& CoreDeviceProxyState::phone(const std::string& udid) {
  return *CoreDeviceProxyAccess::phone(*this, udid);
}

std::shared_ptr<instruments::InstrumentsHub> CoreDeviceProxyState::hub(const std::string& udid) { return phone(udid).hub; }

void CoreDeviceProxyState::set_location_observer(LocationObserver observer) {
  std::lock_guard lock(mutex_);
  location_observer_ = std::move(observer);
  // Existing hubs are rewired under the lock; phones created later pick up the observer in
  // CoreDeviceProxyAccess::phone.
  for (auto& [udid, phone] : phones_) CoreDeviceProxyAccess::observe(*this, udid, *phone);
}

std::shared_ptr<tunnel::RsdPeerLog> CoreDeviceProxyState::rsd_log(const std::string& udid) { return phone(udid).log; }

std::size_t CoreDeviceProxyState::handshakes() const {
  std::lock_guard lock(mutex_);
  return handshakes_;
}

std::shared_ptr<CoreDeviceProxyState> register_core_device_proxy(Simulator& simulator) {
  auto state = std::make_shared<CoreDeviceProxyState>();
  simulator.add_service(kCoreDeviceProxyServiceName,
                        ServiceEntry{[state](ServiceSession session) { return serve_tunnel(state, session); }, true});
  // Tunnels end while the simulator's io_context still exists.
  simulator.add_stop_hook([weak = std::weak_ptr<CoreDeviceProxyState>(state)] {
    auto alive = weak.lock();
    return alive && CoreDeviceProxyAccess::end_all(*alive);
  });
  return state;
}

}  // namespace phonesim
