#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <string>

#include <libsoup/soup.h>

namespace korvane::shell::browser {

// Accepts the browser shell's connections on 127.0.0.1 and hands them to the HTTP server, with
// two bounds on connections that have not yet shown the run's token: at most
// `max_untrusted` of them at once (the oldest is closed to make room for a new one), and each
// is closed `untrusted_lifetime` after it was accepted. When the process runs out of file
// descriptors the guard closes the oldest untrusted connection and tries again shortly, so
// the listener never stops taking connections.
//
// Lives on the thread of the thread-default GLib main context at creation.
class ConnectionGuard {
 public:
  struct Limits {
    std::size_t max_untrusted = 64;
    std::chrono::milliseconds untrusted_lifetime = std::chrono::seconds(5);
  };

  static std::expected<std::unique_ptr<ConnectionGuard>, std::string> listen(SoupServer* server, std::uint16_t port,
                                                                            Limits limits);
  ~ConnectionGuard();
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;

  std::uint16_t port() const { return port_; }

  // The request's connection showed the token: it is no longer bounded.
  void trust(SoupServerMessage* msg);

  struct Connection;

 private:
  ConnectionGuard(SoupServer* server, GSocket* listener, std::uint16_t port, Limits limits);
  void watch();
  void accept_all();
  void close_oldest_untrusted();
  void forget(Connection* connection);

  SoupServer* server_;
  GSocket* listener_;
  std::uint16_t port_;
  Limits limits_;
  GSource* accept_source_ = nullptr;
  guint retry_source_ = 0;
  std::list<std::unique_ptr<Connection>> untrusted_;  // oldest first
};

}  // namespace korvane::shell::browser
