/*
 * Runs a loopback HTTP/1.1 server on a port the system picks. The constructor binds and starts an
 * accepting thread, which gives each connection its own thread running serve. serve parses each
 * request from the socket and hands it to answer, which records it and picks a scripted or
 * computed response under the shared mutex. serve then writes that response with any scripted
 * delay, pause, truncation or close. The mutex guards the routes, the record, and the lists of
 * connection threads and sockets, which the destructor takes over to shut every connection down
 * and join its thread.
 */
#include "support/http_standin.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <sstream>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <zlib.h>

namespace korvane::testing {
namespace {

// Case-insensitive equality for header names and values. The cast to unsigned char keeps
// std::tolower defined for bytes above 127.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Gives the status-line text. Any code not listed gets the generic word "Status", so 418 yields
// "HTTP/1.1 418 Status".
std::string reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

// Keeps the order in which the headers arrived, duplicates included. The result is empty when no
// header matches.
std::vector<std::string> RecordedRequest::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) values.push_back(v);
  }
  return values;
}

struct HttpStandIn::Impl {
  // A route is either a script (the responses plus the index of the next one to use) or a handler.
  // When a handler is set, it wins over the script.
  struct Route {
    std::vector<ScriptedResponse> responses;
    std::size_t next = 0;
    std::function<ScriptedResponse(const RecordedRequest&)> handler;
  };

  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  std::thread acceptor_thread;
  // Set by the destructor. The accept loop and each serve loop check it between requests, not
  // during blocking reads.
  std::atomic<bool> stopping{false};
  // Mutable so that const readers such as requests() can lock it. It also serializes socket
  // shutdown between connection threads and the destructor.
  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::vector<RecordedRequest> recorded;
  std::vector<std::thread> connections;
  // Shared with the connection threads so the destructor can shut a socket down while its thread
  // is blocked reading it.
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> sockets;

  // Records the request before routing, so unmatched requests are recorded too.
  ScriptedResponse answer(const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    recorded.push_back(request);
    // Routes match on the path only: "/index?x=1" looks up "/index". Without a '?', find returns
    // npos and substr keeps the whole target.
    const auto path = request.target.substr(0, request.target.find('?'));
    auto it = routes.find({request.method, path});
    if (it == routes.end()) return ScriptedResponse{404, {}, "not found"};
    auto& route = it->second;
    // The handler runs under the lock, so it must not call route or requests on this server, or it
    // deadlocks.
    if (route.handler) return route.handler(request);
    // Clamps to the last script entry so it repeats. With three responses, requests 1 to 3 get
    // entries 0 to 2, and every later request gets entry 2.
    const auto index = std::min(route.next, route.responses.size() - 1);
    ++route.next;
    return route.responses[index];
  }

  // Handles keep-alive by reading requests one after another on the same socket. It stops when a
  // read fails, the server stops, the client asked to close, or the response must end the
  // connection.
  void serve(asio::ip::tcp::socket& socket) {
    try {
      asio::streambuf buffer;
      while (!stopping) {
        asio::error_code ec;
        // Reads until the end of the header block. The buffer may already hold part or all of the
        // body, and even the next request, past the blank line.
        asio::read_until(socket, buffer, "\r\n\r\n", ec);
        if (ec) return;
        std::istream in(&buffer);
        RecordedRequest request;
        std::string line;
        std::getline(in, line);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream first(line);
        std::string version;
        // Splits "GET /path HTTP/1.1" into method, target and version. The version is read only to
        // consume it.
        first >> request.method >> request.target >> version;
        std::size_t content_length = 0;
        bool close_after = false;
        // Stops at the blank line, which getline yields as "\r", or as an empty line when there is
        // no CR.
        while (std::getline(in, line) && line != "\r" && !line.empty()) {
          if (line.back() == '\r') line.pop_back();
          const auto colon = line.find(':');
          // Lines without a colon are skipped, not rejected.
          if (colon == std::string::npos) continue;
          std::string name = line.substr(0, colon);
          std::string value = line.substr(colon + 1);
          value.erase(0, value.find_first_not_of(" \t"));
          // A non-numeric Content-Length makes stoul throw, which ends the connection through the
          // catch below.
          if (iequals(name, "content-length")) content_length = std::stoul(value);
          // Only the exact value "close" (in any case) counts; a list such as "close, x" does not.
          if (iequals(name, "connection") && iequals(value, "close")) close_after = true;
          request.headers.emplace_back(std::move(name), std::move(value));
        }
        // Reads only the part of the body not already buffered. With 10 body bytes buffered and
        // Content-Length 25, it reads exactly 15 more.
        if (buffer.size() < content_length) {
          asio::read(socket, buffer, asio::transfer_exactly(content_length - buffer.size()), ec);
          if (ec) return;
        }
        request.body.resize(content_length);
        // Takes exactly the body, leaving any further buffered bytes for the next request's
        // read_until.
        in.read(request.body.data(), static_cast<std::streamsize>(content_length));

        const ScriptedResponse response = answer(request);
        // The delay comes before any byte of the response, so the client sees no status line while
        // it waits.
        if (response.delay.count() > 0) std::this_thread::sleep_for(response.delay);
        std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_phrase(response.status) + "\r\n";
        bool has_length = false;
        for (const auto& [n, v] : response.headers) {
          head += n + ": " + v + "\r\n";
          has_length = has_length || iequals(n, "content-length");
        }
        // A scripted Content-Length header wins. Otherwise the real body size is declared, unless
        // declare_length is false.
        if (!has_length && response.declare_length) {
          head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
        }
        // With no length at all, the body ends when the connection closes, so the response
        // announces Connection: close and serve closes after writing.
        const bool close_delimited = !has_length && !response.declare_length;
        if (close_delimited) head += "Connection: close\r\n";
        head += "\r\n";
        asio::write(socket, asio::buffer(head), ec);
        if (ec) return;
        // HEAD gets headers only, and the connection then stays open unless the client asked to
        // close.
        if (request.method != "HEAD") {
          // abort_after_bytes cuts the body short: a 100-byte body with abort_after_bytes 40 sends
          // 40 bytes and then closes.
          const std::size_t sent = response.abort_after_bytes ? std::min(*response.abort_after_bytes, response.body.size())
                                                              : response.body.size();
          // Splits the body at pause_at_byte. With 100 bytes to send and a pause at 30, it writes
          // 30, sleeps for pause, then writes the other 70. A pause at or beyond the end means a
          // single write.
          const std::size_t first = std::min(sent, response.pause_at_byte.value_or(sent));
          asio::write(socket, asio::buffer(response.body.data(), first), ec);
          if (!ec && first < sent) {
            std::this_thread::sleep_for(response.pause);
            asio::write(socket, asio::buffer(response.body.data() + first, sent - first), ec);
          }
          // A write error, a truncated body or a close-delimited body each end the connection.
          if (ec || response.abort_after_bytes || close_delimited) return;
        }
        if (close_after) return;
      }
    } catch (const std::exception&) {
      // A malformed request ends its connection.
    }
  }
};

