#pragma once

// DTX, the message format of the phone's instruments service hub: a 32-byte message header, a
// 16-byte payload header, an optional block of typed arguments (the aux block) and an optional
// payload value carried as a keyed archive. Every integer on the wire is little-endian.
// Everything here is a pure transformation of bytes and values.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "phonewire/error.hpp"
#include "plist/value.hpp"

namespace phonewire::services::dvt {

using ByteVector = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint32_t kMessageMagic = 0x1F3D5B79;
inline constexpr std::size_t kMessageHeaderSize = 32;
inline constexpr std::size_t kPayloadHeaderSize = 16;
inline constexpr std::size_t kAuxHeaderSize = 16;
// Where a message header keeps the message's identifier and channel code (little-endian), for a
// frame encoded once and then sent again with each message's own.
inline constexpr std::size_t kIdentifierOffset = 16;
inline constexpr std::size_t kChannelOffset = 24;
// `buffer_size` of every aux block we write.
inline constexpr std::uint32_t kAuxBufferSize = 0x1F0;
// The word written before every aux entry; also the type word of a null value.
inline constexpr std::uint32_t kAuxEntryMarker = 10;
inline constexpr std::uint32_t kAuxDictionaryType = 0xF0;

// Payload header `msg_type` values.
inline constexpr std::uint8_t kMessageTypeEmptyReply = 0;
inline constexpr std::uint8_t kMessageTypeRequest = 2;
inline constexpr std::uint8_t kMessageTypeDataReply = 3;
// The hub's answer to a request it could not carry out; its data describes the failure.
inline constexpr std::uint8_t kMessageTypeError = 4;

struct MessageHeader {
  std::uint32_t magic = kMessageMagic;
  std::uint32_t header_len = kMessageHeaderSize;
  std::uint16_t fragment_id = 0;
  std::uint16_t fragment_count = 1;
  std::uint32_t length = 0;  // bytes after the message header in this frame
  std::uint32_t identifier = 0;
  std::uint32_t conversation_index = 0;
  std::int32_t channel = 0;
  bool expects_reply = false;
  friend bool operator==(const MessageHeader&, const MessageHeader&) = default;
};

struct PayloadHeader {
  std::uint8_t msg_type = kMessageTypeRequest;
  std::uint8_t flags_a = 0;
  std::uint8_t flags_b = 0;
  std::uint8_t reserved = 0;
  std::uint32_t aux_length = 0;    // aux block bytes, its own header included
  std::uint32_t total_length = 0;  // aux_length + archived data bytes
  std::uint32_t flags = 0;
  friend bool operator==(const PayloadHeader&, const PayloadHeader&) = default;
};

struct AuxHeader {
  std::uint32_t buffer_size = 0;
  std::uint32_t unknown = 0;
  std::uint32_t aux_size = 0;
  std::uint32_t unknown2 = 0;
  friend bool operator==(const AuxHeader&, const AuxHeader&) = default;
};

class AuxValue;
struct AuxDictionaryEntry;

// Typed key/values pairs; only ever written, never decoded (readers skip or reject them).
// Its members are defined where its entry type is complete.
struct PrimitiveDictionary {
  PrimitiveDictionary();
  PrimitiveDictionary(std::vector<AuxDictionaryEntry> entries);  // NOLINT: implicit on purpose
  PrimitiveDictionary(const PrimitiveDictionary&);
  PrimitiveDictionary(PrimitiveDictionary&&) noexcept;
  PrimitiveDictionary& operator=(const PrimitiveDictionary&);
  PrimitiveDictionary& operator=(PrimitiveDictionary&&) noexcept;
  ~PrimitiveDictionary();

  std::vector<AuxDictionaryEntry> entries;
  friend bool operator==(const PrimitiveDictionary&, const PrimitiveDictionary&);
};

// One aux argument. `Array` holds raw bytes; in practice one keyed archive.
class AuxValue {
 public:
  struct Null {
    friend bool operator==(Null, Null) = default;
  };
  struct Array {
    ByteVector bytes;
    friend bool operator==(const Array&, const Array&) = default;
  };
  using Storage = std::variant<Null, std::string, Array, std::uint32_t, std::int64_t, double, PrimitiveDictionary>;

