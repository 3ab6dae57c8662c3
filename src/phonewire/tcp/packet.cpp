/*
 * Parses IPv4 and IPv6 packets that carry TCP off the tunnel stream, and builds outgoing ones.
 * ip_packet_length frames the stream by reading the total length from the IP header.
 * parse_tcp_packet checks the IPv4 header checksum and refuses other protocols and fragments. It
 * then hands the TCP bytes and a pseudo-header sum to parse_segment, which checks the TCP checksum
 * and reads the fields and the MSS and window-scale options. append_tcp_packet goes the other way:
 * it lays down the IP header, the TCP header with options and the payload, then patches both
 * checksums in place.
 */
#include "phonewire/tcp/packet.hpp"

#include <algorithm>
#include <atomic>

#include "phonewire/byte_order.hpp"

namespace phonewire::tcp {
namespace {

// Overwrites two bytes already in the buffer, where put_be appends; the checksum fields are
// patched this way once the bytes they cover are in place.
void store_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// The Internet checksum: one's-complement sum of 16-bit words.
struct Checksum {
  // A 64-bit total lets many 16-bit words be added before any carry has to be folded back.
  std::uint64_t sum = 0;
  void add(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) sum += (std::uint32_t{bytes[i]} << 8) | bytes[i + 1];
    // An odd trailing byte counts as the high half of a zero-padded word, so a final 0xAB adds
    // 0xAB00.
    if (i < bytes.size()) sum += std::uint32_t{bytes[i]} << 8;
  }
  void add_word(std::uint32_t word) { sum += word; }
  // Folds carries into the low 16 bits and complements the result, e.g. 0x1FFFE folds to 0xFFFF
  // and returns 0. A sum over data that includes a correct checksum field folds to 0xFFFF, which
  // is why the parsers test finish() against zero.
  std::uint16_t finish() const {
    std::uint64_t s = sum;
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return static_cast<std::uint16_t>(~s & 0xFFFF);
  }
};

std::span<const std::uint8_t> address_bytes(const IpAddress& address) {
  return std::visit([](const auto& a) { return std::span<const std::uint8_t>(a.data(), a.size()); }, address);
}

// Feeds the addresses, the TCP length as high and low 16-bit halves and the protocol number into
// the sum. One's-complement addition ignores order and grouping, so the same fields serve both
// IPv4 and IPv6.
Checksum pseudo_header(const IpAddress& source, const IpAddress& destination, std::size_t tcp_length) {
  Checksum sum;
  sum.add(address_bytes(source));
  sum.add(address_bytes(destination));
  sum.add_word(static_cast<std::uint32_t>(tcp_length >> 16));
  sum.add_word(static_cast<std::uint32_t>(tcp_length & 0xFFFF));
  sum.add_word(kProtocolTcp);
  return sum;
}

std::expected<TcpSegment, PacketError> parse_segment(std::span<const std::uint8_t> tcp, Checksum sum) {
  if (tcp.size() < kTcpHeaderSize) return std::unexpected(PacketError::truncated);
  // The data offset in the high nibble of byte 12 counts 32-bit words: 5 gives 20 bytes, and 15
  // gives the maximum of 60.
  const std::size_t header = static_cast<std::size_t>(tcp[12] >> 4) * 4;
  if (header < kTcpHeaderSize || header > tcp.size()) return std::unexpected(PacketError::bad_header);
  // The segment's own checksum field is summed too, so a correct segment finishes to zero.
  sum.add(tcp);
  if (sum.finish() != 0) return std::unexpected(PacketError::bad_checksum);

  TcpSegment s;
  s.source_port = static_cast<std::uint16_t>(load_be(tcp.data(), 2));
  s.destination_port = static_cast<std::uint16_t>(load_be(tcp.data() + 2, 2));
  s.seq = load_be(tcp.data() + 4, 4);
  s.ack = load_be(tcp.data() + 8, 4);
  s.flags = tcp[13];
  s.window = static_cast<std::uint16_t>(load_be(tcp.data() + 14, 2));
  s.payload = tcp.subspan(header);

  // Options fill the bytes between the fixed 20-byte header and the data offset.
  const auto options = tcp.subspan(kTcpHeaderSize, header - kTcpHeaderSize);
  for (std::size_t at = 0; at < options.size();) {
    const std::uint8_t kind = options[at];
    if (kind == 0) break;  // end of options
    if (kind == 1) {       // no-operation
      ++at;
      continue;
    }
    // Each kind other than 0 and 1 has a length byte that counts itself and the kind byte. A
    // length under 2 would never move `at` forward, so the loop stops there.
    if (at + 1 >= options.size()) break;
    const std::size_t length = options[at + 1];
    if (length < 2 || at + length > options.size()) break;  // malformed: ignore the rest
    // MSS and window shift are read only when their length is exact; any other kind is stepped
    // over by its length.
    if (kind == 2 && length == 4) s.mss = static_cast<std::uint16_t>(load_be(options.data() + at + 2, 2));
    if (kind == 3 && length == 3) s.window_shift = options[at + 2];
    at += length;
  }
  return s;
}

}  // namespace

