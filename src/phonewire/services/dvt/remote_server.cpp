/*
 * Runs one DTX connection over a device socket and lets callers send requests, wait for replies
 * and read per-channel messages. Everything shares a RemoteServerState: the socket behind an async
 * writer mutex, an identifier counter, a mutex-guarded map of reply waiters keyed by identifier,
 * mutex-guarded per-channel queues, and a closed flag with its signal. A request is numbered,
 * encoded, given a reply waiter before its frame is written, and awaited through await_dtx_reply,
 * whose deadline reply_deadline_task enforces. open_remote_server spawns that task and a reader
 * task and announces capabilities before returning the server; destroying the server cancels both
 * tasks and closes the state.
 */
#include "phonewire/services/dvt/remote_server.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "phonewire/services/dvt/io_error.hpp"
#include "plist/keyed_archive.hpp"
#include "plist/plist.hpp"

namespace phonewire::services::dvt {
namespace {

PhonewireError unexpected_response() { return PhonewireError::unexpected_response("unexpected response"); }

PhonewireError cancelled_error() { return PhonewireError::socket(std::make_error_code(std::errc::operation_canceled)); }

// Absolute value as unsigned, for error reports; the most negative code gives 2147483648 instead
// of overflowing.
std::uint32_t magnitude(std::int32_t code) {
  const auto bits = static_cast<std::uint32_t>(code);
  return code < 0 ? 0U - bits : bits;
}

// An absent aux gives a message with no aux block, while an empty vector still gives an empty Aux
// and so a 16-byte aux header on the wire. The lengths are left for encode_dtx_message to fill.
Message build_request(std::int32_t code, std::uint32_t identifier, std::optional<std::vector<AuxValue>> aux,
                      std::optional<plist::Value> data, bool expects_reply) {
  Message message;
  message.message_header.identifier = identifier;
  message.message_header.channel = code;
  message.message_header.expects_reply = expects_reply;
  message.payload_header.msg_type = kMessageTypeRequest;
  if (aux) message.aux = Aux{{}, std::move(*aux)};
  message.data = std::move(data);
  return message;
}

// Files a reply waiter for `identifier`. Done before the frame is written, so the reader can
// never see the reply first. The waiter belongs to the returned PendingReply, so it goes away
// with it on every path, a failed write or a cancelled caller included.
PendingReply file_reply_waiter(const DtxChannel& channel, std::uint32_t identifier) {
  RemoteServerState& state = *channel.server;
  auto [sender, reply] = ReplySlot::make();
  // A sender already filed under the same identifier is replaced. It is held in `displaced` until
  // after the lock is released, so it is destroyed outside the mutex.
  std::optional<ReplySlot::Sender> displaced;
  {
    std::lock_guard lock(state.reply_waiters_mutex);
    displaced = insert_reply_waiter(state.reply_waiters, identifier, std::move(sender));
  }
  return PendingReply(channel.server, identifier, std::move(reply));
}

// The common core of every request: numbers it, logs it, encodes it and writes it.
asio::awaitable<std::expected<std::optional<PendingReply>, PhonewireError>> send_request(
    const DtxChannel& channel, std::optional<std::vector<AuxValue>> aux, std::optional<plist::Value> data,
    bool expects_reply, bool wait_for_reply) {
  RemoteServerState& state = *channel.server;
  // Each identifier is one more than the counter's previous value; fetch_add keeps identifiers
  // distinct across concurrent senders.
  const std::uint32_t identifier = state.next_identifier.fetch_add(1) + 1;
  const Message message = build_request(channel.code, identifier, std::move(aux), std::move(data), expects_reply);
  KLOG(debug, kLogTarget, fmt::format("[{}] Sending message: {}", state.label, to_debug_string(message)));
  // An encoding failure returns before any waiter is filed or any byte is written.
  auto frame = encode_dtx_message(message);
  if (!frame) co_return std::unexpected(frame.error());
  std::optional<PendingReply> pending;
  // Filed after encoding but before writing; if the write fails, returning drops `pending`, and
  // its destructor removes the waiter. Without wait_for_reply the result is an empty optional.
  if (wait_for_reply) pending.emplace(file_reply_waiter(channel, identifier));
  auto written = co_await write_dtx_message(state, *frame);
  if (!written) co_return std::unexpected(written.error());
  co_return std::move(pending);
}

// The message in an encoded frame, for the debug log.
std::string describe_encoded_frame(ByteView frame) {
  if (frame.size() < kMessageHeaderSize) return "(a frame shorter than its header)";
  const MessageHeader header = decode_message_header(frame.first<kMessageHeaderSize>());
  auto message = decode_message_body(header, frame.subspan(kMessageHeaderSize));
  if (!message) return "(a frame that does not decode: " + message.error().display() + ")";
  return to_debug_string(*message);
}

plist::Value capabilities() {
  plist::Dictionary dictionary;
  dictionary.insert("com.apple.private.DTXBlockCompression", 0);
  dictionary.insert("com.apple.private.DTXConnection", 1);
  return dictionary;
}

std::expected<plist::Value, PhonewireError> unarchive_aux(const AuxValue::Array& array) {
  auto value = plist::unarchive(array.bytes);
  if (!value) return std::unexpected(PhonewireError(DvtError{DvtError::Kind::NsKeyedArchiveError, 0, value.error()}));
  return std::move(*value);
}

// A text payload is returned as is; any other payload is shown in the plist debug form.
std::string describe_error_reply(const Message& reply) {
  if (!reply.data) return "the phone reported a failure";
  if (const auto* text = reply.data->as_string()) return *text;
  return plist::to_debug_string(*reply.data);
}

}  // namespace

// Keeps at most kMaxQueuedMessages by dropping the oldest, and returns false when one was dropped.
// The signal is fired after the lock is released.
bool ChannelQueue::push(Message message) {
  bool kept_all = true;
  {
    std::lock_guard lock(mutex_);
    if (messages_.size() >= kMaxQueuedMessages) {
      messages_.pop_front();
      kept_all = false;
    }
    messages_.push_back(std::move(message));
  }
  arrival_signal_.fire();
  return kept_all;
}

// First in, first out: returns the oldest message, or nothing when the queue is empty.
std::optional<Message> ChannelQueue::pop() {
  std::lock_guard lock(mutex_);
  if (messages_.empty()) return std::nullopt;
  Message message = std::move(messages_.front());
  messages_.pop_front();
  return message;
}

RemoteServerState::RemoteServerState(std::string connection_label, std::shared_ptr<DeviceSocket> socket,
                                     RemoteServerOptions opts)
    : label(std::move(connection_label)), options(std::move(opts)), stream(std::move(socket)) {
  // A queue for code 0 exists from the start, before any make_channel call.
  channel_queues.emplace(0, std::make_shared<ChannelQueue>());
}

// The flag is set before the signal fires, so a reader that subscribed before the close either
// sees the flag or is woken.
void RemoteServerState::mark_closed() {
  closed.store(true);
  closed_signal.fire();
}

// Swaps the map out under the lock, so the waiters' senders are destroyed after the lock is
// released, when `dropped` goes out of scope.
void RemoteServerState::drop_reply_waiters() {
  ReplyWaiters dropped;
  {
    std::lock_guard lock(reply_waiters_mutex);
    dropped.swap(reply_waiters);
  }
}

RemoteServer::RemoteServer(SharedState state, korvane::base::TaskHandle reader,
                           korvane::base::TaskHandle reply_deadlines)
    : state_(std::move(state)), reader_(std::move(reader)), reply_deadlines_(std::move(reply_deadlines)) {}

// Does nothing when the state is null. Otherwise it cancels both tasks, then marks the state
// closed and drops the reply waiters, because holders of channels share this same state.
RemoteServer::~RemoteServer() {
  if (!state_) return;
  reader_.cancel();
  reply_deadlines_.cancel();
  // Nobody may go on waiting for a connection that no longer reads: close it for every holder
  // of one of its channels.
  state_->mark_closed();
  state_->drop_reply_waiters();
}

// Both background tasks are spawned before the first message is sent. If archiving or sending
// fails, returning drops `server`, and its destructor cancels them. The opening message carries
// the archived capabilities as its only aux value and the capabilities selector as data, and asks
// for no reply.
asio::awaitable<std::expected<RemoteServer, PhonewireError>> open_remote_server(DeviceSocketPtr socket,
                                                                              RemoteServerOptions options) {
  auto state = std::make_shared<RemoteServerState>("dvt", std::shared_ptr<DeviceSocket>(std::move(socket)),
                                                   std::move(options));
  auto executor = co_await asio::this_coro::executor;
  auto reader = korvane::base::spawn(
      executor, [state]() { return dtx_reader_task(state); }, "dvt reader");
  auto reply_deadlines = korvane::base::spawn(
      executor, [state]() { return reply_deadline_task(state); }, "dvt reply deadlines");
  RemoteServer server(state, std::move(reader), std::move(reply_deadlines));

  auto archived = plist::archive(capabilities());
  if (!archived) co_return std::unexpected(PhonewireError(DvtError{DvtError::Kind::NsKeyedArchiveError, 0, archived.error()}));
  std::vector<AuxValue> aux{AuxValue::array(std::move(*archived))};
  auto sent = co_await send_dtx_message(server.control_channel(), std::move(aux),
                                        plist::Value(std::string(kCapabilitiesSelector)), false);
  if (!sent) co_return std::unexpected(sent.error());
  co_return std::move(server);
}

// Send without waiting: no reply waiter is filed, even when expects_reply is true.
asio::awaitable<std::expected<void, PhonewireError>> send_dtx_message(const DtxChannel& channel,
                                                                      std::optional<std::vector<AuxValue>> aux,
                                                                      std::optional<plist::Value> data,
                                                                      bool expects_reply) {
  auto sent = co_await send_request(channel, std::move(aux), std::move(data), expects_reply, false);
  if (!sent) co_return std::unexpected(sent.error());
  co_return std::expected<void, PhonewireError>{};
}

// Always asks for and waits on a reply, so send_request returns a PendingReply and the double
// dereference reads a filled optional.
asio::awaitable<std::expected<PendingReply, PhonewireError>> send_dtx_request(const DtxChannel& channel,
                                                                              std::optional<std::vector<AuxValue>> aux,
                                                                              plist::Value data) {
  auto sent = co_await send_request(channel, std::move(aux), std::move(data), true, true);
  if (!sent) co_return std::unexpected(sent.error());
  co_return std::move(**sent);
}

// Reuses an already encoded frame: a fresh identifier and this channel's code are written into it
// in place, so the caller's buffer changes. The waiter is filed before the write, as in
// send_request.
asio::awaitable<std::expected<PendingReply, PhonewireError>> send_encoded_dtx_request(const DtxChannel& channel,
                                                                                      std::span<std::uint8_t> frame) {
  RemoteServerState& state = *channel.server;
  const std::uint32_t identifier = state.next_identifier.fetch_add(1) + 1;
  address_encoded_frame(frame, channel.code, identifier);
  KLOG(debug, kLogTarget, fmt::format("[{}] Sending message: {}", state.label, describe_encoded_frame(frame)));
  PendingReply pending = file_reply_waiter(channel, identifier);
  auto written = co_await write_dtx_message(state, frame);
  if (!written) co_return std::unexpected(written.error());
  co_return std::move(pending);
}

// Removes whatever waiter is filed under this identifier, whether or not a reply arrived. A null
// state leaves nothing to remove.
PendingReply::~PendingReply() {
  if (!state_) return;
  std::lock_guard lock(state_->reply_waiters_mutex);
  state_->reply_waiters.erase(identifier_);
}

// Takes the PendingReply by value, so its waiter is removed when this coroutine ends on any path.
asio::awaitable<std::expected<Message, PhonewireError>> await_dtx_reply(PendingReply pending) {
  RemoteServerState& state = *pending.state();
  {
    // The connection's deadline task ends the wait once this deadline has passed.
    std::lock_guard lock(state.reply_waiters_mutex);
    auto found = state.reply_waiters.find(pending.identifier());
    if (found != state.reply_waiters.end()) {
      // The deadline counts from when waiting starts, not from the send. If the waiter is no
      // longer filed, no deadline is set.
      found->second.deadline = state.options.clock->mono_now() + state.options.reply_timeout;
    }
  }
  std::optional<std::expected<Message, PhonewireError>> outcome = co_await pending.reply().receive();
  // An empty outcome is sorted in this order: cancellation of this coroutine first, then a closed
  // connection, otherwise an unexpected response.
  if (!outcome) {
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return std::unexpected(cancelled_error());
    }
    if (state.closed.load()) co_return std::unexpected(connection_closed_error());
    co_return std::unexpected(unexpected_response());
  }
  if (!*outcome) co_return std::unexpected(std::move(outcome->error()));
  Message& reply = **outcome;
  // A reply of error type becomes an error carrying the phone's description instead of a message.
  if (reply.payload_header.msg_type == kMessageTypeError) {
    co_return std::unexpected(PhonewireError::unexpected_response("error reply: " + describe_error_reply(reply)));
  }
  co_return std::move(reply);
}

