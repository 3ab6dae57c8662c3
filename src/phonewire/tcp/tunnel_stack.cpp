#include "phonewire/tcp/tunnel_stack.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <random>

#include <asio/defer.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "base/async/notify.hpp"
#include "base/async/oneshot.hpp"
#include "base/log/log.hpp"
#include "phonewire/tcp/connection.hpp"
#include "phonewire/tcp/packet.hpp"

namespace phonewire::tcp {

using korvane::base::Notify;
using ConnectReply = IoResult<DeviceSocketPtr>;
using ReplySender = korvane::base::OneShot<ConnectReply>::Sender;

namespace {

constexpr const char* kLogTarget = "phonewire::tcp";
constexpr std::size_t kTunnelReadChunk = 65'536;
constexpr std::uint16_t kFirstEphemeralPort = 49'152;

}  // namespace

// One connection as the stack and its stream share it.
struct ConnectionSlot {
  ConnectionSlot(TcpConnection::Params params, SegmentSink sink) : tcp(params, std::move(sink)) {}
  TcpConnection tcp;
  Notify readable;
  Notify writable;
  std::optional<ReplySender> reply;  // until the connect is answered
};

// The stack's state, shared by its pump task, its handle and its streams, behind one mutex.
// Work done under the lock collects what must happen after it (replies, wake-ups), because a
// reply that nobody takes closes its connection, which takes the lock again.
class StackCore : public std::enable_shared_from_this<StackCore> {
 public:
  StackCore(IpAddress own, IpAddress peer, std::uint16_t max_payload, std::shared_ptr<korvane::base::Clock> clock)
      : own_(own), peer_(peer), max_payload_(max_payload), clock_(std::move(clock)), rng_(std::random_device{}()) {}

  korvane::base::Clock& clock() { return *clock_; }
  bool ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }

  IoResult<std::uint16_t> begin_connect(std::uint16_t remote_port, ReplySender reply);
  void close(std::uint16_t local_port);
  void end();

  // Bytes read, 0 at the end of the peer's data, or nullopt when nothing has arrived yet.
  IoResult<std::optional<std::size_t>> read(ConnectionSlot& slot, MutableBytes buffer);
  IoResult<std::size_t> write(ConnectionSlot& slot, Bytes bytes);

  // Runs on the pump's strand before the loops start; `detach` when the pump's frame goes, with
  // its stream (also when an io_context is destroyed with the pump still in it).
  void attach(asio::any_io_executor strand, DeviceSocket& socket);
  void detach();
  asio::awaitable<void> read_loop(DeviceSocket& socket);
  asio::awaitable<void> write_loop(DeviceSocket& socket);
  asio::awaitable<void> timer_loop();

 private:
  struct Deferred {
    std::vector<std::pair<ReplySender, ConnectReply>> replies;
    std::vector<ReplySender> dropped;
    bool output = false;  // packets wait for the write loop
    bool timers = false;  // a deadline comes before the one the timer loop sleeps until
  };

  SegmentSink sink() {
    return [this](const OutgoingSegment& segment) { append_tcp_packet(pending_out_, own_, peer_, segment); };
  }
  void handle_packet(std::span<const std::uint8_t> packet, MonoTime now);
  void refuse(const TcpSegment& segment);
  // After any change: answer connects that settled, forget finished connections, wake the
  // streams that can go on and note which pumps have work.
  void settle(Deferred& deferred);
  // Sends the collected replies and wakes the pumps that have work.
  void run_deferred(Deferred& deferred);
  // Whether the timer loop must wake for `deadline`, which it then counts as its next one.
  bool wakes_timers(std::optional<MonoTime> deadline);
  // Has the pump's strand send what waits, without waking the write loop: the job runs after
  // the caller's current work, on its thread when that runs the io_context, so a stream's write
  // costs no wake-up of another thread.
  void request_send();
  void send_requested();
  // On the pump's strand: hands the waiting packets to the tunnel stream if it takes them at
  // once. False when the write loop has to go on: it is in the middle of a write, the stream
  // took only part, or the stream failed.
  bool send_now(DeviceSocket& socket);
  std::optional<std::uint16_t> pick_local_port();

