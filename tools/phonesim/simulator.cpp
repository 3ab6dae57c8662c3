/*
 * Simulates the multiplexer daemon for the configured phones, running one io_context on its own
 * thread. start opens a TCP or Unix listener and spawns accept_loop, which spawns serve_mux for
 * each client; serve_mux reads framed plist requests, logs them and lets answer_mux reply or, on
 * Connect, hand the socket to connect_through. connect_through serves lockdown or a started
 * service on that socket until it ends or the phone is unplugged. Lockdown's StartService assigns
 * the ports that later Connects look up in the phone's service_ports. records_mutex_ guards the
 * request logs and saved pair records that the query methods copy out.
 */
#include "simulator.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log/log.hpp"
#include "phonewire/services/lockdown.hpp"
#include "phonewire/stream_socket.hpp"
#include "phonewire/tls_stream.hpp"
#include "phonewire/usbmuxd/packet.hpp"
#include "core_device_proxy.hpp"
#include "services.hpp"

namespace phonesim {
namespace {

namespace mux = phonewire::usbmuxd;
constexpr const char* kLogTarget = "phonesim";
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// "Number" values of the multiplexer's Result answers.
constexpr int kResultOk = 0;
constexpr int kResultBadCommand = 1;
constexpr int kResultBadDevice = 2;
constexpr int kResultConnectionRefused = 3;

// Every status reply has this shape; the Number is one of the constants above or a result forced
// by a phone's faults.
plist::Dictionary result(std::int64_t number) { return plist::Dictionary{{"MessageType", "Result"}, {"Number", number}}; }

// Null both when the key is absent and when it holds something other than a string, so callers
// treat the two alike.
const std::string* text_of(const plist::Dictionary& dict, std::string_view key) {
  const plist::Value* value = dict.find(key);
  return value != nullptr ? value->as_string() : nullptr;
}

// The phone's address as the daemon reports it: a socket-address structure with its length in
// the first byte and the family in the second.
std::optional<plist::Data> sockaddr_bytes(const std::string& text) {
  // Text that is neither an IPv4 nor an IPv6 address yields nothing, and answer_list_devices then
  // leaves NetworkAddress out.
  std::error_code ec;
  const auto address = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  if (address.is_v4()) {
    // The 16-byte form: length, family, two zero port bytes, then the four address bytes at offset
    // 4, the rest left zero.
    plist::Data bytes(16, 0);
    bytes[0] = 0x10;
    bytes[1] = 0x02;
    const auto v4 = address.to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), bytes.begin() + 4);
    return bytes;
  }
  // The 28-byte form: length, family, zero port and flow bytes, the 16 address bytes at offset 8,
  // then a zero trailing field.
  plist::Data bytes(28, 0);
  bytes[0] = 0x1C;
  bytes[1] = 0x17;
  const auto v6 = address.to_v6().to_bytes();
  std::copy(v6.begin(), v6.end(), bytes.begin() + 8);
  return bytes;
}

// False when the answer cannot be encoded or the write fails; callers take that as the end of the
// client.
asio::awaitable<bool> send_mux(phonewire::DeviceSocket& socket, const plist::Dictionary& answer, std::uint32_t tag) {
  auto packet = mux::encode_packet(answer, tag);
  if (!packet) co_return false;
  co_return (co_await phonewire::write_all(socket, *packet)).has_value();
}

// Runs a phone connection until it ends or `cut` is raised (the phone was unplugged); either
// way the connection is closed when this returns.
asio::awaitable<void> until_cut(asio::awaitable<void> connection, std::shared_ptr<korvane::base::Notify> cut) {
  using namespace asio::experimental::awaitable_operators;
  // An escaping error must end the connection too, not leave it waiting for the cut.
  auto served = [](asio::awaitable<void> work) -> asio::awaitable<void> {
    try {
      co_await std::move(work);
    } catch (const std::exception& error) {
      KLOG(debug, kLogTarget, "Phone connection ended by an error", {"error", std::string(error.what())});
    }
  };
  auto raised = [](std::shared_ptr<korvane::base::Notify> signal) -> asio::awaitable<void> { co_await signal->wait(); };
  // The || operator finishes when either side does and cancels the other, so an unplug abandons
  // the connection and a finished connection stops waiting for its cut.
  co_await (served(std::move(connection)) || raised(std::move(cut)));
}

}  // namespace

