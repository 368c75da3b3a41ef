// The real window in this process: GTK, WebKitGTK, the embedded page, the
// bridge and the real dispatcher, under the display in $DISPLAY (the window
// suite starts an Xvfb; testing/page_window.h). Without a display every test
// is skipped.

#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/app_config.h"
#include "app_state.h"
#include "assets/asset_set.h"
#include "base/json.h"
#include "dispatcher.h"
#include "engines.h"
#include "host.h"
#include "host_testing.h"
#include "outbound_queue.h"
#include "pending_maintenance.h"
#include "base/sha256.h"
#include "diagnostic/clips/test_clips.h"
#include "platform/file_system.h"
#include "init_updater.h"
#include "maintenance/maintenance_test_support.h"
#include "release_check.h"
#include "scan/testing/audio_fixtures.h"
#include "splash_window.h"
#include "testing/copy_gate.h"
#include "testing/page_window.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/test_mount.h"
#include "updater_test_support.h"

namespace vm::host {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using test_support::answer_chooser;
using test_support::app_config;
using test_support::click;
using test_support::kPatience;
using test_support::save_snapshot;
using test_support::sized_config;
using test_support::spin_for;
using test_support::spin_until;
using test_support::type;
using test_support::wait_for;

// A running host over the program's own engines (over the volumes of the
// maintenance tests) unless a test brings its own.
class Window : public test_support::PageWindow {
 public:
  explicit Window(std::optional<app::Engines> engines = std::nullopt, std::shared_ptr<app::Updates> updates = nullptr,
                  config::AppConfig config = app_config(), bool guard_close = false)
      : PageWindow(engines ? std::move(*engines)
                           : app::real_engines(platform::real_file_system(), maintenance::test_support::host_volumes()),
                   std::move(config), std::move(updates), guard_close) {}
};

class HostWindow : public test_support::RealWindowTest {};

TEST_F(HostWindow, WindowAppearsOnlyAfterThePageCallsFrontendReady) {
  Window window;
  EXPECT_FALSE(window.visible());
  ASSERT_TRUE(window.start_and_wait_ready());
  // The mounted page sends its own first commands (the drive list) before
  // frontend_ready; none of them finds the window shown.
  const auto& commands = window.commands();
  auto ready = std::find_if(commands.begin(), commands.end(),
                            [](const Window::Command& command) { return command.name == "frontend_ready"; });
  ASSERT_NE(ready, commands.end());
  for (auto command = commands.begin(); command <= ready; ++command) {
    EXPECT_FALSE(command->window_was_visible) << command->name;
  }
  EXPECT_TRUE(window.startup().is_ready());
  EXPECT_EQ(window.uri(), "usb-velmarine://localhost/index.html");
  EXPECT_EQ(window.eval("return document.getElementById('startup').hidden;"), "true");
  EXPECT_EQ(window.eval("return getComputedStyle(document.body).backgroundColor;"), "\"rgb(246, 247, 249)\"");
  int width = 0, height = 0;
  gtk_window_get_size(HostTesting::window(window.host()), &width, &height);
  EXPECT_EQ(width, 1100);
  EXPECT_EQ(height, 780);
  EXPECT_STREQ(gtk_window_get_title(HostTesting::window(window.host())), "USB Velmarine");
}

TEST_F(HostWindow, FolderPickerAnswersTheChosenFolderOrNull) {
  fs::path music = root() / "music";
  fs::create_directories(music);
  Window window;
  ASSERT_TRUE(window.start_and_wait_ready());
  struct Case {
    const char* label;
    std::optional<fs::path> folder;
    nlohmann::json expected;
  };
  for (const Case& c : {Case{"cancelled", std::nullopt, nullptr}, Case{"chosen", music, music.string()}}) {
    SCOPED_TRACE(c.label);
    window.eval(
        "window.__picked = 'pending'; window.__VELMARINE_HOST__.invoke('plugin:dialog|open', { directory: true, "
        "multiple: false }).then((path) => { window.__picked = path; }, (error) => { window.__picked = 'error: ' + "
        "error; }); return 1;");
    answer_chooser(c.folder);
    ASSERT_TRUE(spin_until([&] { return window.eval("return window.__picked;") != "\"pending\""; }, kPatience));
    EXPECT_EQ(nlohmann::json::parse(window.eval("return window.__picked;")), c.expected);
  }
}

// The picker opens in a real folder, never in "Recent": the home folder
// at first, then the folder chosen last, until that is gone; a cancel
// changes nothing.
TEST_F(HostWindow, FolderPickerOpensInTheFolderChosenLastOrTheHomeFolder) {
  const fs::path music = root() / "picker-music";
  fs::create_directories(music);
  Window window;
  ASSERT_TRUE(window.start_and_wait_ready());
  const std::string home = g_get_home_dir();
  struct Step {
    const char* label;
    std::optional<fs::path> choose;
    std::string opens_in;
  };
  const Step steps[] = {{"first", std::nullopt, home},
                        {"still none chosen", music, home},
                        {"after a choice", std::nullopt, music.string()},
                        {"a cancel kept it", std::nullopt, music.string()}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    window.eval(
        "window.__picked = 'pending'; window.__VELMARINE_HOST__.invoke('plugin:dialog|open', { directory: true, "
        "multiple: false }).then((path) => { window.__picked = path; }); return 1;");
    std::string opened_in;
    answer_chooser(step.choose, &opened_in);
    EXPECT_EQ(opened_in, step.opens_in);
    ASSERT_TRUE(spin_until([&] { return window.eval("return window.__picked;") != "\"pending\""; }, kPatience));
  }
  // The folder chosen last is gone: the home folder again.
  fs::remove(music);
  window.eval("window.__VELMARINE_HOST__.invoke('plugin:dialog|open', { directory: true }); return 1;");
  std::string opened_in;
  answer_chooser(std::nullopt, &opened_in);
  EXPECT_EQ(opened_in, home);
}

TEST_F(HostWindow, PolicyBlocksInlineScriptAndUnnoncedStyle) {
  Window window;
  ASSERT_TRUE(window.start_and_wait_ready());
  std::string outcome = window.eval(R"(
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
    const script = document.createElement('script');
    script.textContent = 'window.__inlineRan = true;';
    document.body.appendChild(script);
    const style = document.createElement('style');
    style.textContent = 'body { color: rgb(1, 2, 3); }';
    document.head.appendChild(style);
    await new Promise((resolve) => setTimeout(resolve, 300));
    return { ran: window.__inlineRan === true, color: getComputedStyle(document.body).color, violations };
  )");
  nlohmann::json result = nlohmann::json::parse(outcome);
  EXPECT_EQ(result["ran"], false) << outcome;
  EXPECT_NE(result["color"], "rgb(1, 2, 3)") << outcome;
  bool script_violation = false;
  for (const auto& directive : result["violations"]) script_violation |= directive.get<std::string>().starts_with("script-src");
  EXPECT_TRUE(script_violation) << outcome;
}

TEST_F(HostWindow, PageRunsInASecureContext) {
  Window window;
  ASSERT_TRUE(window.start_and_wait_ready());
  nlohmann::json result = nlohmann::json::parse(window.eval(
      "return { secure: window.isSecureContext, uuid: typeof crypto.randomUUID === 'function' ? "
      "crypto.randomUUID() : null };"));
  EXPECT_EQ(result["secure"], true);
  ASSERT_TRUE(result["uuid"].is_string());
  EXPECT_EQ(result["uuid"].get<std::string>().size(), 36u);
}

TEST_F(HostWindow, FetchIsRefusedByThePolicy) {
  Window window;
  ASSERT_TRUE(window.start_and_wait_ready());
  nlohmann::json result = nlohmann::json::parse(window.eval(R"(
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
    const outcomes = [];
    for (const url of ['https://example.com/', '/index.html']) {
      outcomes.push(await fetch(url).then(() => 'fetched', () => 'refused'));
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
    return { outcomes, violations };
  )"));
  EXPECT_EQ(result["outcomes"], nlohmann::json({"refused", "refused"}));
  EXPECT_EQ(result["violations"], nlohmann::json({"connect-src", "connect-src"}));
}

struct NavigationCase {
  const char* label;
  const char* script;
};

class Navigation : public HostWindow, public testing::WithParamInterface<NavigationCase> {};

TEST_P(Navigation, StaysOnTheAppOrigin) {
  Window window;
  ASSERT_TRUE(window.start_and_wait_ready());
  window.eval(GetParam().script);
  spin_for(1.0);
  EXPECT_EQ(window.uri(), "usb-velmarine://localhost/index.html");
  EXPECT_EQ(window.eval("return document.getElementById('app') !== null;"), "true");
}

INSTANTIATE_TEST_SUITE_P(
    Targets, Navigation,
    testing::Values(NavigationCase{"OtherWebOrigin", "location.href = 'https://example.com/'; return 1;"},
                    NavigationCase{"DroppedFile", "location.href = 'file:///etc/hostname'; return 1;"},
                    NavigationCase{"DataDocument", "location.href = 'data:text/html,<p>x</p>'; return 1;"},
                    NavigationCase{"OtherHostSameScheme", "location.href = 'https://other.example/'; return 1;"},
                    NavigationCase{"NewWindow", "return window.open('https://example.com/') === null;"}),
    [](const testing::TestParamInfo<NavigationCase>& info) { return info.param.label; });

// Invokes a command through the page's bridge; {ok, value} or {ok:false, error}.
std::string invoke(Window& window, const std::string& command, const std::string& args_json = "undefined") {
  return window.eval("try { return { ok: true, value: await window.__VELMARINE_HOST__.invoke(" +
                     vm::json_quote(command) + ", " + args_json +
                     ") }; } catch (error) { return { ok: false, error: String(error) }; }");
}

TEST_F(HostWindow, BridgeCarriesCommandsAndTheirErrors) {
  Window window;
  ASSERT_TRUE(window.start_and_wait_ready());
  EXPECT_EQ(nlohmann::json::parse(invoke(window, "frontend_ready")), nlohmann::json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(nlohmann::json::parse(invoke(window, "cancel_operation")), nlohmann::json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(nlohmann::json::parse(invoke(window, "cancel_operation", "{ requestId: null }")),
            nlohmann::json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(nlohmann::json::parse(invoke(window, "Scan_library", "{ path: '/' }")),
            nlohmann::json({{"ok", false}, {"error", app::unknown_command_error("Scan_library")}}));
  for (const char* refused : {"plugin:window|show", "plugin:dialog|message", "plugin:updater|check"}) {
    EXPECT_EQ(nlohmann::json::parse(invoke(window, refused)),
              nlohmann::json({{"ok", false}, {"error", config::not_allowed_error(refused)}}))
        << refused;
  }
  // The host's own commands read a few small arguments, on the main thread.
  EXPECT_EQ(nlohmann::json::parse(invoke(window, "plugin:event|listen", "{ event: 'x', more: 'a'.repeat(65536) }")),
            nlohmann::json({{"ok", false},
                            {"error", app::invalid_args_error("args", "plugin:event|listen", "longer than 65536 bytes")}}));
}

// Arguments nested 100,000 levels deep (about 200 KB of text, which once
// overflowed the main thread's stack where the host copied its tree) are
// refused with the argument error before any tree is built, and the program
// answers ordinary commands afterwards; a command that runs on the main
// thread refuses that much text for its size, and a smaller text nested as
// deep for its depth. The page's own JSON writer cannot nest that deep, so
// the test's text takes the place of one value.
TEST_F(HostWindow, DeeplyNestedArgumentsAreRefusedAndLaterCommandsAnswered) {
  Window window;
  ASSERT_TRUE(window.start_and_wait_ready());
  for (const auto& [command, levels, reason] : std::vector<std::tuple<std::string, int, std::string>>{
           {"scan_library", 100'000, "nested more than 64 levels deep"},
           {"prepare_usb", 100'000, "nested more than 64 levels deep"},
           {"cancel_operation", 100'000, "longer than 65536 bytes"},
           {"cancel_operation", 30'000, "nested more than 64 levels deep"}}) {
    const std::string outcome = window.eval(R"(
      const plain = JSON.stringify;
      JSON.stringify = (value) => {
        JSON.stringify = plain;
        return plain(value).replace('"deep"', '['.repeat()" + std::to_string(levels) + R"() + ']'.repeat()" +
                                            std::to_string(levels) + R"());
      };
      try {
        return { ok: true, value: await window.__VELMARINE_HOST__.invoke()" +
                                            vm::json_quote(command) + R"(, { path: 'deep' }) };
      } catch (error) {
        return { ok: false, error: String(error) };
      } finally {
        JSON.stringify = plain;
      })");
    EXPECT_EQ(nlohmann::json::parse(outcome),
              nlohmann::json({{"ok", false}, {"error", app::invalid_args_error("args", command, reason)}}))
        << command << " " << levels;
  }
  EXPECT_EQ(nlohmann::json::parse(invoke(window, "cancel_operation")), nlohmann::json({{"ok", true}, {"value", nullptr}}));
  const fs::path folder = root() / "after-deep-arguments";
  fs::create_directories(folder);
  const nlohmann::json scan =
      nlohmann::json::parse(invoke(window, "scan_library", "{ path: " + vm::json_quote(folder.string()) + " }"));
  EXPECT_EQ(scan["ok"], true) << scan.dump();
}

// A path with a lone surrogate, which the page's JSON.stringify writes as
// "\ud800", and a message whose text breaks after its id and command are
// each answered with the argument error; the program answers the next
// command as ever. (The place in the error depends on the call's id.)
TEST_F(HostWindow, MessagesThatBreakAfterTheirIdAreAnswered) {
  Window window;
  ASSERT_TRUE(window.start_and_wait_ready());
  const auto expect_refused = [](const std::string& outcome, std::string_view reason) {
    const nlohmann::json reply = nlohmann::json::parse(outcome);
    ASSERT_EQ(reply["ok"], false) << outcome;
    const std::string error = reply["error"].get<std::string>();
    const std::string lead = app::invalid_args_error("args", "scan_library", "not valid JSON at line 1, column ");
    EXPECT_TRUE(error.starts_with(lead) && error.ends_with(reason)) << error;
  };
  for (const auto& [path, reason] : std::vector<std::pair<std::string, std::string>>{
           {"'/music/\\ud800'", R"(: lone surrogate \ud800 in a string)"},
           {"'/music/\\udc00'", R"(: lone surrogate \udc00 in a string)"},
           // A folder name cut inside the pair of a note, U+1F3B5.
           {"'/music/Mix ' + '\\ud83c\\udfb5'.slice(0, 1)", R"(: lone surrogate \ud83c in a string)"}}) {
    SCOPED_TRACE(path);
    expect_refused(invoke(window, "scan_library", "{ path: " + path + " }"), reason);
  }
  expect_refused(window.eval(R"(
    const plain = JSON.stringify;
    JSON.stringify = (value) => {
      JSON.stringify = plain;
      const text = plain(value);
      return text.slice(0, text.indexOf('"args"') + 10);
    };
    try {
      return { ok: true, value: await window.__VELMARINE_HOST__.invoke('scan_library', { path: '/music' }) };
    } catch (error) {
      return { ok: false, error: String(error) };
    } finally {
      JSON.stringify = plain;
    })"), ": unexpected end of input");
  const fs::path folder = root() / "after-broken-messages";
  fs::create_directories(folder);
  const nlohmann::json scan =
      nlohmann::json::parse(invoke(window, "scan_library", "{ path: " + vm::json_quote(folder.string()) + " }"));
  EXPECT_EQ(scan["ok"], true) << scan.dump();
}

// Characters that the page's JSON.stringify always escapes, written raw
// into the message's text: a NUL, which once ended the host's C string
// there, and lone surrogates, at which the web engine's conversion to UTF-8
// ends. Each is refused for what it is, at its byte column, which the page
// works out from the text it sent, and where it is: in the arguments, or
// in the command's name or after the message, which make the message
// malformed. The program answers the next command as ever.
TEST_F(HostWindow, RawCharactersInAMessageAreRefusedForWhatTheyAreWhereTheyAre) {
  struct RawCase {
    const char* label;
    // The command and the path sent, as script expressions; the escape
    // that JSON.stringify writes for them (or the end of its text), and
    // the raw text put in its place.
    const char* command;
    const char* path;
    const char* escaped;
    const char* raw;
    const char* reason;
    bool in_args = true;
  };
  const RawCase cases[] = {
      {"nul", "'scan_library'", "'/music/a\\0b'", "String.raw`\\u0000`", "'\\0'",
       "control character U+0000 in a string"},
      {"lone_high_surrogate", "'scan_library'", "'/music/\\ud800'", "String.raw`\\ud800`", "'\\ud800'",
       "lone surrogate \\ud800 in a string"},
      {"lone_low_surrogate_after_chinese", "'scan_library'", "'/音乐/\\udc00x'", "String.raw`\\udc00`", "'\\udc00'",
       "lone surrogate \\udc00 in a string"},
      // Raw, the high surrogate has no pair, whatever escape follows it.
      {"raw_high_before_an_escaped_low", "'scan_library'", "'/m/\\ud800' + String.raw`\\udc00`",
       "String.raw`\\ud800\\\\udc00`", "'\\ud800' + String.raw`\\udc00`", "lone surrogate \\ud800 in a string"},
      {"first_of_two", "'scan_library'", "'/m/\\udbff/\\udfff'", "String.raw`\\udbff/\\udfff`", "'\\udbff/\\udfff'",
       "lone surrogate \\udbff in a string"},
      {"lone_surrogate_in_the_command", "'scan_library\\ud800'", "'/m'", "String.raw`\\ud800`", "'\\ud800'",
       "lone surrogate \\ud800 in a string", false},
      {"nul_after_the_message", "'scan_library'", "'/m'", "/$/", "'\\0'", "unexpected text after the value", false},
  };
  Window window;
  ASSERT_TRUE(window.start_and_wait_ready());
  for (const RawCase& c : cases) {
    SCOPED_TRACE(c.label);
    const nlohmann::json outcome = nlohmann::json::parse(window.eval(std::string(R"(
      const command = )") + c.command + R"(;
      const plain = JSON.stringify;
      const raw = )" + c.raw + R"(;
      let column = 0;
      JSON.stringify = (value) => {
        JSON.stringify = plain;
        const written = plain(value);
        const text = written.replace()" + c.escaped + R"(, raw);
        if (text === written) return 'the escape was not in ' + written;
        column = new TextEncoder().encode(text.slice(0, text.indexOf(raw))).length + 1;
        return text;
      };
      try {
        return { ok: true, value: await window.__VELMARINE_HOST__.invoke(command, { path: )" + c.path + R"( }) };
      } catch (error) {
        return { ok: false, error: String(error), column };
      } finally {
        JSON.stringify = plain;
      })"));
    ASSERT_EQ(outcome["ok"], false) << outcome.dump();
    const std::string fault =
        fmt::format("not valid JSON at line 1, column {}: {}", outcome["column"].get<int>(), c.reason);
    EXPECT_EQ(outcome["error"],
              c.in_args ? app::invalid_args_error("args", "scan_library", fault) : app::malformed_message_error(fault));
  }
  const fs::path folder = root() / "after-raw-characters";
  fs::create_directories(folder);
  const nlohmann::json scan =
      nlohmann::json::parse(invoke(window, "scan_library", "{ path: " + vm::json_quote(folder.string()) + " }"));
  EXPECT_EQ(scan["ok"], true) << scan.dump();
}

// The host reads no more of a message than its id and command before it
// routes it, and leaves the rest to the command's own thread; a command
// that takes effect at once still does so before any the page sends after
// it: a preview sent right after the cancel of its request id, behind a
// large message, is refused as cancelled.
TEST_F(HostWindow, ACancelTakesEffectBeforeTheCommandsSentAfterIt) {
  const fs::path folder = root() / "cancelled-ahead";
  fs::create_directories(folder);
  Window window;
  ASSERT_TRUE(window.start_and_wait_ready());
  const nlohmann::json outcome = nlohmann::json::parse(window.eval(R"(
    const host = window.__VELMARINE_HOST__;
    const settled = (call) => call.then(() => 'answered', (error) => String(error));
    const large = settled(host.invoke('scan_library', { path: '/' + 'x'.repeat(2000000) }));
    const cancel = settled(host.invoke('cancel_operation', { requestId: 'r-ahead' }));
    const preview = settled(host.invoke('preview_maintenance',
        { request: { sourceRoot: )" + vm::json_quote(folder.string()) + R"(, trackPaths: [] }, requestId: 'r-ahead' }));
    return { cancel: await cancel, preview: await preview, large: (await large).length > 0 };)"));
  EXPECT_EQ(outcome, nlohmann::json({{"cancel", "answered"}, {"preview", "maintenance:cancelled"}, {"large", true}}));
}

// Sends the view a pointer event of `type` (a move, or a press or release
// of the first button) at `x`, `y` of the page, as the pointer would.
void pointer_event(WebKitWebView* view, GdkEventType type, double x, double y) {
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(view));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(view))));
  int origin_x = 0;
  int origin_y = 0;
  gdk_window_get_origin(window, &origin_x, &origin_y);
  GdkEvent* event = gdk_event_new(type);
  event->any.window = GDK_WINDOW(g_object_ref(window));
  event->any.send_event = TRUE;
  if (type == GDK_MOTION_NOTIFY) {
    event->motion.x = x;
    event->motion.y = y;
    event->motion.x_root = origin_x + x;
    event->motion.y_root = origin_y + y;
  } else {
    event->button.button = 1;
    event->button.x = x;
    event->button.y = y;
    event->button.x_root = origin_x + x;
    event->button.y_root = origin_y + y;
  }
  gdk_event_set_device(event, pointer);
  gdk_event_set_source_device(event, pointer);
  gtk_main_do_event(event);
  gdk_event_free(event);
}

// Whether the view offers a tooltip at `x`, `y` now, as GTK asks it once
// the pointer has rested there.
bool offers_tooltip(WebKitWebView* view, int x, int y) {
  GtkTooltip* tooltip = GTK_TOOLTIP(g_object_new(GTK_TYPE_TOOLTIP, nullptr));
  gboolean offered = FALSE;
  g_signal_emit_by_name(view, "query-tooltip", x, y, FALSE, tooltip, &offered);
  g_object_unref(tooltip);
  return offered;
}

// The middle of the element of `selector` in the page, as "[x, y]".
std::pair<int, int> middle_of(Window& window, const std::string& selector) {
  nlohmann::json middle = nlohmann::json::parse(window.eval(
      "const box = document.querySelector(" + vm::json_quote(selector) +
      ").getBoundingClientRect(); return [Math.round(box.x + box.width / 2), Math.round(box.y + box.height / 2)];"));
  return {middle[0].get<int>(), middle[1].get<int>()};
}

// A click that takes its control away (the test view's Back button) leaves
// no tooltip of it over what takes its place: the web engine would name the
// control until the pointer moves, and a person's click often comes before
// the tooltip would have shown. Once the pointer moves, tooltips show again.
TEST_F(HostWindow, AClickedControlThatGoesLeavesNoTooltipBehind) {
  Window window;
  ASSERT_TRUE(window.start_and_wait_ready());
  WebKitWebView* view = window.view();
  const std::string back = ".diagnostic-view .view-heading .icon-button";
  click(window, ".tool-menu .menu-item");
  ASSERT_TRUE(wait_for(window, "document.querySelector('" + back + "')"));
  const auto [x, y] = middle_of(window, back);
  pointer_event(view, GDK_MOTION_NOTIFY, x, y);
  ASSERT_TRUE(spin_until([&] { return offers_tooltip(view, x, y); }, kPatience)) << "the Back button's tooltip";

  pointer_event(view, GDK_BUTTON_PRESS, x, y);
  pointer_event(view, GDK_BUTTON_RELEASE, x, y);
  ASSERT_TRUE(wait_for(window, "document.querySelector('" + back + "') === null"));
  spin_for(0.5);
  EXPECT_FALSE(offers_tooltip(view, x, y));

  const auto [home_x, home_y] = middle_of(window, ".tool-brand");
  pointer_event(view, GDK_MOTION_NOTIFY, home_x, home_y);
  EXPECT_TRUE(spin_until([&] { return offers_tooltip(view, home_x, home_y); }, kPatience)) << "the home button's tooltip";
}

TEST_F(HostWindow, ScanLibraryReturnsTheScanOfAFixtureFolder) {
  fs::path folder = root() / "library";
  fs::create_directories(folder / "sub");
  std::ofstream(folder / "notes.txt") << "not audio";
  std::ofstream(folder / "sub" / "._track.mp3") << "macOS metadata";
  Window window;
  ASSERT_TRUE(window.start_and_wait_ready());
  nlohmann::json reply = nlohmann::json::parse(invoke(window, "scan_library", "{ path: " + vm::json_quote(folder.string()) + " }"));
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  const nlohmann::json& scan = reply["value"];
  EXPECT_TRUE(scan["rootPath"].is_string());
  EXPECT_EQ(scan["tracks"], nlohmann::json::array());
  EXPECT_EQ(scan["skippedMetadata"], 1);
}

// A reply with a few characters beyond ASCII is escaped to ASCII on its way
// to the page (one two-byte, one three-byte and one four-byte character
// here) and parsed back to the very same texts.
TEST_F(HostWindow, NonAsciiNamesReachThePageUnchanged) {
  const std::string name = "河流 🎵 é.mp3";
  const std::string title = "夜曲 Nocturne";
  fs::path folder = root() / "non-ascii-library";
  fs::create_directories(folder);
  std::ofstream(folder / name, std::ios::binary) << scan::testing::mp3_bytes({{"TITLE", title}}, 2400);
  Window window;
  ASSERT_TRUE(window.start_and_wait_ready());
  nlohmann::json reply = nlohmann::json::parse(invoke(window, "scan_library", "{ path: " + vm::json_quote(folder.string()) + " }"));
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  ASSERT_EQ(reply["value"]["tracks"].size(), 1u) << reply.dump();
  const nlohmann::json& track = reply["value"]["tracks"][0];
  EXPECT_EQ(track["fileName"], name);
  EXPECT_EQ(track["title"], title);
  EXPECT_EQ(track["path"], (folder / name).string());
}

TEST_F(HostWindow, EventsReachOnlyListeningPagesAsData) {
  Window window;
  ASSERT_TRUE(window.start_and_wait_ready());
  std::string setup = window.eval(R"(
    window.__received = [];
    window.__VELMARINE_HOST__.onEvent((name, payload) => window.__received.push([name, payload]));
    window.__listenId = await window.__VELMARINE_HOST__.invoke('plugin:event|listen', { event: 'prepare-progress' });
    return window.__listenId;
  )");
  ASSERT_NE(setup.find_first_of("0123456789"), std::string::npos) << setup;
  std::thread worker([&] {
    window.outbound().emit("prepare-progress", R"({"phase":"copying","currentFile":"</script>\"';"})");
    window.outbound().emit("update-state", R"({"revision":1})");
  });
  worker.join();
  ASSERT_TRUE(spin_until([&] { return window.eval("return window.__received.length;") != "0"; }, kPatience));
  spin_for(0.3);
  EXPECT_EQ(nlohmann::json::parse(window.eval("return window.__received;")),
            nlohmann::json::parse(R"([["prepare-progress",{"phase":"copying","currentFile":"</script>\"';"}]])"));

  window.eval(
      "await window.__VELMARINE_HOST__.invoke('plugin:event|unlisten', { event: 'prepare-progress', eventId: "
      "window.__listenId }); window.__received = []; return 1;");
  window.outbound().emit("prepare-progress", R"({"phase":"verifying"})");
  spin_for(0.5);
  EXPECT_EQ(window.eval("return window.__received.length;"), "0");
}

TEST_F(HostWindow, MessageFromAnotherOriginGetsNoAnswer) {
  Window window;
  ASSERT_TRUE(window.start_and_wait_ready());
  std::size_t before = window.commands().size();
  // Let a foreign document into the view past the navigation guard, as if
  // one had slipped through.
  HostTesting::set_navigation_guard(window.host(), false);
  webkit_web_view_load_html(window.view(), "<!doctype html><p>elsewhere</p>", "https://other.example/");
  ASSERT_TRUE(spin_until([&] { return window.eval("return location.href;") == "\"https://other.example/\""; }, kPatience));
  std::string outcome = window.eval(R"(
    if (location.href !== 'https://other.example/') return { wrongDocument: location.href };
    const channel = window.webkit.messageHandlers.velmarine;
    const reply = await channel.postMessage(JSON.stringify({ command: 'cancel_operation', args: null }));
    return { bridge: window.__VELMARINE_HOST__ !== undefined, reply: reply === undefined ? 'none' : reply };
  )");
  HostTesting::set_navigation_guard(window.host(), true);
  EXPECT_EQ(nlohmann::json::parse(outcome), nlohmann::json({{"bridge", false}, {"reply", "none"}})) << outcome;
  EXPECT_EQ(window.commands().size(), before);
}

TEST_F(HostWindow, PageStorageSurvivesARestart) {
  {
    Window window;
    ASSERT_TRUE(window.start_and_wait_ready());
    EXPECT_EQ(window.eval("localStorage.setItem('usb-velmarine-locale', 'ja'); return 1;"), "1");
    // Page storage reaches the disk asynchronously; give it time before the
    // window and its web processes go.
    spin_for(2.0);
  }
  spin_for(0.5);
  Window window;
  ASSERT_TRUE(window.start_and_wait_ready());
  EXPECT_EQ(window.eval("return localStorage.getItem('usb-velmarine-locale');"), "\"ja\"");
  EXPECT_EQ(window.eval("return document.documentElement.lang;"), "\"ja\"");
  window.eval("localStorage.removeItem('usb-velmarine-locale'); return 1;");
  spin_for(1.5);
}

// A door that an engine waits at, on its worker thread, until the test
// opens it. The main thread only polls it, so that the page and the host
// keep running meanwhile.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.wait(lock, [this] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

// A window whose scan waits at a gate and then answers an empty library;
// the other engines answer at once. The gate opens before the window ends,
// however a test ends, so that the window's dispatcher can finish.
struct GatedScanWindow {
  static app::Engines engines(const std::shared_ptr<Gate>& gate) {
    app::Engines engines;
    engines.scan_library = [gate](std::string path) -> app::EngineReply {
      gate->wait();
      return vm::to_compact_json(
          vm::Json{{"rootPath", path}, {"tracks", vm::Json::array()}, {"skippedMetadata", 0}});
    };
    engines.list_drives = []() -> app::EngineReply { return std::string("[]"); };
    engines.identify_device = [](std::string) -> app::EngineReply { return std::string("null"); };
    return engines;
  }
  ~GatedScanWindow() { gate->open(); }

  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  Window window{engines(gate)};
};

// Waits until the gated call is the only one the host holds: the page's
// own calls of its start may still be on their way back on a busy machine.
bool only_the_gated_call_waits(Window& window) {
  return spin_until([&] { return HostTesting::pending_calls(window.host()) == 1; }, kPatience);
}

// A message's value comes in a JavaScript context that belongs to WebKit,
// which decodes messages and script results in one shared context. The host
// keeps no reference to it while the call waits: a script result decoded
// right after the message shares the context, and the context ends with
// that result. (A reference kept by the host would make it the last owner
// of WebKit's context, ending it, and its virtual machine, whenever the
// host let go of the call.)
TEST_F(HostWindow, AWaitingCallHoldsNothingOfWebKitsJavaScriptContext) {
  GatedScanWindow gated;
  Window& window = gated.window;
  ASSERT_TRUE(window.start_and_wait_ready());
  struct Result {
    JSCValue* value = nullptr;
    bool done = false;
  } result;
  // The message leaves before the function's result, on the same channel.
  webkit_web_view_call_async_javascript_function(
      window.view(), "window.__VELMARINE_HOST__.invoke('scan_library', { path: '/music' }); return 1;", -1,
      nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* async, gpointer data) {
        auto* result = static_cast<Result*>(data);
        result->value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), async, nullptr);
        result->done = true;
      },
      &result);
  ASSERT_TRUE(spin_until([&] { return result.done; }, kPatience));
  ASSERT_NE(result.value, nullptr);
  ASSERT_TRUE(spin_until([&] { return gated.gate->waiting() == 1; }, kPatience));
  ASSERT_TRUE(only_the_gated_call_waits(window));
  bool context_ended = false;
  g_object_weak_ref(
      G_OBJECT(jsc_value_get_context(result.value)), [](gpointer ended, GObject*) { *static_cast<bool*>(ended) = true; },
      &context_ended);
  g_object_unref(result.value);
  EXPECT_TRUE(context_ended);
}

// The scan of a library of 2,000 tracks, the same text of about 600 KB
// every time, and a failing scan for any other folder than "/music".
app::Engines large_reply_engines() {
  vm::Json tracks = vm::Json::array();
  for (int i = 0; i < 2000; ++i) {
    std::string name = "track " + std::to_string(i % 100) + ".mp3";
    std::string path = "/music/folder " + std::to_string(i / 100) + "/" + name;
    tracks.push_back({{"path", path}, {"relativePath", path.substr(7)}, {"fileName", name},
                      {"title", "A title of some length"}, {"artist", "An artist of some length"},
                      {"album", "An album of some length"}, {"trackNumber", i % 100 + 1}, {"durationMs", 215000},
                      {"sizeBytes", 5242880}});
  }
  std::string scan = vm::to_compact_json(
      vm::Json{{"rootPath", "/music"}, {"tracks", tracks}, {"skippedMetadata", 0}, {"warnings", vm::Json::array()}});
  app::Engines engines;
  engines.scan_library = [scan](std::string path) -> app::EngineReply {
    if (path != "/music") return vm::fail("the folder " + path + " does not exist");
    return scan;
  };
  engines.list_drives = []() -> app::EngineReply { return std::string("[]"); };
  engines.identify_device = [](std::string) -> app::EngineReply { return std::string("null"); };
  return engines;
}

// Replies reach the page as data, each settling its own call: the same
// large reply again and again, back to back, the same error again and
// again, and calls in flight together each with its own answer.
TEST_F(HostWindow, EveryCallIsSettledWithItsOwnReplyAgainAndAgain) {
  Window window(large_reply_engines());
  ASSERT_TRUE(window.start_and_wait_ready());
  std::string outcome = window.eval(R"(
    const host = window.__VELMARINE_HOST__;
    const scans = [];
    for (let i = 0; i < 5; i++) scans.push((await host.invoke('scan_library', { path: '/music' })).tracks.length);
    const refusals = [];
    for (let i = 0; i < 5; i++) {
      refusals.push(await host.invoke('scan_library', { path: '/gone' }).then(() => 'answered', (error) => error));
    }
    const together = await Promise.all([
      host.invoke('scan_library', { path: '/music' }).then((scan) => scan.tracks.length),
      host.invoke('list_drives'),
      host.invoke('identify_device', { path: '/music' }),
      host.invoke('scan_library', { path: '/elsewhere' }).then(() => 'answered', (error) => error),
      host.invoke('Scan_library').then(() => 'answered', (error) => error),
    ]);
    return { scans, refusals: [...new Set(refusals)].length, refused: refusals[0], together };
  )");
  nlohmann::json got = nlohmann::json::parse(outcome);
  EXPECT_EQ(got["scans"], nlohmann::json({2000, 2000, 2000, 2000, 2000})) << outcome;
  EXPECT_EQ(got["refusals"], 1) << outcome;
  EXPECT_NE(got["refused"].get<std::string>().find("/gone"), std::string::npos) << outcome;
  ASSERT_EQ(got["together"].size(), 5u) << outcome;
  EXPECT_EQ(got["together"][0], 2000);
  EXPECT_EQ(got["together"][1], nlohmann::json::array());
  EXPECT_EQ(got["together"][2], nullptr);
  EXPECT_NE(got["together"][3].get<std::string>().find("/elsewhere"), std::string::npos) << outcome;
  EXPECT_EQ(got["together"][4], app::unknown_command_error("Scan_library"));
  EXPECT_EQ(HostTesting::pending_calls(window.host()), 0u);
}

// A document numbers its calls anew, so a reply due to the document before
// must never settle a call of the next one: the calls go with their
// document. The earlier document's call waits at the gate while the page
// loads again; the next document then has many calls waiting at the same
// gate, under the same numbers, and each gets its own answer.
TEST_F(HostWindow, AReplyDueToAnEarlierDocumentIsDropped) {
  auto gate = std::make_shared<Gate>();
  app::Engines engines = GatedScanWindow::engines(gate);
  engines.identify_device = [gate](std::string path) -> app::EngineReply {
    gate->wait();
    return vm::json_quote(path);
  };
  struct OpenAtEnd {
    std::shared_ptr<Gate> gate;
    ~OpenAtEnd() { gate->open(); }
  } open_at_end{gate};
  Window window(std::move(engines));
  ASSERT_TRUE(window.start_and_wait_ready());
  window.eval("window.__VELMARINE_HOST__.invoke('identify_device', { path: '/earlier' }); return 1;");
  ASSERT_TRUE(spin_until([&] { return gate->waiting() == 1; }, kPatience));
  ASSERT_TRUE(only_the_gated_call_waits(window));

  webkit_web_view_reload(window.view());
  ASSERT_TRUE(spin_until([&] { return HostTesting::pending_calls(window.host()) == 0; }, kPatience));
  ASSERT_TRUE(spin_until([&] { return window.eval("return document.getElementById('app').hidden === false;") == "true"; },
                         kPatience));
  constexpr int kCalls = 64;
  window.eval("window.__answers = []; for (let i = 0; i < " + std::to_string(kCalls) +
              "; i++) window.__VELMARINE_HOST__.invoke('identify_device', { path: '/call ' + i })"
              ".then((answer) => window.__answers.push([i, answer])); return 1;");
  ASSERT_TRUE(spin_until([&] { return gate->waiting() == kCalls + 1; }, kPatience));
  gate->open();
  window.wait_for_commands();
  ASSERT_TRUE(spin_until([&] { return window.eval("return window.__answers.length;") == std::to_string(kCalls); },
                         kPatience));
  spin_for(0.3);
  nlohmann::json answers = nlohmann::json::parse(window.eval("return window.__answers;"));
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kCalls));
  for (const nlohmann::json& answer : answers) {
    EXPECT_EQ(answer[1], "/call " + std::to_string(answer[0].get<int>())) << answer.dump();
  }
}

// Asks `window` to close as its close button does, at once rather than on
// the loop's next turn: the close guard is asked, then the window goes.
void close_now(GtkWindow* window) {
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
  event->any.send_event = TRUE;
  gtk_main_do_event(event);
  gdk_event_free(event);
}

// When the window ends, relative to the reply of a scan the page waits for.
enum class Moment {
  kWhileTheScanRuns,
  kJustBeforeDelivery,
  kQueuedAtClose,
  kQueuedAtHostEnd,
  kJustAfter,
  kHostEndsFirst,
  kWindowThenHost,
};

struct MomentCase {
  Moment moment;
  const char* label;
};

constexpr MomentCase kMoments[] = {
    {Moment::kWhileTheScanRuns, "the window closes, then the scan answers"},
    {Moment::kJustBeforeDelivery, "the close runs in the loop's turn that delivers the reply, just before it"},
    {Moment::kQueuedAtClose, "the reply waits in the queue when the window closes"},
    {Moment::kQueuedAtHostEnd, "the reply waits in the queue when the host ends"},
    {Moment::kJustAfter, "the page has its answer, then the window closes"},
    {Moment::kHostEndsFirst, "the host ends, window and all, then the scan answers"},
    {Moment::kWindowThenHost, "the window closes, the host ends, then the scan answers"},
};

// The window's end at every moment around a pending reply, several rounds
// of each with a different number of the loop's turns in between: the host
// keeps no call once its window has gone, and the reply that comes later is
// dropped. A touch of freed memory of the web engine would happen inside
// the engine's own code, which the sanitizers do not instrument: it shows
// here only where it happens to crash, so the host is built to hold nothing
// of the engine's while a call waits (see the test above).
TEST_F(HostWindow, WindowEndsSafelyAtAnyMomentOfAPendingReply) {
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    const MomentCase& moment_case = kMoments[round % std::size(kMoments)];
    int turns = round / static_cast<int>(std::size(kMoments));
    SCOPED_TRACE(testing::Message() << "round " << round << ": " << moment_case.label << ", " << turns
                                    << " turns of the loop in between");
    GatedScanWindow gated;
    Window& window = gated.window;
    Gate& gate = *gated.gate;
    ASSERT_TRUE(window.start_and_wait_ready());
    window.eval(
        "window.__scan = 'pending'; window.__VELMARINE_HOST__.invoke('scan_library', { path: '/music' })"
        ".then((scan) => { window.__scan = scan.rootPath; }, (error) => { window.__scan = 'error: ' + error; });"
        "return 1;");
    ASSERT_TRUE(spin_until([&] { return gate.waiting() == 1; }, kPatience));
    ASSERT_TRUE(only_the_gated_call_waits(window));

    GtkWindow* gtk_window = HostTesting::window(window.host());
    auto turn = [&] {
      for (int i = 0; i < turns; ++i) g_main_context_iteration(nullptr, FALSE);
    };
    // The host lets go of the page's call with its window.
    auto expect_window_gone = [&] {
      EXPECT_EQ(HostTesting::window(window.host()), nullptr);
      EXPECT_EQ(HostTesting::pending_calls(window.host()), 0u);
    };
    switch (moment_case.moment) {
      case Moment::kWhileTheScanRuns:
        turn();
        close_now(gtk_window);
        expect_window_gone();
        gate.open();
        window.wait_for_commands();
        break;
      case Moment::kJustBeforeDelivery:
        // Queued before the scan can answer, so that it runs just before the
        // delivery (the same kind of source, queued earlier), as a close
        // does that comes with the reply.
        turn();
        g_idle_add(
            [](gpointer data) -> gboolean {
              close_now(GTK_WINDOW(data));
              return G_SOURCE_REMOVE;
            },
            gtk_window);
        gate.open();
        window.wait_for_commands();
        ASSERT_TRUE(spin_until([&] { return HostTesting::window(window.host()) == nullptr; }, kPatience));
        expect_window_gone();
        break;
      case Moment::kQueuedAtClose:
        turn();
        gate.open();
        window.wait_for_commands();
        close_now(gtk_window);
        expect_window_gone();
        break;
      case Moment::kQueuedAtHostEnd:
        turn();
        gate.open();
        window.wait_for_commands();
        window.destroy_host();
        break;
      case Moment::kJustAfter:
        gate.open();
        ASSERT_TRUE(spin_until([&] { return window.eval("return window.__scan;") == "\"/music\""; }, kPatience));
        turn();
        close_now(gtk_window);
        expect_window_gone();
        break;
      case Moment::kHostEndsFirst:
        turn();
        window.destroy_host();
        gate.open();
        window.wait_for_commands();
        break;
      case Moment::kWindowThenHost:
        turn();
        close_now(gtk_window);
        expect_window_gone();
        turn();
        window.destroy_host();
        gate.open();
        window.wait_for_commands();
        break;
    }
    // Whatever is still due on the loop runs now, with the window gone.
    spin_for(0.05);
    window.destroy_host();
    spin_for(0.05);
  }
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The page's controls are found by class and by the file name a row shows,
// never by a text in one of the page's languages.
constexpr const char* kPageHelpers = R"(
  const row = (name) => [...document.querySelectorAll('.track-row')].find((r) => r.querySelector('.track-name').textContent === name);
  const names = () => [...document.querySelectorAll('.track-row .track-name')].map((n) => n.textContent);
)";

std::string page_call(const std::string& body) { return std::string(kPageHelpers) + body; }

// The whole main road in the real program: the folder chosen in the real
// picker and scanned by the real scan, three tracks arranged by sort key,
// typed position and arrow (one unticked), copied into a new folder inside
// a chosen target; then the files on disk are checked.
TEST_F(HostWindow, MainRoadCopiesArrangedTracksWithNumberedNamesAndAManifest) {
  fs::path music = root() / "main-road-music";
  fs::path target = root() / "main-road-target";
  fs::create_directories(music / "sub");
  fs::create_directories(target);
  struct Source {
    const char* relative;
    const char* title;
  };
  const Source sources[] = {{"a-first.mp3", "Crane"}, {"b-second.mp3", "Aspen"}, {"sub/c-third.mp3", "Birch"},
                            {"d-fourth.mp3", "Dune"}};
  for (const Source& source : sources) {
    std::ofstream(music / source.relative, std::ios::binary) << scan::testing::mp3_bytes({{"TITLE", source.title}}, 2400);
  }

  auto gate = std::make_shared<test_support::CopyGate>();
  Window window(test_support::gate_copies(app::real_engines(platform::real_file_system()), gate));
  ASSERT_TRUE(window.start_and_wait_ready());
  auto wait_page = [&](const std::string& condition, double seconds = kPatience) {
    return spin_until([&] { return window.eval(page_call("return Boolean(" + condition + ");")) == "true"; }, seconds);
  };
  auto names = [&] { return nlohmann::json::parse(window.eval(page_call("return names();"))); };

  window.eval("document.querySelector('.empty-state .button.primary').click(); return 1;");
  answer_chooser(music);
  ASSERT_TRUE(wait_page("document.querySelectorAll('.track-row').length === 4")) << window.eval("return document.body.innerText;");
  EXPECT_EQ(names(), nlohmann::json({"a-first.mp3", "b-second.mp3", "c-third.mp3", "d-fourth.mp3"}));

  // By title, then d-fourth typed to position 1, then a-first one up, and b-second unticked.
  window.eval(R"(const sort = document.querySelector('.sort-field select'); sort.value = 'title';
                 sort.dispatchEvent(new Event('change')); return 1;)");
  ASSERT_TRUE(wait_page("names()[0] === 'b-second.mp3'"));
  EXPECT_EQ(names(), nlohmann::json({"b-second.mp3", "c-third.mp3", "a-first.mp3", "d-fourth.mp3"}));
  window.eval(page_call(R"(const field = row('d-fourth.mp3').querySelector('.position-input'); field.value = '1';
                           field.dispatchEvent(new FocusEvent('blur')); return 1;)"));
  ASSERT_TRUE(wait_page("names()[0] === 'd-fourth.mp3'"));
  window.eval(page_call("row('a-first.mp3').querySelector('.move-up').click(); return 1;"));
  ASSERT_TRUE(wait_page("names()[2] === 'a-first.mp3'"));
  EXPECT_EQ(names(), nlohmann::json({"d-fourth.mp3", "b-second.mp3", "a-first.mp3", "c-third.mp3"}));
  window.eval("document.querySelectorAll('.organize-modes button')[1].click(); return 1;");
  ASSERT_TRUE(wait_page("document.querySelector('.copy-panel') && document.querySelector('.track-row input[type=checkbox]')"));
  window.eval(page_call("row('b-second.mp3').querySelector('input[type=checkbox]').click(); return 1;"));
  EXPECT_TRUE(save_snapshot(window.view(), fs::current_path() / "main-road-library.png"));

  // The destination through the real picker, a new folder "Mix", then the copy.
  window.eval("document.querySelector('.copy-panel .destination-row .button').click(); return 1;");
  answer_chooser(target);
  ASSERT_TRUE(wait_page("document.querySelector('.copy-destination') !== null"));
  // The new target is identified first; the name field takes input once that is done.
  ASSERT_TRUE(wait_page("!document.querySelector('.subfolder-input').disabled"));
  window.eval(R"(document.querySelector('.advanced-options').open = true;
                 const name = document.querySelector('.subfolder-input'); name.value = 'Mix';
                 name.dispatchEvent(new Event('input')); return 1;)");
  ASSERT_TRUE(wait_page("!document.querySelector('.copy-action').disabled && "
                        "document.querySelector('.copy-destination').textContent.endsWith('/Mix')"))
      << window.eval("return document.querySelector('.organize-panel').innerText;");
  window.eval("document.querySelector('.copy-action').click(); return 1;");
  ASSERT_TRUE(spin_until([&] { return gate->reached(); }, kPatience));
  EXPECT_TRUE(wait_page("/\\/ 3\\b/.test(document.querySelector('.operation-count')?.textContent ?? '')"))
      << window.eval("return document.body.innerText;");
  spin_for(0.5);
  EXPECT_TRUE(save_snapshot(window.view(), fs::current_path() / "main-road-overlay.png"));
  gate->release();
  ASSERT_TRUE(wait_page("document.querySelector('.copy-result') !== null", kPatience))
      << window.eval("return document.body.innerText;");
  EXPECT_EQ(window.eval("return document.querySelector('.operation-overlay') === null;"), "true");

  // On disk: the numbered names in list order, the manifest complete, every SHA-256 the source's.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"d-fourth.mp3", "000001_JVX_d-fourth.mp3"},
      {"a-first.mp3", "000002_JVX_a-first.mp3"},
      {"sub\\c-third.mp3", "000003_JVX_c-third.mp3"}};
  fs::path output = target / "Mix";
  std::vector<std::string> listed;
  for (const auto& entry : fs::directory_iterator(output)) listed.push_back(entry.path().filename().string());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"000001_JVX_d-fourth.mp3", "000002_JVX_a-first.mp3",
                                              "000003_JVX_c-third.mp3", "USB-Velmarine-manifest.json"}));
  nlohmann::json manifest = nlohmann::json::parse(read_bytes(output / "USB-Velmarine-manifest.json"));
  EXPECT_EQ(manifest["status"], "complete");
  EXPECT_EQ(manifest["verified"], true);
  EXPECT_EQ(manifest["intendedFiles"], 3);
  EXPECT_EQ(manifest["error"], nullptr);
  ASSERT_EQ(manifest["files"].size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].second);
    const nlohmann::json& file = manifest["files"][i];
    std::string relative = expected[i].first;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    std::string source = read_bytes(music / relative);
    EXPECT_EQ(file["sequence"], i + 1);
    EXPECT_EQ(file["originalRelativePath"], expected[i].first);
    EXPECT_EQ(file["outputFile"], expected[i].second);
    EXPECT_EQ(file["sizeBytes"], source.size());
    EXPECT_EQ(file["sha256"], vm::sha256_hex(source));
    EXPECT_EQ(vm::sha256_hex(read_bytes(output / expected[i].second)), vm::sha256_hex(source));
  }
  EXPECT_EQ(fs::exists(target / "Mix" / "000002_JVX_b-second.mp3"), false);
}