  mutable std::mutex mutex_;
  const IpAddress own_;
  const IpAddress peer_;
  const std::uint16_t max_payload_;
  std::shared_ptr<korvane::base::Clock> clock_;
  std::mt19937 rng_;
  std::map<std::uint16_t, std::shared_ptr<ConnectionSlot>> connections_;
  std::uint16_t next_port_ = kFirstEphemeralPort;
  ByteBuffer pending_out_;
  Notify outbound_ready_;
  // The pump's strand and the tunnel stream, once the pump runs; a requested send is pending.
  asio::any_io_executor strand_;
  DeviceSocket* socket_ = nullptr;
  bool send_requested_ = false;
  // The pump's side of sending, touched only on its strand. Two buffers trade places: the stack
  // fills `pending_out_` while `sending_` goes out, so neither is allocated again once both have
  // grown. What the stream did not take at once waits for the write loop.
  ByteBuffer sending_;
  Bytes unsent_;
  bool unflushed_ = false;
  bool writing_ = false;  // the write loop waits for the stream to take bytes
  std::error_code write_error_;
  Notify timers_changed_;
  // What the timer loop sleeps until (nothing: until woken). Each send would otherwise wake it
  // only to find the deadline it already waits for.
  std::optional<MonoTime> timer_target_;
  // A deadline was set since the timer loop last looked.
  bool deadlines_set_ = false;
  bool ended_ = false;
};

namespace {

// A TCP connection through the tunnel, as a device socket.
class TunnelStream final : public DeviceSocket {
 public:
  TunnelStream(std::shared_ptr<StackCore> core, std::shared_ptr<ConnectionSlot> slot, std::uint16_t local_port)
      : core_(std::move(core)), slot_(std::move(slot)), local_port_(local_port) {}
  ~TunnelStream() override { core_->close(local_port_); }

  asio::awaitable<IoResult<std::size_t>> read(MutableBytes buffer) override {
    if (buffer.empty()) co_return std::size_t{0};
    for (;;) {
      auto got = core_->read(*slot_, buffer);
      if (!got) co_return std::unexpected(got.error());
      if (*got) co_return **got;
      if (!co_await slot_->readable.wait()) co_return std::unexpected(std::make_error_code(std::errc::operation_canceled));
    }
  }

  asio::awaitable<IoResult<std::size_t>> write(Bytes bytes) override {
    if (bytes.empty()) co_return std::size_t{0};
    for (;;) {
      auto put = core_->write(*slot_, bytes);
      if (!put || *put > 0) co_return put;
      ++waiting_writes_;
      const bool woken = co_await slot_->writable.wait();
      --waiting_writes_;
      if (!woken) co_return std::unexpected(std::make_error_code(std::errc::operation_canceled));
    }
  }

  IoResult<std::optional<std::size_t>> try_read(MutableBytes buffer) override {
    if (buffer.empty()) return std::size_t{0};
    return core_->read(*slot_, buffer);
  }

  // A write still waiting for room keeps its place ahead of these bytes.
  IoResult<std::size_t> try_write(Bytes bytes) override {
    if (bytes.empty() || waiting_writes_ > 0) return std::size_t{0};
    return core_->write(*slot_, bytes);
  }

  // Written bytes are with the stack already.
  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  IoResult<bool> try_flush() override { return true; }
  // The connection stays open until the socket is dropped.
  asio::awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>{}; }
  std::string describe() const override { return "TunnelStream(local port " + std::to_string(local_port_) + ")"; }

 private:
  std::shared_ptr<StackCore> core_;
  std::shared_ptr<ConnectionSlot> slot_;
  std::uint16_t local_port_;
  int waiting_writes_ = 0;
};

}  // namespace

