// Fuzzes the tunnel's packet framing and parser, and the TCP state machine fed with whatever
// parses: the input is a tunnel byte stream from the phone.
#include "phonewire/tcp/connection.hpp"
#include "phonewire/tcp/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace phonewire::tcp;
  std::size_t sent = 0;
  TcpConnection connection({49152, 62078, 1440, 1000}, [&](const OutgoingSegment& s) { sent += s.payload.size(); });
  const MonoTime start{};
  connection.open(start);
  const std::uint8_t chunk[3000] = {};
  connection.write(chunk, start);

  std::span<const std::uint8_t> rest(data, size);
  int step = 0;
  while (!rest.empty()) {
    auto length = ip_packet_length(rest);
    if (!length || !*length || **length > rest.size() || **length == 0) break;
    if (auto packet = parse_tcp_packet(rest.first(**length))) {
      connection.on_segment(packet->segment, start + std::chrono::milliseconds(step));
      std::uint8_t buffer[512];
      connection.read(buffer);
      connection.on_timer(start + std::chrono::seconds(step));
      connection.flush_ack();
    }
    rest = rest.subspan(**length);
    ++step;
  }
  connection.close(start + std::chrono::seconds(step));
  return 0;
}
