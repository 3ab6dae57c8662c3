/*
 * Tests the desktop window end to end by starting an app host, opening a window whose web view
 * loads the page, and driving that page through page_eval while checking GTK and WebKit state.
 * run_until pumps the default GLib main context, so async WebKit callbacks, emitted events and
 * dialogs can progress while a test waits; page_eval is built on it. Suite setup points the data,
 * config and packs variables at a per-process temporary directory, which suite teardown removes.
 * Without a display the tests skip, unless the display-test variable is set, in which case the
 * missing display fails setup.
 */
#include "shell/desktop/desktop_window.hpp"
#include "shell/desktop/graphics.hpp"
#include "shell/desktop/run_window.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/host/app_host.hpp"
#include "app/host/standard_neighbours.hpp"
#include "support/required.hpp"

namespace korvane::shell::desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Runs the default main context until `done` holds or `timeout` passes.
bool run_until(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(30)) {
  // The deadline is fixed once. done is checked before each pass, so a condition that already
  // holds returns without pumping.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    // Dispatches every pending source without blocking, then sleeps briefly so the loop polls
    // rather than spins. The final done() call decides the result, so a timeout returns false.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// Runs `body` as an async function in the page and gives its result as JSON.
std::optional<Json> page_eval(WebKitWebView* view, const std::string& body) {
  // The callback writes into this frame through the data pointer, which is why page_eval waits for
  // done before returning.
  struct Result {
    bool done = false;
    std::optional<Json> value;
  } result;
  // The body is wrapped in an async arrow function and its awaited result is stringified, so the
  // value crosses as JSON text. For example, the body "return 1+1;" yields the string "2", which
  // parses back to Json(2).
  webkit_web_view_call_async_javascript_function(
      view, ("return JSON.stringify(await (async () => {" + body + "})());").c_str(), -1, nullptr, nullptr, nullptr,
      nullptr,
      [](GObject* object, GAsyncResult* async, gpointer data) {
        auto& outcome = *static_cast<Result*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), async, &error);
        if (value != nullptr) {
          char* text = jsc_value_to_string(value);
          // Parsing with exceptions off gives a discarded value instead of throwing when the text
          // is not JSON, as when the body returns undefined.
          outcome.value = Json::parse(text, nullptr, false);
          g_free(text);
          g_object_unref(value);
        } else {
          // A thrown error or rejected promise fails the test but still marks done, so the wait
          // ends with the value left empty.
          ADD_FAILURE() << error->message;
          g_error_free(error);
        }
        outcome.done = true;
      },
      &result);
  run_until([&] { return result.done; });
  // Empty if the call failed or did not finish within run_until's timeout.
  return result.value;
}

class DesktopWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps separate test processes from sharing web view data or
    // packs.
    root_ = fs::temp_directory_path() / ("korvane-desktop-window-" + std::to_string(getpid()));
    // The overwrite flag replaces any value from the outer environment; these are set before any
    // host or window is created.
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("KORVANE_PACKS_DIR", (root_ / "packs").c_str(), 1);
  }
  // Removes everything the tests wrote, including the pack file and the chosen folder.
  static void TearDownTestSuite() { fs::remove_all(root_); }

  void SetUp() override {
    // As `korvane` opens it: on Xvfb, a display without a graphics processor, GDK has no GL.
    if (!display_available()) {
      // The discovered copies of these tests run without a display; DesktopWindow.UnderXvfb
      // gives them one and sets KORVANE_DISPLAY_TESTS.
      if (std::getenv("KORVANE_DISPLAY_TESTS") == nullptr) GTEST_SKIP() << "no display: run in DesktopWindow.UnderXvfb";
      // Reached only when the display-test variable is set; there a missing display is a setup
      // failure, not a skip.
      KORVANE_REQUIRE(false, "a display for the desktop window (xvfb-run, package xvfb)");
    }
    // Events go to the default main context, the one run_until pumps, so emitted events reach the
    // page while a test waits.
    events_ = std::make_shared<MainThreadEvents>(g_main_context_default());
    host_ = std::make_unique<app::AppHost>(neighbours_, app::AppHost::Options{.workers = 2, .blocking_threads = 2, .events = events_});
    host_->start();
  }

  void TearDown() override {
    // host_ is null when SetUp skipped before creating it.
    if (host_) host_->exit();
  }

  // Waits for the page to set window.pageReady. A timeout is recorded as a failure, but the window
  // is still returned.
  std::unique_ptr<DesktopWindow> open_window(bool gpu_available = true) {
    auto window = std::make_unique<DesktopWindow>(
        host_->app(), std::make_shared<app::map::PackService>(), events_, make_app_context(),
        DesktopWindowOptions{
            .data_dir = root_ / "webview", .cache_dir = root_ / "webview-cache", .gpu_available = gpu_available});
    window->show();
    EXPECT_TRUE(run_until([&] { return page_eval(window->web_view(), "return window.pageReady === true;") == Json(true); }));
    return window;
  }

  // Static so that suite setup, suite teardown and every test share one root.
  static inline fs::path root_;
  app::StandardNeighbours neighbours_;
  std::shared_ptr<MainThreadEvents> events_;
  std::unique_ptr<app::AppHost> host_;
};