// The in-place reorder in the real program: a folder chosen in the real
// picker and scanned, one track moved to the top, the preview's dialog,
// the apply (names on disk checked), then the undo through its own dialog
// (the old names back, every file's bytes unchanged). The dialogs and the
// results are kept as snapshots beside the suite's other output.
TEST_F(HostWindow, MaintenanceRenamesInPlaceAndUndoRestoresTheNames) {
  fs::path music = root() / "maintenance-music";
  fs::create_directories(music / "sub");
  const char* sources[] = {"a-first.mp3", "b-second.mp3", "d-fourth.mp3", "sub/c-third.mp3"};
  std::map<std::string, std::string> digests;
  for (const char* relative : sources) {
    std::string bytes = scan::testing::mp3_bytes({{"TITLE", relative}}, 2400);
    std::ofstream(music / relative, std::ios::binary) << bytes;
    digests[relative] = vm::sha256_hex(bytes);
  }
  // The audio files under `music` by relative path, each with the SHA-256 of its bytes.
  auto on_disk = [&] {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(music)) {
      if (!entry.is_regular_file() || entry.path().extension() != ".mp3") continue;
      found[fs::relative(entry.path(), music).generic_string()] = vm::sha256_hex(read_bytes(entry.path()));
    }
    return found;
  };

  Window window;
  ASSERT_TRUE(window.start_and_wait_ready());
  auto wait_page = [&](const std::string& condition, double seconds = kPatience) {
    return spin_until([&] { return window.eval(page_call("return Boolean(" + condition + ");")) == "true"; }, seconds);
  };
  auto names = [&] { return nlohmann::json::parse(window.eval(page_call("return names();"))); };
  auto page_text = [&] { return window.eval("return document.body.innerText;"); };

  window.eval("document.querySelector('.empty-state .button.primary').click(); return 1;");
  answer_chooser(music);
  ASSERT_TRUE(wait_page("document.querySelectorAll('.track-row').length === 4")) << page_text();
  ASSERT_TRUE(wait_page("!document.querySelector('.maintenance-save').disabled")) << page_text();
  window.eval(page_call(R"(const field = row('d-fourth.mp3').querySelector('.position-input'); field.value = '1';
                           field.dispatchEvent(new FocusEvent('blur')); return 1;)"));
  ASSERT_TRUE(wait_page("names()[0] === 'd-fourth.mp3'"));
  EXPECT_EQ(names(), nlohmann::json({"d-fourth.mp3", "a-first.mp3", "b-second.mp3", "c-third.mp3"}));

  // The preview: every file in list order, numbered in its own folder.
  window.eval("document.querySelector('.maintenance-save').click(); return 1;");
  ASSERT_TRUE(wait_page("document.querySelector('.maintenance-dialog') !== null", kPatience)) << page_text();
  nlohmann::json table = nlohmann::json::parse(window.eval(R"(
    return [...document.querySelectorAll('.maintenance-preview tr.preview-row')].map((tr) =>
      [...tr.cells].map((cell) => cell.textContent));)"));
  // Named below the location line.
  auto entry = [](const std::string& from, const std::string& to) { return nlohmann::json::array({from, to}); };
  EXPECT_EQ(table, nlohmann::json::array({entry("d-fourth.mp3", "000001_JVX_d-fourth.mp3"),
                                          entry("a-first.mp3", "000002_JVX_a-first.mp3"),
                                          entry("b-second.mp3", "000003_JVX_b-second.mp3"),
                                          entry("sub/c-third.mp3", "sub/000004_JVX_c-third.mp3")}))
      << page_text();
  spin_for(0.3);
  EXPECT_TRUE(save_snapshot(window.view(), fs::current_path() / "maintenance-dialog.png"));
  EXPECT_EQ(on_disk().size(), 4u);
  EXPECT_EQ(on_disk().count("a-first.mp3"), 1u) << "the preview renamed something";

  // Apply: the names on disk, the bytes as they were, the list rescanned.
  window.eval("document.querySelector('.maintenance-confirm').click(); return 1;");
  ASSERT_TRUE(wait_page("document.querySelector('.maintenance-result') !== null", kPatience)) << page_text();
  EXPECT_EQ(window.eval("return document.querySelector('.operation-overlay') === null;"), "true");
  const std::map<std::string, std::string> renamed = {{"000001_JVX_d-fourth.mp3", digests["d-fourth.mp3"]},
                                                      {"000002_JVX_a-first.mp3", digests["a-first.mp3"]},
                                                      {"000003_JVX_b-second.mp3", digests["b-second.mp3"]},
                                                      {"sub/000004_JVX_c-third.mp3", digests["sub/c-third.mp3"]}};
  EXPECT_EQ(on_disk(), renamed);
  EXPECT_TRUE(fs::is_directory(music / ".usb-velmarine-maintenance"));
  EXPECT_EQ(names(), nlohmann::json({"000001_JVX_d-fourth.mp3", "000002_JVX_a-first.mp3", "000003_JVX_b-second.mp3",
                                     "000004_JVX_c-third.mp3"}));
  window.eval("document.querySelector('.maintenance-result details').open = true; return 1;");
  spin_for(0.3);
  EXPECT_TRUE(save_snapshot(window.view(), fs::current_path() / "maintenance-applied.png"));

  // Undo through its own dialog: the old names back, the bytes unchanged.
  ASSERT_TRUE(wait_page("document.querySelector('.maintenance-restore') !== null")) << page_text();
  window.eval("document.querySelector('.maintenance-restore').click(); return 1;");
  ASSERT_TRUE(wait_page("document.querySelector('.maintenance-dialog .maintenance-confirm') !== null")) << page_text();
  EXPECT_EQ(window.eval("return document.querySelector('.maintenance-dialog table') === null;"), "true");
  spin_for(0.3);
  EXPECT_TRUE(save_snapshot(window.view(), fs::current_path() / "maintenance-restore-dialog.png"));
  window.eval("document.querySelector('.maintenance-confirm').click(); return 1;");
  ASSERT_TRUE(wait_page("document.querySelector('.maintenance-result') !== null && "
                        "document.querySelector('.maintenance-restore') === null",
                        60))
      << page_text();
  EXPECT_EQ(on_disk(), digests);
  EXPECT_EQ(names(), nlohmann::json({"a-first.mp3", "b-second.mp3", "c-third.mp3", "d-fourth.mp3"}));
  spin_for(0.3);
  EXPECT_TRUE(save_snapshot(window.view(), fs::current_path() / "maintenance-restored.png"));
}

// Points $TMPDIR at `folder` while it lives, so that the temporary folders
// the program makes for itself are made inside the test's own folder.
class TemporaryFolderAt {
 public:
  explicit TemporaryFolderAt(const fs::path& folder) {
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_ = old;
    fs::create_directories(folder);
    setenv("TMPDIR", folder.c_str(), 1);
  }
  ~TemporaryFolderAt() {
    if (old_) {
      setenv("TMPDIR", old_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  TemporaryFolderAt(const TemporaryFolderAt&) = delete;
  TemporaryFolderAt& operator=(const TemporaryFolderAt&) = delete;

 private:
  std::optional<std::string> old_;
};

// The creations, arrivals by rename and ends of writing of the entries of
// one folder, in the order the kernel queued them: "created NAME",
// "moved in NAME" and "closed NAME".
class FolderWatch {
 public:
  explicit FolderWatch(const fs::path& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) watch_ = inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  ~FolderWatch() {
    if (fd_ >= 0) close(fd_);
  }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  bool watching() const { return fd_ >= 0 && watch_ >= 0; }
  // Every event queued so far, after the ones read before.
  std::vector<std::string> events() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t got; (got = read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        std::string name = event->len > 0 ? event->name : "";
        if ((event->mask & IN_Q_OVERFLOW) != 0) events_.push_back("overflow");
        if ((event->mask & IN_CREATE) != 0) events_.push_back("created " + name);
        if ((event->mask & IN_MOVED_TO) != 0) events_.push_back("moved in " + name);
        if ((event->mask & IN_CLOSE_WRITE) != 0) events_.push_back("closed " + name);
        at += sizeof(inotify_event) + event->len;
      }
    }
    return events_;
  }

 private:
  int fd_;
  int watch_ = -1;
  std::vector<std::string> events_;
};

std::string clip_bytes(int number) {
  auto bytes = diagnostic::test_clip(number).bytes;
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The name of clip `number` (1 to 4) after `prefix`: "01-tone.mp3" and so on.
std::string clip_name(std::string_view prefix, int number) {
  // Put together in steps: g++ 12 at -O3 warns wrongly about a chain of + here.
  std::string name(prefix);
  name += '0';
  name += static_cast<char>('0' + number);
  name += "-tone.mp3";
  return name;
}

// Checks that `manifest` lists the four clips in `folder` in the write
// order 3, 1, 4, 2 (each under the name `name_of` gives it), with their
// built-in bytes and those bytes' digests; `more` checks the entries' other
// fields. Gives the clips' total size.
std::uint64_t expect_clips_listed(const nlohmann::ordered_json& manifest, const fs::path& folder,
                                  const std::function<std::string(int)>& name_of,
                                  const std::function<void(const nlohmann::ordered_json&, int, const std::string&)>& more) {
  const int write_order[] = {3, 1, 4, 2};
  EXPECT_EQ(manifest["files"].size(), 4u);
  if (manifest["files"].size() != 4u) return 0;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int clip = write_order[i];
    const std::string name = name_of(clip);
    SCOPED_TRACE(name);
    const nlohmann::ordered_json& file = manifest["files"][i];
    const std::string bytes = read_bytes(folder / name);
    EXPECT_EQ(file["sequence"], i + 1);
    EXPECT_EQ(file["outputFile"], name);
    EXPECT_EQ(file["sizeBytes"], bytes.size());
    EXPECT_EQ(file["sha256"], vm::sha256_hex(bytes));
    EXPECT_EQ(bytes, clip_bytes(clip));
    more(file, clip, name);
    total += bytes.size();
  }
  return total;
}

// The names of the entries of `folder`, sorted.
std::vector<std::string> entry_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The names in the program's temporary folder that its test-clip writes made.
std::vector<std::string> diagnostic_leftovers(const fs::path& temporary) {
  std::vector<std::string> left;
  for (const std::string& name : entry_names(temporary)) {
    if (name.starts_with("usb-velmarine-diagnostic-")) left.push_back(name);
  }
  return left;
}

// The test view, reached from the header's tools menu, with `target` chosen
// as the destination in the real folder picker.
void open_test_view_at(Window& window, const fs::path& target) {
  auto wait_page = [&](const std::string& condition) {
    return spin_until([&] { return window.eval("return Boolean(" + condition + ");") == "true"; }, kPatience);
  };
  window.eval("document.querySelector('.tool-menu > summary').click(); return 1;");
  ASSERT_TRUE(wait_page("document.querySelector('.tool-menu').open"));
  // The first item of the tools menu opens the test view.
  window.eval("document.querySelector('.tool-menu .menu-items .menu-item').click(); return 1;");
  ASSERT_TRUE(wait_page("document.querySelector('.diagnostic-view') !== null"))
      << window.eval("return document.body.innerText;");
  window.eval("document.querySelector('.diagnostic-view .destination-row .text-button').click(); return 1;");
  answer_chooser(target);
  ASSERT_TRUE(wait_page("document.querySelector('#diagnostic-target').value === " + vm::json_quote(target.string())))
      << window.eval("return document.querySelector('.diagnostic-view').innerText;");
  // The new target is identified first; the placement takes input once that is done.
  ASSERT_TRUE(wait_page("!document.querySelector('input[name=placement]').disabled"))
      << window.eval("return document.querySelector('.diagnostic-view').innerText;");
}

// After the test view's write was started: waits for its result, which
// names `shown`, with no overlay left and `command` the only write sent;
// then keeps a snapshot of the result with its tips open as `snapshot`.
void expect_clips_written(Window& window, const fs::path& shown, const std::string& command,
                          const std::string& snapshot) {
  ASSERT_TRUE(spin_until(
      [&] { return window.eval("return document.querySelector('.test-result') !== null;") == "true"; }, 60))
      << window.eval("return document.body.innerText;");
  EXPECT_EQ(window.eval("return document.querySelector('.operation-overlay') === null;"), "true");
  EXPECT_EQ(window.eval("return document.querySelector('.test-result .result-path').textContent;"),
            vm::json_quote(shown.string()));
  std::vector<std::string> writes;
  for (const auto& sent : window.commands()) {
    if (sent.name.starts_with("create_diagnostic")) writes.push_back(sent.name);
  }
  EXPECT_EQ(writes, std::vector<std::string>{command});
  window.eval("document.querySelector('.test-result details').open = true; "
              "document.querySelector('.test-result').scrollIntoView({ block: 'center' }); return 1;");
  spin_for(0.3);
  EXPECT_TRUE(save_snapshot(window.view(), fs::current_path() / snapshot));
}

// The test clips at a folder root in the real program, as on a drive's
// root: the test view's destination chosen in the real picker, the clips
// written by the real command beside a song already there, then the files
// on disk checked (names, bytes, the test manifest and the order in which
// the kernel saw them created), and the heard order of step 2 named as
// the write-order rule. Snapshots of both steps are kept beside the suite's
// other output.
TEST_F(HostWindow, TestViewWritesTheClipsAtAFolderRootInWriteOrderAndNamesTheHeardRule) {
  fs::path drive = root() / "test-root-drive";
  fs::create_directories(drive);
  const std::string song = scan::testing::mp3_bytes({{"TITLE", "Already here"}}, 2400);
  std::ofstream(drive / "song.mp3", std::ios::binary) << song;
  FolderWatch watch(drive);
  ASSERT_TRUE(watch.watching()) << "inotify: " << std::strerror(errno);

  Window window;
  ASSERT_TRUE(window.start_and_wait_ready());
  auto wait_page = [&](const std::string& condition, double seconds = kPatience) {
    return spin_until([&] { return window.eval("return Boolean(" + condition + ");") == "true"; }, seconds);
  };
  auto page_text = [&] { return window.eval("return document.body.innerText;"); };
  open_test_view_at(window, drive);
  if (HasFatalFailure()) return;

  // The folder root is the default placement; the button waits for the identification.
  EXPECT_EQ(window.eval("return document.querySelector('input[name=placement][value=root]').checked;"), "true");
  EXPECT_EQ(window.eval("return document.querySelector('.diagnostic-view .copy-destination strong').textContent;"),
            vm::json_quote(drive.string()));
  ASSERT_TRUE(wait_page("!document.querySelector('.test-action').disabled")) << page_text();
  window.eval("document.querySelector('.test-action').click(); return 1;");
  expect_clips_written(window, drive, "create_diagnostic_at_root", "test-clips-root-written.png");
  if (HasFatalFailure()) return;
  EXPECT_EQ(window.eval("return document.querySelectorAll('.test-result .result-details p').length;"), "3");

  // On disk: the song untouched, the four clips with their built-in bytes and the manifest.
  EXPECT_EQ(entry_names(drive),
            (std::vector<std::string>{"USB-Velmarine-Test-01-tone.mp3", "USB-Velmarine-Test-02-tone.mp3",
                                      "USB-Velmarine-Test-03-tone.mp3", "USB-Velmarine-Test-04-tone.mp3",
                                      "USB-Velmarine-Test-manifest.json", "song.mp3"}));
  EXPECT_EQ(read_bytes(drive / "song.mp3"), song);
  const std::string text = read_bytes(drive / "USB-Velmarine-Test-manifest.json");
  nlohmann::ordered_json manifest = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(text, manifest.dump(2) + "\n") << "not in the form of two spaces a level and one line feed at the end";
  std::vector<std::string> keys;
  for (const auto& item : manifest.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"application", "schemaVersion", "kind", "status", "verified",
                                            "intendedFiles", "files", "error", "filenameOrder", "writeOrder",
                                            "titleOrder", "trackOrder", "note"}));
  EXPECT_EQ(manifest["application"], "USB Velmarine");
  EXPECT_EQ(manifest["schemaVersion"], 1);
  EXPECT_EQ(manifest["kind"], "root-diagnostic");
  EXPECT_EQ(manifest["status"], "complete");
  EXPECT_EQ(manifest["verified"], true);
  EXPECT_EQ(manifest["intendedFiles"], 4);
  EXPECT_EQ(manifest["error"], nullptr);
  EXPECT_EQ(manifest["filenameOrder"], nlohmann::ordered_json({1, 2, 3, 4}));
  EXPECT_EQ(manifest["writeOrder"], nlohmann::ordered_json({3, 1, 4, 2}));
  EXPECT_EQ(manifest["titleOrder"], nlohmann::ordered_json({2, 4, 1, 3}));
  EXPECT_EQ(manifest["trackOrder"], nlohmann::ordered_json({4, 3, 2, 1}));
  EXPECT_TRUE(manifest["note"].is_string() && !manifest["note"].get<std::string>().empty());
  // The manifest lists the clips in the order they were verified, each with its own bytes' digest.
  const std::uint64_t total = expect_clips_listed(
      manifest, drive, [](int clip) { return clip_name("USB-Velmarine-Test-", clip); },
      [](const nlohmann::ordered_json& file, int clip, const std::string&) { EXPECT_EQ(file["audibleIdentity"], clip); });
  EXPECT_EQ(total, 294'003u);
  // The order the kernel saw: the manifest in place first (published by a
  // rename), then each clip created and written to its end before the next
  // one was created, in the order 3, 1, 4, 2.
  std::vector<std::string> clip_events;
  std::vector<std::string> seen = watch.events();
  for (const std::string& event : seen) {
    if (event.ends_with("-tone.mp3") || event == "overflow") clip_events.push_back(event);
  }
  EXPECT_EQ(clip_events, (std::vector<std::string>{
                             "created USB-Velmarine-Test-03-tone.mp3", "closed USB-Velmarine-Test-03-tone.mp3",
                             "created USB-Velmarine-Test-01-tone.mp3", "closed USB-Velmarine-Test-01-tone.mp3",
                             "created USB-Velmarine-Test-04-tone.mp3", "closed USB-Velmarine-Test-04-tone.mp3",
                             "created USB-Velmarine-Test-02-tone.mp3", "closed USB-Velmarine-Test-02-tone.mp3"}));
  auto manifest_in_place = std::find_if(seen.begin(), seen.end(), [](const std::string& event) {
    return event == "created USB-Velmarine-Test-manifest.json" || event == "moved in USB-Velmarine-Test-manifest.json";
  });
  auto first_clip = std::find(seen.begin(), seen.end(), "created USB-Velmarine-Test-03-tone.mp3");
  EXPECT_TRUE(manifest_in_place < first_clip) << testing::PrintToString(seen);

  // Step 2: the order heard, typed, names the write-order rule.
  window.eval(R"(const field = document.querySelector('#heard-sequence'); field.value = '3 1 4 2';
                 field.dispatchEvent(new Event('input')); return 1;)");
  ASSERT_TRUE(wait_page("!document.querySelector('.show-result').disabled"));
  window.eval("document.querySelector('.show-result').click(); return 1;");
  ASSERT_TRUE(wait_page("document.querySelector('.diagnosis-result .diagnosis-title') !== null")) << page_text();
  EXPECT_EQ(window.eval("return document.querySelector('.diagnosis-title').textContent;"),
            "\"Likely playback rule: Write order\"");
  EXPECT_EQ(window.eval("return document.querySelector('.diagnosis-advice').textContent.length > 0;"), "true");
  EXPECT_EQ(window.eval("return document.querySelector('.heard-error') === null;"), "true");
  // The test result stays beside it.
  EXPECT_EQ(window.eval("return document.querySelector('.test-result') !== null;"), "true");
  window.eval("document.querySelector('.listening-panel').scrollIntoView({ block: 'center' }); return 1;");
  spin_for(0.3);
  EXPECT_TRUE(save_snapshot(window.view(), fs::current_path() / "test-clips-heard-order.png"));
}

// The test clips in a new folder in the real program: the placement
// switched in the page, the folder named, and the clips copied by the real
// command through the copy engine; then the new folder holds the four clips
// under their own names and the copy manifest, complete and matching, in the
// order 3, 1, 4, 2, and no temporary folder of the program is left.
TEST_F(HostWindow, TestViewWritesTheClipsIntoANewFolderThroughTheCopy) {
  fs::path drive = root() / "test-folder-drive";
  fs::create_directories(drive);
  fs::path temporary = root() / "test-folder-tmp";
  TemporaryFolderAt temporary_folder(temporary);

  Window window;
  ASSERT_TRUE(window.start_and_wait_ready());
  auto wait_page = [&](const std::string& condition, double seconds = kPatience) {
    return spin_until([&] { return window.eval("return Boolean(" + condition + ");") == "true"; }, seconds);
  };
  auto page_text = [&] { return window.eval("return document.body.innerText;"); };
  open_test_view_at(window, drive);
  if (HasFatalFailure()) return;

  window.eval("document.querySelector('input[name=placement][value=folder]').click(); return 1;");
  ASSERT_TRUE(wait_page("document.querySelector('#test-folder-name') !== null")) << page_text();
  ASSERT_TRUE(wait_page("!document.querySelector('#test-folder-name').disabled")) << page_text();
  window.eval(R"(const name = document.querySelector('#test-folder-name'); name.value = 'Tones';
                 name.dispatchEvent(new Event('input')); return 1;)");
  ASSERT_TRUE(wait_page("document.querySelector('.diagnostic-view .copy-destination strong').textContent === " +
                        vm::json_quote((drive / "Tones").string()) +
                        " && !document.querySelector('.test-action').disabled"))
      << page_text();
  window.eval("document.querySelector('.test-action').click(); return 1;");
  expect_clips_written(window, drive / "Tones", "create_diagnostic", "test-clips-folder-written.png");
  if (HasFatalFailure()) return;

  // On disk: only the new folder, with the clips under their own names and the copy manifest.
  EXPECT_EQ(entry_names(drive), std::vector<std::string>{"Tones"});
  fs::path output = drive / "Tones";
  EXPECT_EQ(entry_names(output), (std::vector<std::string>{"01-tone.mp3", "02-tone.mp3", "03-tone.mp3",
                                                           "04-tone.mp3", "USB-Velmarine-manifest.json"}));
  const std::string text = read_bytes(output / "USB-Velmarine-manifest.json");
  nlohmann::ordered_json manifest = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(text, manifest.dump(2) + "\n") << "not in the form of two spaces a level and one line feed at the end";
  EXPECT_EQ(manifest["application"], "USB Velmarine");
  EXPECT_EQ(manifest["status"], "complete");
  EXPECT_EQ(manifest["verified"], true);
  EXPECT_EQ(manifest["intendedFiles"], 4);
  EXPECT_EQ(manifest["error"], nullptr);
  expect_clips_listed(
      manifest, output, [](int clip) { return clip_name("", clip); },
      [](const nlohmann::ordered_json& file, int, const std::string& name) {
        EXPECT_EQ(file["originalRelativePath"], name);
      });
  EXPECT_EQ(diagnostic_leftovers(temporary), std::vector<std::string>{});
}

// The copy manifest of the output folder `folder`.
nlohmann::json copy_manifest(const fs::path& folder) {
  return nlohmann::json::parse(read_bytes(folder / "USB-Velmarine-manifest.json"), nullptr, false);
}

// The box of `selector`, once it holds the focus, lies wholly inside the
// page's viewport; a snapshot of the window is kept as `snapshot`.
void expect_outcome_shown(Window& window, const std::string& selector, const std::string& snapshot) {
  const std::string focused = "document.activeElement?.matches(" + vm::json_quote(selector) + ")";
  ASSERT_TRUE(wait_for(window, focused, kPatience))
      << selector << " never took the focus; it went to "
      << window.eval("return document.activeElement?.outerHTML.slice(0, 120) ?? 'nothing';") << "\n"
      << window.eval("return document.body.innerText;");
  const nlohmann::json box = nlohmann::json::parse(window.eval(
      "const r = document.activeElement.getBoundingClientRect();"
      "return { top: r.top, left: r.left, bottom: r.bottom, right: r.right, width: innerWidth, height: innerHeight };"));
  EXPECT_GE(box["top"].get<double>(), 0) << selector << " " << box.dump();
  EXPECT_GE(box["left"].get<double>(), 0) << selector << " " << box.dump();
  EXPECT_LE(box["bottom"].get<double>(), box["height"].get<double>()) << selector << " " << box.dump();
  EXPECT_LE(box["right"].get<double>(), box["width"].get<double>()) << selector << " " << box.dump();
  spin_for(0.3);
  EXPECT_TRUE(save_snapshot(window.view(), fs::current_path() / snapshot));
}

// The three tracks of set_up_copy in `music`, each titled with its name,
// of `frames` frames each.
void write_three_tracks(const fs::path& music, unsigned frames = 2400) {
  for (const char* name : {"a-first.mp3", "b-second.mp3", "c-third.mp3"}) {
    std::ofstream(music / name, std::ios::binary) << scan::testing::mp3_bytes({{"TITLE", name}}, frames);
  }
}

// Chooses `music` as the library (three tracks) in the real picker and
// switches to copying.
void copy_from(Window& window, const fs::path& music) {
  auto text = [&] { return window.eval("return document.body.innerText;"); };
  click(window, ".empty-state .button.primary");
  answer_chooser(music);
  ASSERT_TRUE(wait_for(window, "document.querySelectorAll('.track-row').length === 3")) << text();
  click(window, ".organize-modes button:nth-child(2)");
  ASSERT_TRUE(wait_for(window, "document.querySelector('.copy-panel') !== null")) << text();
}

// copy_from `music`, then chooses `target` as the destination and names the new folder.
void set_up_copy(Window& window, const fs::path& music, const fs::path& target, const std::string& folder) {
  auto text = [&] { return window.eval("return document.body.innerText;"); };
  copy_from(window, music);
  if (testing::Test::HasFatalFailure()) return;
  click(window, ".copy-panel .destination-row .button");
  answer_chooser(target);
  // The new target is identified first; the name field takes input once that is done.
  ASSERT_TRUE(wait_for(window, "document.querySelector('.copy-destination') !== null && "
                               "!document.querySelector('.subfolder-input').disabled"))
      << text();
  window.eval("document.querySelector('.advanced-options').open = true; return 1;");
  type(window, ".subfolder-input", folder);
  ASSERT_TRUE(wait_for(window, "!document.querySelector('.copy-action').disabled")) << text();
}

struct WindowSize {
  int width;
  int height;
};

class OutcomeJourneys : public HostWindow, public testing::WithParamInterface<WindowSize> {};

// The outcomes of the real commands where the person is looking, in a wide
// and a small window: a copy cancelled while it runs, the same copy again
// (its folder now exists, so it fails), a copy into a new name, and the
// test clips into a folder that already exists. After each, the box that
// tells how it ended lies inside the viewport and holds the focus; the
// files on disk are what the box says.
TEST_P(OutcomeJourneys, EachOutcomeIsBroughtIntoViewAndFocused) {
  const auto [width, height] = GetParam();
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const fs::path music = root() / ("outcome-music-" + size);
  const fs::path target = root() / ("outcome-target-" + size);
  fs::create_directories(music);
  fs::create_directories(target / "Tones");
  write_three_tracks(music);
  std::ofstream(target / "Tones" / "keep.txt") << "the person's own file";

  auto gate = std::make_shared<test_support::CopyGate>();
  Window window(test_support::gate_copies(app::real_engines(platform::real_file_system()), gate), nullptr,
                sized_config(width, height));
  ASSERT_TRUE(window.start_and_wait_ready());
  EXPECT_EQ(nlohmann::json::parse(window.eval("return [innerWidth, innerHeight];")), nlohmann::json({width, height}));
  auto text = [&] { return window.eval("return document.body.innerText;"); };
  set_up_copy(window, music, target, "Mix");
  if (HasFatalFailure()) return;

  // Cancelled: the copy is held at its first event, Cancel reaches native
  // code, then the copy goes on and stops.
  click(window, ".copy-action");
  ASSERT_TRUE(spin_until([&] { return gate->reached(); }, kPatience)) << text();
  ASSERT_TRUE(wait_for(window, "document.querySelector('.operation-cancel') !== null"));
  click(window, ".operation-cancel");
  ASSERT_TRUE(spin_until([&] {
    const auto& sent = window.commands();
    return std::any_of(sent.begin(), sent.end(), [](const Window::Command& c) { return c.name == "cancel_operation"; });
  }, 10));
  gate->release();
  expect_outcome_shown(window, ".operation-stopped", "outcome-stopped-" + size + ".png");
  if (HasFatalFailure()) return;
  EXPECT_NE(window.eval("return document.querySelector('.operation-stopped').innerText;").find((target / "Mix").string()),
            std::string::npos)
      << "the stop does not say where the folder stays";
  EXPECT_EQ(window.eval("return document.querySelector('.message-error') === null;"), "true");
  const nlohmann::json stopped = copy_manifest(target / "Mix");
  EXPECT_EQ(stopped["status"], "cancelled");
  EXPECT_EQ(stopped["files"], nlohmann::json::array());

  // Failed: the same name again, which now names an existing folder; nothing in it changes.
  // After the stop the next free name is offered; the person types the old one back.
  const std::string kept = read_bytes(target / "Mix" / "USB-Velmarine-manifest.json");
  EXPECT_EQ(window.eval("return document.querySelector('.subfolder-input').value;"), "\"Mix 2\"");
  type(window, ".subfolder-input", "Mix");
  ASSERT_TRUE(wait_for(window, "!document.querySelector('.copy-action').disabled")) << text();
  click(window, ".copy-action");
  expect_outcome_shown(window, ".operation-error", "outcome-failed-" + size + ".png");
  if (HasFatalFailure()) return;
  EXPECT_EQ(read_bytes(target / "Mix" / "USB-Velmarine-manifest.json"), kept);
  EXPECT_EQ(entry_names(target), (std::vector<std::string>{"Mix", "Tones"}));

  // Done: a new folder name; afterwards the next free name is offered.
  type(window, ".subfolder-input", "Mix B");
  ASSERT_TRUE(wait_for(window, "!document.querySelector('.copy-action').disabled && "
                               "document.querySelector('.copy-destination').textContent.endsWith('/Mix B')"))
      << text();
  click(window, ".copy-action");
  expect_outcome_shown(window, ".copy-result", "outcome-copied-" + size + ".png");
  if (HasFatalFailure()) return;
  const nlohmann::json copied = copy_manifest(target / "Mix B");
  EXPECT_EQ(copied["status"], "complete");
  EXPECT_EQ(copied["verified"], true);
  EXPECT_EQ(copied["files"].size(), 3u);
  EXPECT_EQ(entry_names(target / "Mix B"),
            (std::vector<std::string>{"000001_JVX_a-first.mp3", "000002_JVX_b-second.mp3", "000003_JVX_c-third.mp3",
                                      "USB-Velmarine-manifest.json"}));
  EXPECT_EQ(window.eval("return document.querySelector('.subfolder-input').value;"), "\"Mix B 2\"");

  // The test clips into a folder that already exists: refused, the folder untouched.
  open_test_view_at(window, target);
  if (HasFatalFailure()) return;
  click(window, "input[name=placement][value=folder]");
  ASSERT_TRUE(wait_for(window, "document.querySelector('#test-folder-name') !== null && "
                               "!document.querySelector('#test-folder-name').disabled"))
      << text();
  type(window, "#test-folder-name", "Tones");
  ASSERT_TRUE(wait_for(window, "!document.querySelector('.test-action').disabled")) << text();
  click(window, ".test-action");
  expect_outcome_shown(window, ".operation-error", "outcome-test-clips-failed-" + size + ".png");
  if (HasFatalFailure()) return;
  EXPECT_EQ(entry_names(target / "Tones"), std::vector<std::string>{"keep.txt"});
}

INSTANTIATE_TEST_SUITE_P(Windows, OutcomeJourneys, testing::Values(WindowSize{1280, 800}, WindowSize{860, 600}),
                         [](const testing::TestParamInfo<WindowSize>& info) {
                           return "Page" + std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

// A copy of a few large files: while the first file is still being written
// (its first block is on disk, the manifest lists no file yet), the
// overlay's percent is already above 0, since it counts bytes.
TEST_F(HostWindow, CopyOfLargeFilesShowsAPercentBeforeTheFirstFileIsVerified) {
  const fs::path music = root() / "large-music";
  const fs::path target = root() / "large-target";
  fs::create_directories(music);
  fs::create_directories(target);
  // About 8 MB each: many blocks of the copy.
  write_three_tracks(music, 20'000);
  // Held at the first event that reports written bytes of the first file.
  auto gate = std::make_shared<test_support::CopyGate>([](std::string_view payload) {
    const nlohmann::json event = nlohmann::json::parse(payload, nullptr, false);
    return event.is_object() && event.value("completedFiles", std::uint64_t{1}) == 0 &&
           event.value("copiedBytes", std::uint64_t{0}) > 0;
  });
  Window window(test_support::gate_copies(app::real_engines(platform::real_file_system()), gate));
  ASSERT_TRUE(window.start_and_wait_ready());
  auto text = [&] { return window.eval("return document.body.innerText;"); };
  set_up_copy(window, music, target, "Large");
  if (HasFatalFailure()) return;

  click(window, ".copy-action");
  ASSERT_TRUE(spin_until([&] { return gate->reached(); }, kPatience)) << text();
  ASSERT_TRUE(wait_for(window, "/^[1-9][0-9]*%$/.test(document.querySelector('.operation-percent')?.textContent ?? '')"))
      << text();
  EXPECT_EQ(window.eval("return document.querySelector('.operation-count').textContent.startsWith('0 /');"), "true")
      << text();
  EXPECT_EQ(copy_manifest(target / "Large")["files"], nlohmann::json::array()) << "a file was verified already";
  spin_for(0.3);
  EXPECT_TRUE(save_snapshot(window.view(), fs::current_path() / "copy-percent-before-first-verified.png"));
  gate->release();
  ASSERT_TRUE(wait_for(window, "document.querySelector('.copy-result') !== null", kPatience)) << text();
  EXPECT_EQ(copy_manifest(target / "Large")["status"], "complete");
}

// The live web processes that WebKit started for this program's views (the
// page's own, and any an earlier window leaves as it ends): processes
// named WebKitWebProcess below this one.
std::set<pid_t> web_processes() {
  struct Process {
    pid_t parent = 0;
    bool web = false;
  };
  std::map<pid_t, Process> processes;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ...": the name may hold blanks and brackets.
    const std::string stat = read_bytes(entry.path() / "stat");
    const std::size_t close = stat.rfind(')');
    const std::size_t open = stat.find('(');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    char state = stat[close + 2];
    Process process;
    process.parent = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
    process.web = state != 'Z' && stat.compare(open + 1, close - open - 1, "WebKitWebProces") == 0;
    processes[static_cast<pid_t>(std::atol(name.c_str()))] = process;
  }
  std::set<pid_t> web;
  for (const auto& [pid, process] : processes) {
    if (!process.web) continue;
    for (pid_t above = process.parent; above > 1; above = processes.count(above) ? processes[above].parent : 0) {
      if (above == getpid()) {
        web.insert(pid);
        break;
      }
    }
  }
  return web;
}

// Kills, as the kernel's out-of-memory killer would, every web process
// of this program that is not in `spared`; gives the ones killed.
std::set<pid_t> kill_web_processes(const std::set<pid_t>& spared = {}) {
  std::set<pid_t> killed;
  for (pid_t pid : web_processes()) {
    if (!spared.count(pid) && kill(pid, SIGKILL) == 0) killed.insert(pid);
  }
  return killed;
}

// The message box that the host shows on `main`, while it is on screen.
GtkDialog* host_notice(GtkWindow* main) {
  GtkDialog* shown = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)) &&
        gtk_window_get_transient_for(GTK_WINDOW(item->data)) == main) {
      shown = GTK_DIALOG(item->data);
    }
  }
  g_list_free(toplevels);
  return shown;
}

