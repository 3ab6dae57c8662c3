/*
 * Encodes and decodes XPC values in a little-endian, four-byte-aligned layout, in three layers. An
 * object is a 32-bit tag plus data; a payload is magic and version followed by one object; a
 * message is a 24-byte header (magic, flags, 64-bit body length, 64-bit id) followed by an
 * optional payload. Decoding runs through a shared XpcCursor: Reader moves its position, and
 * decode_object recurses through decode_container with a depth count capped at kMaxNestingDepth. A
 * message whose header promises more body than is present gives size_mismatch, so callers can wait
 * for more bytes.
 */
#include "phonewire/xpc/xpc_format.hpp"

#include <cstring>
#include <limits>

#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "phonewire/byte_order.hpp"

namespace phonewire::xpc {
namespace {

constexpr const char* kLogTarget = "phonewire::xpc::format";

// Wire tags that open every encoded object; decode_object fails on any other value.
enum Tag : std::uint32_t {
  kNull = 0x1000,
  kBool = 0x2000,
  kInt64 = 0x3000,
  kUInt64 = 0x4000,
  kDouble = 0x5000,
  kDate = 0x7000,
  kData = 0x8000,
  kString = 0x9000,
  kUuid = 0xA000,
  kArray = 0xE000,
  kDictionary = 0xF000,
  kFileTransfer = 0x1A000,
};

void put_u32(ByteBuffer& out, std::uint32_t v) { put_le(out, v, 4); }
void put_u64(ByteBuffer& out, std::uint64_t v) { put_le(out, v, 8); }
void put_zeros(ByteBuffer& out, std::size_t n) { out.insert(out.end(), n, 0); }
// Bytes needed to reach a multiple of four: 5 needs 3, 8 needs 0.
std::size_t padding_after(std::size_t n) { return (4 - n % 4) % 4; }
// Sizes are written as 32-bit fields, so only the low 32 bits are kept.
std::uint32_t low32(std::size_t n) { return static_cast<std::uint32_t>(n & 0xFFFFFFFFu); }

// Appends `key`, its NUL and padding to a multiple of four.
void put_cstring_padded(ByteBuffer& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
  put_zeros(out, padding_after(text.size() + 1));
}

class Reader {
 public:
  explicit Reader(XpcCursor& cursor) : c_(cursor) {}

  // The position never exceeds bytes.size(): take moves it at most to the end, and skip_unchecked
  // clamps.
  std::size_t remaining() const { return c_.bytes.size() - c_.position; }

  std::expected<std::span<const std::uint8_t>, WireError> take(std::size_t n) {
    // On a short read the cursor moves to the end, so a failed decode leaves it at the end of the
    // input, not mid-object.
    if (n > remaining()) {
      c_.position = c_.bytes.size();
      return std::unexpected(WireError::end_of_data());
    }
    auto out = c_.bytes.subspan(c_.position, n);
    c_.position += n;
    return out;
  }
  std::expected<std::uint64_t, WireError> u32() { return number(4); }
  std::expected<std::uint64_t, WireError> u64() { return number(8); }
  // Padding is skipped without checking that it is present; the position never passes the end.
  void skip_unchecked(std::size_t n) { c_.position += std::min(n, remaining()); }

