#pragma once

// The instruments connection: DTX messages over one byte stream, multiplexed into channels.
// Channel 0 is the control channel; every service the program talks to gets a channel of its
// own. One reader task per connection reads every incoming frame; callers send requests, wait
// for the replies matched to them, and take other messages from their channel's queue.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/async/oneshot.hpp"
#include "base/async/task.hpp"
#include "base/clock.hpp"
#include "phonewire/device_socket.hpp"
#include "phonewire/error.hpp"
#include "phonewire/services/dvt/async_sync.hpp"
#include "phonewire/services/dvt/message.hpp"

namespace phonewire::services::dvt {

inline constexpr std::string_view kLogTarget = "phonewire::services::dvt::remote_server";
inline constexpr std::string_view kServiceName = "com.apple.instruments.dtservicehub";

inline constexpr std::string_view kCapabilitiesSelector = "_notifyOfPublishedCapabilities:";
inline constexpr std::string_view kRequestChannelSelector = "_requestChannelWithCode:identifier:";
inline constexpr std::string_view kChannelCanceledSelector = "_channelCanceled:";

// Messages one channel queue holds; past this the oldest is dropped with a warning, so
// messages nobody reads (late replies, the phone's notices) cannot grow without bound.
inline constexpr std::size_t kMaxQueuedMessages = 1024;
// How long a request waits for its reply unless the connection is opened with another bound.
inline constexpr std::chrono::seconds kDefaultReplyTimeout{5};

// What a request's waiter receives: its reply, or the failure that ended the wait (its time ran
// out).
using ReplySlot = korvane::base::OneShot<std::expected<Message, PhonewireError>>;

// A request waiting for its reply, and when it gives up: never until its owner starts waiting.
struct ReplyWaiter {
  ReplySlot::Sender sender;
  korvane::base::MonoTime deadline = korvane::base::MonoTime::max();
};
using ReplyWaiters = std::unordered_map<std::uint32_t, ReplyWaiter>;

// Incoming messages of one channel, oldest first.
class ChannelQueue {
 public:
  // Appends and wakes the channel's readers; false when the oldest message had to make room.
  bool push(Message message);
  std::optional<Message> pop();
  Broadcast& arrival_signal() { return arrival_signal_; }

 private:
  std::mutex mutex_;
  std::deque<Message> messages_;
  Broadcast arrival_signal_;
};

struct RemoteServerOptions {
  std::shared_ptr<korvane::base::Clock> clock = korvane::base::system_clock();
  korvane::base::Duration reply_timeout = kDefaultReplyTimeout;
};

// What the connection's users and its reader task share.
struct RemoteServerState {
  RemoteServerState(std::string connection_label, std::shared_ptr<DeviceSocket> socket, RemoteServerOptions opts);

  const std::string label;
  const RemoteServerOptions options;
  // Read by the reader task, written under `writer` by senders.
  const std::shared_ptr<DeviceSocket> stream;
  AsyncMutex writer;

  std::mutex channel_queues_mutex;
  std::map<std::int32_t, std::shared_ptr<ChannelQueue>> channel_queues;

  // Written by senders, the reader task (replies) and the deadline task (time-outs).
  std::mutex reply_waiters_mutex;
  ReplyWaiters reply_waiters;

  std::atomic<std::uint32_t> next_identifier{0};
  std::atomic<std::uint32_t> next_channel_code{1};

  std::atomic<bool> closed{false};
  Broadcast closed_signal;

  // Sets `closed` and wakes everybody waiting on the connection.
  void mark_closed();
  // Drops every pending reply waiter (each owner sees its slot closed without a reply).
  void drop_reply_waiters();
};

using SharedState = std::shared_ptr<RemoteServerState>;

// A handle on one channel of a connection.
struct DtxChannel {
  SharedState server;
  std::int32_t code = 0;
};

// The connection handle. Dropping it stops its tasks and closes the connection for everybody
// still holding one of its channels.
class RemoteServer {
 public:
  RemoteServer(SharedState state, korvane::base::TaskHandle reader, korvane::base::TaskHandle reply_deadlines);
  RemoteServer(RemoteServer&&) noexcept = default;
  RemoteServer& operator=(RemoteServer&&) = delete;
  RemoteServer(const RemoteServer&) = delete;
  ~RemoteServer();

  const SharedState& state() const { return state_; }
  const std::string& label() const { return state_->label; }
  DtxChannel control_channel() const { return DtxChannel{state_, 0}; }