// What the message box says: its text and, below it, its detail.
std::pair<std::string, std::string> notice_says(GtkDialog* notice) {
  gchar* text = nullptr;
  gchar* detail = nullptr;
  g_object_get(notice, "text", &text, "secondary-text", &detail, nullptr);
  std::pair said(std::string(text != nullptr ? text : ""), std::string(detail != nullptr ? detail : ""));
  g_free(text);
  g_free(detail);
  return said;
}

// What the test sees at the moment the web process's end has been handled:
// run in the same emission of "web-process-terminated", after the host's
// own handler, so that nothing of a page loaded again has run yet.
// The documents committed in the view are counted too.
struct Termination {
  Window* window = nullptr;
  bool close_at_once = false;
  // Connected before the first page loads: its document counts too.
  bool before_start = false;
  int count = 0;
  int documents = 0;
  std::size_t pending_calls = 0;
  bool window_stayed = false;

  void connect() {
    g_signal_connect(window->view(), "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
                       auto* seen = static_cast<Termination*>(data);
                       ++seen->count;
                       seen->pending_calls = HostTesting::pending_calls(seen->window->host());
                       if (seen->close_at_once) close_now(HostTesting::window(seen->window->host()));
                       seen->window_stayed = HostTesting::window(seen->window->host()) != nullptr;
                     }),
                     this);
    g_signal_connect(window->view(), "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       if (event == WEBKIT_LOAD_COMMITTED) ++static_cast<Termination*>(data)->documents;
                     }),
                     this);
  }
};

