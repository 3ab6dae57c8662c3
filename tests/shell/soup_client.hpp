#pragma once

// A small HTTP and WebSocket client on libsoup for the shells' tests. It runs its own GLib main
// context on the calling thread; the shell under test runs on another thread.

#include <libsoup/soup.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/slowdown.hpp"

namespace korvane::shell::testing {

struct HttpAnswer {
  int status = 0;
  std::string body;
  std::string content_type;
  std::optional<std::string> set_cookie;
  std::optional<std::string> security_policy;
  std::optional<std::string> frame_options;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class SoupClient {
 public:
  SoupClient();
  ~SoupClient();
  SoupClient(const SoupClient&) = delete;
  SoupClient& operator=(const SoupClient&) = delete;

  HttpAnswer request(const std::string& method, const std::string& url, const Headers& headers = {},
                     const std::string& body = {});

  // Runs the client's loop until `done` holds or `timeout` passes; the result of `done`.
  bool wait_until(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = ::korvane::testing::patient(std::chrono::milliseconds(10'000)));

  // A WebSocket, or the HTTP status that refused the upgrade.
  struct Socket {
    SoupWebsocketConnection* connection = nullptr;
    int refused_status = 0;
    std::vector<std::string> received;
    bool closed = false;
    ~Socket() {
      if (connection == nullptr) return;
      g_signal_handlers_disconnect_by_data(connection, this);
      g_object_unref(connection);
    }
  };
  std::unique_ptr<Socket> connect(const std::string& url, const Headers& headers = {},
                                  const std::optional<std::string>& origin = std::nullopt);
  void close(Socket& socket);

 private:
  GMainContext* context_;
  SoupSession* session_;
};

}  // namespace korvane::shell::testing
