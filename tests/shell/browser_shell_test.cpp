/*
 * Tests for the browser shell, which RunningShell starts with the application host on a thread of
 * its own running a GLib main loop, reached through a libsoup client (SoupClient) and raw sockets
 * (RawConnection). ShellFolders points the data, config and packs folders at a temporary folder
 * named by the process id, once per test suite, before any shell starts. BrowserShellTest gives
 * each test a fresh shell with test hooks and a client, while ShellFolders and BrowserShellLimits
 * tests build shells with their own options or environment. The checks cover the token, Origin and
 * Host rules, the single bridge socket, command answers and pushed events, pack files, the test
 * hooks, and the limits on connections without the token, request bodies, socket message size and
 * file descriptors.
 */
#include "shell/browser/browser_shell.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "app/host/app_host.hpp"
#include "app/host/standard_neighbours.hpp"
#include "platform/clipboard.hpp"
#include "platform/shell_open.hpp"
#include "raw_connection.hpp"
#include "shell/browser/message_limit.hpp"
#include "soup_client.hpp"
#include "support/log_capture.hpp"
#include "support/slowdown.hpp"

namespace korvane::shell::browser {
namespace {

namespace fs = std::filesystem;
using testing::RawConnection;
using testing::SoupClient;
using Json = nlohmann::json;

// Test hooks on; a slow build gets longer to show the token on a new connection, as its client
// and shell may take seconds to exchange a request head.
BrowserShellOptions hooked_options() {
  // Only the lifetime of a connection that has not shown the token changes: it takes the default
  // from ConnectionGuard::Limits through patient(), and every other limit keeps its default.
  return {.test_hooks = true,
          .limits = {.untrusted_lifetime = korvane::testing::patient(ConnectionGuard::Limits{}.untrusted_lifetime)}};
}

// The browser shell with the application behind it, on a thread of its own (as the main loop
// runs it in `korvane --browser`).
class RunningShell {
 public:
  // The thread captures `options` and `ready` by reference. That holds because the constructor
  // blocks on `ready` until the thread has finished with both: `options` is moved into
  // BrowserShell::start before either set_value call.
  explicit RunningShell(BrowserShellOptions options = hooked_options()) {
    std::promise<void> ready;
    thread_ = std::thread([this, &options, &ready] {
      // The context is pushed as this thread's default, so GLib sources made on this thread
      // without a context of their own attach to it. The same context is handed to the events
      // object and later to the loop.
      GMainContext* context = g_main_context_new();
      g_main_context_push_thread_default(context);
      auto events = std::make_shared<MainThreadEvents>(context);
      app::StandardNeighbours neighbours;
      {
        // Two workers and two blocking threads. CopiesWaitingForASilentPageHoldUpNoOtherCommand
        // relies on there being two workers.
        app::AppHost host(neighbours, {.workers = 2, .blocking_threads = 2, .events = events});
        host.start();
        // The test side keeps its own handle, so tests can emit events and reach shared objects.
        // It is dropped at the end, after host.exit.
        app_ = host.app();
        auto shell = BrowserShell::start(host.app(), std::make_shared<app::map::PackService>(), events,
                                         make_app_context(), std::move(options));
        // When start fails, the failure is recorded and the constructor is released with loop_
        // still null, so the destructor only joins the thread.
        if (!shell) {
          ADD_FAILURE() << shell.error();
          ready.set_value();
        } else {
          // Port, address and hooks are written before ready.set_value, so the constructor's
          // thread reads them after the wait without a lock.
          port_ = (*shell)->port();
          address_ = (*shell)->address();
          hooks_ = (*shell)->hooks();
          loop_ = g_main_loop_new(context, FALSE);
          ready.set_value();
          // Blocks until the destructor quits the loop. The shell is then reset while the host
          // still runs, and the loop is released after it.
          g_main_loop_run(loop_);
          shell->reset();
          g_main_loop_unref(loop_);
        }
        // Runs on both paths, so the host stops whether or not the shell started.
        host.exit();
        app_.reset();
      }
      // Popped before the unref, matching the push at the thread's start.
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
    });
    ready.get_future().wait();
  }