// An X window (the test's own Window is the host's).
using XWindow = ::Window;

// The X display of the test's windows.
Display* x_display() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

// The child of the root window that holds `xid`: the window itself, or the
// frame a window manager put it in.
XWindow x_top_of(XWindow xid) {
  Display* display = x_display();
  for (XWindow window = xid;;) {
    XWindow root = 0;
    XWindow parent = 0;
    XWindow* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) return 0;
    if (children != nullptr) XFree(children);
    if (parent == root) return window;
    window = parent;
  }
}

// The top-level windows on the X server, bottom first.
std::vector<XWindow> x_stacking() {
  Display* display = x_display();
  XSync(display, False);
  XWindow root = 0;
  XWindow parent = 0;
  XWindow* children = nullptr;
  unsigned count = 0;
  std::vector<XWindow> order;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0) {
    order.assign(children, children + count);
    if (children != nullptr) XFree(children);
  }
  return order;
}

// True when `upper` is on screen above `lower`, as the X server stacks them.
bool stacked_above(GtkWindow* upper, GtkWindow* lower) {
  const std::vector<XWindow> order = x_stacking();
  auto at = [&](GtkWindow* window) {
    const XWindow top = x_top_of(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window))));
    return std::find(order.begin(), order.end(), top) - order.begin();
  };
  return at(upper) > at(lower);
}

