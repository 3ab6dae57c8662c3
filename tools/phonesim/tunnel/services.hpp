#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/async/notify.hpp"
#include "phonesim/tunnel/lwip_peer.hpp"

// Plain services for the tunnel peer.
namespace phonesim::tunnel {

// Sends back every byte it receives, until the other end finishes.
ServiceHandler echo_service();

struct SinkTotals {
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<bool> finished{false};
  std::atomic<bool> failed{false};  // the stream ended with an error (a reset), not the other end finishing
};
// Reads and counts everything until the other end finishes.
ServiceHandler sink_service(std::shared_ptr<SinkTotals> totals);
// The same, but reads nothing until `release` is notified: the window it offers fills and closes.
ServiceHandler held_sink_service(std::shared_ptr<SinkTotals> totals, std::shared_ptr<korvane::base::Notify> release);

// Sends `count` bytes of `pattern_byte(i)`, finishes its sending side, and keeps the connection
// until the other end finishes.
ServiceHandler source_service(std::uint64_t count);
std::uint8_t pattern_byte(std::uint64_t index);

}  // namespace phonesim::tunnel
