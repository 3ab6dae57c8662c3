#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "app/application.hpp"
#include "app/map/pack_scheme.hpp"
#include "shell/browser/connection_guard.hpp"
#include "shell/browser/test_hooks.hpp"
#include "shell/context.hpp"
#include "shell/main_thread.hpp"
#include "shell/page_assets.hpp"

namespace korvane::shell::browser {

struct BrowserShellOptions {
  std::uint16_t port = 0;  // 0: a free port
  std::string token;       // empty: a new random token
  AssetLookup assets = find_embedded_asset;
  // Dialogs, the clipboard and links go to the test hooks, and "/__test/" answers; otherwise
  // links open with the desktop's handler, commands find no clipboard, and "/__test/" is 404.
  bool test_hooks = false;
  ConnectionGuard::Limits limits;
};

// The browser shell: a web server on 127.0.0.1 that serves the page, its bridge script and
// pack files, and carries commands and events over the WebSocket "/__bridge". Every request
// needs the shell's own Host and no foreign Origin; all but the page's own files also need the
// run's token (in the query, or as a leading "/~TOKEN" path segment). Requests are checked when
// their head arrives, before any body is read. One page is connected at a time.
//
// Lives on the thread that runs the thread-default GLib main context at creation; every
// method must be called there.
class BrowserShell {
 public:
  // Listens and starts serving. `events` is the sink the application was built with.
  static std::expected<std::unique_ptr<BrowserShell>, std::string> start(
      app::AppHandle app, std::shared_ptr<app::map::PackService> packs, std::shared_ptr<MainThreadEvents> events,
      const AppContext& context, BrowserShellOptions options);
  ~BrowserShell();
  BrowserShell(const BrowserShell&) = delete;
  BrowserShell& operator=(const BrowserShell&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT/?token=TOKEN": the address to open.
  std::string address() const;
  // Null without the test switch.
  const std::shared_ptr<TestHooks>& hooks() const;

  struct State;

 private:
  explicit BrowserShell(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace korvane::shell::browser