// True while a window of the start-up splash's class is mapped.
bool splash_on_screen() {
  for (XWindow window : x_stacking()) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(x_display(), window, &attributes) == 0 || attributes.map_state != IsViewable) continue;
    XClassHint hint{};
    if (XGetClassHint(x_display(), window, &hint) == 0) continue;
    const bool splash = hint.res_class != nullptr && std::string_view(hint.res_class) == "RADUvozuvuvoStartup";
    XFree(hint.res_name);
    XFree(hint.res_class);
    if (splash) return true;
  }
  return false;
}

// `shown` as the X server shows it, as a PNG file at `path`.
bool save_shot(GdkWindow* shown, const fs::path& path) {
  GdkPixbuf* pixels =
      gdk_pixbuf_get_from_window(shown, 0, 0, gdk_window_get_width(shown), gdk_window_get_height(shown));
  if (pixels == nullptr) return false;
  const bool saved = gdk_pixbuf_save(pixels, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixels);
  return saved;
}
bool save_window_shot(GtkWindow* window, const fs::path& path) {
  return save_shot(gtk_widget_get_window(GTK_WIDGET(window)), path);
}
// The whole screen, every window as it is stacked.
bool save_screen_shot(const fs::path& path) { return save_shot(gdk_get_default_root_window(), path); }

