/*
 * Tests how the shell serves its page and bridge script through an asset lookup, and how it builds
 * the Content-Security-Policy header from the context, a channel and the map source's origins.
 * They also check that start-up waits for the map source only within a bound, and that web_origin
 * keeps only a plain scheme, host and port.
 */
#include "shell/page_assets.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/async/runtime.hpp"
#include "shell/context.hpp"
#include "shell/map_origins.hpp"

namespace korvane::shell {
namespace {

TEST(PageAssets, ServesTheEmbeddedPageAndTheBridgeScript) {
  // The lookup is passed in, so the next test can run the same serve_page_path against a lookup
  // that finds nothing.
  const PageResponse root = serve_page_path("/", find_embedded_asset);
  EXPECT_EQ(root.status, 200);
  // The document flag is set for the page and left clear for the stylesheet below.
  EXPECT_TRUE(root.document);
  EXPECT_NE(root.body().find("Korvane test page"), std::string_view::npos);
  EXPECT_EQ(serve_page_path("/index.html", find_embedded_asset).body(), root.body());

  const PageResponse style = serve_page_path("/assets/page.css", find_embedded_asset);
  EXPECT_EQ(style.mime, "text/css; charset=utf-8");
  EXPECT_FALSE(style.document);
  // An encoded slash, "%2F", reaches the same stylesheet as a plain one.
  EXPECT_EQ(serve_page_path("/assets%2Fpage.css", find_embedded_asset).body(), style.body());

  const PageResponse bridge = serve_page_path("/korvane-bridge.js", find_embedded_asset);
  EXPECT_EQ(bridge.mime, "text/javascript; charset=utf-8");
  EXPECT_NE(bridge.body().find("window.__KORVANE_SHELL__"), std::string_view::npos);

  // A missing file, a path that climbs out with "..", and a folder name without a file each give
  // 404.
  for (const char* missing : {"/assets/none.js", "/../index.html", "/assets"})
    EXPECT_EQ(serve_page_path(missing, find_embedded_asset).status, 404) << missing;
}

TEST(PageAssets, WithoutAPageTheRootSaysHowToBuildOne) {
  // A lookup that finds no asset for any name.
  const AssetLookup nothing = [](std::string_view) { return std::optional<EmbeddedAsset>(); };
  const PageResponse root = serve_page_path("/", nothing);
  EXPECT_EQ(root.status, 404);
  EXPECT_TRUE(root.document);
  EXPECT_NE(root.body().find("npm run build"), std::string_view::npos);
  // The bridge script is the shell's own and is there regardless.
  EXPECT_EQ(serve_page_path("/korvane-bridge.js", nothing).status, 200);
}

TEST(ContentSecurityPolicy, AddsTheShellsChannelsAndTheTileService) {
  AppContext context = make_app_context();
  // With no tile origin, connect-src holds only 'self' and the channel passed in.
  context.tile_origin.reset();
  EXPECT_EQ(content_security_policy_header(context, "pack:"),
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; font-src 'self'; "
            "connect-src 'self' pack:; worker-src blob:; object-src 'none'; base-uri 'none'; form-action 'none'; "
            "frame-src 'none'");
  // A tile origin is added after the channel in connect-src.
  context.tile_origin = "https://tiles.example.com";
  EXPECT_NE(content_security_policy_header(context, "ws://127.0.0.1:9").find(
                "connect-src 'self' ws://127.0.0.1:9 https://tiles.example.com;"),
            std::string::npos);
}

TEST(ContentSecurityPolicy, NamesEveryOriginTheMapSourceFetchesFrom) {
  app::map::MapSourceDto source;
  source.tiles = {"https://a.tiles.example/{z}/{x}/{y}.pbf", "https://b.tiles.example/{z}/{x}/{y}.pbf",
                  "https://a.tiles.example/other/{z}/{x}/{y}.pbf", "pack://localhost/x", "https://{s}.bad/{z}"};
  source.glyphs = "http://127.0.0.1:9000/fonts/{fontstack}/{range}.pbf";
  source.sprite = "https://b.tiles.example/sprite";
  EXPECT_EQ(map_source_origins(source), (std::vector<std::string>{"https://a.tiles.example", "https://b.tiles.example",
                                                                  "http://127.0.0.1:9000"}));
  EXPECT_TRUE(map_source_origins(app::map::MapSourceDto{}).empty());
}

// Start-up waits for the map source before the page loads: never past the bound, and not at all
// for a resolution that failed.
TEST(ContentSecurityPolicy, StartUpWaitsForTheMapSourceWithinABound) {
  using namespace std::chrono_literals;
  base::Runtime runtime(1, 1);
  app::map::MapSourceDto streamed;
  streamed.tiles = {"https://tiles.example/{z}/{x}/{y}.mvt"};

  const auto answers = [streamed]() -> asio::awaitable<app::map::MapSourceDto> { co_return streamed; };
  // A coroutine that answers in time gives its value back.
  EXPECT_EQ(resolve_within(runtime, answers, 1min).value().tiles, streamed.tiles);

  const auto started = std::chrono::steady_clock::now();
  const auto throws = []() -> asio::awaitable<app::map::MapSourceDto> {
    throw std::runtime_error("no packs folder");
    co_return app::map::MapSourceDto{};
  };
  // A coroutine that throws gives no value, and the timing check below shows the one-minute bound
  // is not waited out.
  EXPECT_FALSE(resolve_within(runtime, throws, 1min));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "a failed resolution is not waited for";

  const auto never_answers = []() -> asio::awaitable<app::map::MapSourceDto> {
    // The timer is an hour away, so only the 20 ms bound can end this wait.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
    co_return app::map::MapSourceDto{};
  };
  EXPECT_FALSE(resolve_within(runtime, never_answers, 20ms));
  // The coroutine that never answers is still waiting on its timer here; shutdown gets a
  // one-second bound.
  runtime.shutdown(1s);
}

TEST(ContentSecurityPolicy, TakesOnlyTheOriginOfATileAddress) {
  const struct {
    const char* address;
    std::optional<std::string> origin;
  } cases[] = {
      {"https://tiles.example.com/{z}/{x}/{y}.mvt", "https://tiles.example.com"},
      {"http://127.0.0.1:8080/tiles.json", "http://127.0.0.1:8080"},
      {"https://[::1]:8443", "https://[::1]:8443"},
      {"https://{s}.tiles.example.com/{z}/{x}/{y}.mvt", std::nullopt},
      {"https://tiles.example.com; script-src *", std::nullopt},
      {"ftp://tiles.example.com/x", std::nullopt},
      {"https:///path", std::nullopt},
      {"", std::nullopt},
  };
  // In these cases, a placeholder in the host, text after the host, an ftp scheme, an empty host
  // or an empty address gives no origin. An http or https host, with or without a port and
  // including a bracketed IPv6 address, gives back scheme, host and port only.
  for (const auto& c : cases) EXPECT_EQ(web_origin(c.address), c.origin) << c.address;
}

}  // namespace
}  // namespace korvane::shell