// Holds whichever acceptor start opened; accept_loop reads it and stop drops it to refuse new
// clients.
struct Simulator::Listener {
  std::variant<asio::ip::tcp::acceptor, asio::local::stream_protocol::acceptor> acceptor;
};

// Builds an identity for each configured phone in order and fails the whole creation on the first
// one that cannot be made, naming that phone's udid. Services are registered only after every
// phone exists.
std::expected<std::unique_ptr<Simulator>, std::string> Simulator::create(SimConfig config) {
  std::unique_ptr<Simulator> simulator(new Simulator(std::move(config)));
  for (const auto& phone : simulator->config_.phones) {
    auto identity = phone_identity(phone.udid, simulator->config_.buid,
                                   phone.legacy_host_keys ? HostKeys::legacy : HostKeys::current);
    if (!identity) return std::unexpected("phone " + phone.udid + ": " + identity.error());
    simulator->phones_.push_back(Phone{phone, *identity});
  }
  register_builtin_services(*simulator);
  simulator->core_device_proxy_ = register_core_device_proxy(*simulator);
  return simulator;
}

Simulator::Simulator(SimConfig config) : config_(std::move(config)) {}

Simulator::~Simulator() { stop(); }

// A later registration under the same name replaces the earlier one.
void Simulator::add_service(std::string name, ServiceEntry entry) { services_[std::move(name)] = std::move(entry); }

// Each hook runs on every stop and returns whether it ended something, which decides whether stop
// runs the context once more.
void Simulator::add_stop_hook(std::function<bool()> hook) { stop_hooks_.push_back(std::move(hook)); }

void Simulator::set_reveal_observer(std::function<void(const std::string& udid)> observer) {
  const std::lock_guard lock(reveal_mutex_);
  reveal_observer_ = std::move(observer);
}

// The observer is copied under the lock and called after releasing it, so it may itself call
// set_reveal_observer without deadlocking.
void Simulator::note_developer_mode_reveal(const std::string& udid) const {
  std::function<void(const std::string&)> observer;
  {
    const std::lock_guard lock(reveal_mutex_);
    observer = reveal_observer_;
  }
  if (observer) observer(udid);
}

std::expected<mux::UsbmuxdAddress, std::string> Simulator::start(ListenAt where) {
  // io_ marks a running simulator until stop resets it, so start cannot run twice at once.
  if (io_) return std::unexpected("the simulator is already running");
  io_ = std::make_unique<asio::io_context>();
  mux::UsbmuxdAddress address;
  std::error_code ec;
  if (const auto* tcp = std::get_if<ListenTcp>(&where)) {
    asio::ip::tcp::acceptor acceptor(*io_);
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), tcp->port);
    // Each step runs only if the ones before it succeeded; on the first error the fresh context is
    // dropped so start may be tried again.
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      io_.reset();
      return std::unexpected("cannot listen on TCP: " + ec.message());
    }
    // The bound port is read back, so a requested port 0 reports the port the system picked.
    address = mux::TcpAddress{asio::ip::address_v4::loopback(), acceptor.local_endpoint().port()};
    listener_ = std::make_unique<Listener>(Listener{std::move(acceptor)});
  } else {
    const auto& path = std::get<ListenUnix>(where).path;
    asio::local::stream_protocol::acceptor acceptor(*io_);
    const asio::local::stream_protocol::endpoint endpoint(path);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      io_.reset();
      return std::unexpected("cannot listen on " + path + ": " + ec.message());
    }
    // Remembered so that stop can remove the socket file.
    unix_path_ = path;
    address = mux::UnixAddress{path};
    listener_ = std::make_unique<Listener>(Listener{std::move(acceptor)});
  }
  // Spawned before the thread starts, so the context already has work and run() does not return at
  // once.
  asio::co_spawn(*io_, [this] { return accept_loop(); }, asio::detached);
  // The raw context pointer stays valid because stop joins this thread before resetting io_.
  thread_ = std::thread([io = io_.get()] { io->run(); });
  KLOG(info, kLogTarget, "Simulated multiplexer listening", {"address", mux::describe(address)});
  return address;
}

