/*
 * Answers a remote service directory handshake on one tunnel connection using nghttp2 as a server
 * with HTTP semantics off, so each HTTP/2 stream is a byte channel of XPC messages. rsd_service's
 * handler loops: it flushes what nghttp2 has queued, reads from the socket and feeds nghttp2,
 * whose on_data_chunk appends each stream's bytes to the Session. take_messages then decodes the
 * complete XPC messages, logs each to the shared RsdPeerLog, and on the first Handshake on stream
 * 1 queues three replies as DATA on stream 1. make_rsd_answer builds the dictionary that the last
 * reply carries.
 */
#include "phonesim/tunnel/rsd_peer.hpp"

#include <nghttp2/nghttp2.h>

#include <cstring>

#include "phonewire/xpc/xpc_format.hpp"

namespace phonesim::tunnel {
namespace {

namespace xpc = phonewire::xpc;

// Lives in the handler's frame; nghttp2 holds its address as user data and as data source, and the
// session is deleted before the frame ends.
struct Session {
  std::shared_ptr<RsdPeerLog> log;
  std::map<std::int32_t, std::vector<std::uint8_t>> inbound;  // per stream, not yet decoded
  std::vector<std::uint8_t> outbound;                          // our DATA for stream 1
  // How much of outbound read_outbound has handed to nghttp2.
  std::size_t outbound_sent = 0;
  bool answered = false;
};

int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data, std::size_t len,
                  void* user) {
  // One message can span several chunks, so bytes accumulate per stream until take_messages can
  // decode them.
  auto& buffer = static_cast<Session*>(user)->inbound[stream_id];
  buffer.insert(buffer.end(), data, data + len);
  return 0;
}

ssize_t read_outbound(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* data_flags,
                      nghttp2_data_source* source, void*) {
  auto& s = *static_cast<Session*>(source->ptr);
  const std::size_t n = std::min(length, s.outbound.size() - s.outbound_sent);
  std::memcpy(buf, s.outbound.data() + s.outbound_sent, n);
  s.outbound_sent += n;
  // With 100 bytes queued and 16384 offered, all 100 are copied and EOF is flagged; NO_END_STREAM
  // keeps stream 1 open afterwards.
  if (s.outbound_sent == s.outbound.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
  return static_cast<ssize_t>(n);
}

bool is_handshake_request(const xpc::XPCMessage& message) {
  const auto* body = message.message ? message.message->get_if<xpc::XPCDictionary>() : nullptr;
  const auto* type = body ? body->find("MessageType") : nullptr;
  return type && type->get_if<std::string>() && *type->get_if<std::string>() == "Handshake";
}

// Decodes the whole messages received so far; answers a Handshake request once.
void take_messages(nghttp2_session* session, Session& s, const xpc::XPCObject& answer) {
  for (auto& [stream, buffer] : s.inbound) {
    for (;;) {
      // No message means the buffer holds only part of one, so decoding waits for more bytes on
      // this stream.
      auto message = xpc::decode_xpc_message(buffer);
      if (!message) break;
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(
                                                        xpc::kMessageHeaderSize + xpc::xpc_declared_body_length(buffer)));
      // Only a Handshake on stream 1 is answered, and only the first one; every message is logged
      // either way.
      const bool handshake = stream == 1 && is_handshake_request(*message);
      {
        std::lock_guard lock(s.log->mutex);
        s.log->received.emplace_back(static_cast<std::uint32_t>(stream), std::move(*message));
      }
      if (!handshake || s.answered) continue;
      s.answered = true;
      // Three messages encoded with id 0: an empty dictionary, one without a body, then the answer
      // flagged as a reply.
      for (const auto& reply : {xpc::XPCMessage{std::nullopt, xpc::XPCObject(xpc::XPCDictionary{}), xpc::flags::kAlwaysSet},
                                xpc::XPCMessage{std::nullopt, std::nullopt, xpc::flags::kAlwaysSet},
                                xpc::XPCMessage{std::nullopt, answer, xpc::flags::kAlwaysSet | xpc::flags::kReply}}) {
        const auto bytes = xpc::encode_xpc_message(reply, 0);
        s.outbound.insert(s.outbound.end(), bytes.begin(), bytes.end());
      }
      nghttp2_data_provider provider{};
      provider.source.ptr = &s;
      provider.read_callback = read_outbound;
      // A stream carries DATA from this side only after this side's HEADERS (empty here).
      nghttp2_submit_headers(session, NGHTTP2_FLAG_NONE, 1, nullptr, nullptr, 0, nullptr);
      // The provider reads outbound through read_outbound during later mem_send calls.
      nghttp2_submit_data(session, NGHTTP2_FLAG_NONE, 1, &provider);
    }
  }
}

}  // namespace

