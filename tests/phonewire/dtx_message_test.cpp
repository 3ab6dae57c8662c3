/*
 * Pins the DTX wire format byte by byte: the 32-byte message header, the 16-byte payload header,
 * the aux block in its dictionary and list forms, reply frames and whole message bodies. words
 * writes each 32-bit value little-endian, concat joins parts and word_at reads a word back, so
 * expected bytes are spelled as words in wire order. request builds a message with identifier 1
 * and an optional aux block and data. The decoding tests feed hand-built blocks to decode_aux and
 * decode_message_body and compare both the value and the exact error.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "phonewire/services/dvt/io_error.hpp"
#include "plist/keyed_archive.hpp"
#include "phonewire/services/dvt/message.hpp"

namespace phonewire::services::dvt {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Lowest byte first, so words({0x1F0}) gives F0 01 00 00, which is how the empty aux block below
// opens.
Bytes words(std::initializer_list<std::uint32_t> values) {
  Bytes out;
  for (auto value : values) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::uint32_t word_at(const Bytes& bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 | static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

// Every other header field keeps its default, which the size checks below depend on.
Message request(std::optional<Aux> aux, std::optional<plist::Value> data = std::nullopt) {
  Message message;
  message.message_header.identifier = 1;
  message.aux = std::move(aux);
  message.data = std::move(data);
  return message;
}

TEST(DtxMessage, RequestSizesWithoutAndWithAnEmptyAuxBlock) {
  auto bare = encode_dtx_message(request(std::nullopt));
  ASSERT_TRUE(bare);
  // 48 bytes is the 32-byte message header plus the 16-byte payload header. length counts only
  // what follows the message header, hence 16.
  ASSERT_EQ(bare->size(), 48u);
  EXPECT_EQ(word_at(*bare, 12), 16u);  // length
  EXPECT_EQ(word_at(*bare, 36), 0u);   // aux_length
  EXPECT_EQ(word_at(*bare, 40), 0u);   // total_length

  auto empty_aux = encode_dtx_message(request(Aux{}));
  ASSERT_TRUE(empty_aux);
  // The empty aux block adds a 16-byte aux header of its own, so length grows to 32. aux_length
  // and total_length, which covers aux plus data, both become 16.
  ASSERT_EQ(empty_aux->size(), 64u);
  EXPECT_EQ(word_at(*empty_aux, 12), 32u);
  EXPECT_EQ(word_at(*empty_aux, 36), 16u);
  EXPECT_EQ(word_at(*empty_aux, 40), 16u);
  EXPECT_EQ(Bytes(empty_aux->begin() + 48, empty_aux->end()),
            (Bytes{0xF0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(DtxMessage, HeaderWritersLayFieldsOutLittleEndian) {
  MessageHeader header;
  header.identifier = 7;
  header.channel = 2;
  header.expects_reply = true;
  header.length = 0x1234;
  // identifier sits at offset 16, length at 12, channel at 24 and expects_reply at 28. The 1 at
  // offset 10 is not set here and comes from the header's defaults.
  EXPECT_EQ(encode_message_header(header),
            (Bytes{0x79, 0x5B, 0x3D, 0x1F, 0x20, 0, 0, 0, 0, 0, 1, 0, 0x34, 0x12, 0, 0,
                   7, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0}));
  // A negative channel is written in two's complement and must decode back to the same header.
  header.channel = -2;
  const Bytes negative = encode_message_header(header);
  EXPECT_EQ(Bytes(negative.begin() + 24, negative.begin() + 28), (Bytes{0xFE, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(decode_message_header(std::span<const std::uint8_t, 32>(negative.data(), 32)), header);

  // The first four fields are single bytes and the last three are 32-bit words.
  PayloadHeader payload{3, 1, 2, 4, 0x10, 0x20, 0x30};
  const Bytes payload_bytes = encode_payload_header(payload);
  EXPECT_EQ(payload_bytes, (Bytes{3, 1, 2, 4, 0x10, 0, 0, 0, 0x20, 0, 0, 0, 0x30, 0, 0, 0}));
  EXPECT_EQ(decode_payload_header(std::span<const std::uint8_t, 16>(payload_bytes.data(), 16)), payload);
}

TEST(DtxMessage, ExpectsReplyIsTrueOnlyForOne) {
  // Only the exact word 1 decodes as true; 2 and 0xFFFFFFFF do not, although both are non-zero.
  for (std::uint32_t wire : {0U, 1U, 2U, 0xFFFFFFFFU}) {
    Bytes bytes = encode_message_header({});
    Bytes flag = words({wire});
    std::copy(flag.begin(), flag.end(), bytes.begin() + 28);
    EXPECT_EQ(decode_message_header(std::span<const std::uint8_t, 32>(bytes.data(), 32)).expects_reply, wire == 1)
        << wire;
  }
}

TEST(DtxAux, EncodesEntriesBehindTheirHeader) {
  const Bytes three{0xAA, 0xBB, 0xCC};
  const std::vector<AuxValue> values{AuxValue::u32(1), AuxValue::array(three)};
  const Bytes block = encode_aux(values);
  // The entries take 27 bytes: 10, 3, 1 is three words (12 bytes), 10, 2, 3 is another 12, and the
  // array adds its three bytes.
  EXPECT_EQ(block, concat({words({0x1F0, 0, 27, 0, 10, 3, 1, 10, 2, 3}), three}));

  // A block starting with the usual buffer size is read in the dictionary form: the header
  // comes back zeroed.
  auto decoded = decode_aux(block);
  ASSERT_TRUE(decoded) << decoded.error().display();
  EXPECT_EQ(decoded->header, AuxHeader{});
  EXPECT_EQ(decoded->values, values);
}

TEST(DtxAux, EncodesEachValueKind) {
  struct Case {
    AuxValue value;
    Bytes entries;
  };
  // Each entry list is compared inside a header of 0x1F0, 0, entry size, 0, so only the entry
  // encoding varies. 2.5 is written as its IEEE 754 bits, low word first, and -1 as eight 0xFF
  // bytes.
  const std::vector<Case> cases{
      {AuxValue::real(2.5), concat({words({10, 9}), words({0, 0x40040000})})},
      {AuxValue::i64(-1), concat({words({10, 6}), Bytes(8, 0xFF)})},
      {AuxValue::null(), words({10})},
      {AuxValue::string("hi"), concat({words({10, 1, 2}), Bytes{'h', 'i'}})},
      {AuxValue::dictionary({{{AuxValue::string("k"), {AuxValue::u32(5), AuxValue::null()}},
                              {AuxValue::null(), {AuxValue::dictionary({})}}}}),
       concat({words({10, 0xF0, 0}), words({41, 0}), words({10, 1, 1}), Bytes{'k'}, words({3, 5}),
               words({10, 0xF0, 0, 0, 0})})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_aux(std::vector{c.value}),
              concat({words({0x1F0, 0, static_cast<std::uint32_t>(c.entries.size()), 0}), c.entries}))
        << c.value.display();
  }
}

TEST(DtxAux, RoundTripsValuesIncludingSpecialReals) {
  // Covers the extremes of each integer kind and a negative zero, whose sign the final check reads
  // back with signbit.
  const std::vector<AuxValue> values{AuxValue::string("com.apple.x"), AuxValue::array({1, 2}), AuxValue::u32(0xFFFFFFFF),
                                     AuxValue::i64(INT64_MIN),        AuxValue::real(-0.0),      AuxValue::real(-180.0)};
  auto decoded = decode_aux(encode_aux(values));
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->values.size(), values.size());
  EXPECT_EQ(decoded->values, values);
  EXPECT_TRUE(std::signbit(*decoded->values[4].as_double()));
}

TEST(DtxAux, ListFormKeepsItsHeaderAndSkipsMarkersDictionariesAndTrailingBytes) {
  // The first word is not 0x1F0, so this is the list form and its four header words are kept. The
  // marker 10 is skipped, and 3 with 7 gives U32(7). The 0xF0 entry, with 8-byte length 4, skips
  // the 0xDEAD word, and the two trailing bytes are ignored.
  Bytes block = concat({words({0x11, 0x22, 0x33, 0x44, 10, 3, 7}), words({0xF0, 0}), words({4, 0}), words({0xDEAD}),
                        Bytes{0x01, 0x02}});
  auto decoded = decode_aux(block);
  ASSERT_TRUE(decoded) << decoded.error().display();
  EXPECT_EQ(decoded->header, (AuxHeader{0x11, 0x22, 0x33, 0x44}));
  EXPECT_EQ(decoded->values, std::vector{AuxValue::u32(7)});

  // The type word's low byte decides.
  auto wide_type = decode_aux(concat({words({0, 0, 0, 0, 0x103, 9})}));
  ASSERT_TRUE(wide_type);
  EXPECT_EQ(wide_type->values, std::vector{AuxValue::u32(9)});
}

TEST(DtxAux, RejectsMalformedBlocks) {
  const auto truncated = PhonewireError::socket(make_error_code(StreamError::unexpected_eof));
  struct Case {
    const char* name;
    Bytes block;
    PhonewireError expected;
  };
  // When a length runs past the end, the error reports the bytes needed and the bytes present. For
  // example, the dictionary form announcing 8 needs 16 + 8 = 24 of the 20 bytes present. A value
  // cut short in the middle of a read is reported as an unexpected end of stream instead.
  const std::vector<Case> cases{
      {"shorter than a header (list)", Bytes(15, 0), PhonewireError::not_enough_bytes(16, 15)},
      {"shorter than a header (dictionary)", Bytes{0xF0, 1, 0}, PhonewireError::not_enough_bytes(16, 3)},
      {"announced length past the block", words({0x1F0, 0, 8, 0, 10}), PhonewireError::not_enough_bytes(24, 20)},
      {"nested dictionary past the block", words({0, 0, 0, 0, 0xF0, 0, 100, 0}), PhonewireError::not_enough_bytes(132, 32)},
      {"nested dictionary without its length", words({0, 0, 0, 0, 0xF0, 0}), truncated},
      {"truncated string", concat({words({0x1F0, 0, 12, 0, 10, 1, 5}), Bytes{'a'}}), truncated},
      {"truncated double", concat({words({0, 0, 0, 0, 9}), Bytes{1, 2, 3}}), truncated},
      {"invalid UTF-8", concat({words({0, 0, 0, 0, 1, 2}), Bytes{0xC3, 0x28}}), PhonewireError::utf8("")},
      {"unknown type", words({0, 0, 0, 0, 4}), PhonewireError(DvtError{DvtError::Kind::UnknownAuxValueType, 4, {}})},
      {"dictionary value inside the dictionary form", words({0x1F0, 0, 12, 0, 10, 0xF0, 0}),
       PhonewireError(DvtError{DvtError::Kind::UnknownAuxValueType, 0xF0, {}})},
  };
  for (const auto& c : cases) {
    auto decoded = decode_aux(c.block);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().kind(), c.expected.kind()) << c.name << ": " << decoded.error().debug();
    // For the UTF-8 case only the kind is compared, not the error's contents.
    if (c.expected.kind() != PhonewireError::Kind::Utf8) {
      EXPECT_EQ(decoded.error(), c.expected) << c.name;
    }
  }
}

TEST(DtxAux, HugeAnnouncedLengthsDoNotOverflow) {
  // A length of all ones must come back as NotEnoughBytes, so the bounds check cannot wrap when it
  // adds the length to the offset.
  auto dictionary = decode_aux(words({0xF0, 0, 0xFFFFFFFF, 0xFFFFFFFF}));
  ASSERT_FALSE(dictionary);
  EXPECT_EQ(dictionary.error().kind(), PhonewireError::Kind::NotEnoughBytes);
  auto nested = decode_aux(words({0, 0, 0, 0, 0xF0, 0, 0xFFFFFFFF, 0xFFFFFFFF}));
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().kind(), PhonewireError::Kind::NotEnoughBytes);
  // An array length of 0xFFFFFFFF fails differently, as a truncated read of kind Socket once the
  // block runs out.
  auto run = decode_aux(words({0, 0, 0, 0, 2, 0xFFFFFFFF}));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind(), PhonewireError::Kind::Socket);
}

TEST(DtxReply, ChannelParityAndSizes) {
  struct Case {
    std::int32_t channel;
    std::uint32_t conversation;
    std::size_t data_size;
    std::int32_t wire_channel;
    std::uint8_t msg_type;
  };
  // With conversation 0 the reply goes on the negated channel (5 becomes -5, -5 becomes 5, 0 stays
  // 0); with conversation 1 the channel is kept. msg_type is 0 for an empty reply and 3 when data
  // is present. The header's conversation index is the given one plus one.
  for (const auto& c : {Case{5, 0, 0, -5, 0}, Case{5, 1, 0, 5, 0}, Case{-5, 0, 0, 5, 0}, Case{0, 0, 0, 0, 0},
                        Case{5, 1, 10, 5, 3}}) {
    const Bytes data(c.data_size, 0x42);
    const Bytes frame = encode_dtx_reply(c.channel, 77, c.conversation, data);
    ASSERT_EQ(frame.size(), 48 + c.data_size);
    const auto header = decode_message_header(std::span<const std::uint8_t, 32>(frame.data(), 32));
    EXPECT_EQ(header.magic, kMessageMagic);
    EXPECT_EQ(header.fragment_count, 1);
    EXPECT_EQ(header.length, 16 + c.data_size);
    EXPECT_EQ(header.identifier, 77u);
    EXPECT_EQ(header.conversation_index, c.conversation + 1);
    EXPECT_EQ(header.channel, c.wire_channel);
    EXPECT_FALSE(header.expects_reply);
    EXPECT_EQ(frame[32], c.msg_type);
    EXPECT_EQ(word_at(frame, 36), 0u);
    EXPECT_EQ(word_at(frame, 40), c.data_size);
  }
  // The conversation index wraps.
  const Bytes wrapped = encode_dtx_reply(1, 1, 0xFFFFFFFF, {});
  EXPECT_EQ(word_at(wrapped, 20), 0u);
}

TEST(DtxMessage, BodyRoundTripsThroughTheDecoder) {
  // Channel 3 and two aux values go from encoding through header and body decoding. total_length
  // must equal everything after the 48 bytes of headers.
  Message message = request(Aux{{}, {AuxValue::u32(1), AuxValue::string("x")}}, plist::Value("_selector:"));
  message.message_header.channel = 3;
  auto frame = encode_dtx_message(message);
  ASSERT_TRUE(frame);
  const auto header = decode_message_header(std::span<const std::uint8_t, 32>(frame->data(), 32));
  auto decoded = decode_message_body(header, std::span(*frame).subspan(32));
  ASSERT_TRUE(decoded) << decoded.error().display();
  EXPECT_EQ(decoded->aux->values, message.aux->values);
  EXPECT_EQ(decoded->data, message.data);
  EXPECT_EQ(decoded->payload_header.total_length, frame->size() - 48);
  EXPECT_NE(to_debug_string(*decoded).find("String(x)"), std::string::npos);
}

TEST(DtxMessage, MalformedBodiesAreRefused) {
  const MessageHeader header;
  struct Case {
    const char* name;
    Bytes body;
  };
  // Each body opens with a payload header whose first byte is 2, followed by aux_length,
  // total_length and a final word. In turn: aux 16 exceeds total 8, total 40 exceeds the 8 bytes
  // present, and the last body's 4 data bytes are not an archive.
  const std::vector<Case> cases{
      {"shorter than the payload header", Bytes(15, 0)},
      {"aux longer than total", concat({Bytes{2, 0, 0, 0}, words({16, 8, 0}), Bytes(16, 0)})},
      {"total past the body", concat({Bytes{2, 0, 0, 0}, words({0, 40, 0}), Bytes(8, 0)})},
      {"data that is no archive", concat({Bytes{2, 0, 0, 0}, words({0, 4, 0}), Bytes{1, 2, 3, 4}})},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_message_body(header, c.body)) << c.name;
  // The last case is decoded again to check that its error is a nested archive error, not just any
  // failure.
  auto bad_archive = decode_message_body(header, cases.back().body);
  EXPECT_EQ(bad_archive.error().nested<DvtError>()->kind, DvtError::Kind::NsKeyedArchiveError);
}

TEST(DtxMessage, UnarchivableDataIsAnErrorNotAPanic) {
  // A Date has no archived form, so encoding the message fails with an archive error instead of
  // producing a frame.
  auto frame = encode_dtx_message(request(std::nullopt, plist::Value(plist::Date{})));
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().nested<DvtError>()->kind, DvtError::Kind::NsKeyedArchiveError);
}

TEST(DtxMessage, DisplayTexts) {
  EXPECT_EQ(AuxValue::u32(7).display(), "U32(7)");
  EXPECT_EQ(AuxValue::i64(-3).display(), "I64(-3)");
  EXPECT_EQ(AuxValue::real(2.5).display(), "Double(2.5)");
  EXPECT_EQ(AuxValue::string("a").display(), "String(a)");
  EXPECT_EQ(AuxValue::null().display(), "Null");
  // Array display shows the length and only the first ten of the twelve bytes.
  EXPECT_EQ(AuxValue::array(Bytes(12, 1)).display(), "Array(len=12, first_bytes=[1, 1, 1, 1, 1, 1, 1, 1, 1, 1])");
  EXPECT_EQ(AuxValue::dictionary({}).display(), "PrimitiveDictionary");
}

}  // namespace
}  // namespace phonewire::services::dvt