// A window whose close is guarded and whose copies wait at `gate`, with the
// three tracks of set_up_copy in `<name>-music` and an empty `<name>-target`
// below `root`. The gate is released when this ends, before the window
// (whose end waits for the copy), also when a check has failed.
struct GuardedCopyWindow {
  GuardedCopyWindow(const fs::path& root, const std::string& name)
      : music(root / (name + "-music")), target(root / (name + "-target")) {
    fs::create_directories(music);
    fs::create_directories(target);
    write_three_tracks(music);
  }
  ~GuardedCopyWindow() { gate->release(); }

  const fs::path music;
  const fs::path target;
  const std::shared_ptr<test_support::CopyGate> gate = std::make_shared<test_support::CopyGate>();
  Window window{test_support::gate_copies(app::real_engines(platform::real_file_system()), gate), nullptr,
                app_config(), true};
};

// The page's web process killed while a copy runs: the host lets go of the
// dead document's calls at once, and a close right then is refused and
// told by the host in a box above the window that holds nothing (no page
// is there to tell it), which stays above when the window is raised. The
// page is loaded again and comes back with its folder, its arrangement and
// the copy's overlay and progress; the box goes once it listens, and the
// page tells the refusal in the overlay, as it does a later one. The copy
// goes on to its verified end, which the page shows as its own; then no
// notice is left, and the window closes at once.
TEST_F(HostWindow, AKilledWebProcessGivesThePageBackWithTheCopyItsPageStarted) {
  GuardedCopyWindow copy(root(), "killed-page");
  Window& window = copy.window;
  const fs::path& music = copy.music;
  const fs::path& target = copy.target;
  const std::shared_ptr<test_support::CopyGate>& gate = copy.gate;
  ASSERT_TRUE(window.start_and_wait_ready());
  auto text = [&] { return window.eval("return document.body.innerText;"); };
  set_up_copy(window, music, target, "Mix");
  if (HasFatalFailure()) return;
  // The person's arrangement: the last track first, the second not copied.
  auto click_row = [&](int row, const std::string& selector) {
    window.eval("document.querySelectorAll('.track-row')[" + std::to_string(row) + "].querySelector(" +
                vm::json_quote(selector) + ").click(); return 1;");
  };
  click_row(2, ".move-up");
  click_row(1, ".move-up");
  click_row(2, "input[type=checkbox]");
  const std::string rows = "[...document.querySelectorAll('.track-row')].map((row) => "
                           "row.querySelector('.track-name').textContent + (row.querySelector('input[type=checkbox]')"
                           ".checked ? ' copied' : ''))";
  ASSERT_TRUE(wait_for(window, rows + ".join() === 'c-third.mp3 copied,a-first.mp3 copied,b-second.mp3'")) << text();
  click(window, ".copy-action");
  ASSERT_TRUE(spin_until([&] { return gate->reached(); }, kPatience)) << text();
  ASSERT_TRUE(wait_for(window, "document.querySelector('.operation-overlay') !== null")) << text();
  // The copy's call is the one the page waits for.
  ASSERT_TRUE(spin_until([&] { return HostTesting::pending_calls(window.host()) == 1; }, kPatience));
  window.eval("window.__beforeTheKill = true; return 1;");

  GtkWindow* main = HostTesting::window(window.host());
  Termination seen{&window, true};
  seen.connect();
  ASSERT_FALSE(kill_web_processes().empty()) << "no web process of this program was found";
  ASSERT_TRUE(spin_until([&] { return seen.count == 1; }, kPatience));
  EXPECT_EQ(seen.pending_calls, 0u) << "the dead document's calls were kept";
  EXPECT_TRUE(seen.window_stayed) << "the close was not refused while the copy ran";
  GtkDialog* box = nullptr;
  ASSERT_TRUE(spin_until([&] { return (box = host_notice(main)) != nullptr && gtk_widget_get_mapped(GTK_WIDGET(box)); },
                         kPatience))
      << "the refusal was told to no one";
  EXPECT_EQ(notice_says(box), (std::pair<std::string, std::string>(
                                  "A file operation is in progress.",
                                  "Wait until it has finished, then close USB Velmarine again.")));
  EXPECT_FALSE(gtk_window_get_modal(GTK_WINDOW(box))) << "the box holds the window";
  EXPECT_TRUE(stacked_above(GTK_WINDOW(box), main));
  // The window raised, as the page loaded again does when it is ready: the box stays above it.
  ASSERT_TRUE(window.window_control().focus_main().has_value());
  EXPECT_TRUE(stacked_above(GTK_WINDOW(box), main)) << "the box went under the window";
  EXPECT_TRUE(save_screen_shot(fs::current_path() / "killed-page-close-refused.png"));

  // Back: a new document with the folder, the arrangement and the copy's
  // overlay; the host's box stays until the page can tell the refusal
  // itself (on screen in place of its start-up card, with the copy's
  // overlay), and the page then tells it.
  ASSERT_TRUE(spin_until([&] { return host_notice(main) == nullptr; }, kPatience));
  EXPECT_EQ(window.eval("return window.__beforeTheKill === undefined && "
                        "document.getElementById('app').hidden === false && "
                        "document.querySelector('.operation-overlay') !== null;"),
            "true")
      << "the box went while the page could not tell the refusal: " << text();
  ASSERT_TRUE(spin_until([&] {
    return window.eval("return window.__beforeTheKill === undefined && "
                       "document.getElementById('app').hidden === false;") == "true";
  }, kPatience)) << text();
  ASSERT_TRUE(wait_for(window, "document.querySelector('.operation-overlay .operation-notice') !== null")) << text();
  EXPECT_EQ(host_notice(main), nullptr) << "the host spoke where the page did";
  EXPECT_EQ(window.eval("return document.querySelector('.operation-notice').textContent;"),
            "\"A file operation is in progress. Wait for it to finish, or select “Cancel” and wait for it to stop before "
            "closing the app.\"");
  EXPECT_EQ(window.eval("return document.querySelector('#operation-title').textContent;"), "\"Copying music…\"");
  EXPECT_EQ(window.eval("return document.querySelector('.operation-count').textContent;"), "\"0 / 2 files\"");
  EXPECT_EQ(window.eval("return " + rows + ".join();"), "\"c-third.mp3 copied,a-first.mp3 copied,b-second.mp3\"");
  EXPECT_EQ(window.eval("return document.querySelector('.subfolder-input').value;"), "\"Mix\"");
  EXPECT_FALSE(window.was_sent("prepare_usb") && window.commands().back().name == "prepare_usb");
  EXPECT_TRUE(save_snapshot(window.view(), fs::current_path() / "killed-page-back.png"));

  // A close now is refused as at any time, and the page, listening again, says so.
  ASSERT_TRUE(HostTesting::listens(window.host(), "operation-close-blocked"));
  close_now(main);
  spin_for(0.5);
  ASSERT_NE(HostTesting::window(window.host()), nullptr) << "the window closed while the copy ran";
  EXPECT_EQ(host_notice(main), nullptr);
  EXPECT_EQ(window.eval("return document.querySelectorAll('.operation-notice').length;"), "1");

  // The copy goes on to its end and verifies every file; the page shows
  // its result as its own, and no notice of the refusals is left.
  gate->release();
  expect_outcome_shown(window, ".copy-result", "killed-page-copy-done.png");
  if (HasFatalFailure()) return;
  EXPECT_NE(window.eval("return document.querySelector('.copy-result').innerText;").find("2 tracks copied and verified"),
            std::string::npos)
      << text();
  EXPECT_EQ(window.eval("return document.body.innerText.includes('A file operation is in progress');"), "false")
      << text();
  const nlohmann::json manifest = copy_manifest(target / "Mix");
  EXPECT_EQ(manifest["status"], "complete") << manifest.dump();
  EXPECT_EQ(manifest["verified"], true);
  ASSERT_EQ(manifest["files"].size(), 2u) << manifest.dump();
  for (const nlohmann::json& file : manifest["files"]) {
    const std::string source = read_bytes(music / file["originalRelativePath"].get<std::string>());
    EXPECT_EQ(file["sha256"], vm::sha256_hex(source)) << file.dump();
    EXPECT_EQ(vm::sha256_hex(read_bytes(target / "Mix" / file["outputFile"].get<std::string>())),
              vm::sha256_hex(source));
  }
  EXPECT_EQ(HostTesting::pending_calls(window.host()), 0u);

  // With the copy done, the close goes through.
  close_now(main);
  EXPECT_EQ(HostTesting::window(window.host()), nullptr);
}

