#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "plist/error.hpp"
#include "plist/value.hpp"

namespace phonewire::usbmuxd {

// Every multiplexer packet starts with four unsigned 32-bit little-endian fields.
inline constexpr std::size_t kHeaderSize = 16;
// Largest packet (header included) accepted from the daemon, in bytes. Device lists and pair
// records are a few kilobytes; anything near this is a broken or hostile peer.
inline constexpr std::uint32_t kMaxPacketLength = 16u << 20;
inline constexpr std::uint32_t kProtocolVersion = 1;
inline constexpr std::uint32_t kMessageTypePlist = 8;

struct PacketHeader {
  std::uint32_t length = 0;  // the whole packet, header included
  std::uint32_t version = kProtocolVersion;
  std::uint32_t message_type = kMessageTypePlist;
  std::uint32_t tag = 0;
};

std::array<std::uint8_t, kHeaderSize> encode_header(const PacketHeader& header);
PacketHeader decode_header(std::span<const std::uint8_t, kHeaderSize> bytes);

// The body size a header announces, refused (with the reason) when the length is below the
// header's own size or above kMaxPacketLength, before anything is allocated for it.
std::expected<std::size_t, std::string> body_size(const PacketHeader& header);

// One packet: the header with the tag, then the dictionary as an XML property list.
plist::Result<std::vector<std::uint8_t>> encode_packet(const plist::Dictionary& message, std::uint32_t tag);

// An answer body: a property list in either format whose top level is a dictionary.
plist::Result<plist::Dictionary> decode_answer_body(std::span<const std::uint8_t> body);

}  // namespace phonewire::usbmuxd
