#include "shell/browser/browser_shell.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/host/app_host.hpp"
#include "app/host/standard_neighbours.hpp"
#include "platform/clipboard.hpp"
#include "platform/shell_open.hpp"
#include "soup_client.hpp"

namespace korvane::shell::browser {
namespace {

namespace fs = std::filesystem;
using testing::SoupClient;
using Json = nlohmann::json;

// The browser shell with the application behind it, on a thread of its own (as the main loop
// runs it in `korvane --browser`).
class RunningShell {
 public:
  explicit RunningShell(fs::path data) {
    std::promise<void> ready;
    thread_ = std::thread([this, data, &ready] {
      GMainContext* context = g_main_context_new();
      g_main_context_push_thread_default(context);
      auto events = std::make_shared<MainThreadEvents>(context);
      app::StandardNeighbours neighbours;
      {
        app::AppHost host(neighbours, {.workers = 2, .blocking_threads = 2, .events = events});
        host.start();
        app_ = host.app();
        auto shell = BrowserShell::start(host.app(), std::make_shared<app::map::PackService>(), events,
                                         make_app_context(), BrowserShellOptions{});
        if (!shell) {
          ADD_FAILURE() << shell.error();
          ready.set_value();
        } else {
          port_ = (*shell)->port();
          address_ = (*shell)->address();
          hooks_ = (*shell)->hooks();
          loop_ = g_main_loop_new(context, FALSE);
          ready.set_value();
          g_main_loop_run(loop_);
          shell->reset();
          g_main_loop_unref(loop_);
        }
        host.exit();
        app_.reset();
      }
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
    });
    ready.get_future().wait();
  }

  ~RunningShell() {
    if (loop_ != nullptr) {
      GMainContext* context = g_main_loop_get_context(loop_);
      g_main_context_invoke(context, [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      }, loop_);
    }
    thread_.join();
  }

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

class BrowserShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / ("korvane-browser-shell-" + std::to_string(getpid()));
    fs::create_directories(root_ / "packs");
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("KORVANE_PACKS_DIR", (root_ / "packs").c_str(), 1);
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  testing::Headers with_token() const { return {{"Cookie", "korvane_token_" + std::to_string(port()) + "=" + shell_.token()}}; }
  std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoi(shell_.host().substr(10))); }

  // Sends one command over the socket and waits for its answer.
  Json call(SoupClient::Socket& socket, const Json& message) {
    const std::size_t before = socket.received.size();
    soup_websocket_connection_send_text(socket.connection, message.dump().c_str());
    const auto answered = [&] {
      for (std::size_t i = before; i < socket.received.size(); ++i) {
        const Json got = Json::parse(socket.received[i]);
        if (got.contains("id") && got["id"] == message.value("id", Json())) return true;
      }
      return false;
    };
    EXPECT_TRUE(client_.wait_until(answered)) << message.dump();
    for (std::size_t i = before; i < socket.received.size(); ++i) {
      Json got = Json::parse(socket.received[i]);
      if (got.contains("id") && got["id"] == message.value("id", Json())) return got;
    }
    return nullptr;
  }

  static inline fs::path root_;
  RunningShell shell_{root_};
  SoupClient client_;
};

TEST_F(BrowserShellTest, AddressCarriesTokenAndPageLoadSetsTheCookie) {
  EXPECT_EQ(shell_.address(), shell_.base() + "/?token=" + shell_.token());
  EXPECT_EQ(shell_.token().size(), 32U);

  const auto page = client_.request("GET", shell_.address());
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Korvane test page"), std::string::npos);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  ASSERT_TRUE(page.set_cookie);
  EXPECT_EQ(*page.set_cookie,
            "korvane_token_" + std::to_string(port()) + "=" + shell_.token() + "; Path=/; HttpOnly; SameSite=Strict");
  ASSERT_TRUE(page.security_policy);
  EXPECT_NE(page.security_policy->find("connect-src 'self' ws://" + shell_.host()), std::string::npos);

  // Later requests carry the cookie instead.
  const auto script = client_.request("GET", shell_.base() + "/assets/page.js", with_token());
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.content_type, "text/javascript; charset=utf-8");
  EXPECT_FALSE(script.set_cookie);
  const auto bridge = client_.request("GET", shell_.base() + "/korvane-bridge.js", with_token());
  EXPECT_EQ(bridge.status, 200);
  EXPECT_NE(bridge.body.find("__KORVANE_SHELL__"), std::string::npos);
  EXPECT_EQ(client_.request("GET", shell_.base() + "/assets/missing.js", with_token()).status, 404);
}

