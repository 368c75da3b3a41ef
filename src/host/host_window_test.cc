// The real window in this process: GTK, WebKitGTK, the embedded page, the
// bridge and the real dispatcher, under the display in $DISPLAY (the window
// suite starts an Xvfb). Without a display every test is skipped.

#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
#include "platform/file_system.h"

namespace vm::host {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const config::AppConfig& app_config() {
  static const config::AppConfig kConfig = *config::build_app_config(assets::embedded_page_assets());
  return kConfig;
}

bool spin_until(const std::function<bool()>& done, double seconds) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline) {
    if (done()) return true;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

void spin_for(double seconds) {
  spin_until([] { return false; }, seconds);
}

// One running host with the real dispatcher; the commands that reached the
// dispatcher are recorded. The engines are the program's own unless a test
// brings its own.
class Window {
 public:
  explicit Window(std::optional<app::Engines> engines = std::nullopt) {
    state_.register_startup(startup_);
    state_.register_operations(app::Operations::create());
    dispatcher_ = std::make_unique<app::Dispatcher>(
        state_, builder_.window_control(), outbound_,
        engines ? std::move(*engines) : app::real_engines(platform::real_file_system()));
    builder_.add_folder_picker();
    builder_.set_outbound(outbound_);
    builder_.set_command_handler([this](std::uint64_t id, std::string_view command, std::string_view args) {
      GtkWindow* window = host_ ? HostTesting::window(*host_) : nullptr;
      commands_.push_back({std::string(command), window != nullptr && gtk_widget_get_visible(GTK_WIDGET(window))});
      return dispatcher_->dispatch(id, command, args);
    });
    auto built = builder_.build(app_config());
    EXPECT_TRUE(built.has_value()) << built.error().message;
    if (built && *built) host_ = std::move(*built);
  }
  ~Window() {
    host_.reset();
    dispatcher_.reset();
  }

  // Ends the host: its window, view and page go with it.
  void destroy_host() { host_.reset(); }
  // Waits until every command started so far has pushed its reply (their
  // engines must be able to return by now).
  void wait_for_commands() { dispatcher_->wait_idle(); }

  struct Command {
    std::string name;
    bool window_was_visible;
  };

  Host& host() { return *host_; }
  WebKitWebView* view() { return HostTesting::view(*host_); }
  bool visible() {
    GtkWindow* window = HostTesting::window(*host_);
    return window != nullptr && gtk_widget_get_visible(GTK_WIDGET(window));
  }
  std::string uri() {
    const char* text = webkit_web_view_get_uri(view());
    return text != nullptr ? text : "";
  }
  const std::vector<Command>& commands() const { return commands_; }
  app::OutboundQueue& outbound() { return outbound_; }
  app::Startup& startup() { return *startup_; }

  // Runs `body` as an async function in the page; its result as JSON
  // ("undefined" for undefined), or "error: ..." when it threw.
  std::string eval(const std::string& body, double seconds = 10) {
    struct Result {
      bool done = false;
      std::string text;
    };
    auto result = std::make_shared<Result>();
    auto* keep = new std::shared_ptr<Result>(result);
    webkit_web_view_call_async_javascript_function(
        view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* object, GAsyncResult* async, gpointer data) {
          std::unique_ptr<std::shared_ptr<Result>> keep(static_cast<std::shared_ptr<Result>*>(data));
          Result& result = **keep;
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), async, &error);
          if (value == nullptr) {
            result.text = std::string("error: ") + (error != nullptr ? error->message : "?");
            if (error != nullptr) g_error_free(error);
          } else {
            if (jsc_value_is_undefined(value)) {
              result.text = "undefined";
            } else {
              char* json = jsc_value_to_json(value, 0);
              result.text = json != nullptr ? json : "null";
              g_free(json);
            }
            g_object_unref(value);
          }
          result.done = true;
        },
        keep);
    if (!spin_until([&] { return result->done; }, seconds)) return "timeout";
    return result->text;
  }

  // Loads the page and waits until start-up has shown the interface.
  bool start_and_wait_ready() {
    HostTesting::start(*host_);
    if (!spin_until([&] { return visible(); }, 30)) return false;
    return spin_until([&] { return eval("return document.getElementById('app').hidden === false;") == "true"; },
                      10);
  }

 private:
  std::shared_ptr<app::Startup> startup_ = std::make_shared<app::Startup>();
  app::AppState state_;
  app::OutboundQueue outbound_;
  HostBuilder builder_;
  std::unique_ptr<app::Dispatcher> dispatcher_;
  std::unique_ptr<Host> host_;
  std::vector<Command> commands_;
};