  ~RunningShell() {
    if (loop_ != nullptr) {
      GMainContext* context = g_main_loop_get_context(loop_);
      // Quitting through g_main_context_invoke runs g_main_loop_quit on the shell's own thread.
      // loop_ is read here from the test thread, and it was set before the constructor's wait
      // ended.
      g_main_context_invoke(context, [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      }, loop_);
    }
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string ws(const std::string& path = "/__bridge") const { return "ws://127.0.0.1:" + std::to_string(port_) + path; }
  std::string token() const { return address_.substr(address_.find("token=") + 6); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& address() const { return address_; }
  const std::shared_ptr<TestHooks>& hooks() const { return hooks_; }
  const app::AppHandle& app() const { return app_; }

 private:
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::uint16_t port_ = 0;
  std::string address_;
  std::shared_ptr<TestHooks> hooks_;
  app::AppHandle app_;
};

// Sends one command over the socket and waits for its answer.
Json call_over(SoupClient& client, SoupClient::Socket& socket, const Json& message) {
  // Only messages that arrive after this send are searched, so an earlier reply with the same id
  // is never taken for this one.
  const std::size_t before = socket.received.size();
  soup_websocket_connection_send_text(socket.connection, message.dump().c_str());
  const auto answered = [&] {
    for (std::size_t i = before; i < socket.received.size(); ++i) {
      const Json got = Json::parse(socket.received[i]);
      // Matches on the id of the message sent. A message without an id compares as null, so it
      // matches a reply whose id is null.
      if (got.contains("id") && got["id"] == message.value("id", Json())) return true;
    }
    return false;
  };
  // EXPECT rather than ASSERT: on a timeout the test goes on, the scan below finds nothing, and
  // the caller gets a null Json.
  EXPECT_TRUE(client.wait_until(answered)) << message.dump();
  for (std::size_t i = before; i < socket.received.size(); ++i) {
    Json got = Json::parse(socket.received[i]);
    if (got.contains("id") && got["id"] == message.value("id", Json())) return got;
  }
  return nullptr;
}

class ShellFolders : public ::testing::Test {
 protected:
  // Runs once for each suite built on this fixture (ShellFolders, BrowserShellTest,
  // BrowserShellLimits). Each of them sets up, and at its end removes, the same pid-named folder
  // through the shared static root_. The variables are set before any RunningShell of the suite is
  // built.
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / ("korvane-browser-shell-" + std::to_string(getpid()));
    fs::create_directories(root_ / "packs");
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("KORVANE_PACKS_DIR", (root_ / "packs").c_str(), 1);
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  static inline fs::path root_;
};

class BrowserShellTest : public ShellFolders {
 protected:
  // The shell's address for `path` with the token in its query.
  std::string tokened(const std::string& path) const {
    // Adds the token as a new query or as one more parameter. "/__test/links" becomes base +
    // "/__test/links?token=T", and "/a?b=1" becomes base + "/a?b=1&token=T".
    return shell_.base() + path + (path.find('?') == std::string::npos ? "?" : "&") + "token=" + shell_.token();
  }
  std::string bridge() const { return shell_.ws("/__bridge?token=" + shell_.token()); }
  std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoi(shell_.host().substr(10))); }

  Json call(SoupClient::Socket& socket, const Json& message) { return call_over(client_, socket, message); }

