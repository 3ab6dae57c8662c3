#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvane::testing {

// One scripted answer of the stand-in.
struct ScriptedResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};            // before the status line
  std::optional<std::size_t> abort_after_bytes;  // close the connection after this much body
  // False: no Content-Length is sent (unless scripted); the body ends when the connection closes.
  bool declare_length = true;
  std::optional<std::size_t> pause_at_byte;      // stop sending here for `pause`, then go on
  std::chrono::milliseconds pause{0};
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Every value of a header, compared without regard to case.
  std::vector<std::string> header_values(std::string_view name) const;
};

// A loopback HTTP/1.1 server for tests: answers by script, records every request. Routes are
// matched by method and path (query excluded); unmatched requests get 404.
class HttpStandIn {
 public:
  HttpStandIn();
  ~HttpStandIn();
  HttpStandIn(const HttpStandIn&) = delete;
  HttpStandIn& operator=(const HttpStandIn&) = delete;

  // Answers the next requests for this route in order; the last answer repeats.
  void route(std::string method, std::string path, std::vector<ScriptedResponse> responses);
  void route(std::string method, std::string path, ScriptedResponse response) {
    route(std::move(method), std::move(path), std::vector<ScriptedResponse>{std::move(response)});
  }
  // Computes the answer from the request instead.
  void route(std::string method, std::string path, std::function<ScriptedResponse(const RecordedRequest&)> handler);

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(std::string_view path = "") const;
  std::vector<RecordedRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// Answers `body` as a compressing server does: gzip-compressed, with Content-Encoding and the
// compressed length, when the request offers gzip; as it is otherwise.
std::function<ScriptedResponse(const RecordedRequest&)> compressing(std::string body);

}  // namespace korvane::testing
