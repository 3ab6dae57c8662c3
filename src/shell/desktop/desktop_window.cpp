/*
 * Builds the desktop window: a GTK window holding one WebKit web view, backed by a shared State
 * that owns the app handle, pack service, event source and the security policy. WebKit calls back
 * into State for two custom schemes, serve_page for the page's own files and serve_pack for pack
 * files, which are answered asynchronously through the app runtime. Script messages arrive in
 * on_message, which either opens a native file dialog or dispatches a command, and always answers
 * through a PendingReply on the main thread. Work that finishes on other threads, such as pack
 * answers, command replies, clipboard writes and events, is posted to the main context before
 * touching GTK or WebKit. The window's destroy signal clears the view and window pointers, so
 * later events, and the destructor, find nothing to act on.
 */
#include "shell/desktop/desktop_window.hpp"

#include <fmt/format.h>

#include "app/dispatch/command_result.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/map/respond_pack_request.hpp"
#include "base/build_info.hpp"
#include "base/json/strict.hpp"
#include "base/log/log.hpp"
#include "platform/clipboard.hpp"
#include "platform/shell_open.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/desktop/pack_body_stream.hpp"
#include "shell/map_origins.hpp"

namespace korvane::shell::desktop {
namespace {

constexpr const char* log_target = "korvane_app::shell";
constexpr const char* page_scheme = "korvane";
constexpr const char* pack_scheme = "pack";
constexpr const char* page_address = "korvane://app/";

using GMainContextRef = std::shared_ptr<GMainContext>;

// Wraps an answer's JSON text, inserted as is, so it must already be valid JSON. For example, ok
// with json "42" gives {"ok":true,"value":42}, and a failure with json "\"bad\"" gives
// {"ok":false,"error":"bad"}.
std::string reply_text(const app::Answer& answer) {
  return fmt::format(R"({{"ok":{},"{}":{}}})", answer.ok ? "true" : "false", answer.ok ? "value" : "error", answer.json);
}

// The answer channel of one script message: answered once, on the main thread.
class PendingReply {
 public:
  // Takes its own references on the reply and on the script context, so the reply can outlive the
  // signal handler that received it; it is shared through a shared_ptr, and the last holder
  // releases both references.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // Builds a JS string in the message's own context and returns it as the script's result. The
  // temporary JSC value is released once it has been handed over.
  void send(const std::string& text) {
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// The desktop clipboard for commands; writes happen on the main thread.
class GtkClipboardWriter final : public platform::Clipboard {
 public:
  explicit GtkClipboardWriter(GMainContextRef context) : context_(std::move(context)) {}
  // Copies the text into the posted closure because the caller's view may be gone before the main
  // thread runs it. Success is answered at once, before the clipboard is actually written.
  std::expected<void, std::error_code> write_text(std::string_view text) override {
    post_to_main(context_.get(), [text = std::string(text)] {
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
    });
    return {};
  }

 private:
  GMainContextRef context_;
};

// Takes ownership of `body`, which is released here after the response has been built. An empty
// `mime` leaves the content type unset.
void finish(WebKitURISchemeRequest* request, int status, std::string_view mime, GInputStream* body, gint64 length,
            SoupMessageHeaders* headers) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  if (!mime.empty()) {
    // The web view reads the type from the headers once they are set; the bare type goes
    // beside them.
    soup_message_headers_replace(headers, "Content-Type", std::string(mime).c_str());
    // Only the part before the first ';' becomes the response's content type, so "text/html;
    // charset=utf-8" sets "text/html" while the header keeps the charset.
    webkit_uri_scheme_response_set_content_type(response, std::string(mime.substr(0, mime.find(';'))).c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(body);
}

}  // namespace

struct DesktopWindow::State : std::enable_shared_from_this<DesktopWindow::State> {
  app::AppHandle app;
  std::shared_ptr<app::map::PackService> packs;
  std::shared_ptr<MainThreadEvents> events;
  AssetLookup assets;
  std::string security_policy;
  GMainContextRef main_context;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::function<void()> closed;

  // ---- schemes ----

  void serve_page(WebKitURISchemeRequest* request) {
    // Parses the request address: the host selects the site and the path selects the file. If
    // parsing fails, the host is empty and the request falls through to the 404 answer.
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
    const std::string host = uri != nullptr && g_uri_get_host(uri) != nullptr ? g_uri_get_host(uri) : "";
    const std::string path = uri != nullptr ? g_uri_get_path(uri) : "/";
    if (uri != nullptr) g_uri_unref(uri);
    PageResponse page = host == "app" || host == "localhost"
                            ? serve_page_path(path, assets)
                            : PageResponse{.status = 404, .mime = "text/plain", .embedded = {}, .text = "Not found\n"};
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // The security policy goes only on document responses, not on scripts, styles or images.
    if (page.document) soup_message_headers_append(headers, "Content-Security-Policy", security_policy.c_str());
    const std::string_view body = page.body();
    // Text bodies live in the local `page`, which dies when this method returns, so they are
    // copied with g_memdup2 and freed with g_free by the stream. Embedded bodies are read in
    // place, with no free function.
    GInputStream* stream = page.embedded.empty()
                               ? g_memory_input_stream_new_from_data(g_memdup2(body.data(), body.size()),
                                                                     static_cast<gssize>(body.size()), g_free)
                               : g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
    finish(request, page.status, page.mime, stream, static_cast<gint64>(body.size()), headers);
  }

  void serve_pack(WebKitURISchemeRequest* request) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    // A request without a method is treated as GET. The Range header is forwarded, when present,
    // so the pack service can answer partial reads.
    app::map::PackRequest pack_request{method != nullptr ? method : "GET", webkit_uri_scheme_request_get_path(request), {}};
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
      if (const char* range = soup_message_headers_get_one(headers, "Range")) pack_request.range = range;
    }
    // Keeps the request alive across the asynchronous work. The matching unref comes after finish,
    // on the main thread.
    g_object_ref(request);
    auto& runtime = app->runtime();
    // The pack lookup runs as a runtime task using the blocking pool. Its answer is posted back to
    // the main context, because the WebKit request may only be finished there.
    runtime.spawn(
        [packs = packs, &blocking = runtime.blocking_pool(), pack_request = std::move(pack_request),
         context = main_context, request]() mutable {
          return app::map::respond_pack_request(
              *packs, blocking, std::move(pack_request), [context, request](app::map::PackResponse response) {
                auto shared = std::make_shared<app::map::PackResponse>(std::move(response));
                post_to_main(context.get(), [request, shared] {
                  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
                  std::string mime;
                  // Content-Type is taken out so finish can set it on both the headers and the
                  // response. Content-Length is dropped because the length is given to finish from
                  // the body's own size.
                  for (const auto& [name, value] : shared->headers) {
                    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) mime = value;
                    else if (g_ascii_strcasecmp(name.c_str(), "Content-Length") != 0)
                      soup_message_headers_append(headers, name.c_str(), value.c_str());
                  }
                  const auto length = static_cast<gint64>(shared->body.size());
                  finish(request, shared->status, mime, pack_body_stream_new(std::move(shared->body)), length, headers);
                  g_object_unref(request);
                });
              });
        },
        "pack request");
  }

