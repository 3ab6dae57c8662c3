/*
 * Runs the phone's side of a tunnel by feeding raw IP packets read from a DeviceSocket into an
 * lwIP network interface and writing whatever lwIP emits back to the same socket. start registers
 * the interface and spawns a pump task that races read_loop against write_loop. listen binds lwIP
 * listeners, whose accept callback wraps each connection in an LwipSocket and spawns the service
 * handler on the executor. The lwIP callbacks hand data to the coroutines through each
 * Connection's queue and Notify objects, or through the shared out buffer. All lwIP state is
 * touched under the core lock, while the out buffer and the port filters sit under out_mutex.
 */
#include "phonesim/tunnel/lwip_peer.hpp"

#include <cstring>
#include <mutex>
#include <set>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>

#include "base/async/notify.hpp"
#include "base/async/task.hpp"
#include "phonewire/tcp/connection.hpp"

// lwIP's option header declares its locking hooks without C linkage of its own.
extern "C" {
#include "lwip/ip.h"
#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
#include "lwip/priv/tcp_priv.h"
}

namespace phonesim::tunnel {
namespace {

using korvane::base::Notify;
using phonewire::IoResult;

// lwIP's core runs on its own thread; everything else touches it only while holding this lock.
struct CoreLock {
  // Every user scopes the lock so that it is released before any co_await; holding it across a
  // suspension would stall lwIP's thread and every other peer in the process.
  CoreLock() { LOCK_TCPIP_CORE(); }
  ~CoreLock() { UNLOCK_TCPIP_CORE(); }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

// Interfaces added and not yet removed. Guarded by the core lock.
std::size_t live_interfaces = 0;

// tcpip_init starts lwIP's process-wide thread, so it runs once however many peers start, and a
// concurrent first start waits in call_once until it is done.
void start_lwip_once() {
  static std::once_flag once;
  std::call_once(once, [] { tcpip_init(nullptr, nullptr); });
}

// One accepted connection. Guarded by the core lock.
struct Connection {
  // Null once lwIP has freed the pcb (on_error) or this side has closed or aborted it; read and
  // write check it on every round.
  tcp_pcb* pcb = nullptr;
  // Bytes lwIP delivered that read has not taken yet; the receive window is reopened only as read
  // consumes them.
  phonewire::tcp::ByteQueue received;
  // Set by on_receive when lwIP reports the peer's FIN with a null pbuf.
  bool peer_finished = false;
  Notify readable;
  Notify writable;
};

// Reads a big-endian 16-bit value, e.g. bytes 0x01 0xBB give 443.
std::uint16_t load_be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

struct TcpPorts {
  std::uint16_t source;
  std::uint16_t destination;
};

// The TCP ports of an IP packet, when it carries TCP without extension headers.
std::optional<TcpPorts> tcp_ports(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  std::size_t header = 0;
  // IPv4 carries the protocol at byte 9 (6 for TCP) and its header length in 32-bit words in the
  // low nibble, so 0x45 gives 20 bytes.
  if ((packet[0] >> 4) == 4 && packet.size() >= 20 && packet[9] == 6) header = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
  // IPv6 has a fixed 40-byte header with the next-header byte at offset 6; any extension header
  // leaves header at 0 and yields no ports.
  if ((packet[0] >> 4) == 6 && packet.size() >= 40 && packet[6] == 6) header = 40;
  // The two ports take the first 4 bytes after the IP header, so shorter packets are not parsed.
  if (header == 0 || packet.size() < header + 4) return std::nullopt;
  return TcpPorts{load_be16(packet.data() + header), load_be16(packet.data() + header + 2)};
}

// Aborts every connection lwIP still keeps on `address`: those the services closed linger
// while they finish closing or wait out TIME-WAIT, and would otherwise answer or refuse the
// next peer's connections on the same address.
void abort_lingering(const ip_addr_t& address) {
  for (tcp_pcb** list : {&tcp_active_pcbs, &tcp_tw_pcbs}) {
    for (tcp_pcb* pcb = *list; pcb != nullptr;) {
      if (ip_addr_cmp(&pcb->local_ip, &address)) {
        tcp_abort(pcb);
        // tcp_abort unlinks and frees the pcb, so its next pointer cannot be followed; the scan
        // restarts from the list head instead.
        pcb = *list;  // the list changed
      } else {
        pcb = pcb->next;
      }
    }
  }
}

// Clears the callback argument and callbacks, so later lwIP events for this pcb no longer reach
// the Connection.
void detach(Connection& connection) {
  if (!connection.pcb) return;
  tcp_arg(connection.pcb, nullptr);
  tcp_recv(connection.pcb, nullptr);
  tcp_sent(connection.pcb, nullptr);
  tcp_err(connection.pcb, nullptr);
}

class LwipSocket final : public phonewire::DeviceSocket {
 public:
  explicit LwipSocket(std::shared_ptr<Connection> connection) : c_(std::move(connection)) {}

