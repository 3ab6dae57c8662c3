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
#include "shell/browser/access.hpp"
#include "shell/bridge_protocol.hpp"

namespace korvane::shell::browser {
namespace {

constexpr const char* log_target = "korvane_app::shell";
constexpr std::string_view bridge_path = "/__bridge";
constexpr std::string_view hooks_prefix = "/__test/";
constexpr std::string_view pack_prefix = "/pack/";
// Largest command message the page may send, in bytes (a long route plan fits many times).
constexpr guint64 max_message_bytes = 8 * 1024 * 1024;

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

std::string reply_text(const nlohmann::json& id, const app::Answer& answer) {
  return fmt::format(R"({{"id":{},"ok":{},"{}":{}}})", id.dump(), answer.ok ? "true" : "false",
                     answer.ok ? "value" : "error", answer.json);
}

}  // namespace

struct BrowserShell::State : std::enable_shared_from_this<BrowserShell::State> {
  app::AppHandle app;
  std::shared_ptr<app::map::PackService> packs;
  std::shared_ptr<MainThreadEvents> events;
  std::shared_ptr<TestHooks> hooks = std::make_shared<TestHooks>();
  AssetLookup assets;
  AppContext context;
  GMainContextRef main_context;
  SoupServer* server = nullptr;
  std::uint16_t port = 0;
  std::optional<AccessRule> access;
  std::string security_policy;
  // The connected page's socket and a number that changes with every connection, so that an
  // answer reaches only the page that asked.
  SoupWebsocketConnection* client = nullptr;
  std::uint64_t client_generation = 0;

  ~State() {
    drop_client();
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

  void handle(SoupServerMessage* msg, GHashTable* query) {
    SoupMessageHeaders* request_headers = soup_server_message_get_request_headers(msg);
    const char* query_token = query != nullptr ? static_cast<const char*>(g_hash_table_lookup(query, "token")) : nullptr;
    const AccessRule::Request request{
        .host = header(request_headers, "Host"),
        .origin = header(request_headers, "Origin"),
        .cookie = header(request_headers, "Cookie"),
        .query_token = query_token != nullptr ? std::optional<std::string_view>(query_token) : std::nullopt,
    };
    SoupMessageHeaders* response_headers = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(response_headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_replace(response_headers, "Cache-Control", "no-store");
    if (auto refused = access->refusal(request)) {
      KLOG(debug, log_target, "request refused", {"path", g_uri_get_path(soup_server_message_get_uri(msg))},
           {"reason", *refused});
      respond_text(msg, 403, *refused);
      return;
    }
    if (access->token_in_query(request))
      soup_message_headers_replace(response_headers, "Set-Cookie", access->cookie_header().c_str());

    const std::string_view path = g_uri_get_path(soup_server_message_get_uri(msg));
    if (path == bridge_path) return handle_upgrade(msg, request_headers);
    if (path.starts_with(hooks_prefix)) return handle_hook(msg, path.substr(hooks_prefix.size()));
    if (path.starts_with(pack_prefix)) return handle_pack(msg, path.substr(pack_prefix.size()), request_headers);
    handle_page(msg, path, response_headers);
  }

  void handle_page(SoupServerMessage* msg, std::string_view path, SoupMessageHeaders* response_headers) {
    if (method_of(msg) != "GET" && method_of(msg) != "HEAD") return respond_text(msg, 405, "Only GET and HEAD.");
    PageResponse page = serve_page_path(encode_again(path, false), assets);
    if (page.document) {
      soup_message_headers_replace(response_headers, "Content-Security-Policy", security_policy.c_str());
      // The page's address holds the token: no request of the page may pass it on.
      soup_message_headers_replace(response_headers, "Referrer-Policy", "no-referrer");
    }
    if (!page.embedded.empty()) return respond(msg, page.status, page.mime, page.body(), SOUP_MEMORY_STATIC);
    respond(msg, page.status, page.mime, page.body());
  }

  // The upgrade itself is libsoup's; here it is only refused when it must be.
  void handle_upgrade(SoupServerMessage* msg, SoupMessageHeaders* request_headers) {
    if (!soup_message_headers_header_contains(request_headers, "Upgrade", "websocket"))
      return respond_text(msg, 400, "This address takes a WebSocket.");
    if (client != nullptr) return respond_text(msg, 409, "Another page is connected to this Korvane; close it first.");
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
    KLOG(info, log_target, "page disconnected");
  }

  void send_to_client(std::uint64_t generation, const std::string& text) {
    if (client == nullptr || generation != client_generation) return;
    if (soup_websocket_connection_get_state(client) != SOUP_WEBSOCKET_STATE_OPEN) return;
    soup_websocket_connection_send_text(client, text.c_str());
  }

  void on_message(SoupWebsocketConnection*, gint type, GBytes* message) {
    const std::uint64_t generation = client_generation;
    if (type != SOUP_WEBSOCKET_DATA_TEXT) {
      return send_to_client(generation, reply_text(nullptr, {false, app::json_string("Send commands as text.")}));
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
    const auto cmd = parsed->find("cmd");
    if (cmd == parsed->end() || !cmd->is_string()) return reject("The message names no command (\"cmd\").");
    const auto args = parsed->find("args");
    nlohmann::json arguments = args == parsed->end() ? nlohmann::json::object() : std::move(*args);

    const std::string name = cmd->get<std::string>();
    if (name == open_dialog_command) {
      return send_to_client(generation, reply_text(id, {true, hooks->answer_dialog(arguments).dump()}));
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
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* address = g_inet_socket_address_new(loopback, options.port);
  GError* error = nullptr;
  const bool listening = soup_server_listen(state->server, address, static_cast<SoupServerListenOptions>(0), &error);
  g_object_unref(address);
  g_object_unref(loopback);
  if (!listening) {
    std::string why = fmt::format("cannot listen on 127.0.0.1:{}: {}", options.port, error->message);
    g_error_free(error);
    return std::unexpected(why);
  }
  GSList* uris = soup_server_get_uris(state->server);
  state->port = static_cast<std::uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));

  state->access.emplace(state->port, options.token.empty() ? new_token() : std::move(options.token));
  state->security_policy =
      content_security_policy_header(context, fmt::format("ws://127.0.0.1:{}", state->port));

  State* raw = state.get();
  // The socket's path gets the checks too: they run before libsoup accepts the upgrade.
  for (const char* path : {static_cast<const char*>(nullptr), bridge_path.data()}) {
    soup_server_add_handler(
        state->server, path,
        +[](SoupServer*, SoupServerMessage* msg, const char*, GHashTable* query, gpointer data) {
          static_cast<State*>(data)->handle(msg, query);
        },
        raw, nullptr);
  }
  soup_server_add_websocket_handler(
      state->server, bridge_path.data(), nullptr, nullptr,
      +[](SoupServer*, SoupServerMessage*, const char*, SoupWebsocketConnection* connection, gpointer data) {
        static_cast<State*>(data)->accept_client(connection);
      },
      raw, nullptr);

  state->app->shared().manage<platform::Clipboard>(state->hooks);
  state->app->shared().manage<platform::Launcher>(state->hooks);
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