  // ---- commands and events ----

  void on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    // Every path below answers through `pending` exactly once: a reject, the file dialog, or the
    // dispatched command's reply.
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    const auto reject = [&](std::string_view why) { pending->send(reply_text({false, app::json_string(why)})); };
    // Checks run in order: the message must be a string, then a JSON object, then carry a string
    // "cmd". The first failure answers with ok false and a JSON-string error.
    if (!jsc_value_is_string(value)) return reject("The message is not text.");
    char* text = jsc_value_to_string(value);
    auto parsed = base::json::parse_strict<nlohmann::json>(text);
    g_free(text);
    if (!parsed || !parsed->is_object()) return reject("The message is not a JSON object.");
    const auto cmd = parsed->find("cmd");
    if (cmd == parsed->end() || !cmd->is_string()) return reject("The message names no command (\"cmd\").");
    const auto args = parsed->find("args");
    // A missing "args" becomes an empty object, so {"cmd":"x"} is dispatched with {}.
    nlohmann::json arguments = args == parsed->end() ? nlohmann::json::object() : std::move(*args);
    const std::string name = cmd->get<std::string>();
    // The file dialog command is handled here, because it needs the GTK window, instead of going
    // through the dispatcher.
    if (name == open_dialog_command) return open_dialog(arguments, pending);
    app::dispatch_call(app, app::Call{name, std::move(arguments),
                                      app::Reply([pending, context = main_context](app::Answer answer) {
                                        auto text = std::make_shared<std::string>(reply_text(answer));
                                        post_to_main(context.get(), [pending, text] { pending->send(*text); });
                                      })});
  }