std::optional<std::uint16_t> StackCore::pick_local_port() {
  for (int tries = 0; tries <= 65'535 - kFirstEphemeralPort; ++tries) {
    const std::uint16_t port = next_port_;
    next_port_ = port == 65'535 ? kFirstEphemeralPort : static_cast<std::uint16_t>(port + 1);
    if (!connections_.contains(port)) return port;
  }
  return std::nullopt;
}

IoResult<std::uint16_t> StackCore::begin_connect(std::uint16_t remote_port, ReplySender reply) {
  if (own_.index() != peer_.index()) return std::unexpected(make_error_code(TunnelErrc::mixed_families));
  if (max_payload_ == 0) return std::unexpected(make_error_code(TunnelErrc::mtu_too_small));
  std::uint16_t local_port;
  bool wake_timers = false;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return std::unexpected(make_error_code(TunnelErrc::adapter_gone));
    auto port = pick_local_port();
    if (!port) return std::unexpected(std::make_error_code(std::errc::address_in_use));
    local_port = *port;
    auto slot = std::make_shared<ConnectionSlot>(
        TcpConnection::Params{local_port, remote_port, max_payload_, static_cast<std::uint32_t>(rng_())}, sink());
    slot->reply.emplace(std::move(reply));
    slot->tcp.open(clock_->mono_now());
    wake_timers = wakes_timers(slot->tcp.deadline());
    connections_.emplace(local_port, std::move(slot));
  }
  request_send();
  if (wake_timers) timers_changed_.notify();
  return local_port;
}

void StackCore::close(std::uint16_t local_port) {
  Deferred deferred;
  {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(local_port);
    if (it == connections_.end()) return;
    it->second->tcp.close(clock_->mono_now());
    if (it->second->reply) deferred.dropped.push_back(std::move(*std::exchange(it->second->reply, std::nullopt)));
    settle(deferred);
  }
  run_deferred(deferred);
}

void StackCore::end() {
  Deferred deferred;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
    for (auto& [port, slot] : connections_) {
      if (slot->reply) deferred.dropped.push_back(std::move(*std::exchange(slot->reply, std::nullopt)));
      slot->readable.notify();
      slot->writable.notify();
    }
    connections_.clear();
  }
  outbound_ready_.notify();
  timers_changed_.notify();
  run_deferred(deferred);
}

IoResult<std::optional<std::size_t>> StackCore::read(ConnectionSlot& slot, MutableBytes buffer) {
  std::size_t n;
  bool output = false;
  {
    std::lock_guard lock(mutex_);
    n = slot.tcp.read(buffer);
    if (n == 0) {
      if (slot.tcp.error()) return std::unexpected(slot.tcp.error());
      if (slot.tcp.peer_finished()) return std::size_t{0};
      if (ended_) return std::unexpected(std::make_error_code(std::errc::connection_aborted));
      return std::nullopt;
    }
    output = !pending_out_.empty();  // a window update to send
  }
  if (output) request_send();
  return n;
}

IoResult<std::size_t> StackCore::write(ConnectionSlot& slot, Bytes bytes) {
  std::size_t n;
  bool output = false;
  bool wake_timers = false;
  {
    std::lock_guard lock(mutex_);
    if (slot.tcp.error()) return std::unexpected(slot.tcp.error());
    if (ended_) return std::unexpected(std::make_error_code(std::errc::broken_pipe));
    n = slot.tcp.write(bytes, clock_->mono_now());
    // A full buffer changes nothing; waking the pumps then would only spin.
    output = n > 0 && !pending_out_.empty();
    wake_timers = n > 0 && wakes_timers(slot.tcp.deadline());
  }
  if (output) request_send();
  if (wake_timers) timers_changed_.notify();
  return n;
}