class HostWindow : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return;
    // One private user for the whole suite, so that page storage written by
    // one window is there for the next.
    char pattern[] = "/tmp/vm-host-window-XXXXXX";
    root_ = mkdtemp(pattern);
    for (const char* name : {"data", "cache", "config", "run"}) fs::create_directories(root_ / name);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    available_ = gtk_init_check(nullptr, nullptr);
  }
  static void TearDownTestSuite() {
    if (!root_.empty()) fs::remove_all(root_);
  }
  void SetUp() override {
    if (!available_) GTEST_SKIP() << "no display: the window suite runs these under Xvfb";
  }

  static inline fs::path root_;
  static inline bool available_ = false;
};

TEST_F(HostWindow, WindowAppearsOnlyAfterThePageCallsFrontendReady) {
  Window window;
  EXPECT_FALSE(window.visible());
  ASSERT_TRUE(window.start_and_wait_ready());
  ASSERT_FALSE(window.commands().empty());
  EXPECT_EQ(window.commands().front().name, "frontend_ready");
  EXPECT_FALSE(window.commands().front().window_was_visible);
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

// The folder chooser the picker opened, once it is on screen.
GtkFileChooser* open_chooser() {
  GtkFileChooser* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
      found = GTK_FILE_CHOOSER(item->data);
    }
  }
  g_list_free(toplevels);
  return found;
}

TEST_F(HostWindow, FolderPickerAnswersTheChosenFolderOrNull) {
  fs::path music = root_ / "music";
  fs::create_directories(music);
  Window window;
  ASSERT_TRUE(window.start_and_wait_ready());
  struct Case {
    const char* label;
    int response;
    nlohmann::json expected;
  };
  for (const Case& c : {Case{"cancelled", GTK_RESPONSE_CANCEL, nullptr}, Case{"chosen", GTK_RESPONSE_ACCEPT, music.string()}}) {
    SCOPED_TRACE(c.label);
    window.eval(
        "window.__picked = 'pending'; window.__VELMARINE_HOST__.invoke('plugin:dialog|open', { directory: true, "
        "multiple: false }).then((path) => { window.__picked = path; }, (error) => { window.__picked = 'error: ' + "
        "error; }); return 1;");
    GtkFileChooser* chooser = nullptr;
    ASSERT_TRUE(spin_until([&] { return (chooser = open_chooser()) != nullptr; }, 10));
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    if (c.response == GTK_RESPONSE_ACCEPT) {
      ASSERT_TRUE(gtk_file_chooser_set_filename(chooser, music.c_str()));
    }
    spin_for(0.3);
    gtk_dialog_response(GTK_DIALOG(chooser), c.response);
    ASSERT_TRUE(spin_until([&] { return window.eval("return window.__picked;") != "\"pending\""; }, 10));
    EXPECT_EQ(nlohmann::json::parse(window.eval("return window.__picked;")), c.expected);
  }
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
}

TEST_F(HostWindow, ScanLibraryReturnsTheScanOfAFixtureFolder) {
  fs::path folder = root_ / "library";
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
  ASSERT_TRUE(spin_until([&] { return window.eval("return window.__received.length;") != "0"; }, 5));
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
  ASSERT_TRUE(spin_until([&] { return window.eval("return location.href;") == "\"https://other.example/\""; }, 10));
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
  ASSERT_TRUE(spin_until([&] { return result.done; }, 10));
  ASSERT_NE(result.value, nullptr);
  ASSERT_TRUE(spin_until([&] { return gated.gate->waiting() == 1; }, 20));
  ASSERT_EQ(HostTesting::pending_calls(window.host()), 1u);
  bool context_ended = false;
  g_object_weak_ref(
      G_OBJECT(jsc_value_get_context(result.value)), [](gpointer ended, GObject*) { *static_cast<bool*>(ended) = true; },
      &context_ended);
  g_object_unref(result.value);
  EXPECT_TRUE(context_ended);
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
// of each with a different number of the loop's turns in between: nothing
// touches the page or JavaScriptCore after the window has gone (the
// sanitizer would report it), the host keeps no call once its window has
// gone, and the reply that comes later is dropped.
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
    ASSERT_TRUE(spin_until([&] { return gate.waiting() == 1; }, 20));
    ASSERT_EQ(HostTesting::pending_calls(window.host()), 1u);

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
        ASSERT_TRUE(spin_until([&] { return HostTesting::window(window.host()) == nullptr; }, 10));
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
        ASSERT_TRUE(spin_until([&] { return window.eval("return window.__scan;") == "\"/music\""; }, 20));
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

}  // namespace
}  // namespace vm::host
