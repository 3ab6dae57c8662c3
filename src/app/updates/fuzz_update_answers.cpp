// Feeds arbitrary bytes to the readers of what the update service and the package installer
// send: the update manifest, and installer output read by read (the input split in two).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "app/support/apple_devices.hpp"
#include "app/updates/service_updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)korvane::app::updates::read_update_manifest(text, "linux-x86_64");
  korvane::app::support::ProgressParser parser;
  const auto half = text.size() / 2;
  (void)parser.feed(std::span<const char>(text.data(), half));
  (void)parser.feed(std::span<const char>(text.data() + half, text.size() - half));
  return 0;
}