 private:
  std::expected<std::uint64_t, WireError> number(int width) {
    auto bytes = take(static_cast<std::size_t>(width));
    if (!bytes) return std::unexpected(bytes.error());
    // Fields are little-endian; a 4-byte field is returned widened to 64 bits.
    return load_le(bytes->data(), width);
  }
  XpcCursor& c_;
};

// Reads a C string: the bytes must end with their only NUL and be UTF-8.
std::expected<std::string, WireError> to_text(std::span<const std::uint8_t> bytes) {
  // "ab\0" reads as "ab"; "a\0b\0" fails because of the inner NUL, and bytes without a final NUL
  // fail too.
  if (bytes.empty() || bytes.back() != 0) return std::unexpected(WireError::of(WireError::Kind::invalid_cstring));
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size() - 1);
  if (text.find('\0') != std::string_view::npos || !korvane::base::is_valid_utf8(text)) {
    return std::unexpected(WireError::of(WireError::Kind::invalid_cstring));
  }
  return std::string(text);
}

std::expected<XPCObject, WireError> decode_object(XpcCursor& cursor, std::size_t depth);

std::expected<XPCObject, WireError> decode_container(Tag tag, Reader& reader, XpcCursor& cursor,
                                                    std::size_t depth) {
  // Checked before anything is read, so too deep a nesting fails with malformed_xpc and no bytes
  // are consumed by this level.
  if (depth >= kMaxNestingDepth) return std::unexpected(WireError::of(WireError::Kind::malformed_xpc));
  // The container's byte length is read and then not used; the count alone drives decoding.
  if (auto skipped = reader.u32(); !skipped) return std::unexpected(skipped.error());  // byte length
  auto count = reader.u32();
  if (!count) return std::unexpected(count.error());
  if (tag == kArray) {
    XPCArray array;  // nothing reserved: the count comes from the wire
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto element = decode_object(cursor, depth + 1);
      if (!element) return std::unexpected(element.error());
      array.push_back(std::move(*element));
    }
    return XPCObject(std::move(array));
  }
  XPCDictionary dict;
  for (std::uint64_t i = 0; i < *count; ++i) {
    const auto rest = cursor.bytes.subspan(cursor.position);
    // The key runs up to and including the first NUL. Without a NUL every remaining byte is taken,
    // and to_text then rejects it because it does not end in NUL; with nothing left, the empty key
    // is rejected too.
    const void* nul = std::memchr(rest.data(), 0, rest.size());
    const std::size_t key_size =
        nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - rest.data()) + 1 : rest.size();
    auto key_bytes = reader.take(key_size);
    if (!key_bytes) return std::unexpected(key_bytes.error());
    auto key = to_text(*key_bytes);
    if (!key) return std::unexpected(key.error());
    // Key plus NUL is padded to four bytes: "abc" takes 4 bytes with no padding, "abcd" takes 5
    // plus 3.
    reader.skip_unchecked(padding_after(key_size));
    auto value = decode_object(cursor, depth + 1);
    if (!value) return std::unexpected(value.error());
    dict.insert(std::move(*key), std::move(*value));
  }
  return XPCObject(std::move(dict));
}

