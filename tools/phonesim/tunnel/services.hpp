#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "phonesim/tunnel/lwip_peer.hpp"

// Plain services for the tunnel peer.
namespace phonesim::tunnel {

// Sends back every byte it receives, until the other end finishes.
ServiceHandler echo_service();

struct SinkTotals {
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<bool> finished{false};
};
// Reads and counts everything until the other end finishes.
ServiceHandler sink_service(std::shared_ptr<SinkTotals> totals);

// Sends `count` bytes of `pattern_byte(i)`, finishes its sending side, and keeps the connection
// until the other end finishes.
ServiceHandler source_service(std::uint64_t count);
std::uint8_t pattern_byte(std::uint64_t index);

}  // namespace phonesim::tunnel
