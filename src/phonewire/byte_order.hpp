#pragma once

#include <cstdint>
#include <vector>

namespace phonewire {

// Big-endian (network order) reads and writes of `width` bytes, for the wire formats that use it.
inline std::uint32_t load_be(const std::uint8_t* p, int width) {
  std::uint32_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

inline void put_be(std::vector<std::uint8_t>& out, std::uint32_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace phonewire