  ~LwipSocket() override {
    CoreLock core;
    if (!c_->pcb) return;
    detach(*c_);
    // When lwIP cannot begin a graceful close, the pcb is aborted so it is still released; either
    // way pcb is cleared so nothing uses it again.
    if (tcp_close(c_->pcb) != ERR_OK) tcp_abort(c_->pcb);
    c_->pcb = nullptr;
  }

  asio::awaitable<IoResult<std::size_t>> read(phonewire::MutableBytes buffer) override {
    // Capped at 0xFFFF because tcp_recved takes a 16-bit length.
    const std::size_t want = std::min<std::size_t>(buffer.size(), 0xFFFF);
    for (;;) {
      {
        CoreLock core;
        if (!c_->received.empty()) {
          const std::size_t n = std::min(want, c_->received.size());
          const auto bytes = c_->received.view(0, n);
          std::copy(bytes.begin(), bytes.end(), buffer.begin());
          c_->received.consume(n);
          // Reopens the receive window by what was consumed; without it the peer stalls once
          // unread data fills the window.
          if (c_->pcb) tcp_recved(c_->pcb, static_cast<u16_t>(n));
          co_return n;
        }
        // Queued bytes are returned before end of stream or reset, so data that arrived before a
        // FIN or an error is still delivered.
        if (c_->peer_finished || want == 0) co_return std::size_t{0};
        if (!c_->pcb) co_return std::unexpected(std::make_error_code(std::errc::connection_reset));
      }
      // Woken by on_receive or on_error; a false wait means the task was cancelled.
      if (!co_await c_->readable.wait()) co_return std::unexpected(std::make_error_code(std::errc::operation_canceled));
    }
  }

  asio::awaitable<IoResult<std::size_t>> write(phonewire::Bytes bytes) override {
    if (bytes.empty()) co_return std::size_t{0};
    for (;;) {
      {
        CoreLock core;
        if (!c_->pcb) co_return std::unexpected(std::make_error_code(std::errc::broken_pipe));
        // Limited by the free send buffer and by tcp_write's 16-bit length; when the buffer is
        // full, n is 0 and the loop waits for on_sent.
        const std::size_t n = std::min<std::size_t>({bytes.size(), tcp_sndbuf(c_->pcb), 0xFFFF});
        if (n > 0) {
          // The copy flag makes lwIP keep its own copy, since the caller's buffer is not
          // guaranteed to outlive this call.
          const err_t err = tcp_write(c_->pcb, bytes.data(), static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY);
          if (err == ERR_OK) {
            tcp_output(c_->pcb);
            co_return n;
          }
          // ERR_MEM means the queue is full for now, so the loop waits for acknowledgements; any
          // other error fails the write.
          if (err != ERR_MEM) co_return std::unexpected(std::make_error_code(std::errc::io_error));
        }
      }
      if (!co_await c_->writable.wait()) co_return std::unexpected(std::make_error_code(std::errc::operation_canceled));
    }
  }

  asio::awaitable<IoResult<void>> flush() override {
    CoreLock core;
    if (c_->pcb) tcp_output(c_->pcb);
    co_return IoResult<void>{};
  }

  asio::awaitable<IoResult<void>> shutdown() override {
    CoreLock core;
    // Shuts down only the sending side: a FIN goes out while the connection can still receive.
    if (c_->pcb) tcp_shutdown(c_->pcb, 0, 1);
    co_return IoResult<void>{};
  }