// Binds port 0 on loopback so the system picks a free port, then reads back the actual port for
// url().
HttpStandIn::HttpStandIn() : impl_(std::make_unique<Impl>()) {
  using asio::ip::tcp;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // The accept loop captures the raw Impl pointer; the destructor joins this thread before impl_
  // is destroyed.
  impl_->acceptor_thread = std::thread([impl = impl_.get()] {
    while (!impl->stopping) {
      asio::error_code ec;
      auto socket = std::make_shared<tcp::socket>(impl->io);
      impl->acceptor.accept(*socket, ec);
      // The destructor's own wake-up connection lands here with stopping already set, ending the
      // loop.
      if (ec || impl->stopping) return;
      std::lock_guard lock(impl->mutex);
      // Registers the socket before its thread starts, so the destructor can always reach it.
      impl->sockets.push_back(socket);
      impl->connections.emplace_back([impl, socket] {
        impl->serve(*socket);
        asio::error_code ignored;
        // Under the lock: the destructor shuts these sockets down from its own thread.
        std::lock_guard closing(impl->mutex);
        socket->shutdown(tcp::socket::shutdown_both, ignored);
        socket->close(ignored);
      });
    }
  });
}

// Order matters. It sets the stop flag first, then wakes and joins the acceptor so no new
// connections appear. Next it shuts every socket down so blocked reads in serve fail, and then it
// joins those threads.
HttpStandIn::~HttpStandIn() {
  impl_->stopping = true;
  asio::error_code ec;
  // Wake the blocking accept with a connection of our own, then close.
  {
    asio::ip::tcp::socket poke(impl_->io);
    // The accept loop returns because stopping is already set when this connection arrives; a
    // failed connect is ignored.
    poke.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
  }
  impl_->acceptor_thread.join();
  impl_->acceptor.close(ec);
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(impl_->mutex);
    // Moves the threads out under the lock and joins them outside it, since each connection thread
    // takes the lock to close its socket.
    connections = std::move(impl_->connections);
    for (auto& socket : impl_->sockets) socket->shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  }
  for (auto& t : connections) t.join();
}

// Replacing a route resets its script index to zero.
void HttpStandIn::route(std::string method, std::string path, std::vector<ScriptedResponse> responses) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{std::move(method), std::move(path)}] = Impl::Route{std::move(responses), 0, {}};
}

// Replaces any script registered for the same method and path.
void HttpStandIn::route(std::string method, std::string path,
                        std::function<ScriptedResponse(const RecordedRequest&)> handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{std::move(method), std::move(path)}] = Impl::Route{{}, 0, std::move(handler)};
}

std::string HttpStandIn::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Returns a copy, so callers can inspect it while connections keep recording.
std::vector<RecordedRequest> HttpStandIn::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::function<ScriptedResponse(const RecordedRequest&)> compressing(std::string body) {
  return [body = std::move(body)](const RecordedRequest& request) {
    bool offers_gzip = false;
    // Any Accept-Encoding value containing the substring "gzip" counts as an offer, across all
    // such headers.
    for (const auto& value : request.header_values("accept-encoding")) offers_gzip |= value.find("gzip") != std::string::npos;
    if (!offers_gzip) return ScriptedResponse{.body = body};
    z_stream stream{};
    // 16 + MAX_WBITS makes zlib write a gzip wrapper rather than a raw zlib stream.
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound sizes the output so a single Z_FINISH call can complete the stream; total_out
    // then gives the actual length.
    std::string compressed(deflateBound(&stream, body.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    stream.avail_in = static_cast<uInt>(body.size());
    stream.next_out = reinterpret_cast<Bytef*>(compressed.data());
    stream.avail_out = static_cast<uInt>(compressed.size());
    deflate(&stream, Z_FINISH);
    compressed.resize(stream.total_out);
    deflateEnd(&stream);
    // No Content-Length is scripted here, so serve declares the compressed size.
    return ScriptedResponse{.headers = {{"Content-Encoding", "gzip"}}, .body = std::move(compressed)};
  };
}

}  // namespace korvane::testing
