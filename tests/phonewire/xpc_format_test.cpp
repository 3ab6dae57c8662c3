/*
 * Tests the XPC binary codec and its conversion to property lists. encode_xpc_object and
 * decode_xpc_object handle single objects, each starting with a little-endian 32-bit type tag and
 * padded to 4-byte boundaries. encode_xpc_message and decode_xpc_message wrap an object in a
 * 24-byte message header and an 8-byte payload header. xpc_to_plist maps a decoded tree to plist
 * values. Decode failures come back as WireError kinds, with input that ends early reported as a
 * socket error.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "phonewire/xpc/to_plist.hpp"
#include "phonewire/xpc/xpc_format.hpp"

namespace phonewire::xpc {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes encoded(const XPCObject& object) {
  Bytes out;
  encode_xpc_object(out, object);
  return out;
}

// Decodes one object from the start of the bytes through a cursor over them.
std::expected<XPCObject, WireError> decoded(const Bytes& bytes) {
  XpcCursor cursor{bytes};
  return decode_xpc_object(cursor);
}

// Little-endian 32-bit word: le32(0x4000) gives 00 40 00 00.
Bytes le32(std::uint32_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}; }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Strings and keys store a length that includes the NUL and pad with zeros to a multiple of 4. So
// "abc" has length 4 and no padding, and the empty string has length 1 plus three padding bytes.
// Containers give the byte count after their length word. For a four-letter key that is 16: 4 for
// the entry count, 8 for "abcd" plus NUL and padding, and 4 for the null. A file transfer has no
// length word; its 8-byte id follows the tag.
TEST(XpcFormat, ObjectsEncodeToTheirExactBytes) {
  struct Case {
    const char* name;
    XPCObject object;
    Bytes bytes;
  };
  const Case cases[] = {
      {"empty dictionary", XPCDictionary{}, {0x00, 0xF0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}},
      {"string abc", std::string("abc"), {0x00, 0x90, 0, 0, 4, 0, 0, 0, 'a', 'b', 'c', 0}},
      {"empty string", std::string(), {0x00, 0x90, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"bool true", true, {0x00, 0x20, 0, 0, 1, 0, 0, 0}},
      {"null", XPCNull{}, {0x00, 0x10, 0, 0}},
      {"data of 5", std::vector<std::uint8_t>{1, 2, 3, 4, 5}, {0x00, 0x80, 0, 0, 5, 0, 0, 0, 1, 2, 3, 4, 5, 0, 0, 0}},
      {"int64 -2", std::int64_t{-2}, {0x00, 0x30, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"uint64 7", std::uint64_t{7}, {0x00, 0x40, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}},
      {"date 1s", XPCDate{1'000'000'000}, {0x00, 0x70, 0, 0, 0x00, 0xCA, 0x9A, 0x3B, 0, 0, 0, 0}},
      {"four-letter key takes 8 bytes",
       XPCDictionary{{"abcd", XPCNull{}}},
       {0x00, 0xF0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0, 'a', 'b', 'c', 'd', 0, 0, 0, 0, 0x00, 0x10, 0, 0}},
      {"three-letter key takes 4 bytes",
       XPCDictionary{{"abc", XPCNull{}}},
       {0x00, 0xF0, 0, 0, 12, 0, 0, 0, 1, 0, 0, 0, 'a', 'b', 'c', 0, 0x00, 0x10, 0, 0}},
      {"array of two", XPCArray{true, XPCNull{}},
       {0x00, 0xE0, 0, 0, 16, 0, 0, 0, 2, 0, 0, 0, 0x00, 0x20, 0, 0, 1, 0, 0, 0, 0x00, 0x10, 0, 0}},
      {"file transfer", XPCFileTransfer(5, XPCNull{}),
       {0x00, 0xA0, 0x01, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x10, 0, 0}},
  };
  // Each case must also decode back to an equal object, so encoder and decoder agree byte for
  // byte.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encoded(c.object), c.bytes);
    auto back = decoded(c.bytes);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, c.object);
  }
}

// A UUID, a double and nested containers round-trip, and the whole encoding stays a multiple of 4
// bytes long.
TEST(XpcFormat, RoundTripsANestedTree) {
  XPCDictionary inner{{"uuid", XPCUuid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}}, {"d", 2.5}};
  XPCObject tree = XPCDictionary{{"list", XPCArray{std::string("x"), inner, XPCArray{}}}, {"n", std::uint64_t{9}}};
  Bytes bytes = encoded(tree);
  EXPECT_EQ(bytes.size() % 4, 0u);
  auto back = decoded(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, tree);
}

// Any nonzero bool byte reads as true. A string's length must include exactly one NUL, placed
// last, and its text must be UTF-8. Unknown tags report the full 32-bit word, so 0x1001 is not
// read as 0x1000. Input that ends early, even where a count or length promises more, fails as a
// socket error with a short-read text. The last string may omit its padding.
TEST(XpcFormat, DecoderQuirksAndRefusals) {
  using K = WireError::Kind;
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<K> error;  // none: decodes
    std::uint64_t value = 0;
  };
  const Case cases[] = {
      {"bool byte 7 reads true", {0x00, 0x20, 0, 0, 7, 0, 0, 0}, std::nullopt},
      {"string length 0", {0x00, 0x90, 0, 0, 0, 0, 0, 0}, K::invalid_cstring},
      {"NUL not last", {0x00, 0x90, 0, 0, 4, 0, 0, 0, 'a', 0, 'c', 0}, K::invalid_cstring},
      {"string not UTF-8", {0x00, 0x90, 0, 0, 2, 0, 0, 0, 0xFF, 0, 0, 0}, K::invalid_cstring},
      {"key without NUL", {0x00, 0xF0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 'a', 'b'}, K::invalid_cstring},
      {"tag 0x6000", {0x00, 0x60, 0, 0}, K::unknown_xpc_type, 0x6000},
      {"tag 0x1001", {0x01, 0x10, 0, 0}, K::unknown_xpc_type, 0x1001},
      {"short tag", {0x00, 0x10}, K::socket},
      {"short uint64", {0x00, 0x40, 0, 0, 1, 2, 3}, K::socket},
      {"data longer than input", {0x00, 0x80, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1}, K::socket},
      {"huge count, few bytes", {0x00, 0xE0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, K::socket},
      {"last string without padding", {0x00, 0x90, 0, 0, 2, 0, 0, 0, 'a', 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = decoded(c.bytes);
    if (!c.error) {
      EXPECT_TRUE(result.has_value()) << result.error().message();
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, *c.error);
    if (*c.error == K::unknown_xpc_type) {
      EXPECT_EQ(result.error().value, c.value);
    }
    if (*c.error == K::socket) {
      EXPECT_EQ(result.error().io.message(), "failed to fill whole buffer");
    }
  }
}

// Three entries give "a" twice: the second value replaces the first, but "a" keeps its place ahead
// of "b". The dictionary's byte-length word is 0 here, and decoding still succeeds.
TEST(XpcFormat, RepeatedKeyKeepsFirstPositionWithLastValue) {
  Bytes bytes = cat({{0x00, 0xF0, 0, 0, 0, 0, 0, 0}, le32(3),
                     {'a', 0, 0, 0}, le32(0x4000), {1, 0, 0, 0, 0, 0, 0, 0},
                     {'b', 0, 0, 0}, le32(0x1000),
                     {'a', 0, 0, 0}, le32(0x4000), {2, 0, 0, 0, 0, 0, 0, 0}});
  auto result = decoded(bytes);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (XPCObject(XPCDictionary{{"a", std::uint64_t{2}}, {"b", XPCNull{}}})));
  EXPECT_EQ(result->get_if<XPCDictionary>()->begin()->first, "a");
}

// 100,000 arrays, each declaring one element, nest that deep; decoding must end in malformed_xpc,
// so a depth limit stops it before the last level.
TEST(XpcFormat, NestingBeyondTheLimitIsMalformedNotACrash) {
  Bytes bytes;
  for (std::size_t i = 0; i < 100'000; ++i) {
    auto level = cat({le32(0xE000), le32(0), le32(1)});
    bytes.insert(bytes.end(), level.begin(), level.end());
  }
  auto result = decoded(bytes);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, WireError::Kind::malformed_xpc);
}

// The 24-byte message header is a 4-byte magic, a 32-bit flags word, an 8-byte body length and an
// 8-byte message id. Here kAlwaysSet with kInitHandshake writes 0x400001, and with no body the
// length is 0.
TEST(XpcFormat, MessagesWrapPayloads) {
  XPCMessage without_body{std::nullopt, std::nullopt, flags::kAlwaysSet | flags::kInitHandshake};
  Bytes bare = encode_xpc_message(without_body, 1);
  EXPECT_EQ(bare, cat({{0x92, 0x0B, 0xB0, 0x29}, le32(0x400001), Bytes(8, 0), {1, 0, 0, 0, 0, 0, 0, 0}}));

  XPCMessage with_body{std::nullopt, XPCObject(XPCDictionary{}), flags::kAlwaysSet};
  // The body is an 8-byte payload header (magic, then version word 5) followed by the 12-byte
  // empty dictionary, giving the length of 20.
  Bytes full = encode_xpc_message(with_body, 1);
  ASSERT_EQ(full.size(), 24u + 20u);
  EXPECT_EQ(Bytes(full.begin() + 8, full.begin() + 16), (Bytes{20, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(full.begin() + 24, full.end()),
            cat({{0x42, 0x37, 0x13, 0x42}, {5, 0, 0, 0}, {0x00, 0xF0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}}));

  auto back = decode_xpc_message(full);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->message_id, 1u);
  EXPECT_EQ(back->flags, flags::kAlwaysSet);
  EXPECT_EQ(back->message, with_body.message);
}

// A header one byte short fails with a text naming both sizes, and a body shorter than its
// declared length gives size_mismatch. Changing the first byte gives malformed_xpc. Changing byte
// 24, the payload magic, gives invalid_xpc_magic, and a version word of 4 at byte 28 gives
// unexpected_xpc_version.
TEST(XpcFormat, MessageAndPayloadFailures) {
  using K = WireError::Kind;
  XPCMessage msg{std::nullopt, XPCObject(std::string("hi")), flags::kAlwaysSet};
  Bytes full = encode_xpc_message(msg, 1);

  auto short_header = decode_xpc_message(Bytes(full.begin(), full.begin() + 23));
  ASSERT_FALSE(short_header);
  EXPECT_EQ(short_header.error().message(), "not enough bytes, expected 24, got 23");

  auto partial = decode_xpc_message(Bytes(full.begin(), full.end() - 1));
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().kind, K::size_mismatch);

  Bytes bad_magic = full;
  bad_magic[0] ^= 1;
  EXPECT_EQ(decode_xpc_message(bad_magic).error().kind, K::malformed_xpc);

  Bytes bad_payload_magic = full;
  bad_payload_magic[24] ^= 1;
  EXPECT_EQ(decode_xpc_message(bad_payload_magic).error().kind, K::invalid_xpc_magic);

  Bytes bad_version = full;
  bad_version[28] = 4;
  EXPECT_EQ(decode_xpc_message(bad_version).error().kind, K::unexpected_xpc_version);

  auto tiny_payload = decode_xpc_payload(Bytes{1, 2, 3});
  EXPECT_EQ(tiny_payload.error().message(), "not enough bytes, expected 8, got 3");
}

// Named flags print before any unnamed bits, which appear as Custom in hex, and optional fields
// print as Some(...).
TEST(XpcFormat, DebugTextNamesFlags) {
  XPCMessage msg{7, XPCObject(std::uint64_t{3}), flags::kAlwaysSet | 0x200 | flags::kData};
  EXPECT_EQ(debug_string(msg),
            "XPCMessage { flags: [AlwaysSet | DataFlag | Custom(0x200)], message_id: Some(7), message: Some(UInt64(3)) }");
}

// Each XPC kind has a plist form. Null becomes an empty string, the UUID becomes lowercase
// hyphenated text, and a file transfer becomes a dictionary of msg_id and data. Dates go from
// nanoseconds since the Unix epoch to seconds since the plist reference epoch: 978,307,201.5 s
// minus 978,307,200 s gives 1.5. Key order survives the conversion.
TEST(XpcToPlist, ConvertsEveryKind) {
  const XPCUuid uuid{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  const XPCObject object = XPCDictionary{
      {"null", XPCNull{}},
      {"bool", true},
      {"int", std::int64_t{-5}},
      {"uint", std::uint64_t{0xFFFF'FFFF'FFFF'FFFF}},
      {"double", 2.5},
      // 2001-01-01 00:00:01.5 UTC
      {"date", XPCDate{978'307'201'500'000'000}},
      {"string", "text"},
      {"data", std::vector<std::uint8_t>{1, 2}},
      {"uuid", uuid},
      {"array", XPCArray{XPCNull{}, std::int64_t{1}}},
      {"transfer", XPCFileTransfer(std::uint64_t{1} << 63, XPCObject("inner"))},
  };
  const plist::Value expected = plist::Dictionary{
      {"null", ""},
      {"bool", true},
      {"int", -5},
      {"uint", std::uint64_t{0xFFFF'FFFF'FFFF'FFFF}},
      {"double", 2.5},
      {"date", plist::Date{1.5}},
      {"string", "text"},
      {"data", plist::Data{1, 2}},
      {"uuid", "00112233-4455-6677-8899-aabbccddeeff"},
      {"array", plist::Array{"", 1}},
      // The id is read as a signed number.
      {"transfer", plist::Dictionary{{"msg_id", std::numeric_limits<std::int64_t>::min()}, {"data", "inner"}}},
  };
  // The transfer id 2^63 does not fit int64, so read as signed it comes out as -2^63, the int64
  // minimum.
  const plist::Value converted = xpc_to_plist(object);
  EXPECT_EQ(converted, expected);
  std::vector<std::string> keys;
  for (const auto& [key, value] : *converted.as_dictionary()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"null", "bool", "int", "uint", "double", "date", "string", "data", "uuid",
                                            "array", "transfer"}));
}

}  // namespace
}  // namespace phonewire::xpc
