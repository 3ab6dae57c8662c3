#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace korvane::testing {

// A loopback HTTPS front for a plain stand-in: accepts TLS on 127.0.0.1 with a fresh
// self-signed certificate and relays every connection's bytes to 127.0.0.1:`backend_port`.
// Clients trust it through `ca_file()`.
class TlsRelay {
 public:
  explicit TlsRelay(std::uint16_t backend_port);
  ~TlsRelay();
  TlsRelay(const TlsRelay&) = delete;
  TlsRelay& operator=(const TlsRelay&) = delete;

  // "https://127.0.0.1:PORT" followed by `path`.
  std::string url(std::string_view path = "") const;
  // The certificate in PEM, for the client's trust store.
  const std::filesystem::path& ca_file() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::testing