xpc::XPCObject make_rsd_answer(const std::map<std::string, std::uint16_t>& services, RsdAnswerForm form) {
  // Under null_fields, values passed through this become XPC nulls.
  const auto or_null = [&](xpc::XPCObject value) { return form.null_fields ? xpc::XPCObject(xpc::XPCNull{}) : value; };
  xpc::XPCDictionary listed;
  for (const auto& [name, port] : services) {
    xpc::XPCDictionary properties{{"UsesRemoteXPC", false}, {"ServiceVersion", std::int64_t{1}}};
    if (form.null_fields) properties.insert("Features", xpc::XPCNull{});
    // Each port is listed as a decimal string, so port 5000 becomes "5000".
    listed.insert(name, xpc::XPCDictionary{
                            {"Entitlement", or_null(std::string("com.apple.private.dt.remote"))},
                            {"Port", std::to_string(port)},
                            {"Properties", std::move(properties)},
                        });
  }
  // null_fields also adds an entry whose Port is null, besides the null Features and
  // HardwareModel.
  if (form.null_fields) {
    listed.insert(kNullPortService, xpc::XPCDictionary{{"Entitlement", std::string("com.apple.private.dt.remote")},
                                                       {"Port", xpc::XPCNull{}}});
  }
  xpc::XPCDictionary phone{{"ProductType", std::string("iPhone15,2")}, {"OSVersion", std::string("17.4")}};
  if (form.null_fields) phone.insert("HardwareModel", xpc::XPCNull{});
  return xpc::XPCDictionary{
      {"MessageType", std::string("Handshake")},
      {"MessagingProtocolVersion", std::uint64_t{7}},
      {"Services", std::move(listed)},
      {"UUID", form.uuid_typed ? xpc::XPCObject(kDirectoryUuid) : xpc::XPCObject(std::string("5B7D1C52-3A5E-4F0A-9C1D-8E2F6A4B3C21"))},
      {"Properties", std::move(phone)},
  };
}

ServiceHandler rsd_service(xpc::XPCObject answer, std::shared_ptr<RsdPeerLog> log) {
  return [answer = std::move(answer), log](phonewire::DeviceSocketPtr socket) -> asio::awaitable<void> {
    Session s{log};
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
    nghttp2_option* options = nullptr;
    nghttp2_option_new(&options);
    nghttp2_option_set_no_http_messaging(options, 1);  // streams are byte channels, not requests
    nghttp2_session* session = nullptr;
    // The session gets &s as user data for on_data_chunk; nghttp2 copies the callbacks and
    // options, so both are freed right away.
    nghttp2_session_server_new2(&session, callbacks, &s, options);
    nghttp2_option_del(options);
    nghttp2_session_callbacks_del(callbacks);

    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                               {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1'048'576}};
    // Queued before the loop, so the first mem_send sends these settings ahead of anything else.
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 2);

    std::vector<std::uint8_t> buffer(16'384);
    for (;;) {
      const std::uint8_t* out = nullptr;
      ssize_t n;
      bool write_failed = false;
      // mem_send returns 0 when nothing is pending and a negative code on error; both end the
      // inner loop.
      while ((n = nghttp2_session_mem_send(session, &out)) > 0) {
        if (!co_await phonewire::write_all(*socket, std::span(out, static_cast<std::size_t>(n)))) {
          write_failed = true;
          break;
        }
      }
      if (n < 0 || write_failed) break;
      auto got = co_await socket->read(buffer);
      if (!got || *got == 0) break;
      if (nghttp2_session_mem_recv(session, buffer.data(), *got) < 0) break;
      // Runs after every successful receive, so messages completed by this read are handled and
      // their replies flushed on the next pass.
      take_messages(session, s, answer);
    }
    nghttp2_session_del(session);
  };
}

}  // namespace phonesim::tunnel