void Simulator::stop() {
  if (!io_) return;
  // Stopping and joining first means no other thread touches the sessions while the rest of stop
  // runs.
  io_->stop();
  if (thread_.joinable()) thread_.join();
  listener_.reset();  // no new connections
  // Connections end while the context exists: one waiting for its cut is held by that signal,
  // not by the context, and would outlive it.
  bool ended_something = false;
  // The cut comes before ||, so every phone is cut even after ended_something has become true; the
  // same holds for each hook below.
  for (const auto& phone : phones_) ended_something = phone.state->cut_connections() || ended_something;
  for (const auto& hook : stop_hooks_) ended_something = hook() || ended_something;
  if (ended_something) {
    // What the hooks ended (cancelled tasks, woken waiters) finishes while the context exists.
    io_->restart();
    // A bounded run: woken coroutines get up to 100 ms to finish, and whatever is still suspended
    // afterwards is destroyed with the context.
    io_->run_for(std::chrono::milliseconds(100));
  }
  listener_.reset();
  io_.reset();  // destroys every suspended session with its connection
  // Errors removing the socket file are ignored.
  if (!unix_path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(unix_path_, ignored);
    unix_path_.clear();
  }
}

asio::awaitable<void> Simulator::accept_loop() {
  for (;;) {
    phonewire::DeviceSocketPtr socket;
    std::error_code error;
    if (auto* tcp = std::get_if<asio::ip::tcp::acceptor>(&listener_->acceptor)) {
      auto [ec, accepted] = co_await tcp->async_accept(use_tuple);
      error = ec;
      if (!ec) socket = phonewire::wrap_tcp_socket(std::move(accepted));
    } else {
      auto& local = std::get<asio::local::stream_protocol::acceptor>(listener_->acceptor);
      auto [ec, accepted] = co_await local.async_accept(use_tuple);
      error = ec;
      if (!ec) socket = phonewire::wrap_unix_socket(std::move(accepted));
    }
    // stop() drops the listener: a connection accepted just before that is not served.
    if (error || !listener_) co_return;
    // Each client gets its own detached coroutine, so a failing client ends only its own
    // serve_mux.
    asio::co_spawn(
        *io_, [this, s = std::move(socket)]() mutable { return serve_mux(std::move(s)); }, asio::detached);
  }
}

// With a known phone only its faults count; when the request names no known phone, a message type
// dropped by any phone is dropped.
bool Simulator::drops(const Phone* phone, const std::string& message_type) const {
  if (phone != nullptr) return phone->config.faults.drop_on.contains(message_type);
  return std::any_of(phones_.begin(), phones_.end(),
                     [&](const Phone& p) { return p.config.faults.drop_on.contains(message_type); });
}

// Likewise the longest delay of any phone applies when no phone is known; delays of 0, 250 and 40
// ms give 250.
std::uint32_t Simulator::delay_for(const Phone* phone) const {
  if (phone != nullptr) return phone->config.faults.delay_ms;
  std::uint32_t longest = 0;
  for (const auto& p : phones_) longest = std::max(longest, p.config.faults.delay_ms);
  return longest;
}

// True once the wait completes, at once for 0 ms; false when the timer is cancelled, which makes
// callers end the connection.
asio::awaitable<bool> Simulator::delay(std::uint32_t ms) {
  if (ms == 0) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  auto [ec] = co_await timer.async_wait(use_tuple);
  co_return !ec;
}

// The first phone with the id wins if two share it; an unknown id gives null.
Simulator::Phone* Simulator::phone_by_id(std::uint32_t device_id) {
  for (auto& phone : phones_) {
    if (phone.config.device_id == device_id) return &phone;
  }
  return nullptr;
}

Simulator::Phone* Simulator::phone_by_udid(std::string_view udid) {
  // The non-const overload reuses the const search; removing const is sound because the object
  // itself is non-const.
  return const_cast<Phone*>(std::as_const(*this).phone_by_udid(udid));
}

const Simulator::Phone* Simulator::phone_by_udid(std::string_view udid) const {
  for (const auto& phone : phones_) {
    if (phone.config.udid == udid) return &phone;
  }
  return nullptr;
}