// The page loaded while a copy runs takes it over and waits for its reply,
// and goes too before the copy ends (its document gives way to a blank
// one, as at a reload): the reply handed to its wait reaches no page and is
// kept. The page that comes next learns of the copy, takes its reply and
// shows the verified outcome as its own.
TEST_F(HostWindow, TheOutcomeOfACopyWhoseWaitingPageWentReachesTheNextPage) {
  GuardedCopyWindow copy(root(), "gone-waiter");
  Window& window = copy.window;
  auto text = [&] { return window.eval("return document.body.innerText;"); };
  ASSERT_TRUE(window.start_and_wait_ready());
  set_up_copy(window, copy.music, copy.target, "Mix");
  if (HasFatalFailure()) return;
  click(window, ".copy-action");
  ASSERT_TRUE(spin_until([&] { return copy.gate->reached(); }, kPatience)) << text();
  const std::string page = window.uri();
  auto waits = [&] {
    const auto& sent = window.commands();
    return std::count_if(sent.begin(), sent.end(), [](const Window::Command& c) { return c.name == "await_operation"; });
  };

  webkit_web_view_reload(window.view());
  ASSERT_TRUE(spin_until([&] { return waits() == 1; }, kPatience)) << "the page loaded again did not wait for the copy";
  ASSERT_TRUE(wait_for(window, "document.querySelector('.operation-overlay') !== null")) << text();
  HostTesting::set_navigation_guard(window.host(), false);
  webkit_web_view_load_uri(window.view(), "about:blank");
  ASSERT_TRUE(spin_until([&] {
    return window.uri() == "about:blank" && !webkit_web_view_is_loading(window.view());
  }, kPatience));
  HostTesting::set_navigation_guard(window.host(), true);
  ASSERT_EQ(HostTesting::pending_calls(window.host()), 0u) << "the wait of the page that went was kept";

  // The copy ends while no page is there; its reply goes to the wait that went.
  copy.gate->release();
  window.wait_for_commands();
  ASSERT_TRUE(spin_until([&] { return window.dispatcher().kept_write_end().has_value(); }, kPatience));
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(copy_manifest(copy.target / "Mix")["status"], "complete");

  webkit_web_view_load_uri(window.view(), page.c_str());
  expect_outcome_shown(window, ".copy-result", "gone-waiter-copy-done.png");
  if (HasFatalFailure()) return;
  EXPECT_NE(window.eval("return document.querySelector('.copy-result').innerText;").find("3 tracks copied and verified"),
            std::string::npos)
      << text();
  EXPECT_EQ(waits(), 2);
  EXPECT_FALSE(window.dispatcher().kept_write_end().has_value()) << "the outcome was kept after a page had it";
}

// Kills the page's web process each time the page has its new document,
// until the host has given the page up (the fourth end within the
// restarts' window). (A web process killed before it has told the web
// engine its process id takes the whole program with it, inside the
// engine: the kills wait for the document.)
void kill_until_given_up(Window& window, Termination& seen) {
  std::set<pid_t> killed;
  for (int end = 1; end <= 4; ++end) {
    SCOPED_TRACE(testing::Message() << "end " << end);
    ASSERT_TRUE(spin_until([&] { return seen.documents == end - 1 + (seen.before_start ? 1 : 0); }, kPatience))
        << "the page was not loaded again";
    const std::set<pid_t> now = kill_web_processes(killed);
    ASSERT_FALSE(now.empty()) << "no new web process was started";
    killed.insert(now.begin(), now.end());
    ASSERT_TRUE(spin_until([&] { return seen.count == end; }, kPatience));
    if (end < 4) {
      EXPECT_EQ(HostTesting::page_lost_message(window.host()), "") << "given up before the fourth end";
    }
  }
  ASSERT_TRUE(spin_until([&] { return !HostTesting::page_lost_message(window.host()).empty(); }, kPatience));
  EXPECT_EQ(HostTesting::view(window.host()), nullptr) << "the dead page's view stayed";
  // No page is loaded any more, so no new web process comes (looked at for
  // a while: its start would take less).
  spin_for(2.0);
  for (pid_t pid : web_processes()) EXPECT_TRUE(killed.count(pid)) << "a new web process " << pid << " was started";
}

constexpr std::string_view kPageLost = "The window of USB Velmarine stopped working and could not be started again.";

// How the copy of a page given up ends: verified, or failed because one of
// its tracks went from the source folder while it was held.
struct GivenUpCopy {
  const char* label;
  bool source_goes;
};

class GivenUpWindow : public HostWindow, public testing::WithParamInterface<GivenUpCopy> {};

