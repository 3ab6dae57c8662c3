/*
 * Tests the address, framing and segment codec behind the tunnel's TCP stack. Address text is
 * parsed into IPv4 or IPv6 or refused, and the handshake values build a stack whose segment
 * payload follows from the MTU. Segments are encoded with `append_tcp_packet` and decoded with
 * `ip_packet_length` and `parse_tcp_packet`. Damaged, short or non-TCP packets must map to
 * distinct `PacketError` values.
 */
#include <gtest/gtest.h>

#include "phonewire/tcp/packet.hpp"
#include "phonewire/tcp/tunnel_stack.hpp"

namespace phonewire::tcp {
namespace {

TEST(TunnelAddress, ParsesBothFamiliesAndRefusesDecoratedTexts) {
  struct Case {
    const char* text;
    int family;  // 4, 6, or 0 for refused
  };
  // Only bare addresses pass: a prefix length, zone index, surrounding space, host name or
  // out-of-range part is refused, while an IPv4-mapped text still counts as IPv6.
  const Case cases[] = {
      {"fd00:1::2", 6}, {"fd00:1::1", 6},  {"10.0.0.2", 4},     {"::ffff:10.0.0.1", 6}, {"fd00::1/64", 0},
      {"fe80::1%4", 0}, {" fd00::1", 0},   {"fd00::1 ", 0},     {"", 0},                {"localhost", 0},
      {"256.0.0.1", 0}, {"10.0.0", 0},     {"1:2:3:4:5:6:7:8:9", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_ip_address(c.text);
    // Folds the result into one number: 0 when parsing failed, otherwise 4 or 6 by which
    // alternative holds.
    EXPECT_EQ(parsed ? (std::holds_alternative<Ipv4Address>(*parsed) ? 4 : 6) : 0, c.family);
  }
}

TEST(TunnelAddress, BuildsTheStackFromTheHandshakeValues) {
  auto stack = parse_tunnel_address({"fd00:1::2", "ffff:ffff:ffff:ffff::", 1500, "fd00:1::1", 58783, nullptr});
  ASSERT_TRUE(stack);
  EXPECT_EQ(format_ip_address(stack->own_address()), "fd00:1::2");
  EXPECT_EQ(format_ip_address(stack->peer_address()), "fd00:1::1");
  // The payload limit is the MTU less 60 bytes, here 1500 - 60 = 1440.
  EXPECT_EQ(stack->max_segment_payload(), 1440);

  auto bad = parse_tunnel_address({"fd00:1::2", "", 1500, "phone.local", 1, nullptr});
  ASSERT_FALSE(bad);
  // One unparseable peer text fails the whole stack.
  EXPECT_STREQ(describe(bad.error()), "cannot parse string as IpAddr");

  EXPECT_EQ(max_segment_payload_for_mtu(1500), 1440);
  EXPECT_EQ(max_segment_payload_for_mtu(1280), 1220);
  // The subtraction stops at zero, so an MTU of 59 or 0 yields 0 and does not wrap.
  EXPECT_EQ(max_segment_payload_for_mtu(60), 0);
  EXPECT_EQ(max_segment_payload_for_mtu(59), 0);
  EXPECT_EQ(max_segment_payload_for_mtu(0), 0);
}

TEST(TcpPacket, RoundTripsBothFamiliesWithValidChecksums) {
  const IpAddress pairs[][2] = {{Ipv4Address{10, 0, 0, 2}, Ipv4Address{10, 0, 0, 1}},
                                {*parse_ip_address("fd00:1::2"), *parse_ip_address("fd00:1::1")}};
  const std::uint8_t payload[] = {1, 2, 3, 4, 5};
  for (const auto& [from, to] : pairs) {
    ByteBuffer packet;
    // A sequence number 16 below the 32-bit limit checks that it survives the round trip
    // unchanged.
    OutgoingSegment out{49152, 62078, 0xFFFFFFF0u, 77, tcp_flags::kSyn | tcp_flags::kAck, 4096, 1440, 5, payload};
    append_tcp_packet(packet, from, to, out);
    auto length = ip_packet_length(packet);
    // The outer result is a framing error and the inner one is empty while too few bytes have
    // arrived, so both must hold.
    ASSERT_TRUE(length && *length);
    EXPECT_EQ(**length, packet.size());

    auto parsed = parse_tcp_packet(packet);
    ASSERT_TRUE(parsed) << describe(parsed.error());
    EXPECT_EQ(parsed->source, from);
    EXPECT_EQ(parsed->destination, to);
    const TcpSegment& s = parsed->segment;
    EXPECT_EQ(s.source_port, 49152);
    EXPECT_EQ(s.destination_port, 62078);
    EXPECT_EQ(s.seq, 0xFFFFFFF0u);
    EXPECT_EQ(s.ack, 77u);
    EXPECT_EQ(s.window, 4096);
    EXPECT_EQ(s.mss, 1440);
    EXPECT_EQ(s.window_shift, 5);
    EXPECT_EQ(std::vector(s.payload.begin(), s.payload.end()), std::vector(std::begin(payload), std::end(payload)));

    ByteBuffer corrupted = packet;
    // Flipping one payload bit must fail the checksum, while dropping the last byte must read as
    // truncated instead.
    corrupted.back() ^= 0x40;
    EXPECT_EQ(parse_tcp_packet(corrupted).error(), PacketError::bad_checksum);
    EXPECT_EQ(parse_tcp_packet(std::span(packet).first(packet.size() - 1)).error(), PacketError::truncated);
  }
}

TEST(TcpPacket, FramingAndRefusals) {
  EXPECT_FALSE(*ip_packet_length(ByteBuffer{}));
  EXPECT_FALSE(*ip_packet_length(ByteBuffer{0x45, 0, 0}));
  EXPECT_EQ(ip_packet_length(ByteBuffer{0x45, 0, 0x00, 0x13}).error(), PacketError::bad_header) << "shorter than its header";
  EXPECT_EQ(ip_packet_length(ByteBuffer{0x44, 0, 0x00, 0x28}).error(), PacketError::bad_header) << "IHL below 5";
  EXPECT_EQ(ip_packet_length(ByteBuffer{0x15, 0, 0, 0}).error(), PacketError::bad_header);
  // For IPv6, bytes 4 and 5 hold the payload length, 0x0100 = 256, and the fixed 40-byte header is
  // added.
  EXPECT_EQ(**ip_packet_length(ByteBuffer{0x60, 0, 0, 0, 0x01, 0x00}), 40u + 256u);

  ByteBuffer udp;
  append_tcp_packet(udp, *parse_ip_address("fd00::2"), *parse_ip_address("fd00::1"), OutgoingSegment{1, 2});
  // Byte 6 of the IPv6 header is the next-header field, and 17 marks UDP.
  udp[6] = 17;
  EXPECT_EQ(parse_tcp_packet(udp).error(), PacketError::not_tcp);

  ByteBuffer bad_offset;
  append_tcp_packet(bad_offset, Ipv4Address{10, 0, 0, 2}, Ipv4Address{10, 0, 0, 1}, OutgoingSegment{1, 2});
  bad_offset[20 + 12] = 0xF0;  // data offset of 60 bytes in a 20-byte segment
  EXPECT_EQ(parse_tcp_packet(bad_offset).error(), PacketError::bad_header);
}

}  // namespace
}  // namespace phonewire::tcp