  AuxValue() = default;
  static AuxValue null() { return AuxValue(Null{}); }
  static AuxValue string(std::string text) { return AuxValue(std::move(text)); }
  static AuxValue array(ByteVector bytes) { return AuxValue(Array{std::move(bytes)}); }
  static AuxValue u32(std::uint32_t value) { return AuxValue(value); }
  static AuxValue i64(std::int64_t value) { return AuxValue(value); }
  static AuxValue real(double value) { return AuxValue(value); }
  static AuxValue dictionary(PrimitiveDictionary dictionary) { return AuxValue(std::move(dictionary)); }

  const Storage& storage() const { return storage_; }
  template <typename T>
  const T* get() const { return std::get_if<T>(&storage_); }
  const std::string* as_string() const { return get<std::string>(); }
  const Array* as_array() const { return get<Array>(); }
  const std::uint32_t* as_u32() const { return get<std::uint32_t>(); }
  const std::int64_t* as_i64() const { return get<std::int64_t>(); }
  const double* as_double() const { return get<double>(); }

  // "String(...)", "U32(7)", "Array(len=3, first_bytes=[..])", ...
  std::string display() const;

  friend bool operator==(const AuxValue&, const AuxValue&) = default;

 private:
  template <typename T>
  explicit AuxValue(T value) : storage_(std::move(value)) {}
  Storage storage_;
};

struct AuxDictionaryEntry {
  AuxValue key;
  std::vector<AuxValue> values;
  friend bool operator==(const AuxDictionaryEntry&, const AuxDictionaryEntry&) = default;
};

struct Aux {
  AuxHeader header;
  std::vector<AuxValue> values;
  friend bool operator==(const Aux&, const Aux&) = default;
};

// One DTX message. `aux` absent and present-but-empty differ on the wire.
struct Message {
  MessageHeader message_header;
  PayloadHeader payload_header;
  std::optional<Aux> aux;
  std::optional<plist::Value> data;
};

// Multi-line field-by-field rendering for debug logs.
std::string to_debug_string(const Message& message);

ByteVector encode_message_header(const MessageHeader& header);
ByteVector encode_payload_header(const PayloadHeader& header);
// Reads the 32 bytes of a message header (magic and header length are taken as they come).
MessageHeader decode_message_header(std::span<const std::uint8_t, kMessageHeaderSize> bytes);
PayloadHeader decode_payload_header(std::span<const std::uint8_t, kPayloadHeaderSize> bytes);

// One frame: both headers (lengths filled in), the aux block and the archived data. Fails,
// without panicking, when the data value cannot be archived or the frame outgrows 32-bit lengths.
std::expected<ByteVector, PhonewireError> encode_dtx_message(const Message& message);

// A reply to the message with `identifier` and `conversation_index` whose local channel code is
// `channel`; `data` is already archived and may be empty.
ByteVector encode_dtx_reply(std::int32_t channel, std::uint32_t identifier, std::uint32_t conversation_index,
                            ByteView data);

// Writes the identifier and channel code into an encoded frame's message header.
void address_encoded_frame(std::span<std::uint8_t> frame, std::int32_t channel, std::uint32_t identifier);

ByteVector encode_aux(std::span<const AuxValue> values);
std::expected<Aux, PhonewireError> decode_aux(ByteView bytes);
// Decodes one value at `position`, advancing it past the value.
std::expected<AuxValue, PhonewireError> decode_aux_value(ByteView bytes, std::size_t& position);

// Splits a complete message body (payload header, aux block, archived data) and decodes it.
// `header` is the header of the message's last frame.
std::expected<Message, PhonewireError> decode_message_body(const MessageHeader& header, ByteView body);

// The local channel code of an incoming message: the wire code for odd conversation indexes
// (answers to our messages), its negation for even ones (the phone's own requests).
std::int32_t local_channel_code(std::int32_t wire_channel, std::uint32_t conversation_index);

}  // namespace phonewire::services::dvt