TEST_F(DesktopWindowTest, ShowsThePageAndCarriesCommandsAndEvents) {
  auto window = open_window();
  GtkWindow* gtk_window = window->window();
  EXPECT_STREQ(gtk_window_get_title(gtk_window), "Korvane");
  int width = 0;
  int height = 0;
  gtk_window_get_default_size(gtk_window, &width, &height);
  EXPECT_EQ(width, 1440);
  EXPECT_EQ(height, 900);

  WebKitWebView* view = window->web_view();
  // The shell object names which shell hosts the page.
  EXPECT_EQ(page_eval(view, "return window.__KORVANE_SHELL__.shell;"), Json("desktop"));
  EXPECT_EQ(page_eval(view, "return document.getElementById('platform').textContent;"),
            Json("platform linux, shell desktop, load 1"));
  EXPECT_EQ(page_eval(view, "return window.inlineScriptRan === undefined;"), Json(true))
      << "the content-security policy keeps inline scripts out";
  // Exactly one global whose name contains KORVANE is exposed to the page.
  EXPECT_EQ(page_eval(view, "return Object.keys(window).filter((k) => k.includes('KORVANE'));"),
            Json::array({"__KORVANE_SHELL__"}));

  // A body's failure rejects with the error record, rejected arguments with the text.
  const auto failed = page_eval(view, "try { await window.__KORVANE_SHELL__.invoke('open_support', {code: 'not_a_code'}); return null; } "
                                      "catch (e) { return e; }");
  // On failure the message shows whatever did arrive.
  ASSERT_TRUE(failed && failed->is_object()) << (failed ? failed->dump() : "nothing");
  EXPECT_TRUE(failed->contains("kind") && failed->contains("hint"));
  const auto rejected = page_eval(view, "try { await window.__KORVANE_SHELL__.invoke('config_set', {}); return null; } "
                                        "catch (e) { return e; }");
  ASSERT_TRUE(rejected && rejected->is_string()) << (rejected ? rejected->dump() : "nothing");

  // Events reach the page's listeners, on the main thread, wrapped as {event, payload}.
  page_eval(view, "window.got = []; await window.__KORVANE_SHELL__.listen('ddi://progress', (e) => window.got.push(e)); "
                  "return true;");
  // Payloads are JSON text: "42" reaches the listener as the number 42 and "null" as null.
  host_->app()->emit("ddi://progress", "42");
  host_->app()->emit("ddi://progress", "null");
  // Delivery is asynchronous, so the collected list is polled until both events appear in emit
  // order.
  EXPECT_TRUE(run_until([&] {
    return page_eval(view, "return window.got;") == Json::parse(R"([{"event":"ddi://progress","payload":42},
                                                                     {"event":"ddi://progress","payload":null}])");
  }));

  // The whole path is percent-encoded after the host: each '/' becomes %2F and the space becomes
  // %20.
  EXPECT_EQ(page_eval(view, "return window.__KORVANE_SHELL__.convertFileSrc('/data/a b.pmtiles', 'pack');"),
            Json("pack://localhost/%2Fdata%2Fa%20b.pmtiles"));

  // Pack files come through the "pack" scheme, streamed, ranges included; other files do not.
  fs::create_directories(root_ / "packs");
  // 300 KiB of 'k' with a leading 'P'. The whole fetch gives 300*1024 = 307200 characters, and the
  // range bytes=0-3 gives the four bytes "Pkkk" with status 206.
  std::string bytes(300 * 1024, 'k');
  bytes[0] = 'P';
  std::ofstream(root_ / "packs" / "a b.pmtiles", std::ios::binary) << bytes;
  const std::string fetch = "const url = window.__KORVANE_SHELL__.convertFileSrc('" + (root_ / "packs" / "a b.pmtiles").string() +
                            "', 'pack'); const whole = await fetch(url); const part = await fetch(url, "
                            "{headers: {Range: 'bytes=0-3'}}); const other = await fetch('pack://localhost/%2Fetc%2Fpasswd'); "
                            "return [whole.status, (await whole.text()).length, part.status, await part.text(), other.status];";
  // The third fetch names a file outside the packs directory and expects 403.
  EXPECT_EQ(page_eval(view, fetch), Json::parse(R"([200, 307200, 206, "Pkkk", 403])"));

  // What the window shows, for a person to look at.
  struct Shot {
    bool done = false;
  } shot;
  const fs::path image = fs::path(KORVANE_BINARY_DIR) / "tests" / "shell" / "desktop-window.png";
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(object), result, nullptr);
        // The heap pair is owned by the callback, which deletes it. The Shot stays on the test's
        // stack and is only marked done.
        auto* target = static_cast<std::pair<Shot*, fs::path>*>(data);
        if (surface != nullptr) {
          cairo_surface_write_to_png(surface, target->second.c_str());
          cairo_surface_destroy(surface);
        }
        // Set even when the snapshot failed, so the wait still ends.
        target->first->done = true;
        delete target;
      },
      new std::pair<Shot*, fs::path>(&shot, image));
  EXPECT_TRUE(run_until([&] { return shot.done; }));
}