// Each pass removes waiters whose deadline has passed and sends them a Timeout outside the lock.
// It then sleeps until the earliest remaining deadline, but no longer than one reply_timeout.
// Example: with a 10 s timeout and one waiter due in 3 s, the next pass comes in 3 s. The task
// ends when the state is closed or the sleep returns false.
asio::awaitable<void> reply_deadline_task(SharedState state) {
  auto& clock = *state->options.clock;
  std::vector<ReplySlot::Sender> expired;  // kept from look to look
  while (!state->closed.load()) {
    const auto now = clock.mono_now();
    auto next_look = now + state->options.reply_timeout;
    {
      std::lock_guard lock(state->reply_waiters_mutex);
      for (auto it = state->reply_waiters.begin(); it != state->reply_waiters.end();) {
        if (it->second.deadline <= now) {
          expired.push_back(std::move(it->second.sender));
          it = state->reply_waiters.erase(it);
        } else {
          next_look = std::min(next_look, it->second.deadline);
          ++it;
        }
      }
    }
    for (auto& sender : expired) sender.send(std::unexpected(PhonewireError(PhonewireError::Kind::Timeout)));
    expired.clear();
    if (!co_await clock.sleep_until(next_look)) co_return;
  }
}

// Channel codes come from a counter and must fit in int32; a code above 2147483647 fails with
// IntegerOverflow. The queue is registered before the request, so it is in place by the time the
// phone answers. The phone gets the code as U32 and the archived identifier, and a successful
// reply must carry no data.
asio::awaitable<std::expected<DtxChannel, PhonewireError>> make_channel(const RemoteServer& server,
                                                                        std::string_view identifier) {
  const SharedState& state = server.state();
  const std::uint32_t code = state->next_channel_code.fetch_add(1);
  if (code > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    co_return std::unexpected(PhonewireError(PhonewireError::Kind::IntegerOverflow));
  }
  const auto local_code = static_cast<std::int32_t>(code);
  register_channel(*state, local_code);

  auto archived = plist::archive(plist::Value(std::string(identifier)));
  if (!archived) co_return std::unexpected(PhonewireError(DvtError{DvtError::Kind::NsKeyedArchiveError, 0, archived.error()}));
  std::vector<AuxValue> aux{AuxValue::u32(code), AuxValue::array(std::move(*archived))};
  const DtxChannel control = server.control_channel();
  auto pending = co_await send_dtx_request(control, std::move(aux), plist::Value(std::string(kRequestChannelSelector)));
  if (!pending) co_return std::unexpected(pending.error());
  auto reply = co_await await_dtx_reply(std::move(*pending));
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->data) {
    KLOG(warn, kLogTarget,
         fmt::format("make_channel: unexpected reply payload: {}", plist::to_debug_string(*reply->data)));
    co_return std::unexpected(unexpected_response());
  }
  co_return DtxChannel{state, local_code};
}

