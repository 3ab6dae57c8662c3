/*
 * Performs the remote service directory handshake over HTTP/2 RemoteXPC and turns the answer into
 * an RsdHandshake. rsd_handshake opens the root stream and sends an empty dictionary. It then
 * opens the reply stream with an init-handshake message, sends a message with extra flags, and
 * finally sends the Handshake request with a fresh random UUID. It reads one reply from the root
 * stream. That reply is converted to a property list, and read_handshake_answer collects the
 * services, protocol version, UUID and properties. Bad service entries are dropped one by one,
 * while a missing top-level field fails the whole answer.
 */
#include "phonewire/services/rsd.hpp"

#include <sys/random.h>

#include <limits>

#include "base/log/log.hpp"
#include "phonewire/xpc/remote_xpc_client.hpp"
#include "phonewire/xpc/to_plist.hpp"

namespace phonewire::services {
namespace {

using xpc::WireError;
using xpc::XPCDictionary;
using xpc::XPCObject;

constexpr const char* kXpcTarget = "phonewire::xpc";
constexpr const char* kRsdTarget = "phonewire::services::rsd";
// The reply stream is opened after the root stream and receives only the raw init-handshake
// message.
constexpr std::uint32_t kReplyStream = 3;

// An integer in the signed 64-bit range.
std::optional<std::int64_t> as_i64(const plist::Value* value) {
  // Null input and non-integer values give nullopt; to_i64 decides whether an integer fits.
  const auto* integer = value ? value->as_integer() : nullptr;
  return integer ? integer->to_i64() : std::nullopt;
}

const std::string* as_string(const plist::Value* value) { return value ? value->as_string() : nullptr; }
const plist::Dictionary* as_dict(const plist::Value* value) { return value ? value->as_dictionary() : nullptr; }

// Entitlement and a parsable Port text are required. Properties and its fields are optional, and a
// field of the wrong type keeps its default.
std::optional<RsdService> read_service(const plist::Value& entry) {
  const auto* dict = entry.as_dictionary();
  if (!dict) {
    KLOG(warn, kRsdTarget, "Service is not a dictionary!");
    return std::nullopt;
  }
  const auto* entitlement = as_string(dict->find("Entitlement"));
  if (!entitlement) {
    KLOG(warn, kRsdTarget, "Service did not contain entitlement string");
    return std::nullopt;
  }
  const auto* port_text = as_string(dict->find("Port"));
  // The port arrives as text such as "58783". A missing, non-numeric or too large port drops the
  // whole entry.
  const auto port = port_text ? parse_port_text(*port_text) : std::nullopt;
  if (!port) {
    KLOG(warn, kRsdTarget, "Service did not contain port string");
    return std::nullopt;
  }
  RsdService service{*entitlement, *port};
  if (const auto* properties = as_dict(dict->find("Properties"))) {
    if (const auto* v = properties->find("UsesRemoteXPC"); v && v->as_boolean()) service.uses_remote_xpc = *v->as_boolean();
    if (const auto* v = properties->find("Features"); v && v->as_array()) {
      std::vector<std::string> features;
      for (const auto& element : *v->as_array()) {
        // Non-text feature entries are skipped rather than rejected.
        if (const auto* text = element.as_string()) features.push_back(*text);
      }
      service.features = std::move(features);
    }
    service.service_version = as_i64(properties->find("ServiceVersion"));
  }
  return service;
}

}  // namespace

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  // Only one leading "+" is removed. A lone "+" becomes empty and fails.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps value at most 10*65535+9, so it never overflows. "65536"
    // fails at its last digit, when 6553 becomes 65536.
    if (value > 65'535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

xpc::XPCUuid random_uuid_v4() {
  xpc::XPCUuid uuid{};
  // getrandom may fill only part of the buffer or fail. The loop retries until every byte is
  // filled, and a negative return is simply tried again.
  for (std::size_t filled = 0; filled < uuid.size();) {
    const ssize_t got = getrandom(uuid.data() + filled, uuid.size() - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);  // version 4
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);  // RFC variant
  return uuid;
}

XPCObject build_handshake_request(const xpc::XPCUuid& uuid) {
  return XPCDictionary{
      {"MessageType", std::string("Handshake")},
      {"MessagingProtocolVersion", kRsdMessagingProtocolVersion},
      {"UUID", uuid},
      {"Properties", XPCDictionary{{"RemoteXPCVersionFlags", kRemoteXpcVersionFlags},
                                   {"SensitivePropertiesVisible", true}}},
      {"Services", XPCDictionary{}},
  };
}

std::expected<RsdHandshake, WireError> read_handshake_answer(const plist::Value& answer) {
  const auto* root = answer.as_dictionary();
  const auto* services = root ? as_dict(root->find("Services")) : nullptr;
  if (!services) return std::unexpected(WireError::unexpected_response("missing Services dictionary in RSD handshake"));

  RsdHandshake result;
  // Services are read before the other fields, so a bad entry is logged even if the answer later
  // fails for a missing field.
  for (const auto& [name, entry] : *services) {
    if (auto service = read_service(entry)) result.services.insert_or_assign(name, std::move(*service));
  }
  const auto version = as_i64(root->find("MessagingProtocolVersion"));
  if (!version) return std::unexpected(WireError::unexpected_response("missing MessagingProtocolVersion in RSD handshake"));
  result.messaging_protocol_version = *version;
  const auto* uuid = as_string(root->find("UUID"));
  if (!uuid) return std::unexpected(WireError::unexpected_response("missing UUID in RSD handshake"));
  result.uuid = *uuid;
  const auto* properties = as_dict(root->find("Properties"));
  if (!properties) return std::unexpected(WireError::unexpected_response("missing Properties dictionary in RSD handshake"));
  result.properties = *properties;
  return result;
}

asio::awaitable<std::expected<RsdHandshake, WireError>> rsd_handshake(DeviceSocketPtr socket) {
  using xpc::XPCMessage;
  namespace flags = xpc::flags;

  auto http = co_await xpc::http2::Http2Client::connect(std::move(socket));
  if (!http) co_return std::unexpected(http.error());
  xpc::RemoteXpcClient client(std::move(*http));

  // The order is fixed: root stream, empty dictionary, reply stream with its init message, the
  // flags message, then the request.
  if (auto r = co_await client.http().open_http2_stream(xpc::kRootStream); !r) co_return std::unexpected(r.error());
  // Messages are named locals: GCC 12 mishandles temporaries inside co_await expressions.
  const XPCMessage empty_dictionary{std::nullopt, XPCObject(XPCDictionary{}), flags::kAlwaysSet};
  const XPCMessage init_handshake{std::nullopt, std::nullopt, flags::kInitHandshake | flags::kAlwaysSet};
  const XPCMessage weird_flags{std::nullopt, std::nullopt, 0x200 | flags::kAlwaysSet};
  const XPCMessage request{std::nullopt, build_handshake_request(random_uuid_v4()), flags::kData | flags::kAlwaysSet};

  KLOG(debug, kXpcTarget, "Sending empty dictionary");
  if (auto r = co_await client.send_xpc_message(empty_dictionary); !r) co_return std::unexpected(r.error());
  KLOG(debug, kXpcTarget, "Opening reply stream");
  if (auto r = co_await client.http().open_http2_stream(kReplyStream); !r) co_return std::unexpected(r.error());
  // The init message is encoded with the client's current message id and written raw to the reply
  // stream, not through send_xpc_message.
  const auto init = xpc::encode_xpc_message(init_handshake, client.message_id());
  if (auto r = co_await client.http().write_http2_data(kReplyStream, init); !r) co_return std::unexpected(r.error());
  KLOG(debug, kXpcTarget, "Sending weird flags");
  if (auto r = co_await client.send_xpc_message(weird_flags); !r) co_return std::unexpected(r.error());
  if (auto r = co_await client.send_xpc_message(request); !r) co_return std::unexpected(r.error());

  // Exactly one message is read, and only from the root stream; nothing is read from the reply
  // stream.
  auto answer = co_await client.recv_xpc_message(xpc::kRootStream);
  if (!answer) co_return std::unexpected(answer.error());
  // The XPC reply is converted to a property list before its fields are read.
  co_return read_handshake_answer(xpc::xpc_to_plist(*answer->message));
}

}  // namespace phonewire::services
