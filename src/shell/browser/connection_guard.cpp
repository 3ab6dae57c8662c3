#include "shell/browser/connection_guard.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"

namespace korvane::shell::browser {
namespace {

constexpr const char* log_target = "korvane_app::shell";
// Wait before accepting again after the process ran out of file descriptors, in milliseconds.
constexpr std::chrono::milliseconds descriptor_retry{100};
// Connections the system may hold for the listener before it accepts them.
constexpr gint listen_backlog = 128;

// "address:port" of a peer: tells the connections of one listener apart.
std::string peer_key(GSocketAddress* address) {
  // Non-inet addresses give an empty key.
  if (address == nullptr || !G_IS_INET_SOCKET_ADDRESS(address)) return {};
  auto* inet = G_INET_SOCKET_ADDRESS(address);
  gchar* host = g_inet_address_to_string(g_inet_socket_address_get_address(inet));
  std::string key = fmt::format("{}:{}", host, g_inet_socket_address_get_port(inet));
  g_free(host);
  return key;
}

// A timer on the thread-default main context (the shell's loop), like the guard's other sources.
guint add_timeout(std::chrono::milliseconds delay, GSourceFunc callback, gpointer data) {
  GSource* source = g_timeout_source_new(static_cast<guint>(delay.count()));
  // No destroy notify: the owner of `data` must remove the source before freeing it.
  g_source_set_callback(source, callback, data, nullptr);
  const guint id = g_source_attach(source, g_main_context_get_thread_default());
  g_source_unref(source);
  return id;
}

void remove_source(guint id) {
  // An id whose source already ran to completion finds nothing, so this does nothing then.
  if (GSource* source = g_main_context_find_source_by_id(g_main_context_get_thread_default(), id)) g_source_destroy(source);
}

}  // namespace

struct ConnectionGuard::Connection {
  // The server dropped the connection.
  static void gone(gpointer data, GObject*) {
    auto* connection = static_cast<Connection*>(data);
    connection->guard->forget(connection);
  }
  void stop_watching() { g_object_weak_unref(G_OBJECT(stream), gone, this); }

  ConnectionGuard* guard;
  GSocketConnection* stream;  // not owned: the server holds it; the weak reference says when it goes
  std::string peer;
  // 0 means no pending lifetime timer.
  guint timer = 0;
};

ConnectionGuard::ConnectionGuard(SoupServer* server, GSocket* listener, std::uint16_t port, Limits limits)
    : server_(server), listener_(listener), port_(port), limits_(limits) {}

std::expected<std::unique_ptr<ConnectionGuard>, std::string> ConnectionGuard::listen(SoupServer* server,
                                                                                    std::uint16_t port, Limits limits) {
  GError* error = nullptr;
  GSocket* socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error);
  if (socket != nullptr) {
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* address = g_inet_socket_address_new(loopback, port);
    g_socket_set_listen_backlog(socket, listen_backlog);
    // The backlog must be set before `g_socket_listen`. Passing TRUE allows the address to be
    // reused.
    const bool ok = g_socket_bind(socket, address, TRUE, &error) && g_socket_listen(socket, &error);
    g_object_unref(address);
    g_object_unref(loopback);
    if (!ok) g_clear_object(&socket);
  }
  if (socket == nullptr) {
    std::string why = fmt::format("cannot listen on 127.0.0.1:{}: {}", port, error->message);
    g_error_free(error);
    return std::unexpected(why);
  }
  g_socket_set_blocking(socket, FALSE);
  GSocketAddress* bound = g_socket_get_local_address(socket, nullptr);
  // With `port` 0 the system picks a free port, so the real one is read back from the bound
  // socket.
  const auto actual = static_cast<std::uint16_t>(g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound)));
  g_object_unref(bound);
  std::unique_ptr<ConnectionGuard> guard(new ConnectionGuard(server, socket, actual, limits));
  guard->watch();
  return guard;
}

ConnectionGuard::~ConnectionGuard() {
  // Cancels every timer and weak reference, since both would call back into this guard. The
  // streams themselves stay with the server.
  for (auto& connection : untrusted_) {
    if (connection->timer != 0) remove_source(connection->timer);
    connection->stop_watching();
  }
  untrusted_.clear();
  if (accept_source_ != nullptr) {
    g_source_destroy(accept_source_);
    g_source_unref(accept_source_);
  }
  if (retry_source_ != 0) remove_source(retry_source_);
  g_socket_close(listener_, nullptr);
  g_object_unref(listener_);
}

