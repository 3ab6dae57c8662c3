// The reader task of an instruments connection: the only reader of its byte stream. It joins
// frames into messages, hands replies to their waiters, answers the phone's control requests on
// channel 0 and queues every other message on its channel.

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "phonewire/services/dvt/frame_reader.hpp"
#include "phonewire/services/dvt/remote_server.hpp"
#include "plist/plist.hpp"

namespace phonewire::services::dvt {
namespace {

// Appends the message to its channel's queue, or drops it when the channel has none.
void route_incoming_message(RemoteServerState& state, Message message) {
  const std::int32_t code = message.message_header.channel;
  if (message.message_header.conversation_index == 0) {
    KLOG(debug, kLogTarget,
         fmt::format("Queueing unhandled incoming message on channel {} expects_reply={} data={}", code,
                     message.message_header.expects_reply,
                     message.data ? plist::to_debug_string(*message.data) : std::string("None")));
  }
  auto queue = find_channel_queue(state, code);
  if (!queue) {
    KLOG(warn, kLogTarget, fmt::format("Received message for unknown channel: {}", code));
    return;
  }
  if (!queue->push(std::move(message))) {
    KLOG(warn, kLogTarget, fmt::format("Channel {} queue is full; dropped its oldest message", code));
  }
}

// Hands a reply to the request waiting for it; false when nobody waits for this identifier.
bool deliver_reply(RemoteServerState& state, Message& message) {
  std::optional<ReplySlot::Sender> waiter;
  {
    std::lock_guard lock(state.reply_waiters_mutex);
    auto found = state.reply_waiters.find(message.message_header.identifier);
    if (found == state.reply_waiters.end()) return false;
    waiter.emplace(std::move(found->second.sender));
    state.reply_waiters.erase(found);
  }
  waiter->send(std::move(message));
  return true;
}

void handle_capabilities(RemoteServerState& state, const Message& message) {
  if (!message.aux) {
    KLOG(warn, kLogTarget, "Capabilities notification without aux payload");
    return;
  }
  if (message.aux->values.empty()) {
    KLOG(warn, kLogTarget, "Capabilities notification missing payload");
    return;
  }
  auto capabilities = decode_capabilities(message.aux->values.front());
  if (!capabilities) {
    KLOG(warn, kLogTarget, fmt::format("Failed to decode remote capabilities: {}", capabilities.error().display()));
    return;
  }
  KLOG(debug, kLogTarget, fmt::format("Received remote capabilities: {}", plist::to_debug_string(*capabilities)));
  route_incoming_message(state, clone_dtx_message(message));
}

void handle_channel_canceled(RemoteServerState& state, const Message& message) {
  if (!message.aux) {
    KLOG(warn, kLogTarget, "Incoming channel cancellation without aux payload");
    return;
  }
  if (message.aux->values.empty()) {
    KLOG(warn, kLogTarget, "Incoming channel cancellation missing channel code");
    return;
  }
  auto code = decode_channel_code(message.aux->values.front());
  if (!code) {
    KLOG(warn, kLogTarget, fmt::format("Failed to decode incoming channel cancellation: {}", code.error().display()));
    return;
  }
  KLOG(debug, kLogTarget, fmt::format("Remote cancelled channel {}", *code));
  // The phone names its channel by its own code; we file the phone's channels under the
  // negation. Our own channels (positive codes, and the control channel) are never removed here.
  const std::int32_t local = local_channel_code(*code, 0);
  if (local >= 0) {
    KLOG(warn, kLogTarget, fmt::format("Ignoring cancellation of channel {} that the phone did not open", *code));
    return;
  }
  unregister_channel(state, local);
}

// Registers and acknowledges a channel the phone opens; false when the request is malformed
// and should be queued on channel 0 instead.
asio::awaitable<bool> handle_channel_request(RemoteServerState& state, const Message& message) {
  if (!message.aux) {
    KLOG(warn, kLogTarget, "Incoming channel request without aux payload");
    co_return false;
  }
  const auto& values = message.aux->values;
  if (values.size() < 2) {
    KLOG(warn, kLogTarget, "Incoming channel request missing aux values");
    co_return false;
  }
  const auto* requested = values[0].as_u32();
  if (!requested) {
    KLOG(warn, kLogTarget, "Incoming channel request aux[0] is not U32");
    co_return false;
  }
  const std::int32_t local = local_channel_code(static_cast<std::int32_t>(*requested), 0);
  auto identifier = decode_channel_identifier(values[1]);
  if (!identifier) {
    KLOG(warn, kLogTarget, fmt::format("Failed to decode incoming channel identifier: {}", identifier.error().display()));
    co_return false;
  }
  KLOG(debug, kLogTarget, fmt::format("Remote requested channel {} with identifier '{}'", local, *identifier));
  register_channel(state, local);
  const auto& header = message.message_header;
  const ByteView no_payload;
  auto acknowledged = co_await send_dtx_reply(state, 0, header.identifier, header.conversation_index, no_payload);
  if (!acknowledged) {
    KLOG(warn, kLogTarget,
         fmt::format("Failed to acknowledge incoming channel request: {}", acknowledged.error().display()));
    state.mark_closed();
  }
  co_return true;
}

// Handles the message when it is one of the phone's control requests; false otherwise.
asio::awaitable<bool> handle_control_request(RemoteServerState& state, const Message& message) {
  if (message.message_header.channel != 0 || !message.data) co_return false;
  const auto* selector = message.data->as_string();
  if (!selector) co_return false;
  if (*selector == kCapabilitiesSelector) {
    handle_capabilities(state, message);
    co_return true;
  }
  if (*selector == kChannelCanceledSelector) {
    handle_channel_canceled(state, message);
    co_return true;
  }
  if (*selector == kRequestChannelSelector) co_return co_await handle_channel_request(state, message);
  co_return false;
}

}  // namespace

asio::awaitable<void> dtx_reader_task(SharedState state) {
  ByteVector body;  // kept from message to message
  for (;;) {
    auto message = co_await read_dtx_message(*state->stream, body);
    if (!message) {
      // Dropping the connection cancels this task: that is no failure worth a warning.
      const auto cancellation = (co_await asio::this_coro::cancellation_state).cancelled();
      if (cancellation != asio::cancellation_type::none) co_return;
      KLOG(warn, kLogTarget,
           fmt::format("[{}] RemoteServer reader exiting: {} ({})", state->label, message.error().display(),
                       message.error().debug()));
      // Closed first, so a caller whose waiter is dropped sees the closed connection.
      state->mark_closed();
      state->drop_reply_waiters();
      co_return;
    }
    auto& header = message->message_header;
    header.channel = local_channel_code(header.channel, header.conversation_index);
    KLOG(debug, kLogTarget, fmt::format("[{}] Read message: {}", state->label, to_debug_string(*message)));

    if (header.conversation_index != 0 && deliver_reply(*state, *message)) continue;
    if (co_await handle_control_request(*state, *message)) continue;
    route_incoming_message(*state, std::move(*message));
  }
}

}  // namespace phonewire::services::dvt