bool Simulator::unplug(std::string_view udid) {
  Phone* phone = phone_by_udid(udid);
  if (phone == nullptr) return false;
  KLOG(info, kLogTarget, "Phone unplugged", {"udid", phone->config.udid});
  phone->state->unplug();
  // A hub conversation waiting on its own (a delayed reply) ends now rather than when the
  // tunnel's end reaches it.
  core_device_proxy_->hub(phone->config.udid)->close();
  return true;
}

bool Simulator::replug(std::string_view udid) {
  Phone* phone = phone_by_udid(udid);
  if (phone == nullptr) return false;
  KLOG(info, kLogTarget, "Phone plugged in", {"udid", phone->config.udid});
  phone->state->replug();
  return true;
}

bool Simulator::set_developer_mode(std::string_view udid, bool on) {
  Phone* phone = phone_by_udid(udid);
  if (phone == nullptr) return false;
  phone->state->set_developer_mode(on);
  return true;
}

std::size_t Simulator::developer_mode_reveals(std::string_view udid) const {
  const Phone* phone = phone_by_udid(udid);
  return phone != nullptr ? phone->state->developer_mode_reveals() : 0;
}

std::vector<ImageMount> Simulator::image_mounts(std::string_view udid) const {
  const Phone* phone = phone_by_udid(udid);
  return phone != nullptr ? phone->state->image_mounts() : std::vector<ImageMount>{};
}

bool Simulator::set_hub_faults(std::string_view udid, instruments::HubFaults faults) {
  const Phone* phone = phone_by_udid(udid);
  if (phone == nullptr) return false;
  core_device_proxy_->hub(phone->config.udid)->set_faults(std::move(faults));
  return true;
}

std::vector<instruments::RecordedLocation> Simulator::recorded_locations(std::string_view udid) const {
  const Phone* phone = phone_by_udid(udid);
  if (phone == nullptr) return {};
  return core_device_proxy_->hub(phone->config.udid)->locations();
}

// Only plugged phones are listed, each as an Attached notice; NetworkAddress appears only when the
// configured address parses.
plist::Dictionary Simulator::answer_list_devices() const {
  plist::Array list;
  for (const auto& phone : phones_) {
    if (!phone.state->plugged()) continue;
    plist::Dictionary properties{{"ConnectionType", phone.config.connection_type},
                                 {"DeviceID", phone.config.device_id},
                                 {"SerialNumber", phone.config.udid}};
    if (phone.config.network_address) {
      if (auto bytes = sockaddr_bytes(*phone.config.network_address)) properties.insert("NetworkAddress", std::move(*bytes));
    }
    list.push_back(plist::Dictionary{{"DeviceID", phone.config.device_id},
                                     {"MessageType", "Attached"},
                                     {"Properties", std::move(properties)}});
  }
  return plist::Dictionary{{"DeviceList", std::move(list)}};
}

asio::awaitable<void> Simulator::serve_mux(phonewire::DeviceSocketPtr socket) {
  for (;;) {
    std::array<std::uint8_t, mux::kHeaderSize> header_bytes{};
    if (!co_await phonewire::read_exact(*socket, header_bytes)) co_return;
    const auto header = mux::decode_header(header_bytes);
    const auto size = mux::body_size(header);
    // A short read, a header whose body size is rejected or an undecodable body ends this client
    // without a reply.
    if (!size) co_return;
    std::vector<std::uint8_t> body(*size);
    if (!co_await phonewire::read_exact(*socket, body)) co_return;
    auto request = mux::decode_answer_body(body);
    if (!request) co_return;
    {
      std::lock_guard lock(records_mutex_);
      mux_requests_.push_back(MuxRequest{header.version, header.message_type, header.tag, *request});
      // The log keeps only the newest kMaxRecordedRequests requests, dropping the oldest first.
      if (mux_requests_.size() > kMaxRecordedRequests) mux_requests_.pop_front();
    }
    if (!co_await answer_mux(socket, header.tag, *request)) co_return;
  }
}