  void open_dialog(const nlohmann::json& options, std::shared_ptr<PendingReply> pending) {
    // A key whose value is missing or has another type is read as an empty title or as false. For
    // example, "multiple":"true" as a string counts as false.
    const auto text_option = [&](const char* key) {
      const auto found = options.find(key);
      return found != options.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    const auto flag_option = [&](const char* key) {
      const auto found = options.find(key);
      return found != options.end() && found->is_boolean() && found->get<bool>();
    };
    const bool directory = flag_option("directory");
    const bool multiple = flag_option("multiple");
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        text_option("title").c_str(), GTK_WINDOW(window),
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
    // Heap-allocated per dialog and deleted by the closure's destroy notifier, which keeps the
    // pending reply alive until the dialog answers.
    struct Waiting {
      std::shared_ptr<PendingReply> pending;
      bool multiple;
    };
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
          const auto& waiting = *static_cast<Waiting*>(data);
          // The answer is always ok. If the dialog is cancelled, the value is null. If the user
          // accepts, "multiple" yields an array of paths; otherwise it yields the first path, or
          // null if no file was chosen.
          nlohmann::json answer = nullptr;
          if (response == GTK_RESPONSE_ACCEPT) {
            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
            nlohmann::json paths = nlohmann::json::array();
            for (GSList* file = files; file != nullptr; file = file->next) paths.push_back(static_cast<char*>(file->data));
            g_slist_free_full(files, g_free);
            if (waiting.multiple) answer = std::move(paths);
            else if (!paths.empty()) answer = paths.front();
          }
          waiting.pending->send(reply_text({true, answer.dump()}));
          // Releases the reference created by gtk_file_chooser_native_new, so the dialog is freed
          // after it answers.
          g_object_unref(dialog);
        }),
        new Waiting{std::move(pending), multiple}, [](gpointer data, GClosure*) { delete static_cast<Waiting*>(data); },
        G_CONNECT_DEFAULT);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  void deliver_event(const std::string& event, const std::string& payload) {
    // Once the window is destroyed the view is null and events are dropped.
    if (view == nullptr) return;
    // The event name is JSON-encoded into a string literal, and the payload is inserted as raw JS
    // text. For event "progress" with payload {"n":1}, the call receives ("progress", {"n":1}).
    // The leading && guard drops events that arrive before the page's bridge object exists.
    const std::string script =
        fmt::format("window.__KORVANE_SHELL__ && window.__KORVANE_SHELL__[Symbol.for('korvane.shell.deliver')]({}, {});",
                    nlohmann::json(event).dump(), payload);
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  // Only the page's own scheme is shown in the window; web addresses open in the browser.
  bool decide_navigation(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    // Other decision types, such as responses, are left to WebKit by answering false.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return false;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view uri = target != nullptr ? target : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.starts_with(page_address)) return false;
    webkit_policy_decision_ignore(decision);
    // Refused http, https and mailto addresses are handed to the desktop's default handler. Any
    // other scheme is simply dropped. A failure to open is only logged.
    if (uri.starts_with("https://") || uri.starts_with("http://") || uri.starts_with("mailto:")) {
      if (auto opened = platform::shell_open(uri); !opened)
        KLOG(warn, log_target, "could not open link", {"error", opened.error().message()});
    }
    return true;
  }

  // A WebDriver's session drives the window's own web view rather than a new one.
  void allow_automation(WebKitWebContext* web_context) {
    // The application name is set on each session so the driver can identify the program. Each
    // "create-web-view" request returns the existing view instead of building a new one.
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, std::string(base::product_name).c_str());
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer owner) -> WebKitWebView* {
                                          return static_cast<State*>(owner)->view;
                                        }),
                                        self);
                     }),
                     this);
  }

  // The order matters: the schemes, the message handler and automation must be set on the context
  // and content manager before the view is created with them.
  void build(const AppContext& context, const DesktopWindowOptions& options) {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", options.data_dir.c_str(), "base-cache-directory", options.cache_dir.c_str(), nullptr);
    WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    // Both schemes are marked secure and CORS-enabled, so the page can fetch pack files from its
    // own scheme.
    for (const char* scheme : {page_scheme, pack_scheme}) {
      webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    // The handlers receive the State as user data with no destroy notifier, so the State must
    // outlive the web context.
    webkit_web_context_register_uri_scheme(
        web_context, page_scheme,
        +[](WebKitURISchemeRequest* request, gpointer self) { static_cast<State*>(self)->serve_page(request); }, this,
        nullptr);
    webkit_web_context_register_uri_scheme(
        web_context, pack_scheme,
        +[](WebKitURISchemeRequest* request, gpointer self) { static_cast<State*>(self)->serve_pack(request); }, this,
        nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string handler(message_handler_name);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
    // The signal is connected with the handler's name as its detail, so it only fires for messages
    // sent to that handler. Returning TRUE tells WebKit the reply will be answered, later if need
    // be.
    g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                       static_cast<State*>(self)->on_message(value, reply);
                       return TRUE;
                     }),
                     this);

    if (options.automation) allow_automation(web_context);
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content,
                                        "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
    // The view now holds what it needs, so the local references from construction are dropped.
    g_object_unref(content);
    g_object_unref(web_context);
    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer self) -> gboolean {
                       return static_cast<State*>(self)->decide_navigation(decision, type);
                     }),
                     this);

    if (!options.gpu_available) {
      // Without a GPU the web view would composite its layers with software GL, the whole window
      // again for each change; painting only what changed costs a fraction of that.
      webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
      KLOG(info, log_target, "no GPU render device: the web view paints without compositing");
    }

    // Sets the view's background before the first frame, so no white flash appears before the page
    // paints.
    GdkRGBA ground{};
    gdk_rgba_parse(&ground, page_ground_colour);
    webkit_web_view_set_background_color(view, &ground);

    // Only the first window config is used, so `context.windows` must not be empty.
    const WindowConfig& config = context.windows.front();
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkCssProvider* window_ground = gtk_css_provider_new();
    const std::string window_css = std::string("window { background-color: ") + page_ground_colour + "; }";
    gtk_css_provider_load_from_data(window_ground, window_css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(window_ground),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(window_ground);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    GdkGeometry limits{};
    limits.min_width = config.min_width;
    limits.min_height = config.min_height;
    // Only the minimum size is enforced; the default size is just the initial one.
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // The pointers are cleared first, so deliver_event and the destructor see the window as gone.
    // `closed` is exchanged out, so it runs at most once.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       auto& state = *static_cast<State*>(self);
                       state.window = nullptr;
                       state.view = nullptr;
                       if (auto closed = std::exchange(state.closed, nullptr)) closed();
                     }),
                     this);
  }
};

