#include "shell/browser/browser_shell.hpp"

#include <libsoup/soup.h>

#include <asio/post.hpp>
#include <fmt/format.h>

#include "app/dispatch/command_result.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/map/respond_pack_request.hpp"
#include "base/json/strict.hpp"
#include "base/log/log.hpp"
#include "platform/clipboard.hpp"
#include "platform/shell_open.hpp"
#include "shell/browser/access.hpp"
#include "shell/browser/connection_guard.hpp"
#include "shell/browser/message_limit.hpp"
#include "shell/browser/page_clipboard.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/map_origins.hpp"

namespace korvane::shell::browser {
namespace {

constexpr const char* log_target = "korvane_app::shell";
constexpr std::string_view bridge_path = "/__bridge";
constexpr std::string_view hooks_prefix = "/__test/";
constexpr std::string_view pack_prefix = "/pack/";
// Largest command message the page may send, in bytes (a long route plan fits many times),
// whole or in fragments.
constexpr guint64 max_message_bytes = 8 * 1024 * 1024;
// Largest request body, in bytes: only a test hook's dialog answer has one.
constexpr goffset max_hook_body_bytes = 64 * 1024;
// A pack address may carry the token as its first segment, "/pack/~TOKEN/...": the page adds a
// tile's coordinates to the address, so it cannot use the query.
constexpr std::string_view pack_token_mark = "~";

using GMainContextRef = std::shared_ptr<GMainContext>;

std::optional<std::string_view> header(SoupMessageHeaders* headers, const char* name) {
  const char* value = soup_message_headers_get_one(headers, name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

void respond(SoupServerMessage* msg, int status, std::string_view mime, std::string_view body,
             SoupMemoryUse memory = SOUP_MEMORY_COPY) {
  soup_server_message_set_status(msg, static_cast<guint>(status), nullptr);
  const std::string type(mime);
  soup_server_message_set_response(msg, type.empty() ? nullptr : type.c_str(), memory, body.data(), body.size());
}

void respond_text(SoupServerMessage* msg, int status, std::string_view text) {
  respond(msg, status, "text/plain; charset=utf-8", std::string(text) + "\n");
}

void respond_json(SoupServerMessage* msg, const nlohmann::json& value) {
  respond(msg, 200, "application/json", value.dump());
}

// libsoup hands over the path decoded; the page and pack lookups decode it themselves. The pack
// scheme takes its file's path as one segment, so its slashes are encoded too.
std::string encode_again(std::string_view decoded, bool slashes) {
  std::string encoded;
  for (const char c : decoded) {
    if (c == '%') encoded += "%25";
    else if (c == '/' && slashes) encoded += "%2F";
    else encoded += c;
  }
  return encoded;
}

std::string_view method_of(SoupServerMessage* msg) { return soup_server_message_get_method(msg); }

// What a request asks for: its path (a pack address without its token segment), and the token
// it presented there or in its query.
struct Target {
  std::string path;
  std::optional<std::string_view> token;
};

Target target_of(SoupServerMessage* msg, GHashTable* query) {
  const std::string_view path = g_uri_get_path(soup_server_message_get_uri(msg));
  Target target{std::string(path), std::nullopt};
  const std::string_view rest = path.substr(std::min(path.size(), pack_prefix.size()));
  if (path.starts_with(pack_prefix) && rest.starts_with(pack_token_mark)) {
    const std::size_t end = std::min(rest.find('/'), rest.size());
    target.token = rest.substr(pack_token_mark.size(), end - pack_token_mark.size());
    target.path = std::string(pack_prefix) + std::string(rest.substr(std::min(end + 1, rest.size())));
  }
  const auto* query_token = query != nullptr ? static_cast<const char*>(g_hash_table_lookup(query, "token")) : nullptr;
  if (query_token != nullptr) target.token = query_token;
  return target;
}

// Answers a request from its head alone and ends the connection, so that no byte of its body is
// read: the server would otherwise read the whole body before sending any answer.
void refuse_now(SoupServerMessage* msg, int status, std::string_view why) {
  GIOStream* stream = soup_server_message_steal_connection(msg);
  if (stream == nullptr) return;
  const std::string text = std::string(why) + "\n";
  auto* reply = new std::string(fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "X-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n{}",
      status, soup_status_get_phrase(static_cast<guint>(status)), text.size(), text));
  g_object_set_data_full(G_OBJECT(stream), "korvane-reply", reply, [](gpointer data) { delete static_cast<std::string*>(data); });
  g_output_stream_write_all_async(
      g_io_stream_get_output_stream(stream), reply->data(), reply->size(), G_PRIORITY_DEFAULT, nullptr,
      +[](GObject* output, GAsyncResult* result, gpointer data) {
        g_output_stream_write_all_finish(G_OUTPUT_STREAM(output), result, nullptr, nullptr);
        auto* written = static_cast<GIOStream*>(data);
        g_io_stream_close(written, nullptr, nullptr);
        g_object_unref(written);
      },
      stream);
}

std::string reply_text(const nlohmann::json& id, const app::Answer& answer) {
  return fmt::format(R"({{"id":{},"ok":{},"{}":{}}})", id.dump(), answer.ok ? "true" : "false",
                     answer.ok ? "value" : "error", answer.json);
}

}  // namespace

struct BrowserShell::State : std::enable_shared_from_this<BrowserShell::State> {
  app::AppHandle app;
  std::shared_ptr<app::map::PackService> packs;
  std::shared_ptr<MainThreadEvents> events;
  std::shared_ptr<TestHooks> hooks;          // only with the test switch
  std::shared_ptr<PageClipboard> clipboard;  // without it
  AssetLookup assets;
  AppContext context;
  GMainContextRef main_context;
  SoupServer* server = nullptr;
  std::unique_ptr<ConnectionGuard> guard;
  std::uint16_t port = 0;
  std::optional<AccessRule> access;
  std::string security_policy;
  // The connected page's socket and a number that changes with every connection, so that an
  // answer reaches only the page that asked.
  SoupWebsocketConnection* client = nullptr;
  std::uint64_t client_generation = 0;

