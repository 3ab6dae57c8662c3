#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::base::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Which redirects a request follows.
enum class Redirects {
  follow,       // any, up to ten
  same_origin,  // only those to the request's own scheme, host and port; others fail
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Per-request settings that replace the client's.
  std::optional<std::chrono::milliseconds> timeout;  // the whole exchange, body included
  // The most body bytes of a successful (2xx) answer, held or streamed: a declared
  // Content-Length above it fails before any body is read, and a body that grows past it
  // (declared or not) fails as soon as it does. Holding a body is capped by the client's
  // `max_body_bytes` whatever this says.
  std::optional<std::uint64_t> max_body_bytes;
  Redirects redirects = Redirects::follow;
  // The body exactly as sent: asks for the identity encoding and never decodes a compressed
  // answer, so a file's listed size and digest are checked against the bytes that arrived.
  bool as_sent = false;
};

// The scheme, host and port of an absolute http or https address, lower case, with the
// scheme's default port filled in; nothing for anything else.
struct Origin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const Origin&, const Origin&) = default;
};
std::optional<Origin> origin_of(std::string_view url);

struct Response {
  long status = 0;
  Headers headers;  // names as the server sent them
  std::string body;

  // The first header with this name, compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Error {
  // `connect` also covers a time-out that ran out before the connection was made.
  enum class Kind { timeout, connect, tls, too_large, aborted, invalid_url, transport, redirect_refused };
  Kind kind;
  std::string message;
};

// Called with each body chunk as it arrives; returning false aborts the transfer.
using ChunkSink = std::function<bool(std::span<const char>)>;
// Called with bytes received so far and the expected total (0 when unknown).
using ProgressSink = std::function<void(std::uint64_t received, std::uint64_t total)>;
// Called once with the final status and headers before the first body byte is delivered (or at
// the end of a transfer without a body); returning false aborts the transfer.
using HeadCheck = std::function<bool(long status, const Headers& headers)>;

struct ClientConfig {
  std::optional<std::string> user_agent;
  std::optional<std::chrono::milliseconds> total_timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
  // The longest wait for anything from the server (the response head or the next body bytes);
  // a longer silence fails the transfer with a time-out.
  std::optional<std::chrono::milliseconds> idle_timeout;
  std::size_t max_body_bytes = std::size_t{512} << 20;  // bodies held in memory, in bytes
  // Certificates to trust instead of the system's (PEM file); none: the system's.
  std::optional<std::string> ca_file;
};

// A configured HTTP(S) client. Requests block the calling thread: run them on the blocking pool.
class Client {
 public:
  explicit Client(ClientConfig config) : config_(std::move(config)) {}

  std::expected<Response, Error> send(const Request& request) const;
  std::expected<Response, Error> get(std::string url) const { return send(Request{"GET", std::move(url), {}, {}}); }
  // Streams the body of a successful (2xx) answer to `on_chunk` instead of holding it; the body
  // of any other answer is dropped. The response's body stays empty.
  std::expected<Response, Error> stream(const Request& request, ChunkSink on_chunk, ProgressSink on_progress = {},
                                        HeadCheck on_head = {}) const;

  const ClientConfig& config() const { return config_; }

 private:
  ClientConfig config_;
};

// Builds clients; settings chain and the last value of each wins.
class ClientBuilder {
 public:
  ClientBuilder& user_agent(std::string agent) {
    config_.user_agent = std::move(agent);
    return *this;
  }
  ClientBuilder& timeout(std::chrono::milliseconds total) {
    config_.total_timeout = total;
    return *this;
  }
  ClientBuilder& connect_timeout(std::chrono::milliseconds connect) {
    config_.connect_timeout = connect;
    return *this;
  }
  ClientBuilder& max_body_bytes(std::size_t bytes) {
    config_.max_body_bytes = bytes;
    return *this;
  }
  ClientBuilder& ca_file(std::string path) {
    config_.ca_file = std::move(path);
    return *this;
  }
  ClientBuilder& idle_timeout(std::chrono::milliseconds silence) {
    config_.idle_timeout = silence;
    return *this;
  }
  Client build() const { return Client(config_); }

 private:
  ClientConfig config_;
};

}  // namespace korvane::base::http