bool StackCore::wakes_timers(std::optional<MonoTime> deadline) {
  if (!deadline) return false;
  deadlines_set_ = true;
  if (timer_target_ && *timer_target_ <= *deadline) return false;
  timer_target_ = deadline;
  return true;
}

void StackCore::attach(asio::any_io_executor strand, DeviceSocket& socket) {
  std::lock_guard lock(mutex_);
  strand_ = std::move(strand);
  socket_ = &socket;
}

void StackCore::detach() {
  std::lock_guard lock(mutex_);
  socket_ = nullptr;
}

void StackCore::request_send() {
  {
    std::lock_guard lock(mutex_);
    if (send_requested_) return;
    if (!socket_ || ended_) {  // the pump has not started (its write loop sends once it does) or is gone
      outbound_ready_.notify();
      return;
    }
    send_requested_ = true;
  }
  asio::defer(strand_, [core = shared_from_this()] { core->send_requested(); });
}

void StackCore::send_requested() {
  DeviceSocket* socket;
  {
    std::lock_guard lock(mutex_);
    send_requested_ = false;
    if (ended_ || !socket_) return;  // the stream may be gone with the pump
    socket = socket_;
  }
  if (!send_now(*socket)) outbound_ready_.notify();
}

void StackCore::refuse(const TcpSegment& segment) {
  if (segment.flags & tcp_flags::kRst) return;
  OutgoingSegment rst{segment.destination_port, segment.source_port, 0, 0, tcp_flags::kRst, 0, std::nullopt,
                      std::nullopt, {}};
  if (segment.flags & tcp_flags::kAck) {
    rst.seq = segment.ack;
  } else {
    rst.flags |= tcp_flags::kAck;
    rst.ack = segment.seq + static_cast<std::uint32_t>(segment.payload.size()) +
              ((segment.flags & tcp_flags::kSyn) ? 1 : 0) + ((segment.flags & tcp_flags::kFin) ? 1 : 0);
  }
  append_tcp_packet(pending_out_, own_, peer_, rst);
}

void StackCore::handle_packet(std::span<const std::uint8_t> packet, MonoTime now) {
  auto parsed = parse_tcp_packet(packet);
  if (!parsed) {
    KLOG(debug, kLogTarget, "dropped tunnel packet", {"reason", describe(parsed.error())});
    return;
  }
  if (parsed->destination != own_ || parsed->source != peer_) return;
  const TcpSegment& segment = parsed->segment;
  auto it = connections_.find(segment.destination_port);
  if (it == connections_.end() || segment.source_port != it->second->tcp.remote_port()) {
    refuse(segment);
    return;
  }
  it->second->tcp.on_segment(segment, now);
}

void StackCore::settle(Deferred& deferred) {
  for (auto it = connections_.begin(); it != connections_.end();) {
    auto& slot = *it->second;
    slot.tcp.flush_ack();
    if (slot.reply && slot.tcp.established() && !slot.tcp.error()) {
      deferred.replies.emplace_back(std::move(*std::exchange(slot.reply, std::nullopt)),
                                    std::make_unique<TunnelStream>(shared_from_this(), it->second, it->first));
    } else if (slot.reply && slot.tcp.error()) {
      deferred.replies.emplace_back(std::move(*std::exchange(slot.reply, std::nullopt)),
                                    std::unexpected(slot.tcp.error()));
    }
    // A finished connection wakes its stream once more, whatever it holds, before it goes.
    const bool leaving = slot.tcp.finished() && !slot.reply;
    if (leaving || slot.tcp.readable()) slot.readable.notify();
    if (leaving || slot.tcp.writable()) slot.writable.notify();
    if (wakes_timers(slot.tcp.deadline())) deferred.timers = true;
    it = leaving ? connections_.erase(it) : std::next(it);
  }
  deferred.output = !pending_out_.empty();
}

void StackCore::run_deferred(Deferred& deferred) {
  for (auto& [sender, reply] : deferred.replies) sender.send(std::move(reply));
  deferred.replies.clear();
  deferred.dropped.clear();
  if (deferred.output) request_send();
  if (deferred.timers) timers_changed_.notify();
}