DesktopWindow::DesktopWindow(app::AppHandle app, std::shared_ptr<app::map::PackService> packs,
                             std::shared_ptr<MainThreadEvents> events, const AppContext& context,
                             DesktopWindowOptions options)
    : state_(std::make_shared<State>()) {
  state_->app = std::move(app);
  state_->packs = std::move(packs);
  state_->events = std::move(events);
  state_->assets = std::move(options.assets);
  // The pack scheme, and wherever the map source sends the page for tiles, glyphs and sprites.
  const std::string map_sources = resolve_map_connect_sources(state_->app);
  // The connect sources are "pack:" alone, or "pack: " followed by the map source's origins when
  // there are any.
  state_->security_policy = content_security_policy_header(context, map_sources.empty() ? "pack:" : "pack: " + map_sources);
  // Holds a reference on the default main context, released with g_main_context_unref when the
  // last holder drops it.
  state_->main_context = GMainContextRef(g_main_context_ref(g_main_context_default()), g_main_context_unref);
  state_->build(context, options);

  state_->app->shared().manage<platform::Clipboard>(std::make_shared<GtkClipboardWriter>(state_->main_context));
  // The launcher is not owned here, so the shared_ptr is given a deleter that does nothing.
  state_->app->shared().manage<platform::Launcher>(
      std::shared_ptr<platform::Launcher>(&platform::desktop_launcher(), [](platform::Launcher*) {}));
  if (state_->events) {
    // Holds only a weak pointer to State, so events that arrive after the window object is gone
    // are dropped.
    state_->events->set_receiver([weak = std::weak_ptr(state_)](const std::string& event, const std::string& payload) {
      if (auto self = weak.lock()) self->deliver_event(event, payload);
    });
  }
}

DesktopWindow::~DesktopWindow() {
  // The receiver is detached first, so no event reaches the State while it is torn down.
  if (state_->events) state_->events->set_receiver(nullptr);
  if (state_->window != nullptr) {
    // Clearing `closed` before destroying keeps the close callback from firing when the owner,
    // rather than the user, destroys the window.
    state_->closed = nullptr;
    gtk_widget_destroy(state_->window);
  }
}

void DesktopWindow::show() {
  webkit_web_view_load_uri(state_->view, (std::string(page_address) + "index.html").c_str());
  gtk_widget_show_all(state_->window);
}

// Replaces any earlier callback; the destroy handler runs it once.
void DesktopWindow::on_close(std::function<void()> closed) { state_->closed = std::move(closed); }

GtkWindow* DesktopWindow::window() const { return GTK_WINDOW(state_->window); }

WebKitWebView* DesktopWindow::web_view() const { return state_->view; }

}  // namespace korvane::shell::desktop