// The map draws with WebGL and waits for animation frames; on a display without a GPU (Xvfb
// here), where GDK has no GL and the web view paints what changed instead of compositing its
// layers, both must still work.
TEST_F(DesktopWindowTest, DrawsWebGLFramesWithoutAGPU) {
  // As `korvane` opens it: with a GPU the web view composites its layers.
  const bool gpu_available = graphics_processor_available();
  // The acceleration policy checked next follows the flag: always with a GPU, never without one.
  auto window = open_window(gpu_available);
  EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(window->web_view())),
            gpu_available ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Clears a 4x4 canvas to opaque red, waits three animation frames, then reads one pixel.
  // preserveDrawingBuffer keeps the cleared contents readable after frames are presented. A
  // missing context returns a string that cannot equal the expected array.
  const auto drawn = page_eval(window->web_view(), R"(
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = 4;
    document.body.append(canvas);
    const gl = canvas.getContext('webgl', {preserveDrawingBuffer: true});
    if (gl === null) return 'no WebGL';
    gl.clearColor(1, 0, 0, 1);
    gl.clear(gl.COLOR_BUFFER_BIT);
    for (let frame = 0; frame < 3; ++frame) await new Promise((resolve) => requestAnimationFrame(resolve));
    const pixel = new Uint8Array(4);
    gl.readPixels(1, 1, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel);
    canvas.remove();
    return Array.from(pixel);)");
  EXPECT_EQ(drawn, Json::parse("[255, 0, 0, 255]"));
}

