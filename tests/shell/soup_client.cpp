/*
 * Implements SoupClient on a private GLib main context that is made thread-default for the calling
 * thread, so the session's asynchronous work is dispatched only when this client iterates it.
 * request sends and reads synchronously and copies body, status and a few headers into an
 * HttpAnswer. connect and close start WebSocket work and then run the context through wait_until
 * until a flag set by a callback holds. The destructor pops the context again, so a client has to
 * be destroyed on the thread that made it.
 */
#include "soup_client.hpp"

#include <memory>

namespace korvane::shell::testing {

SoupClient::SoupClient() : context_(g_main_context_new()) {
  // The push comes before soup_session_new, so the session is created while this context is the
  // thread default.
  g_main_context_push_thread_default(context_);
  session_ = soup_session_new();
}

SoupClient::~SoupClient() {
  // Teardown runs in the reverse order of construction.
  g_object_unref(session_);
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

HttpAnswer SoupClient::request(const std::string& method, const std::string& url, const Headers& headers,
                               const std::string& body) {
  SoupMessage* message = soup_message_new(method.c_str(), url.c_str());
  SoupMessageHeaders* request_headers = soup_message_get_request_headers(message);
  // Headers are replaced, not appended, so a name given twice keeps its last value.
  for (const auto& [name, value] : headers) soup_message_headers_replace(request_headers, name.c_str(), value.c_str());
  if (!body.empty()) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    // Any non-empty body is sent as application/json.
    soup_message_set_request_body_from_bytes(message, "application/json", bytes);
    g_bytes_unref(bytes);
  }
  GError* error = nullptr;
  // Blocks until the whole answer body is read; there is no cancellable.
  GBytes* answer = soup_session_send_and_read(session_, message, nullptr, &error);
  HttpAnswer result;
  if (answer == nullptr) {
    // On failure the body carries the error text instead, and the status is still read from the
    // message below.
    result.body = error->message;
    g_error_free(error);
  } else {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(answer, &size));
    result.body.assign(data != nullptr ? data : "", size);
    g_bytes_unref(answer);
  }
  result.status = static_cast<int>(soup_message_get_status(message));
  SoupMessageHeaders* response_headers = soup_message_get_response_headers(message);
  // A missing header gives nothing, so tests can tell it apart from an empty one; only
  // Content-Type falls back to empty.
  const auto header = [&](const char* name) -> std::optional<std::string> {
    const char* value = soup_message_headers_get_one(response_headers, name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  };
  result.content_type = header("Content-Type").value_or("");
  result.set_cookie = header("Set-Cookie");
  result.security_policy = header("Content-Security-Policy");
  result.frame_options = header("X-Frame-Options");
  g_object_unref(message);
  return result;
}

bool SoupClient::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A do-nothing 10 ms timer wakes the blocking iteration below, so the deadline is checked even
  // when no other event comes.
  GSource* tick = g_timeout_source_new(10);
  g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(tick, context_);
  // done is checked before the first iteration, so a condition that already holds returns without
  // running the loop.
  bool result = done();
  while (!result && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(context_, TRUE);
    result = done();
  }
  // The timer is detached from the context and released before returning.
  g_source_destroy(tick);
  g_source_unref(tick);
  return result;
}

std::unique_ptr<SoupClient::Socket> SoupClient::connect(const std::string& url, const Headers& headers,
                                                        const std::optional<std::string>& origin) {
  auto socket = std::make_unique<Socket>();
  SoupMessage* message = soup_message_new("GET", url.c_str());
  SoupMessageHeaders* request_headers = soup_message_get_request_headers(message);
  for (const auto& [name, value] : headers) soup_message_headers_replace(request_headers, name.c_str(), value.c_str());
  struct Attempt {
    Socket* socket;
    bool done = false;
  } attempt{socket.get()};
  soup_session_websocket_connect_async(
      session_, message, origin ? origin->c_str() : nullptr, nullptr, G_PRIORITY_DEFAULT, nullptr,
      [](GObject* session, GAsyncResult* result, gpointer data) {
        auto& pending = *static_cast<Attempt*>(data);
        // The error is dropped; a null connection stands for a refused or failed upgrade.
        pending.socket->connection = soup_session_websocket_connect_finish(SOUP_SESSION(session), result, nullptr);
        pending.done = true;
      },
      &attempt);
  wait_until([&] { return attempt.done; });
  if (socket->connection == nullptr) {
    // With no connection, the handshake's HTTP status is kept so a test can check which status
    // refused it.
    socket->refused_status = static_cast<int>(soup_message_get_status(message));
  } else {
    // The unary plus turns each captureless lambda into a plain function pointer for G_CALLBACK.
    // Every incoming message is copied into received.
    g_signal_connect(socket->connection, "message",
                     G_CALLBACK(+[](SoupWebsocketConnection*, gint, GBytes* bytes, gpointer data) {
                       gsize size = 0;
                       const auto* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
                       static_cast<Socket*>(data)->received.emplace_back(text, size);
                     }),
                     socket.get());
    // Sets the flag that close() waits on.
    g_signal_connect(socket->connection, "closed", G_CALLBACK(+[](SoupWebsocketConnection*, gpointer data) {
                       static_cast<Socket*>(data)->closed = true;
                     }),
                     socket.get());
  }
  g_object_unref(message);
  return socket;
}

void SoupClient::close(Socket& socket) {
  // A refused socket has nothing to close.
  if (socket.connection == nullptr) return;
  soup_websocket_connection_close(socket.connection, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
  wait_until([&] { return socket.closed; });
  // Handlers are removed before the unref so no callback reaches the Socket afterwards, and the
  // null pointer keeps Socket's destructor from releasing the connection a second time.
  g_signal_handlers_disconnect_by_data(socket.connection, &socket);
  g_object_unref(socket.connection);
  socket.connection = nullptr;
}

}  // namespace korvane::shell::testing