// Loops because a wake-up need not leave a message for this reader: another reader of the same
// queue may have popped it. A missing queue, including one removed by unregister_channel during
// the wait, ends with UnknownChannel carrying the code's magnitude.
asio::awaitable<std::expected<Message, PhonewireError>> read_channel_message(const DtxChannel& channel) {
  RemoteServerState& state = *channel.server;
  for (;;) {
    auto queue = find_channel_queue(state, channel.code);
    if (!queue) co_return std::unexpected(PhonewireError(DvtError{DvtError::Kind::UnknownChannel, magnitude(channel.code), {}}));
    // Subscribe before looking, so an append or a close in between still wakes us.
    auto wake = std::make_shared<korvane::base::Notify>();
    queue->arrival_signal().subscribe(wake);
    state.closed_signal.subscribe(wake);
    if (auto message = queue->pop()) co_return std::move(*message);
    if (state.closed.load()) co_return std::unexpected(connection_closed_error());
    // A failed wait is reported as cancellation.
    if (!co_await wake->wait()) co_return std::unexpected(cancelled_error());
  }
}

// The writer mutex keeps whole frames from interleaving, since each frame is written and flushed
// under one guard. try_lock avoids suspending when the mutex is free; a guard still empty after
// lock() means the wait was cancelled.
asio::awaitable<std::expected<void, PhonewireError>> write_dtx_message(RemoteServerState& state, ByteView frame) {
  AsyncMutex::Guard guard = state.writer.try_lock();
  if (!guard) guard = co_await state.writer.lock();
  if (!guard) co_return std::unexpected(cancelled_error());
  if (auto written = co_await write_all(*state.stream, frame); !written) {
    co_return std::unexpected(PhonewireError::socket(written.error()));
  }
  if (auto flushed = co_await state.stream->flush(); !flushed) {
    co_return std::unexpected(PhonewireError::socket(flushed.error()));
  }
  co_return std::expected<void, PhonewireError>{};
}