  // Declared before client_, so the shell is built first and destroyed last: the client's
  // connections close while the shell is still running.
  RunningShell shell_;
  SoupClient client_;
};

TEST_F(BrowserShellTest, AddressCarriesTokenAndThePageFilesNeedNone) {
  EXPECT_EQ(shell_.address(), shell_.base() + "/?token=" + shell_.token());
  // The token is 32 characters long. RefusesRequestsWithoutTokenOrFromOtherOrigins builds its
  // wrong tokens at that same length.
  EXPECT_EQ(shell_.token().size(), 32U);

  const auto page = client_.request("GET", shell_.address());
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Korvane test page"), std::string::npos);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  // The token never goes into a cookie: browsers send cookies to every port of the host.
  EXPECT_FALSE(page.set_cookie);
  ASSERT_TRUE(page.security_policy);
  // The policy lets the page open its socket only to the shell's own host and port.
  EXPECT_NE(page.security_policy->find("connect-src 'self' ws://" + shell_.host()), std::string::npos);
  // No other page may frame it.
  EXPECT_TRUE(page.security_policy->ends_with("; frame-ancestors 'none'")) << *page.security_policy;
  EXPECT_EQ(page.frame_options, "DENY");

  // The page's own files hold no secret and load without the token (the page reads it from
  // its address).
  const auto script = client_.request("GET", shell_.base() + "/assets/page.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.content_type, "text/javascript; charset=utf-8");
  EXPECT_FALSE(script.set_cookie);
  const auto bridge = client_.request("GET", shell_.base() + "/korvane-bridge.js");
  EXPECT_EQ(bridge.status, 200);
  EXPECT_NE(bridge.body.find("__KORVANE_SHELL__"), std::string::npos);
  EXPECT_EQ(client_.request("GET", shell_.base() + "/").status, 200);
  EXPECT_EQ(client_.request("GET", shell_.base() + "/assets/missing.js").status, 404);
}

TEST_F(BrowserShellTest, RefusesRequestsWithoutTokenOrFromOtherOrigins) {
  // The cookie is named after this shell's port and carries the right token, so its refusal shows
  // that a cookie never stands in for the token.
  const std::string cookie_name = "korvane_token_" + std::to_string(port());
  const struct {
    const char* what;
    std::string path;
    testing::Headers headers;
  } refused[] = {
      {"no token", "/__bridge", {}},
      {"wrong token in address", "/__test/links?token=" + std::string(32, '0'), {}},
      {"wrong token for a page file", "/?token=" + std::string(32, '0'), {}},
      {"token one digit short", "/__test/links?token=" + shell_.token().substr(1), {}},
      {"wrong token in a pack path", "/pack/~" + std::string(32, '0') + "/%2Fetc%2Fpasswd", {}},
      {"token in a cookie", "/__test/links", {{"Cookie", cookie_name + "=" + shell_.token()}}},
      {"test hook without token", "/__test/clipboard", {}},
      {"pack file without token", "/pack/%2Fetc%2Fpasswd", {}},
      {"foreign origin", "/?token=" + shell_.token(), {{"Origin", "http://evil.example"}}},
      {"opaque origin", "/?token=" + shell_.token(), {{"Origin", "null"}}},
      {"same host, other scheme", "/?token=" + shell_.token(), {{"Origin", "https://" + shell_.host()}}},
  };
  // Every case must be refused with 403, and no refusal may set a cookie.
  for (const auto& request : refused) {
    const auto answer = client_.request("GET", shell_.base() + request.path, request.headers);
    EXPECT_EQ(answer.status, 403) << request.what;
    EXPECT_FALSE(answer.set_cookie) << request.what;
  }
  // The page's own origin passes, with the token in the query or in a pack path.
  EXPECT_EQ(client_.request("GET", tokened("/__test/links"), {{"Origin", shell_.base()}}).status, 200);
  EXPECT_EQ(client_.request("GET", shell_.base() + "/pack/~" + shell_.token() + "/%2Fetc%2Fpasswd").status, 403)
      << "past the token, the pack rule refuses a file outside the packs";
}

// Only the whole token passes: not an empty one, nor a part of it, nor one with a digit more.
TEST_F(BrowserShellTest, RefusesEveryTokenButTheWholeOne) {
  // The file lies inside the packs folder, so with the whole token the pack address answers 200.
  // Only the token decides the near misses.
  const fs::path pack = root_ / "packs" / "token-check.pmtiles";
  std::ofstream(pack, std::ios::binary) << "pack";
  std::string encoded;
  // Each '/' becomes %2F, so the absolute path travels as a single path segment. For example,
  // "/tmp/x" becomes "%2Ftmp%2Fx".
  for (const char c : pack.string()) encoded += c == '/' ? "%2F" : std::string(1, c);

  const std::string token = shell_.token();
  // Each near miss is tried on a page file, a test hook, a pack path and the bridge socket.
  const std::pair<const char*, std::string> near_misses[] = {
      {"empty", ""},
      {"first digit", token.substr(0, 1)},
      {"without its last digit", token.substr(0, token.size() - 1)},
      {"with a digit more", token + "0"},
  };
  const auto page = [&](const std::string& t) { return shell_.base() + "/?token=" + t; };
  const auto hook = [&](const std::string& t) { return shell_.base() + "/__test/links?token=" + t; };
  const auto pack_file = [&](const std::string& t) { return shell_.base() + "/pack/~" + t + "/" + encoded; };
  for (const auto& [what, presented] : near_misses) {
    for (const auto& address : {page(presented), hook(presented), pack_file(presented)})
      EXPECT_EQ(client_.request("GET", address).status, 403) << what << ": " << address;
    const auto socket = client_.connect(shell_.ws("/__bridge?token=" + presented), {}, shell_.base());
    // A refused upgrade leaves no connection, and the client records the status it was refused
    // with.
    EXPECT_EQ(socket->connection, nullptr) << what;
    EXPECT_EQ(socket->refused_status, 403) << what;
  }
  // The whole token passes everywhere.
  for (const auto& address : {page(token), hook(token), pack_file(token)})
    EXPECT_EQ(client_.request("GET", address).status, 200) << address;
  EXPECT_NE(client_.connect(bridge(), {}, shell_.base())->connection, nullptr);
}

// A request without a Host (HTTP/1.0) keeps its query in the path: the log never shows it.
TEST_F(BrowserShellTest, LogsARefusedPathWithoutItsQuery) {
  // Captures the shell's debug lines, which include the "request refused" record checked below.
  korvane::testing::LogCapture log(*base::log::Filter::parse("korvane_app::shell=debug"));
  RawConnection connection(port());
  // Without Host, the request target keeps the whole query with the token. The log line must still
  // show only the path.
  ASSERT_TRUE(connection.send("GET /index.html?token=" + shell_.token() + " HTTP/1.0\r\n\r\n"));
  EXPECT_TRUE(connection.read_until(" 403 "));
  // The log is read only after the shell has closed the connection.
  connection.wait_for_end();
  const auto refused = log.lines_containing("request refused");
  // Exactly one refusal line is logged for the one request.
  ASSERT_EQ(refused.size(), 1U);
  EXPECT_NE(refused[0].find("path=\"/index.html\""), std::string::npos) << refused[0];
  EXPECT_EQ(refused[0].find(shell_.token()), std::string::npos) << refused[0];
}

// A page of another site reached through a name that resolves to the loopback address
// (DNS rebinding) sends its own Host.
TEST_F(BrowserShellTest, RefusesAForeignHost) {
  // Even localhost with the shell's own port is refused. Page files, which need no token, are
  // refused under a foreign Host too.
  for (const std::string& host : {"evil.example:" + std::to_string(port()), "localhost:" + std::to_string(port())}) {
    EXPECT_EQ(client_.request("GET", tokened("/"), {{"Host", host}}).status, 403) << host;
    EXPECT_EQ(client_.request("GET", shell_.base() + "/assets/page.js", {{"Host", host}}).status, 403) << host;
  }
}

TEST_F(BrowserShellTest, SocketNeedsTokenAndOwnOriginAndTakesOneClient) {
  // No token gives 403. The right token with a foreign Origin also gives 403.
  EXPECT_EQ(client_.connect(shell_.ws())->refused_status, 403);
  EXPECT_EQ(client_.connect(bridge(), {}, "http://evil.example")->refused_status, 403);

  auto first = client_.connect(bridge(), {}, shell_.base());
  ASSERT_NE(first->connection, nullptr);
  auto by_query = client_.connect(shell_.ws("/__bridge?token=" + shell_.token()), {}, shell_.base());
  // The bridge takes one client at a time: while the first is connected, the same correct request
  // gets 409 instead of 403.
  EXPECT_EQ(by_query->refused_status, 409) << "a second client while the first is connected";

  client_.close(*first);
  // The shell hears of the close just after the client has closed; from then on it takes the next.
  const auto connect_next = [&] { return client_.connect(shell_.ws("/__bridge?token=" + shell_.token()), {}, shell_.base()); };
  auto next = connect_next();
  // Retries for as long as the answer is 409: at most 250 tries 20 ms apart, about five seconds in
  // all.
  for (int refused = 0; next->refused_status == 409 && refused < 250; ++refused) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    next = connect_next();
  }
  EXPECT_NE(next->connection, nullptr) << "the next client once the first has gone";
}

TEST_F(BrowserShellTest, CommandsRoundTripThroughTheDispatcher) {
  auto socket = client_.connect(bridge(), {}, shell_.base());
  ASSERT_NE(socket->connection, nullptr);

  // The whole reply is compared: the id echoed back, ok true and the value.
  EXPECT_EQ(call(*socket, {{"id", 1}, {"cmd", "host_platform"}}), Json::parse(R"({"id":1,"ok":true,"value":"linux"})"));
  EXPECT_TRUE(call(*socket, {{"id", 2}, {"cmd", "config_get"}, {"args", Json::object()}})["value"].contains("tick_ms"));

  // A body's failure arrives as the error record.
  const Json failed = call(*socket, {{"id", 3}, {"cmd", "open_support"}, {"args", {{"code", "not_a_code"}}}});
  EXPECT_EQ(failed["ok"], false);
  ASSERT_TRUE(failed["error"].is_object()) << failed.dump();
  for (const char* key : {"kind", "message", "hint", "transient"}) EXPECT_TRUE(failed["error"].contains(key)) << key;

  // Rejected arguments, an unknown command and a malformed message arrive as text.
  const Json rejected = call(*socket, {{"id", 4}, {"cmd", "config_set"}, {"args", Json::object()}});
  EXPECT_EQ(rejected["ok"], false);
  EXPECT_TRUE(rejected["error"].is_string()) << rejected.dump();
  EXPECT_EQ(call(*socket, {{"id", "five"}, {"cmd", "no_such_command"}})["error"], "Command no_such_command not found");
  EXPECT_TRUE(call(*socket, {{"id", 6}, {"args", Json::object()}})["error"].is_string());
}

TEST_F(BrowserShellTest, PushesEventsToTheConnectedPage) {
  auto socket = client_.connect(bridge(), {}, shell_.base());
  ASSERT_NE(socket->connection, nullptr);
  shell_.app()->emit("devices://changed", R"({"devices":[],"error":null})");
  shell_.app()->emit("ddi://progress", "42");
  // Waits for exactly two messages: both events, and nothing else on the socket.
  ASSERT_TRUE(client_.wait_until([&] { return socket->received.size() == 2; }));
  EXPECT_EQ(Json::parse(socket->received[0]),
            Json::parse(R"({"event":"devices://changed","payload":{"devices":[],"error":null}})"));
  // Compared as raw text, which fixes the key order and the number 42 written without quotes.
  EXPECT_EQ(socket->received[1], R"({"event":"ddi://progress","payload":42})");
}

TEST_F(BrowserShellTest, ServesPackFilesInPiecesAndRefusesOtherFiles) {
  // Larger than one piece of the pack reader, so the answer is streamed in several.
  const fs::path pack = root_ / "packs" / "region.pmtiles";
  // 600 KiB, more than one piece of the reader. The pattern varies from byte to byte, so a piece
  // repeated or out of order would not match.
  std::string bytes(600 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  std::ofstream(pack, std::ios::binary) << bytes;
  std::string encoded;
  for (const char c : pack.string()) encoded += c == '/' ? "%2F" : std::string(1, c);

  const auto whole = client_.request("GET", tokened("/pack/" + encoded));
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == bytes) << "got " << whole.body.size() << " bytes";

  // The token can also go in the path as "/pack/~TOKEN/...". The range 10 through 19 is inclusive,
  // so ten bytes come back with 206.
  const auto part = client_.request("GET", shell_.base() + "/pack/~" + shell_.token() + "/" + encoded, {{"Range", "bytes=10-19"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, bytes.substr(10, 10));

  EXPECT_EQ(client_.request("GET", tokened("/pack/%2Fetc%2Fpasswd")).status, 403);
  // HEAD is taken like GET for pack files.
  EXPECT_EQ(client_.request("HEAD", tokened("/pack/" + encoded)).status, 200);
}

TEST_F(BrowserShellTest, DialogClipboardAndLinksGoToTheTestHooks) {
  auto socket = client_.connect(bridge(), {}, shell_.base());
  ASSERT_NE(socket->connection, nullptr);
  const Json options = {{"directory", true}, {"multiple", false}, {"recursive", false}, {"title", "Pick"}};

  // With no dialog answer queued, the dialog counts as cancelled and its value is null.
  EXPECT_EQ(call(*socket, {{"id", 1}, {"cmd", "shell:open_dialog"}, {"args", options}})["value"], nullptr)
      << "cancelled when no answer is queued";
  EXPECT_EQ(client_.request("POST", tokened("/__test/dialog"), {}, R"("/tmp/images")").status, 204);
  // A body that is not JSON is refused with 400 and queues nothing, so the next dialog gets the
  // earlier answer.
  EXPECT_EQ(client_.request("POST", tokened("/__test/dialog"), {}, "{not json").status, 400);
  EXPECT_EQ(call(*socket, {{"id", 2}, {"cmd", "shell:open_dialog"}, {"args", options}})["value"], "/tmp/images");
  // The hook records the options of every dialog opened, the cancelled one included, in order.
  EXPECT_EQ(Json::parse(client_.request("GET", tokened("/__test/dialog")).body),
            Json::array({options, options}));

  // Commands reach the clipboard and the link opener through the shared objects.
  ASSERT_TRUE(shell_.app()->shared().get<platform::Clipboard>()->write_text("support details"));
  ASSERT_TRUE(shell_.app()->shared().get<platform::Launcher>()->open_default("https://example.com/help", false));
  EXPECT_EQ(Json::parse(client_.request("GET", tokened("/__test/clipboard")).body),
            Json::array({"support details"}));
  EXPECT_EQ(Json::parse(client_.request("GET", tokened("/__test/links")).body),
            Json::parse(R"([{"action":"open","target":"https://example.com/help"}])"));
  // A hook path the shell does not know answers 404, even with the token.
  EXPECT_EQ(client_.request("GET", tokened("/__test/nothing")).status, 404);
}

// Tiles named by the user's own map source file are allowed by the page's policy.
TEST_F(ShellFolders, PolicyAdmitsTheMapSourcesOrigins) {
  // A map source file whose tiles and glyphs come from two different origins. Its fields follow
  // the layout the application reads.
  const fs::path file = root_ / "map.json";
  std::ofstream(file) << R"({"kind":"streamed","schema":"openmaptiles","name":null,"packs":[],"archive":null,)"
                      << R"("tiles":["https://tiles.example.org/{z}/{x}/{y}.pbf"],)"
                      << R"("glyphs":"https://fonts.example.org/{fontstack}/{range}.pbf","sprite":null,)"
                      << R"("min_zoom":0,"max_zoom":14,"tile_size":512,"attribution":"","bounds":null,"center":null})";
  // Set before the shell starts and removed only after it has stopped at the end of the block, so
  // it affects this shell alone.
  setenv("KORVANE_MAP_SOURCE", file.c_str(), 1);
  std::optional<std::string> policy;
  {
    RunningShell shell;
    SoupClient client;
    policy = client.request("GET", shell.address()).security_policy;
  }
  unsetenv("KORVANE_MAP_SOURCE");
  ASSERT_TRUE(policy);
  // Both origins appear, each after a space, in the order the source names them.
  EXPECT_NE(policy->find(" https://tiles.example.org https://fonts.example.org"), std::string::npos) << *policy;
}

// A tile service that names no top zoom is not asked for it before the page can load: start-up
// does not wait on the network, and the policy still names the service.
TEST_F(ShellFolders, StartsWithoutAskingTheTileService) {
  // A loopback listener on a port the kernel picks, which never accepts. getsockname then reads
  // back the chosen port.
  const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(listen(silent, 8), 0);
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string origin = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  setenv("KORVANE_TILE_ENDPOINT", (origin + "/{z}/{x}/{y}.mvt").c_str(), 1);
  std::optional<std::string> policy;
  bool asked = false;
  {
    // Default options, without test hooks.
    RunningShell shell(BrowserShellOptions{});
    pollfd waiting{silent, POLLIN, 0};
    // A zero timeout checks at once whether a connection is waiting at the listener. A connection
    // made during start-up would sit in its backlog and make it readable.
    asked = poll(&waiting, 1, 0) > 0;
    SoupClient client;
    policy = client.request("GET", shell.address()).security_policy;
  }
  unsetenv("KORVANE_TILE_ENDPOINT");
  close(silent);
  EXPECT_FALSE(asked) << "start-up asked the tile service for its top zoom";
  ASSERT_TRUE(policy);
  // The policy names the service's origin even though start-up never contacted it.
  EXPECT_NE(policy->find(" " + origin), std::string::npos) << *policy;
}

// ---- hostile local traffic ----

std::string request_head(const std::string& method, const std::string& path, std::uint16_t port,
                         const std::string& more_headers = {}) {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + more_headers + "\r\n";
}

// A WebSocket upgrade for the bridge with a fixed key and no Origin header. The tests below expect
// 101 for it when the token is right.
std::string upgrade_head(std::uint16_t port, const std::string& token, const std::string& more_headers = {}) {
  return request_head("GET", "/__bridge?token=" + token, port,
                      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                          more_headers);
}

// Each request sends its head and at most the start of a body, then waits: the answer must come
// without the rest.
TEST_F(BrowserShellTest, AnswersFromTheHeadWithoutReadingTheBody) {
  // The statuses expected from the head alone: 403 for a missing token or a foreign origin, 405
  // for a method a path does not take, 413 for a body over its limit or any body on a page
  // request.
  const std::string token = shell_.token();
  const struct {
    const char* what;
    std::string request;
    std::string status;
  } cases[] = {
      {"chunked body without the token", request_head("POST", "/pack/x", port(), "Transfer-Encoding: chunked\r\n") + "100000\r\n", "403"},
      {"chunked body to a page file", request_head("POST", "/", port(), "Transfer-Encoding: chunked\r\n") + "100000\r\n", "405"},
      {"long body from a foreign origin", request_head("POST", "/?token=" + token, port(), "Origin: http://evil.example\r\nContent-Length: 1073741824\r\n"), "403"},
      {"chunked dialog answer", request_head("POST", "/__test/dialog?token=" + token, port(), "Transfer-Encoding: chunked\r\n") + "100000\r\n", "413"},
      {"dialog answer past its cap", request_head("POST", "/__test/dialog?token=" + token, port(), "Content-Length: 1000000\r\n"), "413"},
      {"page request with a body", request_head("GET", "/", port(), "Content-Length: 1073741824\r\n"), "413"},
      {"method the shell does not take", request_head("PUT", "/?token=" + token, port(), "Content-Length: 1073741824\r\n"), "405"},
  };
  for (const auto& c : cases) {
    // A fresh connection for each case. The body is never sent beyond its start, so a shell that
    // waited for it would leave read_until to time out.
    RawConnection connection(port());
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send(c.request)) << c.what;
    EXPECT_TRUE(connection.read_until("\r\n\r\n")) << c.what;
    EXPECT_TRUE(connection.received().starts_with("HTTP/1.1 " + c.status)) << c.what << ": " << connection.received();
  }
}

TEST_F(BrowserShellTest, NegotiatesNoCompressionOnTheSocket) {
  RawConnection connection(port());
  // The client offers permessage-deflate. The upgrade must still succeed with no extension in the
  // answer.
  ASSERT_TRUE(connection.send(upgrade_head(port(), shell_.token(), "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n")));
  ASSERT_TRUE(connection.read_until("\r\n\r\n"));
  EXPECT_TRUE(connection.received().starts_with("HTTP/1.1 101")) << connection.received();
  EXPECT_EQ(connection.received().find("deflate"), std::string::npos) << connection.received();
}

TEST_F(BrowserShellTest, ClosesTheSocketWhenFragmentsPassTheMessageCap) {
  RawConnection connection(port());
  ASSERT_TRUE(connection.send(upgrade_head(port(), shell_.token())));
  ASSERT_TRUE(connection.read_until("\r\n\r\n"));
  ASSERT_TRUE(connection.received().starts_with("HTTP/1.1 101")) << connection.received();
  // Each fragment stays under the cap; the third one's header takes the message past 8 MiB.
  constexpr std::uint64_t fragment = 4 * 1024 * 1024;
  const std::string payload(fragment, 'a');
  ASSERT_TRUE(connection.send(testing::websocket_frame(false, 1, fragment) + payload));
  ASSERT_TRUE(connection.send(testing::websocket_frame(false, 0, fragment) + payload));
  ASSERT_TRUE(connection.send(testing::websocket_frame(false, 0, fragment)));
  EXPECT_TRUE(connection.wait_for_end());
}

TEST(MessageSizeTracker, AddsFragmentsUpAndLeavesControlFramesOut) {
  using testing::websocket_frame;
  // The payload is appended only for sizes under 1000, so every frame in the table except the
  // 64-bit one carries its bytes. Opcodes follow the WebSocket protocol: 1 text, 2 binary, 0
  // continuation, 9 ping.
  const auto frame = [](bool fin, unsigned opcode, std::uint64_t size) {
    return websocket_frame(fin, opcode, size) + std::string(size < 1000 ? size : 0, 'x');
  };
  // With a cap of 100: 60 plus 41 is 101 and over; a ping of 50 between fragments of 60 and 40 is
  // left out, leaving 100; three messages of 90 are each counted alone.
  const struct {
    const char* what;
    std::string stream;
    bool within;
  } cases[] = {
      {"one frame at the cap", frame(true, 1, 100), true},
      {"one frame past the cap", frame(true, 2, 101), false},
      {"fragments past the cap", frame(false, 1, 60) + frame(true, 0, 41), false},
      {"a ping between fragments", frame(false, 1, 60) + frame(true, 9, 50) + frame(true, 0, 40), true},
      {"messages one after another", frame(true, 1, 90) + frame(true, 1, 90) + frame(true, 1, 90), true},
      {"a 16-bit length", frame(true, 1, 300), false},
      {"a 64-bit length", websocket_frame(true, 2, std::uint64_t{1} << 62), false},
  };
  for (const auto& c : cases) {
    MessageSizeTracker whole(100);
    EXPECT_EQ(whole.feed(std::as_bytes(std::span(c.stream))), c.within) << c.what;
    MessageSizeTracker bytewise(100);
    bool within = true;
    // feed is called before the &&, so every byte is fed even after a false result. The verdict is
    // false if any feed returned false.
    for (const char& byte : c.stream) within = bytewise.feed(std::as_bytes(std::span(&byte, 1))) && within;
    EXPECT_EQ(within, c.within) << c.what << " (byte by byte)";
  }
}

class BrowserShellLimits : public ShellFolders {
 protected:
  SoupClient client_;
};

TEST_F(BrowserShellLimits, ClosesTheOldestConnectionsWithoutTheToken) {
  // The lifetime is long enough that only the count of four decides which connections close.
  RunningShell shell(BrowserShellOptions{.limits = {.max_untrusted = 4, .untrusted_lifetime = std::chrono::minutes(5)}});
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 8; ++i) idle.push_back(std::make_unique<RawConnection>(shell.port()));
  // Eight connections against a limit of four: the four oldest must be closed, and a request with
  // the token must still be answered afterwards.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(idle[i]->wait_for_end()) << "connection " << i << " made room for a newer one";
  EXPECT_EQ(client_.request("GET", shell.address()).status, 200);
}

TEST_F(BrowserShellLimits, ClosesAConnectionThatShowsNoTokenInTime) {
  // A 50 ms lifetime. Both the idle connection and one that asks only for a page file are closed,
  // because a page file needs no token and so earns no trust.
  RunningShell shell(BrowserShellOptions{.limits = {.untrusted_lifetime = std::chrono::milliseconds(50)}});
  RawConnection idle(shell.port());
  EXPECT_TRUE(idle.wait_for_end());
  RawConnection asking(shell.port());
  ASSERT_TRUE(asking.send(request_head("GET", "/assets/page.js", shell.port())));
  EXPECT_TRUE(asking.wait_for_end()) << "a page file without the token does not count";
}

std::size_t open_descriptors() {
  // Counts the entries of /proc/self/fd, which lists this process's open descriptors.
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Waits (up to two seconds) until this process holds at least `count` descriptors; true at once
// when none is left to list them with.
void wait_for_descriptors(std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    fs::directory_iterator listing("/proc/self/fd", error);
    // Opening the listing needs a descriptor of its own. Once the process has none free this
    // fails, and the wait ends.
    if (error) return;
    if (static_cast<std::size_t>(std::distance(listing, fs::directory_iterator())) >= count) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The process runs out of file descriptors while connections pile up; once they are gone the
// listener takes connections again.
TEST_F(BrowserShellLimits, TakesConnectionsAgainAfterRunningOutOfDescriptors) {
  // A huge count limit and a long lifetime, so neither closes anything: only the shortage of
  // descriptors acts.
  RunningShell shell(BrowserShellOptions{.limits = {.max_untrusted = 100000, .untrusted_lifetime = std::chrono::minutes(5)}});
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Only the soft limit drops, to forty above the present count, so the flood runs out quickly.
  // The hard limit stays, so the saved limit can be restored.
  low.rlim_cur = open_descriptors() + 40;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const int reserve = dup(STDERR_FILENO);  // freed once the flood has taken every other one
  ASSERT_GE(reserve, 0);
  std::vector<std::unique_ptr<RawConnection>> flood;
  const std::size_t before_flood = open_descriptors();
  for (;;) {
    auto connection = std::make_unique<RawConnection>(shell.port());
    if (!connection->connected()) break;
    // Each connection the shell has accepted holds two descriptors in this process, the client's
    // end and the shell's. Hence the wait for twice the flood's size.
    flood.push_back(std::move(connection));
    // The flood and the shell share this process's descriptors: let the shell take each
    // connection before the next, so that it runs out holding connections it may close (a
    // flood from another process is taken the same way).
    wait_for_descriptors(before_flood + 2 * flood.size());
  }
  // At least six connections before running out, so the shell held several connections it could
  // close.
  ASSERT_GT(flood.size(), 5U);
  // One more connection waits to be accepted while no descriptor is free.
  close(reserve);
  // The reserve freed above gives this connection its client end. The shell has no descriptor to
  // accept it until it closes an older connection.
  flood.push_back(std::make_unique<RawConnection>(shell.port()));
  // The oldest connection must be closed to make room, within patient() of ten seconds.
  EXPECT_TRUE(flood.front()->wait_for_end(korvane::testing::patient(std::chrono::seconds(10)))) << "the oldest made room";
  flood.clear();
  // The saved limit comes back only after the flood has been closed, then a request with the token
  // must succeed.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  const auto answer = client_.request("GET", shell.address());
  EXPECT_EQ(answer.status, 200) << answer.body;
}

TEST_F(BrowserShellLimits, WithoutTheTestSwitchHooksAreAbsentAndThePageWritesTheClipboard) {
  RunningShell shell(BrowserShellOptions{});
  // Without test hooks the shell hands out no hooks object.
  EXPECT_EQ(shell.hooks(), nullptr);
  const std::string token = "?token=" + shell.token();
  for (const char* hook : {"/__test/clipboard", "/__test/links", "/__test/dialog"}) {
    EXPECT_EQ(client_.request("GET", shell.base() + hook + token).status, 404) << hook;
    // An absent hook answers 404 even without the token, not 403.
    EXPECT_EQ(client_.request("GET", shell.base() + hook).status, 404) << hook;
  }
  EXPECT_EQ(client_.request("POST", shell.base() + "/__test/dialog" + token, {}, R"("/tmp")").status, 404);

  // This socket plays the page: it answers the clipboard requests the core sends it.
  auto socket = client_.connect(shell.ws("/__bridge" + token), {}, shell.base());
  ASSERT_NE(socket->connection, nullptr);
  // Runs twice: once with the page reporting a successful write and once reporting a failure.
  for (const bool written : {true, false}) {
    const std::size_t before = socket->received.size();
    const Json command = {{"id", written ? 1 : 2}, {"cmd", "copy_support_details"}, {"args", {{"kind", "k"}, {"message", "m"}}}};
    soup_websocket_connection_send_text(socket->connection, command.dump().c_str());
    ASSERT_TRUE(client_.wait_until([&] { return socket->received.size() > before; }));
    const Json asked = Json::parse(socket->received[before]);
    // The first message is the core's clipboard request. Its "clipboard" value is echoed back
    // below, and its text holds "Error: m (k)".
    ASSERT_TRUE(asked.contains("clipboard")) << asked.dump();
    EXPECT_NE(asked["text"].get<std::string>().find("Error: m (k)"), std::string::npos) << asked.dump();
    const Json word = {{"clipboard", asked["clipboard"]}, {"ok", written}};
    soup_websocket_connection_send_text(socket->connection, word.dump().c_str());
    ASSERT_TRUE(client_.wait_until([&] { return socket->received.size() > before + 1; }));
    const Json copied = Json::parse(socket->received[before + 1]);
    // The command's reply follows the page's answer: ok mirrors it, and a refused write comes back
    // as clipboard_unavailable.
    EXPECT_EQ(copied["ok"], written) << copied.dump();
    if (!written) {
      EXPECT_EQ(copied["error"]["kind"], "clipboard_unavailable") << copied.dump();
    }
  }
  // Without test hooks, opening a dialog is refused with a string error.
  const Json dialog = call_over(client_, *socket, {{"id", 3}, {"cmd", "shell:open_dialog"}, {"args", Json::object()}});
  EXPECT_EQ(dialog["ok"], false);
  EXPECT_TRUE(dialog["error"].is_string()) << dialog.dump();
}

// A page that never answers a clipboard request holds up no other command while the copies wait
// for it: the shell's workers (two here) stay free.
TEST_F(BrowserShellLimits, CopiesWaitingForASilentPageHoldUpNoOtherCommand) {
  // Default options, so the clipboard requests go to this socket, which never answers them.
  RunningShell shell(BrowserShellOptions{});
  auto socket = client_.connect(shell.ws("/__bridge?token=" + shell.token()), {}, shell.base());
  ASSERT_NE(socket->connection, nullptr);
  // Parses every message received so far and keeps those that have `key`.
  const auto received = [&](std::string_view key) {
    std::vector<Json> found;
    for (const auto& text : socket->received)
      if (Json message = Json::parse(text); message.contains(std::string(key))) found.push_back(std::move(message));
    return found;
  };
  // Both copies are sent without waiting for replies, one for each of the shell's two workers.
  for (const int id : {1, 2}) {
    const Json copy = {{"id", id}, {"cmd", "copy_support_details"}, {"args", {{"kind", "k"}, {"message", "m"}}}};
    soup_websocket_connection_send_text(socket->connection, copy.dump().c_str());
  }
  ASSERT_TRUE(client_.wait_until([&] { return received("clipboard").size() == 2; })) << "both copies wait for the page";

  // config_get must still be answered while both copies are waiting.
  const Json settings = call_over(client_, *socket, {{"id", 3}, {"cmd", "config_get"}, {"args", Json::object()}});
  EXPECT_EQ(settings["ok"], true) << settings.dump();
  // Only one message carries an id, the config_get reply, which shows that neither copy has
  // finished.
  EXPECT_EQ(received("id").size(), 1U) << "the copies are still waiting when the next command answers";
}

}  // namespace
}  // namespace korvane::shell::browser