bool StackCore::send_now(DeviceSocket& socket) {
  if (writing_ || write_error_ || !unsent_.empty() || unflushed_) return false;
  {
    std::lock_guard lock(mutex_);
    if (pending_out_.empty()) return true;
    sending_.clear();
    sending_.swap(pending_out_);
  }
  Bytes rest = sending_;
  auto handed_on = try_write_and_flush(socket, rest);
  if (handed_on && *handed_on) return true;
  if (!handed_on) {
    write_error_ = handed_on.error();
  } else {
    unsent_ = rest;
    unflushed_ = true;
  }
  return false;
}

asio::awaitable<void> StackCore::read_loop(DeviceSocket& socket) {
  // Bytes read but not yet parsed sit at the front of `buffer`; it grows only for a packet
  // larger than the room left, so reading neither allocates nor clears memory.
  ByteBuffer buffer(kTunnelReadChunk);
  std::size_t filled = 0;
  for (;;) {
    std::size_t parsed_up_to = 0;
    Deferred deferred;
    {
      std::lock_guard lock(mutex_);
      if (ended_) co_return;
      const MonoTime now = clock_->mono_now();
      for (;;) {
        const auto rest = std::span(buffer).subspan(parsed_up_to, filled - parsed_up_to);
        auto length = ip_packet_length(rest);
        if (!length) {
          KLOG(warn, kLogTarget, "tunnel stream does not carry IP packets; closing the tunnel");
          co_return;
        }
        if (!*length || **length > rest.size()) break;
        handle_packet(rest.first(**length), now);
        parsed_up_to += **length;
      }
      settle(deferred);
    }
    // What the packets called for (acknowledgements above all) goes out from here when the
    // stream takes it at once, sparing the write loop a wake-up.
    deferred.output = false;
    run_deferred(deferred);
    if (!send_now(socket)) outbound_ready_.notify();
    std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(parsed_up_to),
              buffer.begin() + static_cast<std::ptrdiff_t>(filled), buffer.begin());
    filled -= parsed_up_to;
    if (filled == buffer.size()) buffer.resize(filled + kTunnelReadChunk);

    const auto room = std::span(buffer).subspan(filled);
    auto ready = socket.try_read(room);
    IoResult<std::size_t> got = ready ? IoResult<std::size_t>(ready->value_or(0)) : std::unexpected(ready.error());
    if (ready && !*ready) got = co_await socket.read(room);
    if (!got || *got == 0) {
      KLOG(debug, kLogTarget, "tunnel stream ended", {"error", got ? std::string("end of stream") : got.error().message()});
      co_return;
    }
    filled += *got;
  }
}

asio::awaitable<void> StackCore::write_loop(DeviceSocket& socket) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (ended_) co_return;
    }
    if (send_now(socket)) {
      if (!co_await outbound_ready_.wait()) co_return;
      continue;
    }
    IoResult<void> written = write_error_ ? std::unexpected(write_error_) : IoResult<void>{};
    if (written && (!unsent_.empty() || unflushed_)) {
      writing_ = true;
      written = co_await write_all(socket, unsent_);
      if (written) written = co_await socket.flush();
      writing_ = false;
      unsent_ = {};
      unflushed_ = false;
    }
    if (!written) {
      KLOG(debug, kLogTarget, "tunnel stream write failed", {"error", written.error().message()});
      co_return;
    }
  }
}