// Encodes and writes in one step. `channel` is the local code, which encode_dtx_reply maps back to
// the wire code.
asio::awaitable<std::expected<void, PhonewireError>> send_dtx_reply(RemoteServerState& state, std::int32_t channel,
                                                                    std::uint32_t identifier,
                                                                    std::uint32_t conversation_index, ByteView data) {
  const ByteVector frame = encode_dtx_reply(channel, identifier, conversation_index, data);
  co_return co_await write_dtx_message(state, frame);
}

// Calling it again for a code keeps the existing queue and its messages.
void register_channel(RemoteServerState& state, std::int32_t code) {
  std::lock_guard lock(state.channel_queues_mutex);
  if (!state.channel_queues.contains(code)) state.channel_queues.emplace(code, std::make_shared<ChannelQueue>());
}

// Returns a shared pointer, so a caller can keep using the queue even after it is unregistered.
std::shared_ptr<ChannelQueue> find_channel_queue(RemoteServerState& state, std::int32_t code) {
  std::lock_guard lock(state.channel_queues_mutex);
  auto found = state.channel_queues.find(code);
  return found == state.channel_queues.end() ? nullptr : found->second;
}

// The queue is removed under the lock and its signal fired afterwards, so waiting readers loop and
// find the code gone.
void unregister_channel(RemoteServerState& state, std::int32_t code) {
  std::shared_ptr<ChannelQueue> removed;
  {
    std::lock_guard lock(state.channel_queues_mutex);
    auto found = state.channel_queues.find(code);
    if (found == state.channel_queues.end()) return;
    removed = std::move(found->second);
    state.channel_queues.erase(found);
  }
  removed->arrival_signal().fire();
}

