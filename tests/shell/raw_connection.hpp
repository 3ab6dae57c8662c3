#pragma once

// A plain TCP connection to a local port, for probes that send what no HTTP client would: a
// head without its body, a hand-made WebSocket frame, or nothing at all.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::shell::testing {

class RawConnection {
 public:
  // Connects to 127.0.0.1:port; `connected()` says whether that worked.
  explicit RawConnection(std::uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Reads until `text` has arrived (true), the peer ends the connection or `timeout` passes.
  bool read_until(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Reads until the peer ends the connection (true) or `timeout` passes.
  bool wait_for_end(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  const std::string& received() const { return received_; }

 private:
  // One read; nothing when it timed out, 0 at the end of the stream.
  std::optional<long> read_some(std::chrono::milliseconds timeout);

  int fd_ = -1;
  std::string received_;
};

// A masked client frame (mask key zero, so the payload goes as it stands).
std::string websocket_frame(bool fin, unsigned opcode, std::uint64_t payload_size);

}  // namespace korvane::shell::testing