 private:
  SharedState state_;
  korvane::base::TaskHandle reader_;
  korvane::base::TaskHandle reply_deadlines_;
};

// A request whose reply is delivered to its sender. Dropping it withdraws the reply waiter.
class PendingReply {
 public:
  PendingReply(SharedState state, std::uint32_t identifier, ReplySlot::Receiver reply)
      : state_(std::move(state)), identifier_(identifier), reply_(std::move(reply)) {}
  PendingReply(PendingReply&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)), identifier_(other.identifier_), reply_(std::move(other.reply_)) {}
  PendingReply& operator=(PendingReply&&) = delete;
  ~PendingReply();

  std::uint32_t identifier() const { return identifier_; }
  ReplySlot::Receiver& reply() { return reply_; }
  const SharedState& state() const { return state_; }

 private:
  SharedState state_;
  std::uint32_t identifier_;
  ReplySlot::Receiver reply_;
};

// Splits off the reader and reply deadline tasks (on the calling coroutine's executor) and
// announces our capabilities on channel 0. Fails with the error of that announcement.
asio::awaitable<std::expected<RemoteServer, PhonewireError>> open_remote_server(DeviceSocketPtr socket,
                                                                              RemoteServerOptions options);

// Sends one request on the channel and returns once its frame is written; never waits for an
// answer (an answer then lands in the channel's queue).
asio::awaitable<std::expected<void, PhonewireError>> send_dtx_message(const DtxChannel& channel,
                                                                      std::optional<std::vector<AuxValue>> aux,
                                                                      std::optional<plist::Value> data,
                                                                      bool expects_reply);

// Sends one request that expects a reply, with a reply waiter installed before the frame is
// written, so the reply is matched to this request by its identifier.
asio::awaitable<std::expected<PendingReply, PhonewireError>> send_dtx_request(const DtxChannel& channel,
                                                                              std::optional<std::vector<AuxValue>> aux,
                                                                              plist::Value data);

// Sends a request that expects a reply, already encoded in `frame` but for its identifier and
// channel code, which are written into it here; otherwise like `send_dtx_request`.
asio::awaitable<std::expected<PendingReply, PhonewireError>> send_encoded_dtx_request(const DtxChannel& channel,
                                                                                      std::span<std::uint8_t> frame);

// Waits for the reply of a request sent with `send_dtx_request`, at most the connection's reply
// timeout (`Timeout` then). Fails when the slot closes: "remote server connection closed" once
// the connection has closed, `UnexpectedResponse` otherwise. An error reply is a failure.
asio::awaitable<std::expected<Message, PhonewireError>> await_dtx_reply(PendingReply pending);

// Asks the phone to open a channel to `identifier` and waits for its acknowledgement.
asio::awaitable<std::expected<DtxChannel, PhonewireError>> make_channel(const RemoteServer& server,
                                                                        std::string_view identifier);

// The next message queued on the channel, waiting until there is one. Fails with
// `UnknownChannel` when the channel has no queue and with "remote server connection closed"
// once the connection has closed and the queue is empty.
asio::awaitable<std::expected<Message, PhonewireError>> read_channel_message(const DtxChannel& channel);

// Writes one encoded frame whole under the writer lock and flushes it.
asio::awaitable<std::expected<void, PhonewireError>> write_dtx_message(RemoteServerState& state, ByteView frame);

// Answers the incoming message (`channel` is its local code) with already archived `data`.
asio::awaitable<std::expected<void, PhonewireError>> send_dtx_reply(RemoteServerState& state, std::int32_t channel,
                                                                    std::uint32_t identifier,
                                                                    std::uint32_t conversation_index, ByteView data);

void register_channel(RemoteServerState& state, std::int32_t code);
std::shared_ptr<ChannelQueue> find_channel_queue(RemoteServerState& state, std::int32_t code);
// Removes the channel's queue (its messages are discarded) and wakes its readers.
void unregister_channel(RemoteServerState& state, std::int32_t code);

// Files `sender` under `identifier`; returns the slot that was there before, if any.
std::optional<ReplySlot::Sender> insert_reply_waiter(ReplyWaiters& waiters, std::uint32_t identifier,
                                                     ReplySlot::Sender sender);

Message clone_dtx_message(const Message& message);

// The arguments of the phone's control requests.
std::expected<plist::Dictionary, PhonewireError> decode_capabilities(const AuxValue& value);
std::expected<std::int32_t, PhonewireError> decode_channel_code(const AuxValue& value);
std::expected<std::string, PhonewireError> decode_channel_identifier(const AuxValue& value);

// The reader task of a connection: runs until the stream fails or the task is cancelled.
asio::awaitable<void> dtx_reader_task(SharedState state);

// Ends with `Timeout` every reply wait whose deadline has passed. One timer serves the whole
// connection: every deadline is set a whole reply timeout after the moment it is set, so none
// falls before the task's next look, which comes at the latest a reply timeout after its last.
// Runs until the connection closes or the task is cancelled.
asio::awaitable<void> reply_deadline_task(SharedState state);

}  // namespace phonewire::services::dvt