  std::string describe() const override { return "LwipSocket"; }

 private:
  std::shared_ptr<Connection> c_;
};

// A null argument means the pcb was detached; the pbuf is still freed, because returning ERR_OK
// hands its ownership to this callback.
err_t on_receive(void* arg, tcp_pcb*, pbuf* p, err_t) {
  auto* c = static_cast<Connection*>(arg);
  if (!c) {
    if (p) pbuf_free(p);
    return ERR_OK;
  }
  if (!p) {
    c->peer_finished = true;
  } else {
    // The pbuf may be a chain, so it is flattened with pbuf_copy_partial; the window is not
    // reopened here but in read.
    std::vector<std::uint8_t> bytes(p->tot_len);
    pbuf_copy_partial(p, bytes.data(), p->tot_len, 0);
    c->received.append(bytes);
    pbuf_free(p);
  }
  c->readable.notify();
  return ERR_OK;
}

err_t on_sent(void* arg, tcp_pcb*, u16_t) {
  if (auto* c = static_cast<Connection*>(arg)) c->writable.notify();
  return ERR_OK;
}

void on_error(void* arg, err_t) {
  auto* c = static_cast<Connection*>(arg);
  if (!c) return;
  // Clearing pcb makes pending and later reads report a reset and writes a broken pipe once the
  // waiters below wake.
  c->pcb = nullptr;  // lwIP has freed it
  c->readable.notify();
  c->writable.notify();
}

}  // namespace

struct LwipPeer::State : std::enable_shared_from_this<LwipPeer::State> {
  struct Listener {
    State* state;
    ServiceHandler handler;
  };

  asio::any_io_executor executor;
  netif interface {};
  std::uint16_t mtu = 1500;
  ip_addr_t own_address{};
  std::vector<tcp_pcb*> listeners;                     // core lock
  std::vector<std::unique_ptr<Listener>> listener_args;  // core lock
  std::vector<std::shared_ptr<Connection>> connections;  // core lock
  std::set<std::uint16_t> silent_ports;                 // out_mutex
  std::set<std::uint16_t> muted_ports;                  // out_mutex
  bool stopped = false;                                 // core lock

  std::mutex out_mutex;
  std::vector<std::uint8_t> out;
  Notify out_ready;
  korvane::base::TaskHandle pump;

  // Appends the outgoing packet to out, then parses its ports from the appended part; a packet
  // from a muted port is cut off again, so it is never sent.
  static err_t output(netif* interface, pbuf* p) {
    auto* self = static_cast<State*>(interface->state);
    {
      std::lock_guard lock(self->out_mutex);
      const std::size_t old_size = self->out.size();
      self->out.resize(old_size + p->tot_len);
      pbuf_copy_partial(p, self->out.data() + old_size, p->tot_len, 0);
      const auto ports = tcp_ports(std::span(self->out).subspan(old_size));
      if (ports && self->muted_ports.contains(ports->source)) {
        self->out.resize(old_size);
        return ERR_OK;
      }
    }
    self->out_ready.notify();
    return ERR_OK;
  }
  static err_t output_v4(netif* interface, pbuf* p, const ip4_addr_t*) { return output(interface, p); }
  static err_t output_v6(netif* interface, pbuf* p, const ip6_addr_t*) { return output(interface, p); }
  static err_t init_interface(netif* interface) {
    auto* self = static_cast<State*>(interface->state);
    interface->name[0] = 't';
    interface->name[1] = 'n';
    interface->output = output_v4;
    interface->output_ip6 = output_v6;
    // Uses the configured MTU, and sets only the link-up flag; start raises the interface
    // afterwards.
    interface->mtu = self->mtu;
    interface->flags = NETIF_FLAG_LINK_UP;
    return ERR_OK;
  }

