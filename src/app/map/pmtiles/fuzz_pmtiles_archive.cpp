// Feeds arbitrary bytes to the pack reader as a whole archive file: header, directories, leaf
// directories, metadata and tiles must all be refused cleanly when damaged.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/map/pack_meta.hpp"
#include "app/map/pmtiles/directory.hpp"
#include "app/map/pmtiles/reader.hpp"
#include "app/map/pmtiles/tile_id.hpp"

using namespace korvane::app::map;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)pmtiles::decode_directory(std::string_view(reinterpret_cast<const char*>(data), size));

  const int fd = ::memfd_create("pack", 0);
  if (fd < 0) return 0;
  for (std::size_t done = 0; done < size;) {
    const ssize_t wrote = ::write(fd, data + done, size - done);
    if (wrote <= 0) break;
    done += static_cast<std::size_t>(wrote);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  (void)read_pmtiles_metadata(path);
  if (auto reader = pmtiles::ArchiveReader::open(path)) {
    // The first tiles of the low zoom levels, then a few far ids through every directory level.
    for (std::uint64_t id = 0; id < 64; ++id) (void)(*reader)->tile_by_id(id);
    for (std::uint64_t id : {std::uint64_t{1} << 20, std::uint64_t{1} << 40, ~std::uint64_t{0}})
      (void)(*reader)->tile_by_id(id);
  }
  ::close(fd);
  return 0;
}