TEST_F(BrowserShellTest, RefusesRequestsWithoutTokenOrFromOtherOrigins) {
  const std::string cookie_name = "korvane_token_" + std::to_string(port());
  const struct {
    const char* what;
    std::string path;
    testing::Headers headers;
  } refused[] = {
      {"no token", "/", {}},
      {"wrong token in address", "/?token=" + std::string(32, '0'), {}},
      {"token one digit short", "/?token=" + shell_.token().substr(1), {}},
      {"wrong cookie", "/", {{"Cookie", cookie_name + "=" + std::string(32, 'f')}}},
      {"cookie of another port", "/", {{"Cookie", "korvane_token_1=" + shell_.token()}}},
      {"test hook without token", "/__test/clipboard", {}},
      {"pack file without token", "/pack/%2Fetc%2Fpasswd", {}},
      {"foreign origin", "/?token=" + shell_.token(), {{"Origin", "http://evil.example"}}},
      {"opaque origin", "/?token=" + shell_.token(), {{"Origin", "null"}}},
      {"same host, other scheme", "/?token=" + shell_.token(), {{"Origin", "https://" + shell_.host()}}},
  };
  for (const auto& request : refused) {
    const auto answer = client_.request("GET", shell_.base() + request.path, request.headers);
    EXPECT_EQ(answer.status, 403) << request.what;
    EXPECT_FALSE(answer.set_cookie) << request.what;
  }
  // The page's own origin passes.
  testing::Headers own = with_token();
  own.emplace_back("Origin", shell_.base());
  EXPECT_EQ(client_.request("GET", shell_.base() + "/", own).status, 200);
}

// A page of another site reached through a name that resolves to the loopback address
// (DNS rebinding) sends its own Host.
TEST_F(BrowserShellTest, RefusesAForeignHost) {
  for (const std::string& host : {"evil.example:" + std::to_string(port()), "localhost:" + std::to_string(port())}) {
    testing::Headers headers = with_token();
    headers.emplace_back("Host", host);
    EXPECT_EQ(client_.request("GET", shell_.base() + "/", headers).status, 403) << host;
  }
}

TEST_F(BrowserShellTest, SocketNeedsTokenAndOwnOriginAndTakesOneClient) {
  EXPECT_EQ(client_.connect(shell_.ws())->refused_status, 403);
  EXPECT_EQ(client_.connect(shell_.ws(), with_token(), "http://evil.example")->refused_status, 403);

  auto first = client_.connect(shell_.ws(), with_token(), shell_.base());
  ASSERT_NE(first->connection, nullptr);
  auto by_query = client_.connect(shell_.ws("/__bridge?token=" + shell_.token()), {}, shell_.base());
  EXPECT_EQ(by_query->refused_status, 409) << "a second client while the first is connected";

  client_.close(*first);
  // The shell hears of the close just after the client has closed; from then on it takes the next.
  const auto connect_next = [&] { return client_.connect(shell_.ws("/__bridge?token=" + shell_.token()), {}, shell_.base()); };
  auto next = connect_next();
  for (int refused = 0; next->refused_status == 409 && refused < 250; ++refused) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    next = connect_next();
  }
  EXPECT_NE(next->connection, nullptr) << "the next client once the first has gone";
}