std::expected<XPCObject, WireError> decode_object(XpcCursor& cursor, std::size_t depth) {
  Reader reader(cursor);
  auto tag = reader.u32();
  if (!tag) return std::unexpected(tag.error());
  switch (*tag) {
    case kNull: return XPCObject(XPCNull{});
    case kBool: {
      auto bytes = reader.take(4);
      if (!bytes) return std::unexpected(bytes.error());
      // A bool occupies 4 bytes, and only the first one is read.
      return XPCObject((*bytes)[0] != 0);
    }
    case kInt64:
    case kUInt64:
    case kDouble:
    case kDate: {
      auto v = reader.u64();
      if (!v) return std::unexpected(v.error());
      if (*tag == kInt64) return XPCObject(static_cast<std::int64_t>(*v));
      if (*tag == kUInt64) return XPCObject(*v);
      if (*tag == kDate) return XPCObject(XPCDate{*v});
      double d;
      // The 64 bits are copied bit for bit, so NaN payloads and signed zeros survive a round trip.
      std::memcpy(&d, &*v, sizeof d);
      return XPCObject(d);
    }
    case kUuid: {
      // A UUID is 16 raw bytes, which needs no padding.
      auto bytes = reader.take(16);
      if (!bytes) return std::unexpected(bytes.error());
      XPCUuid uuid;
      std::copy(bytes->begin(), bytes->end(), uuid.begin());
      return XPCObject(uuid);
    }
    case kData:
    case kString: {
      auto length = reader.u32();
      if (!length) return std::unexpected(length.error());
      // For strings the length counts the terminating NUL, which to_text requires; data is taken
      // as is. Both are padded to four bytes.
      auto bytes = reader.take(*length);
      if (!bytes) return std::unexpected(bytes.error());
      reader.skip_unchecked(padding_after(*length));
      if (*tag == kData) return XPCObject(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
      auto text = to_text(*bytes);
      if (!text) return std::unexpected(text.error());
      return XPCObject(std::move(*text));
    }
    case kArray:
    case kDictionary: return decode_container(static_cast<Tag>(*tag), reader, cursor, depth);
    case kFileTransfer: {
      // A file transfer nests its payload object, so it counts toward the depth limit like a
      // container.
      if (depth >= kMaxNestingDepth) return std::unexpected(WireError::of(WireError::Kind::malformed_xpc));
      auto id = reader.u64();
      if (!id) return std::unexpected(id.error());
      auto data = decode_object(cursor, depth + 1);
      if (!data) return std::unexpected(data.error());
      return XPCObject(XPCFileTransfer(*id, std::move(*data)));
    }
    // The unknown tag is kept as the error's value.
    default: return std::unexpected(WireError::of(WireError::Kind::unknown_xpc_type, *tag));
  }
}

// Encodes a container: tag, then the byte length of (count + body), then count and body.
template <typename Body>
void put_container(ByteBuffer& out, Tag tag, std::size_t count, Body&& body) {
  put_u32(out, tag);
  ByteBuffer inner;
  // The count goes inside the measured part, so the length field covers count plus body. An array
  // holding one null encodes as tag, length 8, count 1, then the null tag.
  put_u32(inner, low32(count));
  body(inner);
  put_u32(out, low32(inner.size()));
  out.insert(out.end(), inner.begin(), inner.end());
}

}  // namespace

void encode_xpc_object(ByteBuffer& out, const XPCObject& object) {
  struct Visitor {
    ByteBuffer& out;
    void operator()(const XPCNull&) const { put_u32(out, kNull); }
    void operator()(bool v) const {
      put_u32(out, kBool);
      // One value byte and three zero bytes of padding, matching the four bytes the decoder takes.
      out.push_back(v ? 1 : 0);
      put_zeros(out, 3);
    }
    void operator()(std::int64_t v) const {
      put_u32(out, kInt64);
      put_u64(out, static_cast<std::uint64_t>(v));
    }
    void operator()(std::uint64_t v) const {
      put_u32(out, kUInt64);
      put_u64(out, v);
    }
    void operator()(double v) const {
      std::uint64_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      put_u32(out, kDouble);
      put_u64(out, bits);
    }
    void operator()(const XPCDate& v) const {
      put_u32(out, kDate);
      put_u64(out, v.nanos_since_epoch);
    }
    void operator()(const std::vector<std::uint8_t>& v) const {
      put_u32(out, kData);
      put_u32(out, low32(v.size()));
      out.insert(out.end(), v.begin(), v.end());
      put_zeros(out, padding_after(v.size()));
    }
    void operator()(const std::string& v) const {
      put_u32(out, kString);
      // The length includes the NUL, as the decoder expects.
      put_u32(out, low32(v.size() + 1));
      put_cstring_padded(out, v);
    }
    void operator()(const XPCUuid& v) const {
      put_u32(out, kUuid);
      out.insert(out.end(), v.begin(), v.end());
    }
    void operator()(const XPCArray& array) const {
      put_container(out, kArray, array.size(), [&](ByteBuffer& inner) {
        for (const auto& element : array) encode_xpc_object(inner, element);
      });
    }
    void operator()(const XPCDictionary& dict) const {
      put_container(out, kDictionary, dict.size(), [&](ByteBuffer& inner) {
        for (const auto& [key, value] : dict) {
          put_cstring_padded(inner, key);
          encode_xpc_object(inner, value);
        }
      });
    }
    void operator()(const XPCFileTransfer& v) const {
      put_u32(out, kFileTransfer);
      put_u64(out, v.msg_id);
      encode_xpc_object(out, *v.data);
    }
  };
  std::visit(Visitor{out}, object.value());
}

