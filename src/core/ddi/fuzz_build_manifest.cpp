// Feeds arbitrary bytes to the build-manifest reader of disk-image folders: the property list,
// the first identity naming both files, and the paths' check.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/ddi/ddi_folder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)korvane::core::ddi::read_manifest_paths(std::span<const std::uint8_t>(data, size), "Restore/BuildManifest.plist");
  return 0;
}
