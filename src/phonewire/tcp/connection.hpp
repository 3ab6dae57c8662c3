#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "base/clock.hpp"
#include "phonewire/tcp/packet.hpp"

namespace phonewire::tcp {

using korvane::base::MonoTime;

inline constexpr std::size_t kMaxInFlight = 1'048'576;     // unacknowledged bytes per connection
inline constexpr std::size_t kReceiveBufferBytes = 1'048'576;
inline constexpr std::size_t kSendBufferBytes = 2'097'152;  // unsent and unacknowledged bytes
inline constexpr std::uint8_t kOurWindowShift = 5;
inline constexpr std::uint16_t kDefaultPeerMss = 536;        // when the peer names none
inline constexpr auto kInitialRetransmitTimeout = std::chrono::seconds(1);
inline constexpr auto kMaxRetransmitTimeout = std::chrono::seconds(30);
inline constexpr int kMaxRetransmits = 8;
inline constexpr auto kCloseLinger = std::chrono::seconds(30);  // how long a closed connection waits for the peer

using SegmentSink = std::function<void(const OutgoingSegment&)>;

// A byte FIFO over one vector: appends at the back, consumes from the front, and moves the rest
// down only once the consumed part outweighs it.
class ByteQueue {
 public:
  std::size_t size() const { return bytes_.size() - head_; }
  bool empty() const { return size() == 0; }
  std::span<const std::uint8_t> view(std::size_t offset, std::size_t count) const {
    return std::span(bytes_).subspan(head_ + offset, count);
  }
  void append(std::span<const std::uint8_t> more) { bytes_.insert(bytes_.end(), more.begin(), more.end()); }
  void consume(std::size_t count);
  void clear() {
    bytes_.clear();
    head_ = 0;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t head_ = 0;
};

// One TCP connection opened from our side: the state machine, its send and receive buffers and
// its retransmission timer. It knows nothing of addresses or I/O; segments go to the sink and
// time comes from the caller.
class TcpConnection {
 public:
  struct Params {
    std::uint16_t local_port;
    std::uint16_t remote_port;
    std::uint16_t max_payload;  // largest segment payload our side may send (from the MTU)
    std::uint32_t initial_seq;
  };
  TcpConnection(Params params, SegmentSink sink);

  void open(MonoTime now);
  void on_segment(const TcpSegment& segment, MonoTime now);
  void on_timer(MonoTime now);
  // Sends an ACK when received data or a window change has not been acknowledged yet.
  void flush_ack();

  // Takes as many of `bytes` as the send buffer has room for.
  std::size_t write(std::span<const std::uint8_t> bytes, MonoTime now);
  std::size_t read(std::span<std::uint8_t> buffer);
  // The user is done: pending data goes out, then FIN; later input is discarded.
  void close(MonoTime now);
  // Ends the connection at once with a RST (when it got far enough to have a peer).
  void abort();

  bool established() const { return state_ != State::syn_sent && state_ != State::closed; }
  bool connecting() const { return state_ == State::syn_sent; }
  std::error_code error() const { return error_; }
  bool readable() const { return !received_.empty() || peer_finished_ || error_; }
  bool writable() const { return error_ || sent_.size() < kSendBufferBytes; }
  bool peer_finished() const { return peer_finished_; }
  // True when nothing more will happen and the connection can be forgotten.
  bool finished() const { return state_ == State::closed; }
  std::optional<MonoTime> deadline() const { return deadline_; }
  std::uint16_t local_port() const { return params_.local_port; }
  std::uint16_t remote_port() const { return params_.remote_port; }

 private:
  enum class State { syn_sent, established, closed };

  void fail(std::error_code error);
  void send_data(MonoTime now);
  void send_segment(std::uint32_t seq, std::uint8_t flags, std::span<const std::uint8_t> payload);
  void arm_timer(MonoTime now);
  std::uint16_t advertised_window();
  std::size_t in_flight() const { return snd_nxt_ - snd_una_; }
  void probe_window();
  // Ends the connection as timed out: the peer stopped acknowledging or answering probes.
  void give_up();
  std::uint32_t acceptable_seq() const;
  void maybe_finish();

  Params params_;
  SegmentSink sink_;
  State state_ = State::syn_sent;
  std::error_code error_;

  // Sending: `sent_` holds every byte from snd_una_ on, acknowledged or not yet sent.
  ByteQueue sent_;
  std::uint32_t snd_una_ = 0;
  std::uint32_t snd_nxt_ = 0;
  std::uint32_t snd_max_ = 0;  // highest sequence number sent so far (a timeout rewinds snd_nxt_)
  std::uint64_t peer_window_ = 0;
  std::uint8_t peer_shift_ = 0;
  bool scaling_ = false;
  std::uint16_t mss_ = kDefaultPeerMss;
  bool user_closed_ = false;
  bool fin_sent_ = false;
  bool fin_acked_ = false;

  // Receiving.
  ByteQueue received_;
  std::uint32_t rcv_nxt_ = 0;
  bool peer_finished_ = false;
  bool ack_pending_ = false;
  std::size_t last_advertised_ = 0;

  // Retransmission and the close linger share one deadline.
  std::optional<MonoTime> deadline_;
  korvane::base::Duration rto_ = kInitialRetransmitTimeout;
  int retransmits_ = 0;
  // Probes of a closed window sent since the peer last answered; an answered probe never
  // brings the connection closer to giving up.
  int unanswered_probes_ = 0;
  std::optional<MonoTime> linger_until_;
};

}  // namespace phonewire::tcp