std::expected<XPCObject, WireError> decode_xpc_object(XpcCursor& cursor) { return decode_object(cursor, 0); }

ByteBuffer encode_xpc_payload(const XPCObject& root) {
  ByteBuffer out;
  put_u32(out, kPayloadMagic);
  put_u32(out, kPayloadVersion);
  encode_xpc_object(out, root);
  return out;
}

std::expected<XPCObject, WireError> decode_xpc_payload(std::span<const std::uint8_t> bytes) {
  // The 8 bytes of magic and version must be present before anything else is checked.
  if (bytes.size() < kPayloadHeaderSize) return std::unexpected(WireError::not_enough_bytes(8, bytes.size()));
  if (load_le(bytes.data(), 4) != kPayloadMagic) {
    KLOG(warn, kLogTarget, "Invalid magic for XPCObject");
    return std::unexpected(WireError::of(WireError::Kind::invalid_xpc_magic));
  }
  if (load_le(bytes.data() + 4, 4) != kPayloadVersion) {
    KLOG(warn, kLogTarget, "Unexpected version for XPCObject");
    return std::unexpected(WireError::of(WireError::Kind::unexpected_xpc_version));
  }
  // Decoding starts after the payload header. Bytes left after the root object are not checked.
  XpcCursor cursor{bytes, kPayloadHeaderSize};
  return decode_xpc_object(cursor);
}

ByteBuffer encode_xpc_message(const XPCMessage& message, std::uint64_t message_id) {
  ByteBuffer out;
  put_u32(out, kMessageMagic);
  put_u32(out, message.flags);
  // A message without a body has a body length of 0, and decoding it gives back a message with no
  // body.
  if (!message.message) {
    put_u64(out, 0);
    put_u64(out, message_id);
    return out;
  }
  ByteBuffer payload = encode_xpc_payload(*message.message);
  // The length counts the whole payload, including its magic and version.
  put_u64(out, payload.size());
  put_u64(out, message_id);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::expected<XPCMessage, WireError> decode_xpc_message(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kMessageHeaderSize) {
    return std::unexpected(WireError::not_enough_bytes(kMessageHeaderSize, bytes.size()));
  }
  if (load_le(bytes.data(), 4) != kMessageMagic) {
    KLOG(warn, kLogTarget, "XPCMessage magic is invalid.");
    return std::unexpected(WireError::of(WireError::Kind::malformed_xpc));
  }
  XPCMessage message;
  message.flags = static_cast<std::uint32_t>(load_le(bytes.data() + 4, 4));
  const std::uint64_t body_length = load_le(bytes.data() + 8, 8);
  message.message_id = load_le(bytes.data() + 16, 8);
  KLOG(debug, kLogTarget, "Body_len: " + std::to_string(body_length));
  const std::size_t received = bytes.size() - kMessageHeaderSize;
  // Only the declared body length is required; extra bytes after it are ignored, so callers use
  // xpc_declared_body_length to know how many bytes one message used.
  if (body_length > received) {
    KLOG(warn, kLogTarget,
         "Body length is " + std::to_string(body_length) + ", but received bytes is " + std::to_string(bytes.size()));
    return std::unexpected(WireError::of(WireError::Kind::size_mismatch));
  }
  // A zero length leaves message.message empty, which is what is_filler and encode_xpc_message
  // test.
  if (body_length > 0) {
    auto body = decode_xpc_payload(bytes.subspan(kMessageHeaderSize, static_cast<std::size_t>(body_length)));
    if (!body) return std::unexpected(body.error());
    message.message = std::move(*body);
  }
  KLOG(debug, kLogTarget, "Decoded " + debug_string(message));
  return message;
}

// Reads bytes 8 to 15 without a size check, so the caller must have at least 16 bytes;
// recv_xpc_message only calls it after a decode got past the header check.
std::uint64_t xpc_declared_body_length(std::span<const std::uint8_t> bytes) { return load_le(bytes.data() + 8, 8); }

}  // namespace phonewire::xpc