std::string_view describe(PacketError error) {
  switch (error) {
    case PacketError::truncated: return "packet shorter than its headers";
    case PacketError::bad_header: return "malformed IP or TCP header";
    case PacketError::not_tcp: return "not a TCP packet";
    case PacketError::bad_checksum: return "checksum mismatch";
  }
  // Reached only for a value outside the listed enumerators.
  return "malformed packet";
}

std::expected<std::optional<std::size_t>, PacketError> ip_packet_length(std::span<const std::uint8_t> bytes) {
  // nullopt tells the caller to wait for more bytes rather than fail.
  if (bytes.empty()) return std::nullopt;
  const int version = bytes[0] >> 4;
  if (version == 4) {
    // The total length at bytes 2–3 includes the header, so IHL 5 with a total of 60 frames 60
    // bytes, 40 of them TCP.
    if (bytes.size() < 4) return std::nullopt;
    const std::size_t total = load_be(bytes.data() + 2, 2);
    const std::size_t header = static_cast<std::size_t>(bytes[0] & 0x0F) * 4;
    if (header < kIpv4HeaderSize || total < header) return std::unexpected(PacketError::bad_header);
    return total;
  }
  if (version == 6) {
    if (bytes.size() < 6) return std::nullopt;
    // The payload length at bytes 4–5 leaves out the fixed 40-byte header, so it is added: a
    // payload length of 20 frames 60 bytes.
    return kIpv6HeaderSize + load_be(bytes.data() + 4, 2);
  }
  return std::unexpected(PacketError::bad_header);
}

std::expected<TcpPacket, PacketError> parse_tcp_packet(std::span<const std::uint8_t> packet) {
  auto length = ip_packet_length(packet);
  if (!length) return std::unexpected(length.error());
  // Bytes past the framed length are cut off, so trailing stream data never reaches the checksums.
  if (!*length || **length > packet.size()) return std::unexpected(PacketError::truncated);
  packet = packet.first(**length);

  TcpPacket out;
  if ((packet[0] >> 4) == 4) {
    if (packet.size() < kIpv4HeaderSize) return std::unexpected(PacketError::truncated);
    // ip_packet_length already held this header between 20 bytes and the total, and the total
    // within the packet, so first(header) stays in bounds.
    const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
    Checksum header_sum;
    header_sum.add(packet.first(header));
    if (header_sum.finish() != 0) return std::unexpected(PacketError::bad_checksum);
    // More-fragments is bit 0x20 of byte 6, and the offset is the low 13 bits of bytes 6–7. Only
    // unfragmented packets pass, since the TCP checksum covers the whole segment.
    const bool more_fragments = (packet[6] & 0x20) != 0;
    const std::uint32_t fragment_offset = load_be(packet.data() + 6, 2) & 0x1FFF;
    if (packet[9] != kProtocolTcp || more_fragments || fragment_offset != 0) return std::unexpected(PacketError::not_tcp);
    Ipv4Address source, destination;
    std::copy_n(packet.data() + 12, 4, source.begin());
    std::copy_n(packet.data() + 16, 4, destination.begin());
    out.source = source;
    out.destination = destination;
    const auto tcp = packet.subspan(header);
    auto segment = parse_segment(tcp, pseudo_header(out.source, out.destination, tcp.size()));
    if (!segment) return std::unexpected(segment.error());
    out.segment = *segment;
    return out;
  }
  if (packet.size() < kIpv6HeaderSize) return std::unexpected(PacketError::truncated);
  // Byte 6 names the next header; an extension header there also lands in not_tcp.
  if (packet[6] != kProtocolTcp) return std::unexpected(PacketError::not_tcp);
  Ipv6Address source, destination;
  std::copy_n(packet.data() + 8, 16, source.begin());
  std::copy_n(packet.data() + 24, 16, destination.begin());
  out.source = source;
  out.destination = destination;
  const auto tcp = packet.subspan(kIpv6HeaderSize);
  auto segment = parse_segment(tcp, pseudo_header(out.source, out.destination, tcp.size()));
  if (!segment) return std::unexpected(segment.error());
  out.segment = *segment;
  return out;
}