void ConnectionGuard::watch() {
  accept_source_ = g_socket_create_source(listener_, G_IO_IN, nullptr);
  g_source_set_callback(accept_source_, G_SOURCE_FUNC(+[](GSocket*, GIOCondition, gpointer data) -> gboolean {
                          static_cast<ConnectionGuard*>(data)->accept_all();
                          return G_SOURCE_CONTINUE;
                        }),
                        this, nullptr);
  g_source_attach(accept_source_, g_main_context_get_thread_default());
}

void ConnectionGuard::accept_all() {
  // Loops until accept fails, typically with would-block on the non-blocking listener, so one
  // wakeup drains every queued connection.
  for (;;) {
    GError* error = nullptr;
    GSocket* socket = g_socket_accept(listener_, nullptr, &error);
    if (socket == nullptr) {
      const bool out_of_descriptors = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TOO_MANY_OPEN_FILES);
      if (out_of_descriptors) {
        KLOG(warn, log_target, "out of file descriptors; closing the oldest connection without a token");
        close_oldest_untrusted();
        // Stop watching (the listener stays readable) and try again shortly.
        g_source_destroy(accept_source_);
        g_source_unref(accept_source_);
        accept_source_ = nullptr;
        // Clearing `retry_source_` before `watch` keeps the destructor from destroying a source
        // that removes itself by returning G_SOURCE_REMOVE.
        retry_source_ = add_timeout(descriptor_retry, +[](gpointer data) -> gboolean {
          auto* self = static_cast<ConnectionGuard*>(data);
          self->retry_source_ = 0;
          self->watch();
          return G_SOURCE_REMOVE;
        }, this);
      } else if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
        KLOG(debug, log_target, "accept failed", {"error", error->message});
      }
      g_error_free(error);
      return;
    }
    // For example, with `max_untrusted` 8 and 8 held, the oldest is shut down and forgotten before
    // the new one is added, so the list holds 8 again.
    if (untrusted_.size() >= limits_.max_untrusted) close_oldest_untrusted();

    GSocketConnection* stream = g_socket_connection_factory_create_connection(socket);
    GSocketAddress* local = g_socket_get_local_address(socket, nullptr);
    GSocketAddress* remote = g_socket_get_remote_address(socket, nullptr);
    auto connection = std::make_unique<Connection>(Connection{this, stream, peer_key(remote)});
    Connection* raw = connection.get();
    // Registered before handing the stream to the server, so a stream the server refuses and frees
    // at the final unref still forgets its entry.
    g_object_weak_ref(G_OBJECT(stream), Connection::gone, raw);
    // Only shuts the socket down; the entry stays until the server drops the stream and `gone`
    // forgets it.
    raw->timer = add_timeout(limits_.untrusted_lifetime, +[](gpointer data) -> gboolean {
      auto* expired = static_cast<Connection*>(data);
      expired->timer = 0;
      KLOG(debug, log_target, "closing a connection that showed no token");
      g_socket_shutdown(g_socket_connection_get_socket(expired->stream), TRUE, TRUE, nullptr);
      return G_SOURCE_REMOVE;
    }, raw);
    untrusted_.push_back(std::move(connection));

    GError* accept_error = nullptr;
    if (!soup_server_accept_iostream(server_, G_IO_STREAM(stream), local, remote, &accept_error)) {
      KLOG(debug, log_target, "connection not taken", {"error", accept_error->message});
      g_error_free(accept_error);
    }
    if (local != nullptr) g_object_unref(local);
    if (remote != nullptr) g_object_unref(remote);
    g_object_unref(socket);
    g_object_unref(stream);  // the server holds it now (or nobody, which forgets it)
  }
}

void ConnectionGuard::close_oldest_untrusted() {
  if (untrusted_.empty()) return;
  Connection* oldest = untrusted_.front().get();
  g_socket_shutdown(g_socket_connection_get_socket(oldest->stream), TRUE, TRUE, nullptr);
  // The weak reference must be removed before `forget` frees the entry, or the server dropping the
  // stream later would call `gone` with a freed pointer.
  oldest->stop_watching();
  forget(oldest);
}

void ConnectionGuard::trust(SoupServerMessage* msg) {
  const std::string peer = peer_key(soup_server_message_get_remote_address(msg));
  // The message exposes only the remote address, so the entry is found by its "address:port" key;
  // only the first match is removed.
  for (auto& connection : untrusted_) {
    if (connection->peer != peer) continue;
    connection->stop_watching();
    forget(connection.get());
    return;
  }
}

void ConnectionGuard::forget(Connection* connection) {
  if (connection->timer != 0) remove_source(connection->timer);
  // Erasing the unique_ptr frees the Connection, so callers must not use the pointer afterwards.
  untrusted_.remove_if([connection](const auto& held) { return held.get() == connection; });
}

}  // namespace korvane::shell::browser