// Returns false when serve_mux must stop reading the client: a dropped message, a cancelled delay,
// a Connect, which takes the socket away, or a failed write.
asio::awaitable<bool> Simulator::answer_mux(phonewire::DeviceSocketPtr& socket, std::uint32_t tag,
                                            const plist::Dictionary& request) {
  const std::string* type = text_of(request, "MessageType");
  const std::string message_type = type != nullptr ? *type : "";
  Phone* phone = nullptr;
  // An integer DeviceID that converts to an unsigned value picks the phone; otherwise a string
  // PairRecordID is matched against udids, and no match leaves phone null.
  if (const plist::Value* id = request.find("DeviceID"); id && id->as_integer() && id->as_integer()->to_u64()) {
    phone = phone_by_id(static_cast<std::uint32_t>(*id->as_integer()->to_u64()));
  } else if (const std::string* record_id = text_of(request, "PairRecordID")) {
    phone = phone_by_udid(*record_id);
  }
  // A dropped message type closes the client without a reply.
  if (drops(phone, message_type)) co_return false;
  if (!co_await delay(delay_for(phone))) co_return false;

  if (message_type == "Connect") {
    // The socket has been moved into the connection, so serve_mux must not read it again; hence
    // the false result.
    co_await connect_through(std::move(socket), phone, tag, request);
    co_return false;
  }
  // Unknown message types get a bad-command result, as does a SavePairRecord lacking a string
  // PairRecordID or a data PairRecordData.
  plist::Dictionary answer = result(kResultBadCommand);
  if (message_type == "ListDevices") {
    answer = answer_list_devices();
  } else if (message_type == "ReadBUID") {
    answer = plist::Dictionary{{"BUID", config_.buid}};
  } else if (message_type == "ReadPairRecord") {
    // Bad-device is the default, which also covers an unknown phone.
    answer = result(kResultBadDevice);
    if (auto record = stored_pair_record(phone)) answer = plist::Dictionary{{"PairRecordData", std::move(*record)}};
  } else if (message_type == "SavePairRecord") {
    const std::string* udid = text_of(request, "PairRecordID");
    const plist::Value* data = request.find("PairRecordData");
    if (udid != nullptr && data != nullptr && data->as_data() != nullptr) {
      std::lock_guard lock(records_mutex_);
      // A save replaces any earlier record for that udid and is preferred over the configured
      // record by stored_pair_record.
      saved_pair_records_[*udid] = *data->as_data();
      answer = result(kResultOk);
    }
  }
  co_return co_await send_mux(*socket, answer, tag);
}

asio::awaitable<void> Simulator::connect_through(phonewire::DeviceSocketPtr socket, Phone* phone, std::uint32_t tag,
                                                 const plist::Dictionary& request) {
  const plist::Value* port_value = request.find("PortNumber");
  // PortNumber carries the port with its two bytes swapped; a missing or non-integer value leaves
  // swapped empty.
  const auto swapped = port_value && port_value->as_integer() ? port_value->as_integer()->to_u64() : std::nullopt;
  // An unplugged phone is a device the multiplexer does not know.
  auto cut = phone != nullptr ? phone->state->admit_connection() : nullptr;
  // An unknown or unplugged phone gets bad-device and a missing or out-of-range port gets
  // bad-command; a signal admitted and dropped here simply expires.
  if (!cut || !swapped || *swapped > 0xFFFF) {
    co_await send_mux(*socket, result(!cut ? kResultBadDevice : kResultBadCommand), tag);
    co_return;
  }
  // Swaps the two bytes back: a PortNumber of 0x7EF2 gives port 0xF27E.
  const auto port = static_cast<std::uint16_t>(((*swapped & 0xFF) << 8) | (*swapped >> 8));
  const auto& forced_results = phone->config.faults.connect_results;
  // A result configured for this port answers the Connect and the socket carries nothing more.
  if (auto forced = forced_results.find(port); forced != forced_results.end()) {
    co_await send_mux(*socket, result(forced->second), tag);
    co_return;
  }
  const auto service = phone->service_ports.find(port);
  // Lockdown is always reachable; any other port must have been handed out by StartService on this
  // phone.
  if (port != phonewire::services::kLockdownPort && service == phone->service_ports.end()) {
    co_await send_mux(*socket, result(kResultConnectionRefused), tag);
    co_return;
  }
  // Only after the OK has been sent does the socket carry the service's own protocol.
  if (!co_await send_mux(*socket, result(kResultOk), tag)) co_return;
  phonewire::DeviceConnection connection(std::move(socket), "phonesim");
  if (port == phonewire::services::kLockdownPort) {
    co_await until_cut(serve_lockdown(*phone, std::move(connection)), std::move(cut));
  } else {
    co_await until_cut(serve_service(*phone, service->second, std::move(connection)), std::move(cut));
  }
}