  ~State() {
    drop_client();
    guard.reset();
    if (server != nullptr) {
      soup_server_disconnect(server);
      g_object_unref(server);
    }
  }

  void later(std::function<void(State&)> work) {
    post_to_main(main_context.get(), [weak = weak_from_this(), work = std::move(work)] {
      if (auto self = weak.lock()) work(*self);
    });
  }

  // ---- HTTP ----

  AccessRule::Request access_request(SoupServerMessage* msg, const Target& target) const {
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
    return {.host = header(headers, "Host"), .origin = header(headers, "Origin"), .token = target.token};
  }

  static void set_common_headers(SoupServerMessage* msg) {
    SoupMessageHeaders* response_headers = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(response_headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_replace(response_headers, "Cache-Control", "no-store");
    // The server ends a connection it was handed after one exchange: say so, so that no client
    // sends a second request into a closing connection. (The socket's upgrade answer replaces it.)
    soup_message_headers_replace(response_headers, "Connection", "close");
  }

  bool is_hook(std::string_view path) const { return hooks != nullptr && path.starts_with(hooks_prefix); }

  // Runs as soon as a request's head has arrived, before any body is read: a request refused
  // here is answered without reading its body.
  void check_head(SoupServerMessage* msg, GHashTable* query) {
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
    const SoupEncoding encoding = soup_message_headers_get_encoding(headers);
    const bool has_body = encoding == SOUP_ENCODING_CHUNKED || encoding == SOUP_ENCODING_EOF ||
                          (encoding == SOUP_ENCODING_CONTENT_LENGTH && soup_message_headers_get_content_length(headers) > 0);
    // A request without a body is answered the ordinary way; one with a body from its head alone.
    const auto refuse = [&](int status, std::string_view why) {
      if (has_body) return refuse_now(msg, status, why);
      set_common_headers(msg);
      respond_text(msg, status, why);
    };

    const Target target = target_of(msg, query);
    // Without the test switch the hooks' paths are as absent as any other unknown path.
    const bool hook_path = target.path.starts_with(hooks_prefix);
    const bool page_file = target.path != bridge_path && !target.path.starts_with(pack_prefix) &&
                           (!hook_path || hooks == nullptr);
    const AccessRule::Request request = access_request(msg, target);
    if (auto refused = access->refusal(request, !page_file)) {
      // Without a Host (HTTP/1.0) the request line's query stays in the path: it may hold a token.
      const std::string_view path = std::string_view(target.path).substr(0, target.path.find('?'));
      KLOG(debug, log_target, "request refused", {"path", path}, {"reason", *refused});
      return refuse(403, *refused);
    }
    if (access->shows_token(request)) guard->trust(msg);
    if (hook_path && hooks == nullptr) return refuse(404, "Not found.");

    const std::string_view method = method_of(msg);
    const bool takes_body = method == "POST" && is_hook(target.path);
    if (!takes_body && method != "GET" && method != "HEAD" && method != "OPTIONS")
      return refuse(405, "This shell takes GET, HEAD and OPTIONS.");
    const goffset limit = takes_body ? max_hook_body_bytes : 0;
    if (encoding == SOUP_ENCODING_CHUNKED || encoding == SOUP_ENCODING_EOF ||
        (encoding == SOUP_ENCODING_CONTENT_LENGTH && soup_message_headers_get_content_length(headers) > limit))
      return refuse(413, fmt::format("Request bodies of up to {} bytes, with a Content-Length.", limit));
  }

  void handle(SoupServerMessage* msg, GHashTable* query) {
    if (soup_server_message_get_status(msg) != 0) return;  // answered when its head arrived
    set_common_headers(msg);
    SoupMessageHeaders* request_headers = soup_server_message_get_request_headers(msg);
    SoupMessageHeaders* response_headers = soup_server_message_get_response_headers(msg);
    const Target target = target_of(msg, query);
    const std::string_view path = target.path;
    if (path == bridge_path) return handle_upgrade(msg, request_headers);
    if (is_hook(path)) return handle_hook(msg, path.substr(hooks_prefix.size()));
    if (path.starts_with(pack_prefix)) return handle_pack(msg, path.substr(pack_prefix.size()), request_headers);
    handle_page(msg, path, response_headers);
  }

  void handle_page(SoupServerMessage* msg, std::string_view path, SoupMessageHeaders* response_headers) {
    if (method_of(msg) != "GET" && method_of(msg) != "HEAD") return respond_text(msg, 405, "Only GET and HEAD.");
    PageResponse page = serve_page_path(encode_again(path, false), assets);
    if (page.document) {
      soup_message_headers_replace(response_headers, "Content-Security-Policy", security_policy.c_str());
      // No page of another origin may frame the page and steer it under an overlay.
      soup_message_headers_replace(response_headers, "X-Frame-Options", "DENY");
      // The page's address holds the token: no request of the page may pass it on.
      soup_message_headers_replace(response_headers, "Referrer-Policy", "no-referrer");
    }
    if (!page.embedded.empty()) return respond(msg, page.status, page.mime, page.body(), SOUP_MEMORY_STATIC);
    respond(msg, page.status, page.mime, page.body());
  }

  // Accepts the page's socket with no extension (no compression), and reads it through a
  // stream that ends the connection once a message, its fragments added up, passes the cap.
  void handle_upgrade(SoupServerMessage* msg, SoupMessageHeaders* request_headers) {
    if (!soup_message_headers_header_contains(request_headers, "Upgrade", "websocket"))
      return respond_text(msg, 400, "This address takes a WebSocket.");
    if (client != nullptr) return respond_text(msg, 409, "Another page is connected to this Korvane; close it first.");
    GError* error = nullptr;
    if (!soup_websocket_server_check_handshake(msg, nullptr, nullptr, nullptr, &error)) {
      const std::string why = error->message;
      g_error_free(error);
      return respond_text(msg, 400, "Not a WebSocket handshake: " + why);
    }
    soup_websocket_server_process_handshake(msg, nullptr, nullptr, nullptr, nullptr);
    g_signal_connect(msg, "wrote-informational", G_CALLBACK(+[](SoupServerMessage* upgraded, gpointer data) {
                       static_cast<State*>(data)->complete_upgrade(upgraded);
                     }),
                     this);
  }

  void complete_upgrade(SoupServerMessage* msg) {
    g_signal_handlers_disconnect_by_data(msg, this);
    GIOStream* stolen = soup_server_message_steal_connection(msg);
    GIOStream* limited = limit_websocket_messages(stolen, max_message_bytes);
    g_object_unref(stolen);
    const char* origin = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Origin");
    SoupWebsocketConnection* connection = soup_websocket_connection_new(
        limited, soup_server_message_get_uri(msg), SOUP_WEBSOCKET_CONNECTION_SERVER, origin, nullptr, nullptr);
    g_object_unref(limited);
    accept_client(connection);
    g_object_unref(connection);
  }

  void handle_hook(SoupServerMessage* msg, std::string_view name) {
    const std::string_view method = method_of(msg);
    if (name == "dialog" && method == "POST") {
      GBytes* bytes = soup_message_body_flatten(soup_server_message_get_request_body(msg));
      gsize size = 0;
      const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      auto answer = base::json::parse_strict<nlohmann::json>(std::string_view(data != nullptr ? data : "", size));
      g_bytes_unref(bytes);
      if (!answer) return respond_text(msg, 400, "The dialog answer is not JSON: " + answer.error().message);
      hooks->queue_dialog_answer(std::move(*answer));
      return respond(msg, 204, {}, {});
    }
    if (method != "GET") return respond_text(msg, 405, "Test hooks take GET, and POST for \"dialog\".");
    if (name == "dialog") return respond_json(msg, hooks->dialog_requests());
    if (name == "clipboard") return respond_json(msg, hooks->clipboard_texts());
    if (name == "links") return respond_json(msg, hooks->opened_links());
    respond_text(msg, 404, "No such test hook.");
  }

  // ---- pack files ----

  // One pack answer on its way to the page: the body is read piece by piece on the blocking
  // pool, one piece ahead of the socket.
  struct PackStream {
    SoupServerMessage* msg;  // libsoup keeps it until "finished"; untouched after that
    app::map::ResponseBody body;
    std::weak_ptr<State> shell;
    bool ended = false;    // the exchange finished or the client went away
    bool reading = false;  // a piece is being read
  };

  // Connects a handler that holds the stream for as long as the message holds the handler.
  template <typename Handler>
  static void connect_stream(const std::shared_ptr<PackStream>& stream, const char* signal, Handler handler) {
    g_signal_connect_data(stream->msg, signal, G_CALLBACK(handler), new std::shared_ptr<PackStream>(stream),
                          [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<PackStream>*>(data); },
                          G_CONNECT_DEFAULT);
  }

  // `decoded_path`: what follows "/pack/", already percent-decoded by libsoup.
  void handle_pack(SoupServerMessage* msg, std::string_view decoded_path, SoupMessageHeaders* request_headers) {
    const std::string_view method = method_of(msg);
    if (method != "GET" && method != "HEAD" && method != "OPTIONS")
      return respond_text(msg, 405, "Pack files take GET, HEAD and OPTIONS.");
    app::map::PackRequest request{std::string(method), encode_again(decoded_path, true), {}};
    if (auto range = header(request_headers, "Range")) request.range = std::string(*range);

    soup_server_message_pause(msg);
    g_object_ref(msg);
    auto& runtime = app->runtime();
    runtime.spawn(
        [packs = packs, &blocking = runtime.blocking_pool(), request = std::move(request), weak = weak_from_this(),
         context = main_context, msg]() mutable {
          return app::map::respond_pack_request(
              *packs, blocking, std::move(request), [weak, context, msg](app::map::PackResponse response) {
                auto shared = std::make_shared<app::map::PackResponse>(std::move(response));
                post_to_main(context.get(), [weak, msg, shared] {
                  if (auto self = weak.lock()) self->start_pack_answer(msg, std::move(*shared));
                  else g_object_unref(msg);
                });
              });
        },
        "pack request");
  }

  // `msg` carries the reference taken when the request was paused.
  void start_pack_answer(SoupServerMessage* msg, app::map::PackResponse response) {
    soup_server_message_set_status(msg, static_cast<guint>(response.status), nullptr);
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
    for (const auto& [name, value] : response.headers) {
      if (g_ascii_strcasecmp(name.c_str(), "Content-Length") != 0)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    soup_message_headers_set_content_length(headers, static_cast<goffset>(response.body.size()));
    SoupMessageBody* body = soup_server_message_get_response_body(msg);
    soup_message_body_set_accumulate(body, FALSE);
    if (method_of(msg) == "HEAD" || response.body.size() == 0) {
      soup_message_body_complete(body);
      soup_server_message_unpause(msg);
      g_object_unref(msg);
      return;
    }
    auto stream = std::make_shared<PackStream>(PackStream{msg, std::move(response.body), weak_from_this()});
    connect_stream(stream, "wrote-body-data", +[](SoupServerMessage*, guint, gpointer data) {
      auto& stream = *static_cast<std::shared_ptr<PackStream>*>(data);
      if (auto self = stream->shell.lock()) self->read_next_piece(stream);
    });
    connect_stream(stream, "finished", +[](SoupServerMessage*, gpointer data) {
      (*static_cast<std::shared_ptr<PackStream>*>(data))->ended = true;
    });
    read_next_piece(stream);
    g_object_unref(msg);
  }

  void read_next_piece(const std::shared_ptr<PackStream>& stream) {
    if (stream->ended || stream->reading) return;
    stream->reading = true;
    asio::post(app->runtime().blocking_pool(), [stream, weak = weak_from_this(), context = main_context] {
      auto piece = std::make_shared<std::expected<std::string, std::error_code>>(stream->body.next_chunk());
      post_to_main(context.get(), [stream, weak, piece] {
        stream->reading = false;
        if (stream->ended || !weak.lock()) return;
        SoupMessageBody* body = soup_server_message_get_response_body(stream->msg);
        if (!*piece) {
          // The status went out already: end the exchange short, which the client sees as a failure.
          KLOG(warn, log_target, "pack read failed", {"error", piece->error().message()});
          stream->ended = true;
          soup_message_body_complete(body);
        } else if (piece->value().empty()) {
          stream->ended = true;
          soup_message_body_complete(body);
        } else {
          soup_message_body_append(body, SOUP_MEMORY_COPY, piece->value().data(), piece->value().size());
        }
        soup_server_message_unpause(stream->msg);
      });
    });
  }

  // ---- the page's socket ----

  void accept_client(SoupWebsocketConnection* connection) {
    if (client != nullptr) {
      soup_websocket_connection_close(connection, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION, "another page is connected");
      return;
    }
    client = SOUP_WEBSOCKET_CONNECTION(g_object_ref(connection));
    ++client_generation;
    soup_websocket_connection_set_max_incoming_payload_size(connection, max_message_bytes);
    g_signal_connect(connection, "message", G_CALLBACK(+[](SoupWebsocketConnection* c, gint type, GBytes* message, gpointer data) {
                       static_cast<State*>(data)->on_message(c, type, message);
                     }),
                     this);
    g_signal_connect(connection, "closed", G_CALLBACK(+[](SoupWebsocketConnection* c, gpointer data) {
                       auto* self = static_cast<State*>(data);
                       if (c == self->client) self->drop_client();
                     }),
                     this);
    KLOG(info, log_target, "page connected");
  }

  void drop_client() {
    if (client == nullptr) return;
    g_signal_handlers_disconnect_by_data(client, this);
    if (soup_websocket_connection_get_state(client) == SOUP_WEBSOCKET_STATE_OPEN)
      soup_websocket_connection_close(client, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
    g_object_unref(client);
    client = nullptr;
    if (clipboard != nullptr) clipboard->abandon();
    KLOG(info, log_target, "page disconnected");
  }

  // Whether the text went out to the page that `generation` names.
  bool send_to_client(std::uint64_t generation, const std::string& text) {
    if (client == nullptr || generation != client_generation) return false;
    if (soup_websocket_connection_get_state(client) != SOUP_WEBSOCKET_STATE_OPEN) return false;
    soup_websocket_connection_send_text(client, text.c_str());
    return true;
  }

  void on_message(SoupWebsocketConnection*, gint type, GBytes* message) {
    const std::uint64_t generation = client_generation;
    if (type != SOUP_WEBSOCKET_DATA_TEXT) {
      send_to_client(generation, reply_text(nullptr, {false, app::json_string("Send commands as text.")}));
      return;
    }
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(message, &size));
    auto parsed = base::json::parse_strict<nlohmann::json>(std::string_view(data != nullptr ? data : "", size));
    nlohmann::json id = nullptr;
    if (parsed && parsed->is_object()) {
      if (auto found = parsed->find("id"); found != parsed->end() && (found->is_number() || found->is_string())) id = *found;
    }
    const auto reject = [&](std::string_view why) {
      send_to_client(generation, reply_text(id, {false, app::json_string(why)}));
    };
    if (!parsed) return reject("The message is not JSON: " + parsed.error().message);
    if (!parsed->is_object()) return reject("The message is not a JSON object.");
    if (const auto copied = parsed->find("clipboard"); copied != parsed->end() && copied->is_number_unsigned()) {
      if (clipboard != nullptr) clipboard->settle(copied->get<std::uint64_t>(), parsed->value("ok", false) == true);
      return;
    }
    const auto cmd = parsed->find("cmd");
    if (cmd == parsed->end() || !cmd->is_string()) return reject("The message names no command (\"cmd\").");
    const auto args = parsed->find("args");
    nlohmann::json arguments = args == parsed->end() ? nlohmann::json::object() : std::move(*args);

    const std::string name = cmd->get<std::string>();
    if (name == open_dialog_command) {
      if (hooks == nullptr) return reject("A web browser has no folder dialog here; type the folder's path.");
      send_to_client(generation, reply_text(id, {true, hooks->answer_dialog(arguments).dump()}));
      return;
    }
    app::dispatch_call(app, app::Call{name, std::move(arguments), app::Reply([weak = weak_from_this(), context = main_context,
                                                                              generation, id](app::Answer answer) {
                                        auto text = std::make_shared<std::string>(reply_text(id, answer));
                                        post_to_main(context.get(), [weak, generation, text] {
                                          if (auto self = weak.lock()) self->send_to_client(generation, *text);
                                        });
                                      })});
  }

  void deliver_event(const std::string& event, const std::string& payload) {
    send_to_client(client_generation, fmt::format(R"({{"event":{},"payload":{}}})", nlohmann::json(event).dump(), payload));
  }
};

BrowserShell::BrowserShell(std::shared_ptr<State> state) : state_(std::move(state)) {}

BrowserShell::~BrowserShell() {
  if (state_->events) state_->events->set_receiver(nullptr);
}

std::expected<std::unique_ptr<BrowserShell>, std::string> BrowserShell::start(
    app::AppHandle app, std::shared_ptr<app::map::PackService> packs, std::shared_ptr<MainThreadEvents> events,
    const AppContext& context, BrowserShellOptions options) {
  auto state = std::make_shared<State>();
  state->app = std::move(app);
  state->packs = std::move(packs);
  state->events = std::move(events);
  state->assets = std::move(options.assets);
  state->context = context;
  state->main_context = GMainContextRef(g_main_context_ref_thread_default(), g_main_context_unref);

  state->server = soup_server_new("server-header", "Korvane", nullptr);
  auto guard = ConnectionGuard::listen(state->server, options.port, options.limits);
  if (!guard) return std::unexpected(guard.error());
  state->guard = std::move(*guard);
  state->port = state->guard->port();

  state->access.emplace(state->port, options.token.empty() ? new_token() : std::move(options.token));
  // The page's socket, and wherever the map source sends it for tiles, glyphs and sprites.
  std::string connect_sources = fmt::format("ws://127.0.0.1:{}", state->port);
  if (const std::string map_sources = resolve_map_connect_sources(state->app); !map_sources.empty())
    connect_sources += " " + map_sources;
  // No page of another origin may frame the page; only a header can say so with "frame-ancestors".
  state->security_policy = content_security_policy_header(context, connect_sources) + "; frame-ancestors 'none'";

  State* raw = state.get();
  soup_server_add_early_handler(
      state->server, nullptr,
      +[](SoupServer*, SoupServerMessage* msg, const char*, GHashTable* query, gpointer data) {
        static_cast<State*>(data)->check_head(msg, query);
      },
      raw, nullptr);
  soup_server_add_handler(
      state->server, nullptr,
      +[](SoupServer*, SoupServerMessage* msg, const char*, GHashTable* query, gpointer data) {
        static_cast<State*>(data)->handle(msg, query);
      },
      raw, nullptr);

  if (options.test_hooks) {
    state->hooks = std::make_shared<TestHooks>();
    state->app->shared().manage<platform::Clipboard>(state->hooks);
    state->app->shared().manage<platform::Launcher>(state->hooks);
  } else {
    // The browser shell runs on the user's own machine: links open as the desktop window's do.
    // Texts to copy go to the page, which writes the browser's clipboard.
    state->clipboard = std::make_shared<PageClipboard>(
        [weak = std::weak_ptr(state), context = state->main_context](std::uint64_t id, const std::string& text) {
          post_to_main(context.get(), [weak, id, text] {
            auto self = weak.lock();
            if (self == nullptr) return;
            if (!self->send_to_client(self->client_generation, nlohmann::json{{"clipboard", id}, {"text", text}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)))
              self->clipboard->settle(id, false);
          });
        });
    state->app->shared().manage<platform::Clipboard>(state->clipboard);
    state->app->shared().manage<platform::Launcher>(
        std::shared_ptr<platform::Launcher>(&platform::desktop_launcher(), [](platform::Launcher*) {}));
  }
  if (state->events) {
    state->events->set_receiver([weak = std::weak_ptr(state)](const std::string& event, const std::string& payload) {
      if (auto self = weak.lock()) self->deliver_event(event, payload);
    });
  }
  KLOG(info, log_target, "browser shell listening", {"port", state->port});
  return std::unique_ptr<BrowserShell>(new BrowserShell(std::move(state)));
}

std::uint16_t BrowserShell::port() const { return state_->port; }

std::string BrowserShell::address() const {
  return fmt::format("http://127.0.0.1:{}/?token={}", state_->port, state_->access->token());
}

const std::shared_ptr<TestHooks>& BrowserShell::hooks() const { return state_->hooks; }

}  // namespace korvane::shell::browser
