/*
 * Frames multiplexer packets. encode_packet writes the dictionary as XML and prefixes a header
 * whose length counts both header and body. On the read side, a caller decodes the header, asks
 * body_size how many bytes follow, reads exactly those and hands them to decode_answer_body.
 */
#include "phonewire/usbmuxd/packet.hpp"

#include <fmt/format.h>

#include "plist/plist.hpp"
#include "plist/xml.hpp"

namespace phonewire::usbmuxd {
namespace {

void put_u32le(std::uint8_t* out, std::uint32_t value) {
  // Writes the lowest byte first, so 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t get_u32le(const std::uint8_t* in) {
  std::uint32_t value = 0;
  // Walks from the highest byte down, shifting each one in, so 04 03 02 01 reads back as
  // 0x01020304.
  for (int i = 3; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

}  // namespace

std::array<std::uint8_t, kHeaderSize> encode_header(const PacketHeader& header) {
  std::array<std::uint8_t, kHeaderSize> bytes{};
  put_u32le(bytes.data(), header.length);
  put_u32le(bytes.data() + 4, header.version);
  put_u32le(bytes.data() + 8, header.message_type);
  put_u32le(bytes.data() + 12, header.tag);
  return bytes;
}

PacketHeader decode_header(std::span<const std::uint8_t, kHeaderSize> bytes) {
  return PacketHeader{get_u32le(bytes.data()), get_u32le(bytes.data() + 4), get_u32le(bytes.data() + 8),
                      get_u32le(bytes.data() + 12)};
}

std::expected<std::size_t, std::string> body_size(const PacketHeader& header) {
  // Length 16 gives a 0-byte body and 116 gives 100. The subtraction below never underflows
  // because shorter lengths are refused first.
  if (header.length < kHeaderSize) {
    return std::unexpected(fmt::format("multiplexer packet length {} is shorter than its header", header.length));
  }
  if (header.length > kMaxPacketLength) {
    return std::unexpected(
        fmt::format("multiplexer packet length {} exceeds the limit of {} bytes", header.length, kMaxPacketLength));
  }
  return header.length - kHeaderSize;
}

plist::Result<std::vector<std::uint8_t>> encode_packet(const plist::Dictionary& message, std::uint32_t tag) {
  auto xml = plist::write_xml(plist::Value(message));
  if (!xml) return std::unexpected(xml.error());
  // Checking the XML size against the limit first keeps the total within kMaxPacketLength, so the
  // cast of packet.size() to 32 bits below cannot truncate.
  if (xml->size() > kMaxPacketLength - kHeaderSize) return plist::fail("multiplexer packet too large");
  std::vector<std::uint8_t> packet(kHeaderSize + xml->size());
  const auto header = encode_header(PacketHeader{static_cast<std::uint32_t>(packet.size()), kProtocolVersion,
                                                 kMessageTypePlist, tag});
  std::copy(header.begin(), header.end(), packet.begin());
  std::copy(xml->begin(), xml->end(), packet.begin() + kHeaderSize);
  return packet;
}

plist::Result<plist::Dictionary> decode_answer_body(std::span<const std::uint8_t> body) {
  auto value = plist::read(body);
  if (!value) return std::unexpected(value.error());
  auto* dict = value->as_dictionary();
  if (dict == nullptr) {
    return plist::fail(fmt::format("expected a dictionary, found {}", plist::kind_name(value->kind())));
  }
  return std::move(*dict);
}

}  // namespace phonewire::usbmuxd