asio::awaitable<void> StackCore::timer_loop() {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    std::optional<MonoTime> next;
    bool signal_needed = true;
    {
      std::lock_guard lock(mutex_);
      if (ended_) co_return;
      for (const auto& [port, slot] : connections_) {
        if (auto d = slot->tcp.deadline(); d && (!next || *d < *next)) next = d;
      }
      // No deadline is set closer than the shortest retransmission timeout, so a sleep that ends
      // within it cannot be overtaken by a new one and needs no signal. While data flows, the
      // loop wakes once per such timeout instead of being signalled after each quiet spell.
      const MonoTime now = clock_->mono_now();
      if (std::exchange(deadlines_set_, false) && !next) next = now + kInitialRetransmitTimeout;
      signal_needed = !next || *next > now + kInitialRetransmitTimeout;
      timer_target_ = next;
    }
    if (next && !signal_needed) {
      if (!co_await clock_->sleep_until(*next)) co_return;  // cancelled
    } else if (next) {
      auto woke = co_await (clock_->sleep_until(*next) || timers_changed_.wait());
      if (woke.index() == 0 && !std::get<0>(woke)) co_return;  // cancelled
    } else if (!co_await timers_changed_.wait()) {
      co_return;
    }
    Deferred deferred;
    {
      std::lock_guard lock(mutex_);
      const MonoTime now = clock_->mono_now();
      for (auto& [port, slot] : connections_) slot->tcp.on_timer(now);
      settle(deferred);
    }
    deferred.timers = false;  // the loop looks at every deadline again anyway
    run_deferred(deferred);
  }
}

std::expected<TunnelStack, TunnelSetupError> parse_tunnel_address(TunnelInput input) {
  auto own = parse_ip_address(input.client_address);
  auto peer = parse_ip_address(input.server_address);
  if (!own || !peer) return std::unexpected(TunnelSetupError::addr_parse);
  return TunnelStack(*own, *peer, max_segment_payload_for_mtu(input.mtu), std::move(input.socket));
}

StackHandle StackHandle::start(TunnelStack stack, asio::any_io_executor executor,
                               std::shared_ptr<korvane::base::Clock> clock) {
  auto core = std::make_shared<StackCore>(stack.own_, stack.peer_, stack.max_payload_, std::move(clock));
  auto task = korvane::base::spawn(
      executor,
      [core, socket = std::move(stack.socket_)]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        core->attach(co_await asio::this_coro::executor, *socket);
        struct Detach {
          StackCore& core;
          ~Detach() { core.detach(); }
        } detach{*core};
        co_await (core->read_loop(*socket) || core->write_loop(*socket) || core->timer_loop());
        core->end();
      },
      "phonewire::tcp stack");
  return StackHandle(std::move(core), std::move(task));
}

StackHandle& StackHandle::operator=(StackHandle&& other) noexcept {
  if (this != &other) {
    stop();
    core_ = std::move(other.core_);
    task_ = std::move(other.task_);
  }
  return *this;
}

StackHandle::~StackHandle() { stop(); }

void StackHandle::stop() {
  if (core_) core_->end();
  task_.cancel();
}

bool StackHandle::running() const { return core_ && !core_->ended(); }

asio::awaitable<IoResult<DeviceSocketPtr>> connect_tunnel_tcp(StackHandle& handle, std::uint16_t port) {
  using namespace asio::experimental::awaitable_operators;
  if (!handle.core_) co_return std::unexpected(make_error_code(TunnelErrc::adapter_gone));
  auto core = handle.core_;
  auto [sender, receiver] = korvane::base::OneShot<ConnectReply>::make();
  auto local_port = core->begin_connect(port, std::move(sender));
  if (!local_port) co_return std::unexpected(local_port.error());

  const MonoTime deadline = core->clock().mono_now() + kConnectDeadline;
  auto outcome = co_await (receiver.receive() || core->clock().sleep_until(deadline));
  if (outcome.index() == 1) {
    core->close(*local_port);  // a late answer must not leave a connection open
    co_return std::unexpected(make_error_code(TunnelErrc::connect_timeout));
  }
  auto reply = std::move(std::get<0>(outcome));
  if (!reply) co_return std::unexpected(make_error_code(TunnelErrc::adapter_dropped));
  co_return std::move(*reply);
}

}  // namespace phonewire::tcp