void append_tcp_packet(ByteBuffer& out, const IpAddress& source, const IpAddress& destination,
                       const OutgoingSegment& segment) {
  // Each option takes four bytes: the MSS is kind 2 with length 4, and the window scale is a no-op
  // plus kind 3 with length 3. The data offset therefore stays a whole number of words.
  const std::size_t options = (segment.mss ? 4 : 0) + (segment.window_shift ? 4 : 0);
  const std::size_t tcp_length = kTcpHeaderSize + options + segment.payload.size();
  const bool v4 = std::holds_alternative<Ipv4Address>(source);
  const std::size_t start = out.size();

  if (v4) {
    static std::atomic<std::uint16_t> next_id{0};  // matters only for fragments, which DF forbids
    // Version 4 with a 5-word header (no IP options) and type of service 0.
    put_be(out, 0x4500, 2);
    put_be(out, static_cast<std::uint32_t>(kIpv4HeaderSize + tcp_length), 2);
    put_be(out, next_id.fetch_add(1, std::memory_order_relaxed), 2);
    put_be(out, 0x4000, 2);  // don't fragment
    out.push_back(64);       // TTL
    out.push_back(kProtocolTcp);
    // The header checksum stays zero while the header is summed, then is patched at offset 10.
    put_be(out, 0, 2);
    const auto s = address_bytes(source), d = address_bytes(destination);
    out.insert(out.end(), s.begin(), s.end());
    out.insert(out.end(), d.begin(), d.end());
    Checksum header_sum;
    header_sum.add(std::span(out).subspan(start, kIpv4HeaderSize));
    store_be16(out.data() + start + 10, header_sum.finish());
  } else {
    // Version 6 with zero traffic class and flow label.
    put_be(out, 0x60000000, 4);
    put_be(out, static_cast<std::uint32_t>(tcp_length), 2);
    out.push_back(kProtocolTcp);
    out.push_back(64);  // hop limit
    const auto s = address_bytes(source), d = address_bytes(destination);
    out.insert(out.end(), s.begin(), s.end());
    out.insert(out.end(), d.begin(), d.end());
  }

  const std::size_t tcp_start = out.size();
  put_be(out, segment.source_port, 2);
  put_be(out, segment.destination_port, 2);
  put_be(out, segment.seq, 4);
  put_be(out, segment.ack, 4);
  // With 0, 4 or 8 option bytes the division is exact; e.g. 28 bytes gives a data offset of 7.
  out.push_back(static_cast<std::uint8_t>(((kTcpHeaderSize + options) / 4) << 4));
  out.push_back(segment.flags);
  put_be(out, segment.window, 2);
  put_be(out, 0, 2);  // checksum, filled below
  put_be(out, 0, 2);  // urgent pointer
  if (segment.mss) {
    out.insert(out.end(), {2, 4});
    put_be(out, *segment.mss, 2);
  }
  if (segment.window_shift) out.insert(out.end(), {1, 3, 3, *segment.window_shift});
  out.insert(out.end(), segment.payload.begin(), segment.payload.end());

  // The still-zero checksum field is summed, and the result is written at offset 16 of the TCP
  // header.
  Checksum sum = pseudo_header(source, destination, tcp_length);
  sum.add(std::span(out).subspan(tcp_start));
  store_be16(out.data() + tcp_start + 16, sum.finish());
}

}  // namespace phonewire::tcp