  static err_t on_accept(void* arg, tcp_pcb* pcb, err_t err) {
    auto* listener = static_cast<Listener*>(arg);
    // Returning an error makes lwIP drop the new connection.
    if (err != ERR_OK || !pcb || !listener) return ERR_VAL;
    auto connection = std::make_shared<Connection>();
    connection->pcb = pcb;
    // Kept in connections so the destructor can abort it; the raw pointer given to tcp_arg stays
    // valid as long as the list holds it.
    listener->state->connections.push_back(connection);
    tcp_arg(pcb, connection.get());
    tcp_recv(pcb, on_receive);
    tcp_sent(pcb, on_sent);
    tcp_err(pcb, on_error);
    // Posted, so that the service never starts inside this callback, under the core lock.
    asio::post(listener->state->executor, [executor = listener->state->executor, handler = listener->handler,
                                           connection]() mutable {
      korvane::base::spawn(
          executor,
          [handler = std::move(handler), socket = std::make_unique<LwipSocket>(connection)]() mutable {
            return handler(std::move(socket));
          },
          "phonesim tunnel service");
    });
    return ERR_OK;
  }

  void feed(std::span<const std::uint8_t> packet) {
    if (auto ports = tcp_ports(packet)) {
      std::lock_guard lock(out_mutex);
      // Packets to a silenced port are dropped before lwIP sees them, so a connect there gets no
      // answer at all.
      if (silent_ports.contains(ports->destination)) return;
    }
    // pbuf_alloc takes a 16-bit length, so larger packets are dropped.
    if (packet.size() > 0xFFFF) return;
    CoreLock core;
    // Once the destructor has removed the interface, no more packets are injected.
    if (stopped) return;
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
    if (!p) return;
    std::memcpy(p->payload, packet.data(), packet.size());
    interface.input(p, &interface);
  }

