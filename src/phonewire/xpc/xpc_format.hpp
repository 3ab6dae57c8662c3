#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "phonewire/xpc/wire_error.hpp"
#include "phonewire/xpc/xpc_object.hpp"

// The RemoteXPC byte format: a 24-byte message wrapper, an optional payload (magic, version,
// root object), and the tagged object encoding. All integers are little-endian and every field
// fills whole 4-byte units.
namespace phonewire::xpc {

inline constexpr std::uint32_t kMessageMagic = 0x29B00B92;
inline constexpr std::uint32_t kPayloadMagic = 0x42133742;
inline constexpr std::uint32_t kPayloadVersion = 5;
inline constexpr std::size_t kMessageHeaderSize = 24;  // bytes before the payload
inline constexpr std::size_t kPayloadHeaderSize = 8;   // magic and version
// Arrays, dictionaries and file transfers nest at most this deep; deeper input is malformed.
inline constexpr std::size_t kMaxNestingDepth = 64;

// A read position over a byte buffer.
struct XpcCursor {
  std::span<const std::uint8_t> bytes;
  std::size_t position = 0;
};

using ByteBuffer = std::vector<std::uint8_t>;

void encode_xpc_object(ByteBuffer& out, const XPCObject& object);
std::expected<XPCObject, WireError> decode_xpc_object(XpcCursor& cursor);

ByteBuffer encode_xpc_payload(const XPCObject& root);
std::expected<XPCObject, WireError> decode_xpc_payload(std::span<const std::uint8_t> bytes);

// The wrapper and body of `message`, carrying `message_id` (the message's own id is ignored).
ByteBuffer encode_xpc_message(const XPCMessage& message, std::uint64_t message_id);
// Decodes the message at the start of `bytes`; what follows its 24 + body-length bytes is not
// looked at. `size_mismatch` means the body has not fully arrived.
std::expected<XPCMessage, WireError> decode_xpc_message(std::span<const std::uint8_t> bytes);
// The body length the wrapper at the start of `bytes` declares (needs 24 bytes).
std::uint64_t xpc_declared_body_length(std::span<const std::uint8_t> bytes);

}  // namespace phonewire::xpc