asio::awaitable<void> Simulator::serve_lockdown(Phone& phone, phonewire::DeviceConnection connection) {
  const auto& faults = phone.config.faults;
  // Set by a successful StartSession and required by StartService; it holds for this connection
  // only.
  bool session = false;
  for (;;) {
    auto request = co_await phonewire::read_plist(connection);
    if (!request) co_return;
    {
      std::lock_guard lock(records_mutex_);
      lockdown_requests_.push_back(LockdownRequest{phone.config.udid, *request});
      if (lockdown_requests_.size() > kMaxRecordedRequests) lockdown_requests_.pop_front();
    }
    const std::string* name = text_of(*request, "Request");
    const std::string kind = name != nullptr ? *name : "";
    // A dropped request kind closes the connection with no answer.
    if (faults.drop_on.contains(kind)) co_return;
    // A silent kind is never answered: the connection reads and discards requests until the
    // computer closes it.
    if (faults.silent_on.contains(kind)) {
      while (co_await phonewire::read_plist(connection)) {
      }
      co_return;
    }
    if (!co_await delay(phone.config.faults.delay_ms)) co_return;

    // Every answer echoes the request kind; a missing Request gives an empty kind, which ends in
    // UnknownRequest unless a fault names it.
    plist::Dictionary answer{{"Request", kind}};
    const auto fail = [&answer](const std::string& error) { answer.insert("Error", error); };
    if (auto error = faults.lockdown_errors.find(kind); error != faults.lockdown_errors.end()) {
      fail(error->second);
    } else if (kind == "GetValue") {
      const std::string* key = text_of(*request, "Key");
      // Without a Key the whole value dictionary is returned, with UniqueDeviceID added only when
      // it is not configured.
      if (key == nullptr) {
        plist::Dictionary all = phone.config.values;
        if (!all.contains("UniqueDeviceID")) all.insert("UniqueDeviceID", phone.config.udid);
        answer.insert("Value", std::move(all));
      } else if (auto keyed = faults.get_value_errors.find(*key); keyed != faults.get_value_errors.end()) {
        fail(keyed->second);
      } else if (const plist::Value* value = phone.config.values.find(*key)) {
        answer.insert("Key", *key);
        answer.insert("Value", *value);
      } else if (*key == "UniqueDeviceID") {
        answer.insert("Key", *key);
        answer.insert("Value", phone.config.udid);
      } else if (*key == "DevicePublicKey") {
        answer.insert("Key", *key);
        answer.insert("Value", plist::Data(phone.identity->device_public_key));
      } else if (*key == "WiFiAddress") {
        answer.insert("Key", *key);
        answer.insert("Value", phone.identity->pair_record.wifi_mac_address);
      } else {
        fail("MissingValue");
      }
    } else if (kind == "StartSession") {
      const std::string* host_id = text_of(*request, "HostID");
      // The host in the configured pair record is accepted only when the phone is configured as
      // paired; any other host must have been accepted by a Pair.
      const bool original_host =
          phone.config.paired && host_id != nullptr && *host_id == phone.identity->pair_record.host_id;
      if (!original_host && (host_id == nullptr || !phone.pairing->trusts(*host_id))) {
        fail("InvalidHostID");
      } else {
        // host_id is non-null here, because both accepted branches require it.
        phone.pairing->set_session_host(*host_id);
        answer.insert("SessionID", "SIMULATED-SESSION");
        answer.insert("EnableSessionSSL", true);
        session = true;
      }
    } else if (kind == "Pair") {
      phone.pairing->answer_pair(*phone.identity, *request, answer);
    } else if (kind == "StartService") {
      const std::string* service = text_of(*request, "Service");
      if (!session) {
        fail("SessionInactive");
      } else if (service == nullptr || !services_.contains(*service)) {
        fail("InvalidService");
      } else if (auto refused = faults.service_errors.find(*service); refused != faults.service_errors.end()) {
        fail(refused->second);
      } else {
        // Ports are handed out in increasing order per phone; the map lets a later Connect find
        // which service a port serves.
        const std::uint16_t port = phone.next_service_port++;
        phone.service_ports[port] = *service;
        answer.insert("Service", *service);
        answer.insert("Port", port);
        // Tells the computer whether serve_service will expect a TLS handshake on that port.
        answer.insert("EnableServiceSSL", services_.at(*service).tls);
      }
    } else {
      fail("UnknownRequest");
    }
    if (!co_await phonewire::send_plist(connection, plist::Value(std::move(answer)))) co_return;

    // The handshake starts only after the plain answer has been sent, so the computer reads the
    // session reply before switching to TLS.
    if (kind == "StartSession" && session) {
      const auto context = server_context(phone);
      auto tls = co_await phonewire::tls_handshake(connection.take_socket(), context, phonewire::TlsRole::server);
      if (!tls) {
        KLOG(debug, kLogTarget, "Lockdown TLS handshake failed", {"reason", tls.error().reason});
        co_return;
      }
      // Every later request on this connection travels over TLS.
      connection.set_socket(std::move(*tls));
    }
  }
}