TEST_F(BrowserShellTest, CommandsRoundTripThroughTheDispatcher) {
  auto socket = client_.connect(shell_.ws(), with_token(), shell_.base());
  ASSERT_NE(socket->connection, nullptr);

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
  auto socket = client_.connect(shell_.ws(), with_token(), shell_.base());
  ASSERT_NE(socket->connection, nullptr);
  shell_.app()->emit("devices://changed", R"({"devices":[],"error":null})");
  shell_.app()->emit("ddi://progress", "42");
  ASSERT_TRUE(client_.wait_until([&] { return socket->received.size() == 2; }));
  EXPECT_EQ(Json::parse(socket->received[0]),
            Json::parse(R"({"event":"devices://changed","payload":{"devices":[],"error":null}})"));
  EXPECT_EQ(socket->received[1], R"({"event":"ddi://progress","payload":42})");
}

TEST_F(BrowserShellTest, ServesPackFilesInPiecesAndRefusesOtherFiles) {
  // Larger than one piece of the pack reader, so the answer is streamed in several.
  const fs::path pack = root_ / "packs" / "region.pmtiles";
  std::string bytes(600 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  std::ofstream(pack, std::ios::binary) << bytes;
  std::string encoded;
  for (const char c : pack.string()) encoded += c == '/' ? "%2F" : std::string(1, c);

  const auto whole = client_.request("GET", shell_.base() + "/pack/" + encoded, with_token());
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == bytes) << "got " << whole.body.size() << " bytes";

  testing::Headers range = with_token();
  range.emplace_back("Range", "bytes=10-19");
  const auto part = client_.request("GET", shell_.base() + "/pack/" + encoded, range);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, bytes.substr(10, 10));

  EXPECT_EQ(client_.request("GET", shell_.base() + "/pack/%2Fetc%2Fpasswd", with_token()).status, 403);
  EXPECT_EQ(client_.request("HEAD", shell_.base() + "/pack/" + encoded, with_token()).status, 200);
}

TEST_F(BrowserShellTest, DialogClipboardAndLinksGoToTheTestHooks) {
  auto socket = client_.connect(shell_.ws(), with_token(), shell_.base());
  ASSERT_NE(socket->connection, nullptr);
  const Json options = {{"directory", true}, {"multiple", false}, {"recursive", false}, {"title", "Pick"}};

  EXPECT_EQ(call(*socket, {{"id", 1}, {"cmd", "shell:open_dialog"}, {"args", options}})["value"], nullptr)
      << "cancelled when no answer is queued";
  EXPECT_EQ(client_.request("POST", shell_.base() + "/__test/dialog", with_token(), R"("/tmp/images")").status, 204);
  EXPECT_EQ(client_.request("POST", shell_.base() + "/__test/dialog", with_token(), "{not json").status, 400);
  EXPECT_EQ(call(*socket, {{"id", 2}, {"cmd", "shell:open_dialog"}, {"args", options}})["value"], "/tmp/images");
  EXPECT_EQ(Json::parse(client_.request("GET", shell_.base() + "/__test/dialog", with_token()).body),
            Json::array({options, options}));

  // Commands reach the clipboard and the link opener through the shared objects.
  ASSERT_TRUE(shell_.app()->shared().get<platform::Clipboard>()->write_text("support details"));
  ASSERT_TRUE(shell_.app()->shared().get<platform::Launcher>()->open_default("https://example.com/help", false));
  EXPECT_EQ(Json::parse(client_.request("GET", shell_.base() + "/__test/clipboard", with_token()).body),
            Json::array({"support details"}));
  EXPECT_EQ(Json::parse(client_.request("GET", shell_.base() + "/__test/links", with_token()).body),
            Json::parse(R"([{"action":"open","target":"https://example.com/help"}])"));
  EXPECT_EQ(client_.request("GET", shell_.base() + "/__test/nothing", with_token()).status, 404);
}

}  // namespace
}  // namespace korvane::shell::browser