TEST_F(DesktopWindowTest, WindowAndWebViewShowThePageGroundBeforeThePagePaints) {
  // The window is neither shown nor waited on, so the colours checked are those set at
  // construction, before any page paints.
  DesktopWindow window(host_->app(), std::make_shared<app::map::PackService>(), events_, make_app_context(),
                       DesktopWindowOptions{.data_dir = root_ / "webview", .cache_dir = root_ / "webview-cache"});
  // The colour is the page's own ground, as its style sheet names it.
  std::ifstream tokens(fs::path(KORVANE_SOURCE_DIR) / "web/src/lib/design/tokens.css");
  const std::string sheet((std::istreambuf_iterator<char>(tokens)), std::istreambuf_iterator<char>());
  // The style sheet must declare --body-2 with exactly the text of page_ground_colour, followed by
  // a semicolon.
  EXPECT_NE(sheet.find(std::string("--body-2: ") + page_ground_colour + ";"), std::string::npos);

  // Colours compare as CSS text: the web view keeps 8-bit channels.
  const auto css = [](const GdkRGBA& colour) {
    // GDK allocates the text, so it is copied and freed.
    char* text = gdk_rgba_to_string(&colour);
    std::string copy(text);
    g_free(text);
    return copy;
  };
  GdkRGBA expected{};
  ASSERT_TRUE(gdk_rgba_parse(&expected, page_ground_colour));
  GdkRGBA view_ground{};
  webkit_web_view_get_background_color(window.web_view(), &view_ground);
  EXPECT_EQ(css(view_ground), css(expected));

  // gtk_style_context_get hands back a newly allocated colour, which is freed after the
  // comparison.
  GdkRGBA* window_ground = nullptr;
  gtk_style_context_get(gtk_widget_get_style_context(GTK_WIDGET(window.window())), GTK_STATE_FLAG_NORMAL,
                        GTK_STYLE_PROPERTY_BACKGROUND_COLOR, &window_ground, nullptr);
  ASSERT_NE(window_ground, nullptr);
  EXPECT_EQ(css(*window_ground), css(expected));
  gdk_rgba_free(window_ground);
}

// The file chooser the folder dialog shows, once it is on screen.
GtkFileChooser* shown_chooser() {
  // Scans every toplevel and keeps the last visible file chooser; the result is null while none is
  // shown.
  GList* windows = gtk_window_list_toplevels();
  GtkFileChooser* found = nullptr;
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (GTK_IS_FILE_CHOOSER(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
      found = GTK_FILE_CHOOSER(item->data);
  }
  // Frees only the list, not the windows it points to.
  g_list_free(windows);
  return found;
}

TEST_F(DesktopWindowTest, FolderDialogAnswersThePathOrNull) {
  auto window = open_window();
  WebKitWebView* view = window->web_view();
  const fs::path folder = root_ / "chosen";
  fs::create_directories(folder);
  // The same script runs twice. Resetting window.answer each time keeps the first answer from
  // satisfying the second wait.
  const std::string open =
      "window.answer = undefined; window.__KORVANE_SHELL__.openDialog({directory: true, multiple: false, "
      "recursive: false, title: 'Disk image folder'}).then((a) => { window.answer = a; }); return true;";

  page_eval(view, open);
  ASSERT_TRUE(run_until([] { return shown_chooser() != nullptr; }));
  EXPECT_EQ(gtk_file_chooser_get_action(shown_chooser()), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  // Cancelling must make the dialog promise resolve to null.
  gtk_dialog_response(GTK_DIALOG(shown_chooser()), GTK_RESPONSE_CANCEL);
  EXPECT_TRUE(run_until([&] { return page_eval(view, "return window.answer === null;") == Json(true); }));

  page_eval(view, open);
  ASSERT_TRUE(run_until([] { return shown_chooser() != nullptr; }));
  // The selection is polled until it reports the folder, so that accepting answers that folder.
  gtk_file_chooser_set_filename(shown_chooser(), folder.c_str());
  ASSERT_TRUE(run_until([&] {
    char* selected = gtk_file_chooser_get_filename(shown_chooser());
    const bool ready = selected != nullptr && folder == selected;
    g_free(selected);
    return ready;
  }));
  gtk_dialog_response(GTK_DIALOG(shown_chooser()), GTK_RESPONSE_ACCEPT);
  EXPECT_TRUE(run_until([&] { return page_eval(view, "return window.answer;") == Json(folder.string()); }));
}

TEST_F(DesktopWindowTest, LocalStorageOutlivesTheWindow) {
  { auto first = open_window(); }
  auto second = open_window();
  const auto loads = page_eval(second->web_view(), "return window.pageLoads;");
  ASSERT_TRUE(loads && loads->is_number());
  // At least two rather than exactly two, because other tests in the suite also load the page with
  // the same data directory.
  EXPECT_GE(loads->get<int>(), 2);
}

}  // namespace
}  // namespace korvane::shell::desktop