  asio::awaitable<void> read_loop(phonewire::DeviceSocket& tunnel) {
    std::vector<std::uint8_t> buffer;
    for (;;) {
      std::size_t at = 0;
      // Six bytes suffice to read the length field of either version; an IPv6 packet with payload
      // length 20 frames as 40 + 20 = 60 bytes.
      while (buffer.size() - at >= 6) {
        const std::uint8_t* p = buffer.data() + at;
        const int version = p[0] >> 4;
        if (version != 4 && version != 6) co_return;  // not a packet stream
        const std::size_t length = version == 4 ? load_be16(p + 2) : 40 + std::size_t{load_be16(p + 4)};
        // A zero IPv4 total length would never advance, and a partial packet waits for more bytes,
        // so parsing stops here.
        if (length == 0 || buffer.size() - at < length) break;
        feed(std::span(buffer).subspan(at, length));
        at += length;
      }
      // Consumed packets are removed, and 64 KiB of space is added at the tail and trimmed back to
      // what the read returned.
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
      const std::size_t old_size = buffer.size();
      buffer.resize(old_size + 65'536);
      auto got = co_await tunnel.read(std::span(buffer).subspan(old_size));
      // End of stream or a read error ends the loop, and the || in the pump then cancels
      // write_loop.
      if (!got || *got == 0) co_return;
      buffer.resize(old_size + *got);
    }
  }

  asio::awaitable<void> write_loop(phonewire::DeviceSocket& tunnel) {
    for (;;) {
      std::vector<std::uint8_t> batch;
      {
        std::lock_guard lock(out_mutex);
        // Swapping out the buffer lets output keep appending while write_all runs without the
        // lock.
        batch.swap(out);
      }
      if (batch.empty()) {
        if (!co_await out_ready.wait()) co_return;
        continue;
      }
      if (!co_await phonewire::write_all(tunnel, batch)) co_return;
    }
  }
};

std::expected<std::unique_ptr<LwipPeer>, std::string> LwipPeer::start(asio::any_io_executor executor,
                                                                     phonewire::DeviceSocketPtr tunnel,
                                                                     const PeerConfig& config) {
  start_lwip_once();
  auto state = std::make_shared<State>();
  state->executor = executor;
  state->mtu = config.mtu;
  // Accepts an IPv4 or an IPv6 address; the family chosen decides how the interface is configured
  // below.
  if (!ipaddr_aton(config.phone_address.c_str(), &state->own_address)) {
    return std::unexpected("not an IP address: " + config.phone_address);
  }
  {
    CoreLock core;
    // For an IPv6 peer these stay zero, so the interface gets no IPv4 address.
    ip4_addr_t address{}, netmask{}, gateway{};
    if (IP_IS_V4(&state->own_address)) {
      address = *ip_2_ip4(&state->own_address);
      if (!ip4addr_aton(config.ipv4_netmask.c_str(), &netmask)) return std::unexpected("bad netmask");
    }
    if (live_interfaces >= kMaxPeers) {
      return std::unexpected(fmt::format(
          "this process already runs {} tunnels, the most its TCP/IP stack can number; "
          "spread the phones over several phonesim processes",
          kMaxPeers));
    }
    // state.get() becomes interface.state, and ip_input dispatches each injected packet by its
    // version.
    if (!netif_add(&state->interface, &address, &netmask, &gateway, state.get(), State::init_interface, ip_input)) {
      return std::unexpected(std::string("lwIP refused the interface"));
    }
    ++live_interfaces;
    if (IP_IS_V6(&state->own_address)) {
      // Marked preferred so that lwIP uses the address at once rather than holding it as
      // tentative.
      netif_ip6_addr_set(&state->interface, 0, ip_2_ip6(&state->own_address));
      netif_ip6_addr_set_state(&state->interface, 0, IP6_ADDR_PREFERRED);
    }
    state->interface.mtu6 = config.mtu;
    netif_set_up(&state->interface);
    netif_set_link_up(&state->interface);
  }
  state->pump = korvane::base::spawn(
      executor,
      [state, socket = std::move(tunnel)]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        // Whichever loop ends first cancels the other, so the tunnel stops serving in both
        // directions together.
        co_await (state->read_loop(*socket) || state->write_loop(*socket));
      },
      "phonesim tunnel pump");
  return std::unique_ptr<LwipPeer>(new LwipPeer(state));
}

std::expected<void, std::string> LwipPeer::listen(std::uint16_t port, ServiceHandler handler) {
  CoreLock core;
  tcp_pcb* pcb = tcp_new_ip_type(IP_GET_TYPE(&state_->own_address));
  if (!pcb) return std::unexpected(std::string("out of memory"));
  // The freshly made pcb is aborted on failure so it is not leaked.
  if (tcp_bind(pcb, &state_->own_address, port) != ERR_OK) {
    tcp_abort(pcb);
    return std::unexpected("port in use: " + std::to_string(port));
  }
  // On success lwIP frees pcb and returns a new listening pcb; on failure pcb remains and is
  // aborted.
  tcp_pcb* listening = tcp_listen_with_backlog(pcb, 16);
  if (!listening) {
    tcp_abort(pcb);
    return std::unexpected(std::string("listen failed"));
  }
  // Heap-held so its address, given to tcp_arg, stays fixed as listener_args grows.
  state_->listener_args.push_back(std::make_unique<State::Listener>(State::Listener{state_.get(), std::move(handler)}));
  tcp_arg(listening, state_->listener_args.back().get());
  tcp_accept(listening, State::on_accept);
  state_->listeners.push_back(listening);
  return {};
}

void LwipPeer::silence(std::uint16_t port) {
  std::lock_guard lock(state_->out_mutex);
  state_->silent_ports.insert(port);
}

void LwipPeer::mute(std::uint16_t port) {
  std::lock_guard lock(state_->out_mutex);
  state_->muted_ports.insert(port);
}

LwipPeer::~LwipPeer() {
  {
    CoreLock core;
    // Set first so that feed stops injecting packets into an interface that is being torn down.
    state_->stopped = true;
    for (tcp_pcb* listener : state_->listeners) {
      tcp_arg(listener, nullptr);
      tcp_close(listener);
    }
    // Each live connection is detached before the abort, so on_error does not run, and its waiters
    // are woken to see a reset.
    for (auto& connection : state_->connections) {
      if (!connection->pcb) continue;
      detach(*connection);
      tcp_abort(connection->pcb);
      connection->pcb = nullptr;
      connection->readable.notify();
      connection->writable.notify();
    }
    // Connections already closed by their sockets linger in lwIP's lists and are aborted here,
    // before the interface goes.
    abort_lingering(state_->own_address);
    netif_remove(&state_->interface);
    --live_interfaces;
  }
  // Cancelled after releasing the core lock, ending both pump loops.
  state_->pump.cancel();
}

}  // namespace phonesim::tunnel