// Returns the sender previously filed under the same identifier, if any, and replaces that waiter
// with a new one that holds only the new sender.
std::optional<ReplySlot::Sender> insert_reply_waiter(ReplyWaiters& waiters, std::uint32_t identifier,
                                                     ReplySlot::Sender sender) {
  auto found = waiters.find(identifier);
  if (found == waiters.end()) {
    waiters.emplace(identifier, ReplyWaiter{std::move(sender)});
    return std::nullopt;
  }
  std::optional<ReplySlot::Sender> previous(std::move(found->second.sender));
  found->second = ReplyWaiter{std::move(sender)};
  return previous;
}

// An ordinary copy of the message.
Message clone_dtx_message(const Message& message) { return message; }

// Expects an Array whose archive holds a dictionary; anything else is an unexpected response.
std::expected<plist::Dictionary, PhonewireError> decode_capabilities(const AuxValue& value) {
  const auto* array = value.as_array();
  if (!array) return std::unexpected(unexpected_response());
  auto decoded = unarchive_aux(*array);
  if (!decoded) return std::unexpected(decoded.error());
  if (const auto* dictionary = decoded->as_dictionary()) return *dictionary;
  return std::unexpected(unexpected_response());
}

// Accepts a U32 up to 2147483647 or an I64 within int32 range: I64(-5) gives -5, while
// U32(3000000000) is rejected.
std::expected<std::int32_t, PhonewireError> decode_channel_code(const AuxValue& value) {
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  if (const auto* u32 = value.as_u32(); u32 && *u32 <= static_cast<std::uint32_t>(kMax)) {
    return static_cast<std::int32_t>(*u32);
  }
  if (const auto* i64 = value.as_i64(); i64 && *i64 >= kMin && *i64 <= kMax) return static_cast<std::int32_t>(*i64);
  return std::unexpected(unexpected_response());
}

// Accepts a plain String, or an Array whose archive holds a string.
std::expected<std::string, PhonewireError> decode_channel_identifier(const AuxValue& value) {
  if (const auto* text = value.as_string()) return *text;
  const auto* array = value.as_array();
  if (!array) return std::unexpected(unexpected_response());
  auto decoded = unarchive_aux(*array);
  if (!decoded) return std::unexpected(decoded.error());
  if (const auto* text = decoded->as_string()) return *text;
  return std::unexpected(unexpected_response());
}

}  // namespace phonewire::services::dvt