asio::awaitable<void> Simulator::serve_service(Phone& phone, const std::string& name,
                                               phonewire::DeviceConnection connection) {
  const auto entry = services_.find(name);
  // A name with no registered service ends the connection at once.
  if (entry == services_.end()) co_return;
  if (entry->second.tls) {
    const auto context = server_context(phone);
    auto tls = co_await phonewire::tls_handshake(connection.take_socket(), context, phonewire::TlsRole::server);
    if (!tls) co_return;
    connection.set_socket(std::move(*tls));
  }
  // The handler is awaited here, so the local connection lives for as long as the handler runs.
  co_await entry->second.handler(ServiceSession{*this, phone.config, *phone.state, connection});
}

// Order of preference: the mismatched context when the fault asks for it, then the context of a
// host accepted by a Pair for the latest session, then the phone's own context.
phonewire::SslContext Simulator::server_context(const Phone& phone) const {
  if (phone.config.faults.tls_mismatch) return phone.identity->mismatched_server_context;
  if (auto paired_anew = phone.pairing->session_context()) return *paired_anew;
  return phone.identity->server_context;
}

// Order: a record saved through SavePairRecord, then the unreadable bytes the script asks for,
// then the configured record of a paired phone; otherwise none, which ReadPairRecord answers with
// bad-device.
std::optional<plist::Data> Simulator::stored_pair_record(const Phone* phone) const {
  if (phone == nullptr) return std::nullopt;
  {
    std::lock_guard lock(records_mutex_);
    if (auto saved = saved_pair_records_.find(phone->config.udid); saved != saved_pair_records_.end()) return saved->second;
  }
  if (phone->config.pairing.unreadable_record) return unreadable_pair_record();
  if (phone->config.paired) return phone->identity->pair_record_bytes;
  return std::nullopt;
}

bool Simulator::set_trust_answer(std::string_view udid, TrustAnswer answer, std::uint32_t pending_rounds) {
  Phone* phone = phone_by_udid(udid);
  if (phone == nullptr) return false;
  phone->pairing->set_answer(answer, pending_rounds);
  return true;
}

std::size_t Simulator::pair_requests(std::string_view udid) const {
  const Phone* phone = phone_by_udid(udid);
  return phone != nullptr ? phone->pairing->pair_requests() : 0;
}

std::vector<MuxRequest> Simulator::mux_requests() const {
  std::lock_guard lock(records_mutex_);
  // Copied under the lock, so callers get a snapshot that later requests do not change.
  return {mux_requests_.begin(), mux_requests_.end()};
}

std::vector<LockdownRequest> Simulator::lockdown_requests() const {
  std::lock_guard lock(records_mutex_);
  return {lockdown_requests_.begin(), lockdown_requests_.end()};
}

// Counts only among the retained requests, so anything older than the newest kMaxRecordedRequests
// is not counted.
std::size_t Simulator::mux_request_count(std::string_view message_type) const {
  std::lock_guard lock(records_mutex_);
  std::size_t count = 0;
  for (const auto& request : mux_requests_) {
    const std::string* type = text_of(request.body, "MessageType");
    if (type != nullptr && *type == message_type) ++count;
  }
  return count;
}

std::map<std::string, plist::Data> Simulator::saved_pair_records() const {
  std::lock_guard lock(records_mutex_);
  return saved_pair_records_;
}

}  // namespace phonesim
