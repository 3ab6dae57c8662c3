// Reads arbitrary bytes as the known-device file: every input gives a list, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/devices/known_devices.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto known = korvane::app::KnownDevices::from_text(text, std::nullopt);
  (void)known->is_known("00008101-000A4D2E1E88001E");
  return 0;
}
