// Feeds arbitrary bytes to the multiplexer answer path: header, body, device list and the
// conversion of every entry.
#include <cstddef>
#include <cstdint>
#include <span>

#include "phonewire/usbmuxd/device.hpp"
#include "phonewire/usbmuxd/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace phonewire::usbmuxd;
  if (size < kHeaderSize) return 0;
  const auto header = decode_header(std::span<const std::uint8_t, kHeaderSize>(data, kHeaderSize));
  const auto announced = body_size(header);
  if (!announced) return 0;
  const std::span<const std::uint8_t> body(data + kHeaderSize, std::min(*announced, size - kHeaderSize));
  auto answer = decode_answer_body(body);
  if (!answer) return 0;
  if (auto raw = parse_device_list(*answer)) convert_devices(*raw);
  return 0;
}
