/*
 * Implements a small TCP endpoint driven entirely by the caller. Segments arrive through
 * on_segment and time advances through on_timer, while outgoing segments go to the sink. Bytes to
 * send wait in sent_ until acknowledged. snd_una_, snd_nxt_ and snd_max_ mark the oldest
 * unacknowledged sequence number, the next one and the highest ever sent. Received bytes wait in
 * received_ until read. A single deadline_ covers SYN and data retransmission, zero-window probing
 * and the close linger. After close, incoming data is acknowledged and discarded. The connection
 * ends when both FINs are done, or with a reset at the linger deadline.
 */
#include "phonewire/tcp/connection.hpp"

#include <algorithm>

namespace phonewire::tcp {
namespace {

// Signed distance from `b` to `a` in sequence space.
std::int32_t seq_diff(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b); }

}  // namespace

// Consuming advances head_ instead of erasing. Storage is compacted only when more than half of
// it, and more than 64 KiB, is dead: with head_ at 70,000 of 100,000 bytes, those 70,000 are
// erased. A count larger than what is queued is clamped.
void ByteQueue::consume(std::size_t count) {
  head_ += std::min(count, size());
  if (head_ == bytes_.size()) {
    // Everything has been consumed, so the queue resets and head_ starts from 0 again.
    clear();
  } else if (head_ > bytes_.size() / 2 && head_ > 65'536) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

TcpConnection::TcpConnection(Params params, SegmentSink sink) : params_(params), sink_(std::move(sink)) {
  // All three pointers start at the initial sequence number; open moves them past the SYN.
  snd_una_ = snd_nxt_ = snd_max_ = params_.initial_seq;
}

void TcpConnection::open(MonoTime now) {
  // The SYN offers an unscaled window of 0xFFFF, our maximum payload as MSS, and our window shift.
  OutgoingSegment syn{params_.local_port, params_.remote_port, params_.initial_seq, 0, tcp_flags::kSyn, 0xFFFF,
                      params_.max_payload, kOurWindowShift, {}};
  sink_(syn);
  // The SYN uses up one sequence number.
  snd_nxt_ = snd_max_ = params_.initial_seq + 1;
  deadline_ = now + rto_;
}

void TcpConnection::send_segment(std::uint32_t seq, std::uint8_t flags, std::span<const std::uint8_t> payload) {
  // Every segment sent here carries ACK and the current rcv_nxt_, so sending anything clears the
  // pending ACK.
  OutgoingSegment segment{params_.local_port, params_.remote_port, seq, rcv_nxt_,
                          static_cast<std::uint8_t>(flags | tcp_flags::kAck), advertised_window(), std::nullopt,
                          std::nullopt, payload};
  sink_(segment);
  ack_pending_ = false;
}

std::uint16_t TcpConnection::advertised_window() {
  // After close the whole buffer is advertised, because incoming data is discarded anyway.
  const std::size_t room = user_closed_ ? kReceiveBufferBytes : kReceiveBufferBytes - received_.size();
  const std::size_t field = std::min<std::size_t>(scaling_ ? room >> kOurWindowShift : room, 0xFFFF);
  // last_advertised_ keeps the window as the peer will read it, with the low bits lost to the
  // shift.
  last_advertised_ = scaling_ ? field << kOurWindowShift : field;
  return static_cast<std::uint16_t>(field);
}

void TcpConnection::flush_ack() {
  // Bare ACKs are sent only while established.
  if (ack_pending_ && state_ == State::established) send_segment(snd_nxt_, 0, {});
}

void TcpConnection::arm_timer(MonoTime now) {
  // unsent is true when queued bytes, or a pending FIN, have not gone out yet.
  const bool unsent = snd_nxt_ - snd_una_ < sent_.size() + (fin_sent_ ? 1 : 0);
  // The timer runs while the SYN is outstanding, while data is unacknowledged, or while data waits
  // behind a zero window so it can be probed.
  const bool timed = state_ == State::syn_sent || in_flight() > 0 || (unsent && peer_window_ == 0);
  if (timed) {
    // A deadline that is already running is kept, so new sends do not push back the retransmit
    // time.
    if (!deadline_) deadline_ = now + rto_;
  } else {
    deadline_.reset();
  }
  // The linger deadline takes over whenever it comes first.
  if (linger_until_ && (!deadline_ || *linger_until_ < *deadline_)) deadline_ = linger_until_;
}

void TcpConnection::send_data(MonoTime now) {
  if (state_ != State::established || error_) return;
  // Sending is capped by the peer's window and by our own limit on bytes in flight.
  const std::size_t limit = std::min<std::uint64_t>(peer_window_, kMaxInFlight);
  while (!fin_sent_) {
    const std::size_t offset = in_flight();
    const std::size_t unsent = sent_.size() - offset;
    const std::size_t room = limit > offset ? limit - offset : 0;
    // With 3000 unsent bytes, an MSS of 1400 and enough room, segments of 1400, 1400 and 200 bytes
    // go out, and only the last carries PSH.
    const std::size_t n = std::min({unsent, room, std::size_t{mss_}});
    if (n == 0) break;
    const bool last = n == unsent;
    send_segment(snd_nxt_, last ? tcp_flags::kPsh : 0, sent_.view(offset, n));
    snd_nxt_ += static_cast<std::uint32_t>(n);
  }
  // The FIN goes out only after every queued byte has been sent.
  if (user_closed_ && !fin_sent_ && in_flight() == sent_.size()) {
    send_segment(snd_nxt_, tcp_flags::kFin, {});
    snd_nxt_ += 1;
    fin_sent_ = true;
  }
  // snd_max_ only grows, so after a go-back retransmission it still marks the highest byte ever
  // sent.
  if (seq_diff(snd_nxt_, snd_max_) > 0) snd_max_ = snd_nxt_;
  arm_timer(now);
}

void TcpConnection::fail(std::error_code error) {
  error_ = error;
  deadline_.reset();
  // Clearing the deadline makes later on_timer calls do nothing.
  state_ = State::closed;
}

void TcpConnection::on_segment(const TcpSegment& segment, MonoTime now) {
  using namespace tcp_flags;
  if (state_ == State::closed) return;

  if (segment.flags & kRst) {
    if (state_ == State::syn_sent) {
      // While the SYN is outstanding, a reset counts only if it acknowledges our SYN.
      if ((segment.flags & kAck) && segment.ack == params_.initial_seq + 1) {
        fail(std::make_error_code(std::errc::connection_refused));
      }
    } else if (seq_diff(segment.seq, rcv_nxt_) >= 0 &&
               static_cast<std::size_t>(seq_diff(segment.seq, rcv_nxt_)) <= kReceiveBufferBytes) {
      fail(std::make_error_code(std::errc::connection_reset));
    }
    return;
  }

  if (state_ == State::syn_sent) {
    if ((segment.flags & (kSyn | kAck)) == (kSyn | kAck) && segment.ack == params_.initial_seq + 1) {
      // The peer's SYN uses up one sequence number.
      rcv_nxt_ = segment.seq + 1;
      snd_una_ = snd_nxt_ = snd_max_ = params_.initial_seq + 1;
      // MSS is the smaller of ours and the peer's, or the default if the peer sent none, and never
      // below 1.
      mss_ = std::max<std::uint16_t>(1, std::min(params_.max_payload, segment.mss.value_or(kDefaultPeerMss)));
      if (segment.window_shift) {
        scaling_ = true;
        // Scaling is on only when the peer offered a shift, and shifts above 14 are clamped to 14.
        peer_shift_ = std::min<std::uint8_t>(*segment.window_shift, 14);
      }
      // The window in a SYN-ACK is never scaled.
      peer_window_ = segment.window;
      state_ = State::established;
      retransmits_ = 0;
      rto_ = kInitialRetransmitTimeout;
      deadline_.reset();
      ack_pending_ = true;
      flush_ack();
    } else if (segment.flags & kAck) {
      // Any other ACK gets a reset at the sequence number it acknowledged.
      sink_({params_.local_port, params_.remote_port, segment.ack, 0, kRst, 0, std::nullopt, std::nullopt, {}});
    }
    return;
  }

  if (segment.flags & kSyn) {  // our ACK of its SYN was lost: acknowledge again
    ack_pending_ = true;
    return;
  }

  if (segment.flags & kAck) {
    const std::int32_t acked = seq_diff(segment.ack, snd_una_);
    // An ACK outside snd_una_ to snd_max_ is ignored, window included.
    if (acked >= 0 && acked <= seq_diff(snd_max_, snd_una_)) {
      if (acked > 0) {
        const std::size_t data = std::min<std::size_t>(static_cast<std::size_t>(acked), sent_.size());
        sent_.consume(data);
        // An ACK beyond all queued data also covers our FIN. With 100 queued bytes, acked 101
        // means the FIN arrived.
        if (fin_sent_ && static_cast<std::size_t>(acked) > data) fin_acked_ = true;
        snd_una_ = segment.ack;
        // Acknowledging a probe byte can move snd_una_ past snd_nxt_, so snd_nxt_ is pulled
        // forward.
        if (seq_diff(snd_nxt_, snd_una_) < 0) snd_nxt_ = snd_una_;
        retransmits_ = 0;
        rto_ = kInitialRetransmitTimeout;
        deadline_.reset();
      }
      unanswered_probes_ = 0;  // the peer is there, whether or not its window has opened
      // The window is updated on every acceptable ACK, duplicates too, and scaled by the peer's
      // shift.
      peer_window_ = std::uint64_t{segment.window} << (scaling_ ? peer_shift_ : 0);
    }
  }

  const bool fin = (segment.flags & kFin) != 0;
  if (!segment.payload.empty() || fin) {
    const std::int32_t already = seq_diff(rcv_nxt_, segment.seq);
    // A segment is used only if it starts at or before rcv_nxt_ and reaches it. With rcv_nxt_
    // 1000, seq 900 and 300 bytes, the last 200 are new. Segments further ahead are dropped, not
    // held.
    if (already >= 0 && static_cast<std::size_t>(already) <= segment.payload.size()) {
      const auto fresh = segment.payload.subspan(static_cast<std::size_t>(already));
      const std::size_t take =
          user_closed_ ? fresh.size() : std::min(fresh.size(), kReceiveBufferBytes - received_.size());
      if (!user_closed_) received_.append(fresh.first(take));
      rcv_nxt_ += static_cast<std::uint32_t>(take);
      // The FIN counts only when all the payload before it was taken.
      if (take == fresh.size() && fin && !peer_finished_) {
        rcv_nxt_ += 1;
        peer_finished_ = true;
      }
    }
    ack_pending_ = true;  // new data, a duplicate or a gap: the peer learns where we stand
  }

  // Any segment may have opened the window or freed send space, so sending is retried each time.
  send_data(now);
  maybe_finish();
}

void TcpConnection::maybe_finish() {
  // Closing completes only when both directions are finished.
  if (user_closed_ && fin_acked_ && peer_finished_) {
    flush_ack();
    state_ = State::closed;
    deadline_.reset();
  }
}

void TcpConnection::on_timer(MonoTime now) {
  if (!deadline_ || now < *deadline_ || state_ == State::closed) return;
  deadline_.reset();
  // Reaching the linger deadline turns a slow close into a reset.
  if (linger_until_ && now >= *linger_until_) {
    abort();
    return;
  }
  if (state_ == State::syn_sent) {
    // Each retry doubles the timeout up to the maximum; after kMaxRetransmits retries the connect
    // fails with timed_out.
    if (++retransmits_ > kMaxRetransmits) {
      fail(std::make_error_code(std::errc::timed_out));
      return;
    }
    rto_ = std::min<korvane::base::Duration>(rto_ * 2, kMaxRetransmitTimeout);
    sink_({params_.local_port, params_.remote_port, params_.initial_seq, 0, tcp_flags::kSyn, 0xFFFF,
           params_.max_payload, kOurWindowShift, {}});
    arm_timer(now);
    return;
  }
  if (in_flight() > 0) {
    if (++retransmits_ > kMaxRetransmits) {
      give_up();
      return;
    }
    rto_ = std::min<korvane::base::Duration>(rto_ * 2, kMaxRetransmitTimeout);
    snd_nxt_ = snd_una_;  // go back and send again from the oldest unacknowledged byte
    // A FIN that was not acknowledged is sent again after the data.
    if (fin_sent_ && !fin_acked_) fin_sent_ = false;
    send_data(now);
    return;
  }
  // Zero-window probes have their own count, and any acceptable ACK resets it.
  if (peer_window_ == 0 && !sent_.empty()) {
    if (++unanswered_probes_ > kMaxRetransmits) {
      give_up();
      return;
    }
    probe_window();
    rto_ = std::min<korvane::base::Duration>(rto_ * 2, kMaxRetransmitTimeout);
  }
  arm_timer(now);
}

// Offers the peer's closed window the next byte. The byte does not count as sent: the peer
// answers with its window and leaves the byte out, or acknowledges it when it has room for it.
void TcpConnection::probe_window() {
  send_segment(snd_nxt_, 0, sent_.view(0, 1));
  if (seq_diff(snd_nxt_ + 1, snd_max_) > 0) snd_max_ = snd_nxt_ + 1;
}

void TcpConnection::give_up() {
  abort();
  // The error is set after abort, because abort sends its reset only while no error is recorded.
  error_ = std::make_error_code(std::errc::timed_out);
}

std::size_t TcpConnection::write(std::span<const std::uint8_t> bytes, MonoTime now) {
  if (error_ || user_closed_) return 0;
  // Bytes are taken only up to the send buffer size. The return value says how many were taken,
  // and it is 0 once the connection has failed or closed.
  const std::size_t n = std::min(bytes.size(), kSendBufferBytes - std::min(sent_.size(), kSendBufferBytes));
  sent_.append(bytes.first(n));
  send_data(now);
  return n;
}

std::size_t TcpConnection::read(std::span<std::uint8_t> buffer) {
  const std::size_t n = std::min(buffer.size(), received_.size());
  const auto bytes = received_.view(0, n);
  std::copy(bytes.begin(), bytes.end(), buffer.begin());
  received_.consume(n);
  // Tell the peer once a quarter of the buffer has opened up since the last advertisement.
  const std::size_t room = kReceiveBufferBytes - received_.size();
  // The room is compared with the last advertised window plus a quarter of the buffer. Small reads
  // therefore do not each trigger a window update.
  if (n > 0 && room >= last_advertised_ + kReceiveBufferBytes / 4) {
    ack_pending_ = true;
    flush_ack();
  }
  return n;
}

void TcpConnection::close(MonoTime now) {
  if (user_closed_) return;
  user_closed_ = true;
  // Unread data is dropped when the connection closes.
  received_.clear();
  // A connection that is not established, or has failed, closes at once with nothing sent.
  if (state_ != State::established || error_) {
    state_ = State::closed;
    deadline_.reset();
    return;
  }
  linger_until_ = now + kCloseLinger;
  send_data(now);
  maybe_finish();
}

// The peer takes a reset only at a sequence number inside its window: where we would send next,
// unless its window has shrunk below that since (a closed window takes only the oldest byte it
// has not acknowledged).
std::uint32_t TcpConnection::acceptable_seq() const {
  // With snd_una_ 1000, snd_nxt_ 1500 and a peer window of 200, the 500 bytes in flight exceed
  // 200, so the reset uses 1200.
  if (in_flight() <= peer_window_) return snd_nxt_;
  return snd_una_ + static_cast<std::uint32_t>(peer_window_);
}

void TcpConnection::abort() {
  // A reset goes out only on an established connection with no error; otherwise the state simply
  // closes.
  if (state_ == State::established && !error_) {
    sink_({params_.local_port, params_.remote_port, acceptable_seq(), rcv_nxt_, tcp_flags::kRst | tcp_flags::kAck, 0,
           std::nullopt, std::nullopt, {}});
  }
  state_ = State::closed;
  deadline_.reset();
}

}  // namespace phonewire::tcp