// A page that keeps losing its web process while a copy runs: at the fourth
// end the window shows the host's message in place of the page, saying
// that the copy goes on; once it has ended the message says how, from the
// reply that reached no page (verified, or the failure's own text), and
// the window closes when asked.
TEST_P(GivenUpWindow, TheWindowSaysTheCopyGoesOnAndThenHowItEnded) {
  GuardedCopyWindow copy(root(), std::string("lost-page-") + GetParam().label);
  Window& window = copy.window;
  const fs::path& music = copy.music;
  const fs::path& target = copy.target;
  const std::shared_ptr<test_support::CopyGate>& gate = copy.gate;
  ASSERT_TRUE(window.start_and_wait_ready());
  set_up_copy(window, music, target, "Mix");
  if (HasFatalFailure()) return;
  click(window, ".copy-action");
  ASSERT_TRUE(spin_until([&] { return gate->reached(); }, kPatience));

  GtkWindow* main = HostTesting::window(window.host());
  Termination seen{&window};
  seen.connect();
  kill_until_given_up(window, seen);
  if (HasFatalFailure()) return;
  EXPECT_EQ(HostTesting::page_lost_message(window.host()),
            std::string(kPageLost) +
                "\nA file operation in progress goes on until it has finished. Close USB Velmarine, then start it again.");
  EXPECT_EQ(host_notice(main), nullptr) << "a box besides the message";
  spin_for(0.3);
  EXPECT_TRUE(save_window_shot(main, fs::current_path() / "page-given-up-while-copying.png"));

  // A close while the copy runs is refused and told above the window.
  close_now(main);
  ASSERT_NE(HostTesting::window(window.host()), nullptr);
  ASSERT_TRUE(spin_until([&] { return host_notice(main) != nullptr; }, kPatience));
  // Once the copy has ended, the box goes and the message says how it ended.
  if (GetParam().source_goes) fs::remove(music / "c-third.mp3");
  gate->release();
  window.wait_for_commands();
  const std::string lost_lead = std::string(kPageLost) + "\n";
  const std::string detail = " Close USB Velmarine, then start it again.";
  const std::string ended = GetParam().source_goes ? "The file operation failed: "
                                                   : "The file operation has finished and its files were verified.";
  std::string said;
  ASSERT_TRUE(spin_until([&] {
    said = HostTesting::page_lost_message(window.host());
    return host_notice(main) == nullptr && said.starts_with(lost_lead + ended);
  }, kPatience)) << said;
  EXPECT_TRUE(said.ends_with(detail)) << said;
  const nlohmann::json manifest = copy_manifest(target / "Mix");
  if (GetParam().source_goes) {
    EXPECT_EQ(manifest["status"], "failed");
    EXPECT_NE(said.find("c-third.mp3"), std::string::npos) << "the failure's own text is not told: " << said;
  } else {
    EXPECT_EQ(said, lost_lead + ended + detail);
    EXPECT_EQ(manifest["status"], "complete");
  }
  spin_for(0.3);
  EXPECT_TRUE(save_window_shot(main, fs::current_path() / ("page-given-up-" + std::string(GetParam().label) + ".png")));
  close_now(main);
  EXPECT_EQ(HostTesting::window(window.host()), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Copies, GivenUpWindow,
                         testing::Values(GivenUpCopy{"Verified", false}, GivenUpCopy{"Failed", true}),
                         [](const testing::TestParamInfo<GivenUpCopy>& info) { return info.param.label; });

// A page given up before it ever showed the window: the window is shown
// with the host's message, which says nothing of an operation, since none
// was started, and the start-up splash ends.
TEST_F(HostWindow, APageGivenUpBeforeTheWindowWasShownShowsItAndEndsTheSplash) {
  Window window;
  splash::start_startup_window(window.startup_handle(), std::chrono::milliseconds(5000));
  ASSERT_TRUE(spin_until([] { return splash_on_screen(); }, kPatience)) << "the splash did not show";
  Termination seen{&window};
  seen.before_start = true;
  seen.connect();
  HostTesting::start(window.host());
  kill_until_given_up(window, seen);
  if (HasFatalFailure()) return;
  GtkWindow* main = HostTesting::window(window.host());
  EXPECT_FALSE(window.was_sent("frontend_ready")) << "the page showed the window itself";
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(main)));
  EXPECT_EQ(HostTesting::page_lost_message(window.host()),
            std::string(kPageLost) + "\nClose USB Velmarine, then start it again.");
  EXPECT_EQ(host_notice(main), nullptr);
  EXPECT_TRUE(window.startup().is_ready());
  EXPECT_TRUE(spin_until([] { return !splash_on_screen(); }, kPatience)) << "the splash stayed";
  spin_for(0.3);
  EXPECT_TRUE(save_window_shot(main, fs::current_path() / "page-given-up-before-shown.png"));
  close_now(main);
  EXPECT_EQ(HostTesting::window(window.host()), nullptr);
}

// The update dialog against a release on the loopback HTTPS server of the
// updater's tests: the page's automatic check at start finds the release,
// the dialog opens by itself, and its download runs through the real
// updater, signature check included, to "ready". The server's certificate
// is trusted only by the updater this test builds; the program's own start
// knows no such setting.
TEST_F(HostWindow, UpdateDialogDownloadsAnOfferedReleaseToReady) {
  updater::test_support::clear_proxy_environment();
  updater::test_support::ReleaseServer server;
  ASSERT_TRUE(server.running()) << server.failure();
  const auto key = updater::test_support::make_minisign_test_key();
  std::string package = "#!/bin/sh\n# installer\n";
  while (package.size() < 200 * 1024) package += "0123456789abcdef";
  server.write_manifest("package", package);
  server.write_manifest(
      "release.json",
      updater::test_support::manifest_json("0.8.0", updater::current_update_target(), server.url("/package/package"),
                                           updater::test_support::release_signature(key, package),
                                           vm::Json("Faster scans.\nA clearer test view.")));
  config::AppConfig config = app_config();
  config.plugins["updater"] = {{"endpoints", {server.url("/manifest/release.json")}}, {"pubkey", key.pubkey}};
  const fs::path data = root() / "update-data";
  fs::create_directories(data);
  auto updates = updater::init_updater(config, updater::test_support::loopback_environment(server, data.string()));

  Window window(std::nullopt, updates);
  ASSERT_TRUE(window.start_and_wait_ready());
  auto wait_page = [&](const std::string& condition, double seconds = kPatience) {
    return spin_until([&] { return window.eval("return Boolean(" + condition + ");") == "true"; }, seconds);
  };
  const std::string title = "document.querySelector('#update-title')?.textContent";
  ASSERT_TRUE(wait_page(title + " === 'Version 0.8.0 is available'")) << window.eval("return document.body.innerText;");
  EXPECT_EQ(window.eval("return document.querySelector('.update-versions').textContent;"), "\"Current version: 0.7.5\"");
  EXPECT_TRUE(save_snapshot(window.view(), fs::current_path() / "update-available.png"));

  window.eval("document.querySelector('.update-actions .button.primary').click(); return 1;");
  ASSERT_TRUE(wait_page(title + " === 'Update ready to install'", kPatience)) << window.eval("return document.body.innerText;");
  EXPECT_EQ(window.eval("return document.querySelector('.update-versions').textContent;"),
            "\"Current version: 0.7.5 · New version: 0.8.0\"");
  EXPECT_EQ(window.eval("return document.querySelector('.update-menu-dot').getAttribute('aria-label');"), "\"Update ready\"");
  EXPECT_EQ(window.eval("return document.querySelector('.update-error') === null;"), "true");
  EXPECT_TRUE(save_snapshot(window.view(), fs::current_path() / "update-ready.png"));

  // The commands the page sent, in order: the first state, the automatic check, the download.
  std::vector<std::string> sent;
  for (const auto& command : window.commands()) {
    if (command.name.find("update") != std::string::npos) sent.push_back(command.name);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"get_update_state", "check_for_updates", "download_update"}));
}

// A FAT stick through FUSE (no partition table, so no volume ID), chosen
// from the drive list of the real program and then unmounted under the
// page. "Refresh drives" drops it and the copy button goes off; a second
// stick, chosen the same way and pulled without a refresh, is refused when
// the copy is pressed. Neither empty mount folder, now a folder on the disk
// below, receives anything.
TEST_F(HostWindow, AStickUnmountedUnderThePageIsDroppedAndNeverWrittenThroughItsMountFolder) {
  platform::test_support::TempDir first_temp;
  platform::test_support::TempDir second_temp;
  platform::test_support::TestMount first(first_temp, platform::test_support::MountKind::kFusefat, 8u << 20);
  if (!first.unavailable().empty()) GTEST_SKIP() << first.unavailable();
  platform::test_support::TestMount second(second_temp, platform::test_support::MountKind::kFusefat, 8u << 20);
  if (!second.unavailable().empty()) GTEST_SKIP() << second.unavailable();
  const fs::path music = root() / "unmounted-stick-music";
  fs::create_directories(music);
  write_three_tracks(music, 240);

  Window window(app::real_engines(platform::real_file_system()));
  ASSERT_TRUE(window.start_and_wait_ready());
  auto text = [&] { return window.eval("return document.body.innerText;"); };
  copy_from(window, music);
  if (HasFatalFailure()) return;

  // Chosen in the drop-down as the person does, once the list has it; ready once identified.
  const auto choose = [&](const std::string& mount) {
    click(window, ".copy-panel .destination-refresh");
    const std::string option = "[...document.querySelectorAll('.destination-select option')].some((o) => o.value === " +
                               vm::json_quote(mount) + ")";
    ASSERT_TRUE(wait_for(window, option)) << mount << " is not listed: " << text();
    window.eval("const select = document.querySelector('.destination-select'); select.value = " + vm::json_quote(mount) +
                "; select.dispatchEvent(new Event('change')); return 1;");
    ASSERT_TRUE(wait_for(window, "document.querySelector('.destination-select').getAttribute('aria-disabled') !== 'true' && "
                                 "!document.querySelector('.copy-action').disabled"))
        << text();
  };
  const std::string dropped = "document.querySelector('.destination-select').value === '' && "
                              "document.querySelector('.copy-action').disabled && "
                              "document.querySelector('.copy-destination') === null";

  choose(first.path());
  if (HasFatalFailure()) return;
  ASSERT_TRUE(first.unmount());
  click(window, ".copy-panel .destination-refresh");
  EXPECT_TRUE(wait_for(window, dropped)) << text();
  EXPECT_TRUE(wait_for(window, "document.querySelector('.device-message') !== null")) << text();
  EXPECT_TRUE(save_snapshot(window.view(), fs::current_path() / "unmounted-stick-dropped.png"));
  click(window, ".copy-action");

  choose(second.path());
  if (HasFatalFailure()) return;
  ASSERT_TRUE(second.unmount());
  click(window, ".copy-action");
  EXPECT_TRUE(wait_for(window, "document.querySelector('.operation-error') !== null && " + dropped)) << text();
  EXPECT_TRUE(save_snapshot(window.view(), fs::current_path() / "unmounted-stick-refused.png"));

  window.wait_for_commands();
  EXPECT_FALSE(window.was_sent("prepare_usb"));
  EXPECT_EQ(entry_names(first.path()), std::vector<std::string>{});
  EXPECT_EQ(entry_names(second.path()), std::vector<std::string>{});
}

// A FAT stick chosen from the drive list of the real program, and Copy
// pressed: the page's last reading of the drives still finds it, but the
// copy waits before it pins its target (as a large selection's message
// does) while the stick is pulled and another is put at its mount point.
// The copy then pins the other stick, refuses it as not the chosen drive
// and writes nothing to it; the page drops the drive, reads the drives
// again and says the drive changed.
TEST_F(HostWindow, AStickSwappedAtItsMountPointAfterCopyWasPressedIsNeverWrittenTo) {
  platform::test_support::TempDir chosen_temp;
  platform::test_support::TempDir other_temp;
  platform::test_support::TestMount chosen(chosen_temp, platform::test_support::MountKind::kFusefat, 8u << 20);
  if (!chosen.unavailable().empty()) GTEST_SKIP() << chosen.unavailable();
  platform::test_support::TestMount other(other_temp, platform::test_support::MountKind::kFusefat, 8u << 20);
  if (!other.unavailable().empty()) GTEST_SKIP() << other.unavailable();
  ASSERT_TRUE(other.unmount());
  const std::string mount_point = chosen.path();
  // The other stick, once mounted at the chosen one's mount point, leaves
  // it before its image goes.
  bool swapped = false;
  const std::unique_ptr<bool, std::function<void(bool*)>> unmount_at_end(&swapped, [&](bool* mounted) {
    if (*mounted) {
      EXPECT_TRUE(platform::test_support::unmount_retrying(
          "fusermount -u " + platform::test_support::shell_quoted(mount_point), mount_point));
    }
  });
  const fs::path music = root() / "swapped-stick-music";
  fs::create_directories(music);
  write_three_tracks(music, 240);

  // The copy, once its request is read, waits at the gate before it runs.
  auto gate = std::make_shared<Gate>();
  auto carried = std::make_shared<vm::Json>();
  app::Engines engines = app::real_engines(platform::real_file_system());
  engines.read_prepare_request = [gate, carried, read = engines.read_prepare_request](
                                     const vm::Json& request) -> vm::Result<app::CopyRun> {
    *carried = request.value("targetVolume", vm::Json());
    auto run = read(request);
    if (!run) return run;
    return app::CopyRun([gate, run = std::move(*run)](const vm::CancelFlag& cancel, vm::EventSink& events) mutable {
      gate->wait();
      return run(cancel, events);
    });
  };
  Window window(std::move(engines));
  // Open however the test ends, so that the window's dispatcher can finish.
  const std::unique_ptr<Gate, std::function<void(Gate*)>> open_at_end(gate.get(), [](Gate* held) { held->open(); });
  ASSERT_TRUE(window.start_and_wait_ready());
  auto text = [&] { return window.eval("return document.body.innerText;"); };
  copy_from(window, music);
  if (HasFatalFailure()) return;
  click(window, ".copy-panel .destination-refresh");
  ASSERT_TRUE(wait_for(window, "[...document.querySelectorAll('.destination-select option')].some((o) => o.value === " +
                                   vm::json_quote(mount_point) + ")"))
      << text();
  window.eval("const select = document.querySelector('.destination-select'); select.value = " +
              vm::json_quote(mount_point) + "; select.dispatchEvent(new Event('change')); return 1;");
  ASSERT_TRUE(wait_for(window, "document.querySelector('.destination-select').getAttribute('aria-disabled') !== 'true' && "
                               "!document.querySelector('.copy-action').disabled"))
      << text();

  click(window, ".copy-action");
  ASSERT_TRUE(spin_until([&] { return gate->waiting() == 1; }, kPatience)) << text();
  ASSERT_TRUE(carried->is_object()) << "the copy carries the chosen drive: " << carried->dump();
  ASSERT_TRUE(chosen.unmount());
  swapped = platform::test_support::run_quietly("fusefat -o rw+ " + platform::test_support::shell_quoted(other.image()) +
                                                " " + platform::test_support::shell_quoted(mount_point)) &&
            platform::test_support::wait_mounted(mount_point, true);
  ASSERT_TRUE(swapped) << "the other stick could not be mounted at " << mount_point;
  gate->open();

  const std::string said = "The device was disconnected, its identity changed, or the destination changed. "
                           "Select the destination device again before continuing.";
  EXPECT_TRUE(wait_for(window, "document.querySelector('.operation-panel') === null && "
                               "(document.querySelector('.operation-error')?.innerText ?? '').includes(" +
                                   vm::json_quote(said) + ") && "
                                   "document.querySelector('.destination-select').value === '' && "
                                   "document.querySelector('.copy-action').disabled"))
      << text();
  EXPECT_TRUE(save_snapshot(window.view(), fs::current_path() / "swapped-stick-refused.png"));
  window.wait_for_commands();
  EXPECT_EQ(entry_names(mount_point), std::vector<std::string>{}) << "nothing was written to the other stick";
}

}  // namespace
}  // namespace vm::host
