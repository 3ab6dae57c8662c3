#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "phonewire/tcp/ip_address.hpp"

// IPv4 and IPv6 packets carrying TCP, as they travel back to back on the tunnel stream.
namespace phonewire::tcp {

using ByteBuffer = std::vector<std::uint8_t>;

inline constexpr std::size_t kIpv4HeaderSize = 20;
inline constexpr std::size_t kIpv6HeaderSize = 40;
inline constexpr std::size_t kTcpHeaderSize = 20;
inline constexpr std::size_t kMaxPacketSize = kIpv6HeaderSize + 65'535;  // largest IPv6 packet without jumbograms
inline constexpr std::uint8_t kProtocolTcp = 6;

namespace tcp_flags {
inline constexpr std::uint8_t kFin = 0x01;
inline constexpr std::uint8_t kSyn = 0x02;
inline constexpr std::uint8_t kRst = 0x04;
inline constexpr std::uint8_t kPsh = 0x08;
inline constexpr std::uint8_t kAck = 0x10;
}  // namespace tcp_flags

// A TCP segment as read from a packet; `payload` points into the packet bytes.
struct TcpSegment {
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  std::optional<std::uint16_t> mss;           // from a SYN's options
  std::optional<std::uint8_t> window_shift;   // from a SYN's options
  std::span<const std::uint8_t> payload;
};

struct TcpPacket {
  IpAddress source;
  IpAddress destination;
  TcpSegment segment;
};

enum class PacketError {
  truncated,         // shorter than its headers say
  bad_header,        // version, header length or total length make no sense
  not_tcp,           // another protocol, an IPv6 extension header, or an IPv4 fragment
  bad_checksum,
};
std::string_view describe(PacketError error);

// How many bytes the packet at the front of the tunnel stream takes: nullopt while fewer than a
// header's worth have arrived; an error when the bytes cannot be the start of an IP packet.
std::expected<std::optional<std::size_t>, PacketError> ip_packet_length(std::span<const std::uint8_t> bytes);

// Parses one whole IP packet carrying TCP and checks its checksums.
std::expected<TcpPacket, PacketError> parse_tcp_packet(std::span<const std::uint8_t> packet);

// A segment to send; options are written only when set (on SYNs).
struct OutgoingSegment {
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  std::optional<std::uint16_t> mss;
  std::optional<std::uint8_t> window_shift;
  std::span<const std::uint8_t> payload;
};

// Appends a whole IP packet (IPv4 or IPv6 by the addresses' family) to `out`. Both addresses
// must be of the same family.
void append_tcp_packet(ByteBuffer& out, const IpAddress& source, const IpAddress& destination,
                       const OutgoingSegment& segment);

}  // namespace phonewire::tcp
