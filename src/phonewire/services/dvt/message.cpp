/*
 * Converts DTX messages to and from their little-endian wire bytes: the two fixed headers, the aux
 * block of typed arguments and the keyed-archive data. Encoding builds the aux block with
 * encode_aux and put_typed_value, archives the data value, then fills the length fields of both
 * headers in encode_dtx_message. Decoding runs the other way: decode_message_body splits a body by
 * the payload header's lengths and hands the aux slice to decode_aux, which walks it with
 * decode_aux_value. Every function here works only on its arguments; no state is kept between
 * calls.
 */
#include "phonewire/services/dvt/message.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/number_format.hpp"
#include "base/utf8.hpp"
#include "phonewire/byte_order.hpp"
#include "phonewire/services/dvt/io_error.hpp"
#include "plist/keyed_archive.hpp"
#include "plist/plist.hpp"

namespace phonewire::services::dvt {
namespace {

// Aux value type words (the low byte decides on reading).
constexpr std::uint8_t kTypeString = 1;
constexpr std::uint8_t kTypeArray = 2;
constexpr std::uint8_t kTypeU32 = 3;
constexpr std::uint8_t kTypeI64 = 6;
constexpr std::uint8_t kTypeDouble = 9;
// kTypeNull has the same value as kAuxEntryMarker, so on reading, the marker written before every
// entry is also what marks a null.
constexpr std::uint8_t kTypeNull = 10;

// How many leading bytes of an `Array` value its display shows.
constexpr std::size_t kDisplayedArrayBytes = 10;

void put_u16(ByteVector& out, std::uint16_t value) { put_le(out, value, 2); }
void put_u32(ByteVector& out, std::uint32_t value) { put_le(out, value, 4); }
void put_u64(ByteVector& out, std::uint64_t value) { put_le(out, value, 8); }

void put_bytes(ByteVector& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Reads sizeof(T) little-endian bytes at `at` through the shared byte-order helper and converts
// the result to T; the caller must make sure that many bytes exist.
template <typename T>
T load_le(const std::uint8_t* at) {
  return static_cast<T>(phonewire::load_le(at, static_cast<int>(sizeof(T))));
}

// Reads a fixed-size little-endian value at `position`, advancing it; fails when truncated.
template <typename T>
std::expected<T, PhonewireError> take(ByteView bytes, std::size_t& position) {
  // On failure `position` is left where it was.
  if (bytes.size() - position < sizeof(T)) return std::unexpected(truncated_error());
  const T value = load_le<T>(bytes.data() + position);
  position += sizeof(T);
  return value;
}

// Reads a u32 length and then that many bytes, returning a view into `bytes` without copying.
// Example: 03 00 00 00 'a' 'b' 'c' yields a three-byte view and advances position by 7. If the run
// is truncated, position has already moved past the length word.
std::expected<ByteView, PhonewireError> take_run(ByteView bytes, std::size_t& position) {
  auto length = take<std::uint32_t>(bytes, position);
  if (!length) return std::unexpected(length.error());
  if (bytes.size() - position < *length) return std::unexpected(truncated_error());
  const ByteView run = bytes.subspan(position, *length);
  position += *length;
  return run;
}

// Type word and payload of one value, without an entry marker.
void put_typed_value(ByteVector& out, const AuxValue& value, bool nested_in_dictionary) {
  struct Writer {
    ByteVector& out;
    bool nested;
    // Writes nothing: the entry marker written before every top-level value equals the null type
    // word, so the marker alone encodes a null.
    void operator()(const AuxValue::Null&) const {}
    // Strings and arrays share one layout: type word, u32 length, raw bytes. The length is
    // narrowed to 32 bits.
    void operator()(const std::string& text) const {
      put_u32(out, kTypeString);
      put_u32(out, static_cast<std::uint32_t>(text.size()));
      put_bytes(out, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    void operator()(const AuxValue::Array& array) const {
      put_u32(out, kTypeArray);
      put_u32(out, static_cast<std::uint32_t>(array.bytes.size()));
      put_bytes(out, array.bytes);
    }
    void operator()(std::uint32_t value) const {
      put_u32(out, kTypeU32);
      put_u32(out, value);
    }
    // The signed value is written as its 64-bit two's-complement pattern; decode_aux_value
    // reverses it with the opposite cast.
    void operator()(std::int64_t value) const {
      put_u32(out, kTypeI64);
      put_u64(out, static_cast<std::uint64_t>(value));
    }
    // The IEEE bits are copied unchanged, so NaN payloads and negative zero survive a round trip.
    void operator()(double value) const {
      put_u32(out, kTypeDouble);
      put_u64(out, std::bit_cast<std::uint64_t>(value));
    }
    // Layout: the dictionary type word, a zero u32, a u64 byte count, then for each entry a
    // marker, the key and each value, with no markers between values. The entries go into a
    // separate buffer first because their size comes before them. Example: one entry with key
    // U32(1) and value U32(2) gives 4 + 8 + 8 = 20 entry bytes, 36 bytes in all.
    void operator()(const PrimitiveDictionary& dictionary) const {
      put_u32(out, kAuxDictionaryType);
      put_u32(out, 0);
      if (nested) {
        put_u64(out, 0);  // a dictionary inside a dictionary is written without its content
        return;
      }
      ByteVector entries;
      for (const auto& entry : dictionary.entries) {
        put_u32(entries, kAuxEntryMarker);
        put_typed_value(entries, entry.key, true);
        for (const auto& member : entry.values) put_typed_value(entries, member, true);
      }
      put_u64(out, entries.size());
      put_bytes(out, entries);
    }
  };
  std::visit(Writer{out, nested_in_dictionary}, value.storage());
}

// Renders each header field by field, indented to sit inside the block that to_debug_string
// builds.
void append_debug(std::string& out, const MessageHeader& h) {
  fmt::format_to(std::back_inserter(out),
                 "MessageHeader {{\n        magic: {},\n        header_len: {},\n        fragment_id: {},\n"
                 "        fragment_count: {},\n        length: {},\n        identifier: {},\n"
                 "        conversation_index: {},\n        channel: {},\n        expects_reply: {},\n    }}",
                 h.magic, h.header_len, h.fragment_id, h.fragment_count, h.length, h.identifier,
                 h.conversation_index, h.channel, h.expects_reply);
}

void append_debug(std::string& out, const PayloadHeader& h) {
  fmt::format_to(std::back_inserter(out),
                 "PayloadHeader {{\n        msg_type: {},\n        flags_a: {},\n        flags_b: {},\n"
                 "        reserved: {},\n        aux_length: {},\n        total_length: {},\n        flags: {},\n    }}",
                 h.msg_type, h.flags_a, h.flags_b, h.reserved, h.aux_length, h.total_length, h.flags);
}

// The header is printed as stored, so a block decoded in dictionary form shows default header
// fields. Each value uses its display() form.
void append_debug(std::string& out, const Aux& aux) {
  fmt::format_to(std::back_inserter(out),
                 "Aux {{ header: AuxHeader {{ buffer_size: {}, unknown: {}, aux_size: {}, unknown2: {} }}, values: [",
                 aux.header.buffer_size, aux.header.unknown, aux.header.aux_size, aux.header.unknown2);
  for (std::size_t i = 0; i < aux.values.size(); ++i) {
    if (i > 0) out += ", ";
    out += aux.values[i].display();
  }
  out += "] }";
}

}  // namespace

PrimitiveDictionary::PrimitiveDictionary() = default;
PrimitiveDictionary::PrimitiveDictionary(std::vector<AuxDictionaryEntry> list) : entries(std::move(list)) {}
PrimitiveDictionary::PrimitiveDictionary(const PrimitiveDictionary&) = default;
PrimitiveDictionary::PrimitiveDictionary(PrimitiveDictionary&&) noexcept = default;
PrimitiveDictionary& PrimitiveDictionary::operator=(const PrimitiveDictionary&) = default;
PrimitiveDictionary& PrimitiveDictionary::operator=(PrimitiveDictionary&&) noexcept = default;
PrimitiveDictionary::~PrimitiveDictionary() = default;

// Compares entries in order, so the same pairs in a different order are unequal.
bool operator==(const PrimitiveDictionary& a, const PrimitiveDictionary& b) { return a.entries == b.entries; }

// Gives a one-line form of each alternative, e.g. U32(7) or String(abc). A PrimitiveDictionary
// shows only its kind, not its entries.
std::string AuxValue::display() const {
  struct Display {
    std::string operator()(const Null&) const { return "Null"; }
    std::string operator()(const std::string& text) const { return fmt::format("String({})", text); }
    // Lists at most kDisplayedArrayBytes leading bytes: a 25-byte array shows len=25 and bytes 0
    // through 9.
    std::string operator()(const Array& array) const {
      const auto shown = std::min(array.bytes.size(), kDisplayedArrayBytes);
      return fmt::format("Array(len={}, first_bytes=[{}])", array.bytes.size(),
                         fmt::join(array.bytes.begin(), array.bytes.begin() + static_cast<std::ptrdiff_t>(shown), ", "));
    }
    std::string operator()(std::uint32_t value) const { return fmt::format("U32({})", value); }
    std::string operator()(std::int64_t value) const { return fmt::format("I64({})", value); }
    std::string operator()(double value) const {
      return fmt::format("Double({})", korvane::base::format_shortest(value));
    }
    std::string operator()(const PrimitiveDictionary&) const { return "PrimitiveDictionary"; }
  };
  return std::visit(Display{}, storage_);
}

// Optional parts show as Some(...) or None. The data value is rendered by the plist library's own
// debug form.
std::string to_debug_string(const Message& message) {
  std::string out = "Message {\n    message_header: ";
  append_debug(out, message.message_header);
  out += ",\n    payload_header: ";
  append_debug(out, message.payload_header);
  out += ",\n    aux: ";
  if (message.aux) {
    out += "Some(";
    append_debug(out, *message.aux);
    out += ")";
  } else {
    out += "None";
  }
  out += ",\n    data: ";
  out += message.data ? "Some(" + plist::to_debug_string(*message.data) + ")" : std::string("None");
  out += ",\n}";
  return out;
}

// Field order fixes the offsets: identifier lands at byte 16 and channel at 24, the positions
// address_encoded_frame overwrites later. expects_reply becomes 1 or 0 in a full 32-bit word.
ByteVector encode_message_header(const MessageHeader& header) {
  ByteVector out;
  out.reserve(kMessageHeaderSize);
  put_u32(out, header.magic);
  put_u32(out, header.header_len);
  put_u16(out, header.fragment_id);
  put_u16(out, header.fragment_count);
  put_u32(out, header.length);
  put_u32(out, header.identifier);
  put_u32(out, header.conversation_index);
  put_u32(out, static_cast<std::uint32_t>(header.channel));
  put_u32(out, header.expects_reply ? 1 : 0);
  return out;
}

// Four single bytes followed by three u32 words, 16 bytes in all.
ByteVector encode_payload_header(const PayloadHeader& header) {
  ByteVector out;
  out.reserve(kPayloadHeaderSize);
  out.push_back(header.msg_type);
  out.push_back(header.flags_a);
  out.push_back(header.flags_b);
  out.push_back(header.reserved);
  put_u32(out, header.aux_length);
  put_u32(out, header.total_length);
  put_u32(out, header.flags);
  return out;
}

// Uses the same offsets as encode_message_header. expects_reply is true only for a word of exactly
// 1; a word of 2 reads as false.
MessageHeader decode_message_header(std::span<const std::uint8_t, kMessageHeaderSize> bytes) {
  const std::uint8_t* at = bytes.data();
  MessageHeader header;
  header.magic = load_le<std::uint32_t>(at);
  header.header_len = load_le<std::uint32_t>(at + 4);
  header.fragment_id = load_le<std::uint16_t>(at + 8);
  header.fragment_count = load_le<std::uint16_t>(at + 10);
  header.length = load_le<std::uint32_t>(at + 12);
  header.identifier = load_le<std::uint32_t>(at + 16);
  header.conversation_index = load_le<std::uint32_t>(at + 20);
  // The channel word is read as signed, so the bits 0xFFFFFFFB become -5.
  header.channel = load_le<std::int32_t>(at + 24);
  header.expects_reply = load_le<std::uint32_t>(at + 28) == 1;
  return header;
}

PayloadHeader decode_payload_header(std::span<const std::uint8_t, kPayloadHeaderSize> bytes) {
  const std::uint8_t* at = bytes.data();
  PayloadHeader header;
  header.msg_type = at[0];
  header.flags_a = at[1];
  header.flags_b = at[2];
  header.reserved = at[3];
  header.aux_length = load_le<std::uint32_t>(at + 4);
  header.total_length = load_le<std::uint32_t>(at + 8);
  header.flags = load_le<std::uint32_t>(at + 12);
  return header;
}

// Aux and data are encoded first because the header lengths depend on their sizes. The caller's
// aux_length, total_length and length are ignored and recomputed.
std::expected<ByteVector, PhonewireError> encode_dtx_message(const Message& message) {
  ByteVector aux;
  // With no aux, the block is empty and aux_length is 0. An Aux with no values still yields its
  // 16-byte header, which is why absence and emptiness differ on the wire.
  if (message.aux) aux = encode_aux(message.aux->values);
  ByteVector data;
  if (message.data) {
    auto archived = plist::archive(*message.data);
    if (!archived) return std::unexpected(PhonewireError(DvtError{DvtError::Kind::NsKeyedArchiveError, 0, archived.error()}));
    data = std::move(*archived);
  }
  // The two comparisons avoid adding before checking; together they make sure 16 + aux + data fits
  // in 32 bits. Example: with 100 aux bytes, data may be at most 4294967295 − 116 bytes.
  constexpr std::size_t kMaxLength = std::numeric_limits<std::uint32_t>::max();
  if (aux.size() > kMaxLength - kPayloadHeaderSize || data.size() > kMaxLength - kPayloadHeaderSize - aux.size()) {
    return std::unexpected(PhonewireError(PhonewireError::Kind::IntegerOverflow));
  }

  PayloadHeader payload_header = message.payload_header;
  payload_header.aux_length = static_cast<std::uint32_t>(aux.size());
  payload_header.total_length = static_cast<std::uint32_t>(aux.size() + data.size());
  MessageHeader message_header = message.message_header;
  // length covers the payload header, the aux block and the data, i.e. total_length plus 16.
  message_header.length = static_cast<std::uint32_t>(kPayloadHeaderSize + aux.size() + data.size());

  ByteVector frame = encode_message_header(message_header);
  frame.reserve(kMessageHeaderSize + message_header.length);
  put_bytes(frame, encode_payload_header(payload_header));
  put_bytes(frame, aux);
  put_bytes(frame, data);
  return frame;
}

// Builds a single-frame reply with no aux: aux_length stays 0, and msg_type is the empty or the
// data reply depending on whether `data` is empty.
ByteVector encode_dtx_reply(std::int32_t channel, std::uint32_t identifier, std::uint32_t conversation_index,
                            ByteView data) {
  MessageHeader message_header;
  message_header.length = static_cast<std::uint32_t>(kPayloadHeaderSize + data.size());
  message_header.identifier = identifier;
  // The reply carries the next conversation index (0 becomes 1). Passing the local code through
  // local_channel_code again undoes its negation: a phone request on wire channel 5 with even
  // index 0 is local -5, and -5 maps back to 5 for the header.
  message_header.conversation_index = conversation_index + 1;
  // Local codes map back to the wire code of the message answered.
  message_header.channel = local_channel_code(channel, conversation_index);
  message_header.expects_reply = false;
  PayloadHeader payload_header;
  payload_header.msg_type = data.empty() ? kMessageTypeEmptyReply : kMessageTypeDataReply;
  payload_header.total_length = static_cast<std::uint32_t>(data.size());

  ByteVector frame = encode_message_header(message_header);
  frame.reserve(kMessageHeaderSize + kPayloadHeaderSize + data.size());
  put_bytes(frame, encode_payload_header(payload_header));
  put_bytes(frame, data);
  return frame;
}

// Overwrites the identifier and channel words of an already encoded frame in place, so one
// encoding can be sent many times. The frame must hold a complete message header.
void address_encoded_frame(std::span<std::uint8_t> frame, std::int32_t channel, std::uint32_t identifier) {
  auto store_le32 = [&frame](std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) frame[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  store_le32(kIdentifierOffset, identifier);
  store_le32(kChannelOffset, static_cast<std::uint32_t>(channel));
}

// Each value is preceded by the entry marker and written at top level, so dictionaries keep their
// content. aux_size counts only the entries, not the 16-byte header: one U32 value gives 12 entry
// bytes, aux_size 12 and a 28-byte block.
ByteVector encode_aux(std::span<const AuxValue> values) {
  ByteVector entries;
  for (const auto& value : values) {
    put_u32(entries, kAuxEntryMarker);
    put_typed_value(entries, value, false);
  }
  ByteVector out;
  out.reserve(kAuxHeaderSize + entries.size());
  put_u32(out, kAuxBufferSize);
  put_u32(out, 0);
  put_u32(out, static_cast<std::uint32_t>(entries.size()));
  put_u32(out, 0);
  put_bytes(out, entries);
  return out;
}

// Dispatches on the low byte of the type word, so 0x0103 reads as U32, while an unknown type
// reports the full word. A null consumes only its type word.
std::expected<AuxValue, PhonewireError> decode_aux_value(ByteView bytes, std::size_t& position) {
  auto type = take<std::uint32_t>(bytes, position);
  if (!type) return std::unexpected(type.error());
  switch (static_cast<std::uint8_t>(*type & 0xFF)) {
    case kTypeString: {
      auto run = take_run(bytes, position);
      if (!run) return std::unexpected(run.error());
      std::string text(reinterpret_cast<const char*>(run->data()), run->size());
      // String bytes are copied and must be valid UTF-8. Invalid text fails the whole decode
      // rather than being replaced.
      if (!korvane::base::is_valid_utf8(text)) {
        return std::unexpected(PhonewireError::utf8("aux string is not valid UTF-8"));
      }
      return AuxValue::string(std::move(text));
    }
    case kTypeArray: {
      auto run = take_run(bytes, position);
      if (!run) return std::unexpected(run.error());
      return AuxValue::array(ByteVector(run->begin(), run->end()));
    }
    case kTypeU32: {
      auto value = take<std::uint32_t>(bytes, position);
      if (!value) return std::unexpected(value.error());
      return AuxValue::u32(*value);
    }
    case kTypeI64: {
      auto value = take<std::uint64_t>(bytes, position);
      if (!value) return std::unexpected(value.error());
      return AuxValue::i64(static_cast<std::int64_t>(*value));
    }
    case kTypeDouble: {
      auto value = take<std::uint64_t>(bytes, position);
      if (!value) return std::unexpected(value.error());
      return AuxValue::real(std::bit_cast<double>(*value));
    }
    case kTypeNull:
      return AuxValue::null();
    default:
      return std::unexpected(PhonewireError(DvtError{DvtError::Kind::UnknownAuxValueType, *type, {}}));
  }
}

// Empty input gives an empty Aux; decode_message_body never passes that, since it calls this only
// for a nonzero aux_length. Otherwise the 16 header bytes must be present, and the first byte
// chooses between the dictionary and list forms.
std::expected<Aux, PhonewireError> decode_aux(ByteView bytes) {
  const std::size_t n = bytes.size();
  if (n == 0) return Aux{};
  if (n < kAuxHeaderSize) return std::unexpected(PhonewireError::not_enough_bytes(kAuxHeaderSize, n));

  Aux aux;
  // Only byte 0 is compared, and the announced length is the u64 at offset 8. The returned Aux
  // keeps a default header in this form.
  if (bytes[0] == kAuxDictionaryType) {
    // Dictionary form: key/value pairs up to the announced length; keys are dropped.
    const std::uint64_t announced = load_le<std::uint64_t>(bytes.data() + 8);
    // Compared against the remainder so no addition can overflow. The required size that is
    // reported stops at the u64 maximum instead of wrapping.
    if (announced > n - kAuxHeaderSize) {
      const std::uint64_t end = announced > std::numeric_limits<std::uint64_t>::max() - kAuxHeaderSize
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : announced + kAuxHeaderSize;
      return std::unexpected(PhonewireError::not_enough_bytes(static_cast<std::size_t>(end), n));
    }
    const std::size_t end = kAuxHeaderSize + static_cast<std::size_t>(announced);
    std::size_t position = kAuxHeaderSize;
    // Each pass decodes a key and a value and keeps only the value, so a block holding two pairs
    // yields two values.
    while (position < end) {
      auto key = decode_aux_value(bytes, position);
      if (!key) return std::unexpected(key.error());
      auto value = decode_aux_value(bytes, position);
      if (!value) return std::unexpected(value.error());
      aux.values.push_back(std::move(*value));
    }
    return aux;
  }

  // List form: the header is kept; entries run to the end of the block.
  aux.header = AuxHeader{load_le<std::uint32_t>(bytes.data()), load_le<std::uint32_t>(bytes.data() + 4),
                         load_le<std::uint32_t>(bytes.data() + 8), load_le<std::uint32_t>(bytes.data() + 12)};
  // Runs while a full word remains; 1 to 3 trailing bytes are ignored.
  std::size_t position = kAuxHeaderSize;
  while (n - position >= 4) {
    const std::uint32_t word = load_le<std::uint32_t>(bytes.data() + position);
    // Marker words are skipped. Since the marker equals the null type word, a null entry is
    // consumed here, never reaches decode_aux_value and adds no value.
    if (word == kAuxEntryMarker) {
      position += 4;
    } else if (word == kAuxDictionaryType) {
      // A nested dictionary is skipped whole.
      if (n - position - 4 < 12) return std::unexpected(truncated_error());
      // The skip covers the 16 bytes put_typed_value writes for a dictionary (type word, zero
      // word, u64 length) plus the content it announces. Its entries are not decoded.
      const std::uint64_t length = load_le<std::uint64_t>(bytes.data() + position + 8);
      // As in the dictionary form, the check subtracts rather than adds, and the end that is
      // reported stops at the maximum.
      if (length > n - position - 16) {
        const std::uint64_t after = length > std::numeric_limits<std::uint64_t>::max() - position - 16
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : position + 16 + length;
        return std::unexpected(PhonewireError::not_enough_bytes(static_cast<std::size_t>(after), n));
      }
      position += 16 + static_cast<std::size_t>(length);
    } else {
      // Any other word is a type word; decode_aux_value reads it again from the same position.
      auto value = decode_aux_value(bytes, position);
      if (!value) return std::unexpected(value.error());
      aux.values.push_back(std::move(*value));
    }
  }
  return aux;
}

// body is everything after the message header: the payload header, then aux_length aux bytes, then
// the rest of total_length as archived data. Bytes beyond total_length are ignored.
std::expected<Message, PhonewireError> decode_message_body(const MessageHeader& header, ByteView body) {
  if (body.size() < kPayloadHeaderSize) {
    return std::unexpected(PhonewireError::not_enough_bytes(kPayloadHeaderSize, body.size()));
  }
  Message message;
  message.message_header = header;
  message.payload_header = decode_payload_header(body.first<kPayloadHeaderSize>());
  const auto& payload = message.payload_header;
  const std::size_t available = body.size() - kPayloadHeaderSize;
  // Rejects an aux block longer than the whole payload, or a payload longer than the body.
  // Example: a 40-byte body has 24 bytes available, so total_length 30 fails and 46 bytes are
  // reported as needed.
  if (payload.aux_length > payload.total_length || payload.total_length > available) {
    return std::unexpected(PhonewireError::not_enough_bytes(
        kPayloadHeaderSize + std::max(payload.aux_length, payload.total_length), body.size()));
  }
  const ByteView rest = body.subspan(kPayloadHeaderSize);
  if (payload.aux_length > 0) {
    auto aux = decode_aux(rest.first(payload.aux_length));
    if (!aux) return std::unexpected(aux.error());
    message.aux = std::move(*aux);
  }
  // The data slice is total_length minus aux_length. When the two are equal the message has no
  // data and unarchiving is skipped.
  const ByteView data = rest.subspan(payload.aux_length, payload.total_length - payload.aux_length);
  if (!data.empty()) {
    auto value = plist::unarchive(data);
    if (!value) return std::unexpected(PhonewireError(DvtError{DvtError::Kind::NsKeyedArchiveError, 0, value.error()}));
    message.data = std::move(*value);
  }
  return message;
}

// Odd indexes return the code unchanged and even ones negate it, e.g. wire 7 at index 2 becomes
// -7. Applying the mapping twice gives back the original code, which encode_dtx_reply relies on.
std::int32_t local_channel_code(std::int32_t wire_channel, std::uint32_t conversation_index) {
  if (conversation_index % 2 == 1) return wire_channel;
  // Negation in 32-bit two's complement (the most negative code maps to itself).
  return static_cast<std::int32_t>(0U - static_cast<std::uint32_t>(wire_channel));
}

}  // namespace phonewire::services::dvt
