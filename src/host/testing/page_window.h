#pragma once
// The real window in the test's own process, for tests that drive the real
// page through the real dispatcher and native commands: GTK, WebKitGTK, the
// embedded page and the bridge, under the display in $DISPLAY (the window
// suite starts an Xvfb). Scripts run in the page, the folder picker is
// answered as a person would answer it, and the visible page is kept as a
// PNG. Everything here runs on the GTK main thread. Test-only.

#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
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

namespace vm::host::test_support {

// The bound on every wait for something a test expects to happen: long,
// since a slow and busy machine loads the page and runs the commands under
// the sanitizers slowly; a passing test never waits for it.
inline constexpr double kPatience = 180;

// Runs the main loop until `done` holds or `seconds` have passed; gives `done`.
inline bool spin_until(const std::function<bool()>& done, double seconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline) {
    if (done()) return true;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

inline void spin_for(double seconds) {
  spin_until([] { return false; }, seconds);
}

// The program's own configuration, built once.
inline const config::AppConfig& app_config() {
  static const config::AppConfig kConfig = *config::build_app_config(assets::embedded_page_assets());
  return kConfig;
}

// The program's configuration with its main window opening on a page of
// `width` × `height`; its smallest height gives way where `height` is below it.
inline config::AppConfig sized_config(int width, int height) {
  config::AppConfig config = app_config();
  config::WindowSettings& main = config.windows.front();
  main.width = width;
  main.height = height;
  if (main.min_height && *main.min_height > height) main.min_height = height;
  return config;
}

// One running host over the real dispatcher with `engines`; the commands
// that reached the dispatcher are kept, each with whether the window was
// on screen when it came.
class PageWindow {
 public:
  // `config` is the program's own unless a test changes it; `updates`, when
  // given, is the updater the commands reach (the program's own start
  // registers it in its setup hook). With `guard_close`, a close of the
  // window asks the program's own close guard, as the program's start
  // wires it; without, the window closes when asked.
  explicit PageWindow(app::Engines engines, config::AppConfig config = app_config(),
                      std::shared_ptr<app::Updates> updates = nullptr, bool guard_close = false)
      : config_(std::make_unique<const config::AppConfig>(std::move(config))) {
    state_.register_startup(startup_);
    state_.register_operations(app::Operations::create());
    state_.register_pending_maintenance(std::make_shared<app::PendingMaintenance>());
    if (updates != nullptr) state_.register_updates(std::move(updates));
    dispatcher_ = std::make_unique<app::Dispatcher>(state_, builder_.window_control(), outbound_, std::move(engines));
    builder_.add_folder_picker();
    builder_.set_outbound(outbound_);
    builder_.set_reply_observer([this](std::uint64_t id, bool delivered, bool ok, std::string json) {
      dispatcher_->reply_settled(id, delivered, ok, std::move(json));
    });
    builder_.set_operation_probe([this] { return app::operation_running(state_); });
    builder_.set_operation_end_probe([this] { return dispatcher_->kept_write_end(); });
    builder_.set_page_lost_hook([this] { startup_->set_ready(); });
    if (guard_close) {
      builder_.set_window_event_hook([this] { return app::allow_close(state_, outbound_, *dispatcher_); });
    }
    builder_.set_command_handler([this](std::uint64_t id, std::string_view command, app::PageText args) {
      commands_.push_back({std::string(command), visible()});
      return dispatcher_->dispatch(id, command, std::move(args));
    });
    auto built = builder_.build(*config_);
    EXPECT_TRUE(built.has_value()) << built.error().message;
    if (built && *built) host_ = std::move(*built);
  }
  PageWindow(const PageWindow&) = delete;
  PageWindow& operator=(const PageWindow&) = delete;
  ~PageWindow() {
    host_.reset();
    dispatcher_.reset();
  }

  struct Command {
    std::string name;
    bool window_was_visible;
  };

  // Ends the host: its window, view and page go with it.
  void destroy_host() { host_.reset(); }
  // Waits until every command started so far has pushed its reply (their
  // engines must be able to return by now).
  void wait_for_commands() { dispatcher_->wait_idle(); }

  Host& host() { return *host_; }
  WebKitWebView* view() { return HostTesting::view(*host_); }
  bool visible() {
    GtkWindow* window = host_ ? HostTesting::window(*host_) : nullptr;
    return window != nullptr && gtk_widget_get_visible(GTK_WIDGET(window));
  }
  std::string uri() {
    const char* text = webkit_web_view_get_uri(view());
    return text != nullptr ? text : "";
  }
  const std::vector<Command>& commands() const { return commands_; }
  // True once a command of that name has reached the dispatcher.
  bool was_sent(std::string_view name) const {
    return std::any_of(commands_.begin(), commands_.end(), [&](const Command& sent) { return sent.name == name; });
  }
  app::OutboundQueue& outbound() { return outbound_; }
  app::Dispatcher& dispatcher() { return *dispatcher_; }
  app::Startup& startup() { return *startup_; }
  std::shared_ptr<app::Startup> startup_handle() { return startup_; }
  // The main window's controls, as the command handlers use them.
  app::WindowControl& window_control() { return builder_.window_control(); }

  // Runs `body` as an async function in the page: its result as JSON
  // ("undefined" for undefined), "error: ..." when it threw, "timeout"
  // when it gave no answer within `seconds`.
  std::string eval(const std::string& body, double seconds = kPatience) {
    struct Result {
      bool done = false;
      std::string text;
    };
    auto result = std::make_shared<Result>();
    webkit_web_view_call_async_javascript_function(
        view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* object, GAsyncResult* async, gpointer data) {
          std::unique_ptr<std::shared_ptr<Result>> keep(static_cast<std::shared_ptr<Result>*>(data));
          Result& result = **keep;
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), async, &error);
          if (value == nullptr) {
            result.text = std::string("error: ") + (error != nullptr ? error->message : "?");
            if (error != nullptr) g_error_free(error);
          } else {
            char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
            result.text = jsc_value_is_undefined(value) ? "undefined" : (json != nullptr ? json : "null");
            g_free(json);
            g_object_unref(value);
          }
          result.done = true;
        },
        new std::shared_ptr<Result>(result));
    if (!spin_until([&] { return result->done; }, seconds)) return "timeout";
    return result->text;
  }

  // Loads the page and waits until start-up has shown the interface.
  bool start_and_wait_ready() {
    HostTesting::start(*host_);
    if (!spin_until([&] { return visible(); }, kPatience)) return false;
    return spin_until([&] { return eval("return document.getElementById('app').hidden === false;") == "true"; },
                      kPatience);
  }

 private:
  // The host keeps a pointer to it: it lives as long as the window.
  std::unique_ptr<const config::AppConfig> config_;
  std::shared_ptr<app::Startup> startup_ = std::make_shared<app::Startup>();
  app::AppState state_;
  app::OutboundQueue outbound_;
  HostBuilder builder_;
  std::unique_ptr<app::Dispatcher> dispatcher_;
  std::unique_ptr<Host> host_;
  std::vector<Command> commands_;
};

// A suite of real-window tests: one private user for the whole suite (its
// data, cache, config and runtime folders under `root()`, so that page
// storage written by one window is there for the next, and the tests' own
// folders beside them), GTK started on $DISPLAY; without a display every
// test is skipped.
class RealWindowTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return;
    char pattern[] = "/tmp/vm-real-window-XXXXXX";
    root_ = mkdtemp(pattern);
    for (const char* name : {"data", "cache", "config", "run"}) std::filesystem::create_directories(root_ / name);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    available_ = gtk_init_check(nullptr, nullptr);
  }
  static void TearDownTestSuite() {
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  void SetUp() override {
    if (!available_) GTEST_SKIP() << "no display: the window suite runs these under Xvfb";
  }

  static const std::filesystem::path& root() { return root_; }

 private:
  static inline std::filesystem::path root_;
  static inline bool available_ = false;
};

// Waits until the script expression `condition` holds in the page.
inline bool wait_for(PageWindow& window, const std::string& condition, double seconds = kPatience) {
  return spin_until([&] { return window.eval("return Boolean(" + condition + ");") == "true"; }, seconds);
}

// Clicks the element of `selector` as a person would: scrolled into view first.
inline void click(PageWindow& window, const std::string& selector) {
  window.eval("const element = document.querySelector(" + vm::json_quote(selector) +
              "); element.scrollIntoView({ block: 'nearest' }); element.click(); return 1;");
}

// Types `text` into the field of `selector`.
inline void type(PageWindow& window, const std::string& selector, const std::string& text) {
  window.eval("const field = document.querySelector(" + vm::json_quote(selector) + "); field.value = " +
              vm::json_quote(text) + "; field.dispatchEvent(new Event('input')); return 1;");
}

// Presses and releases the key `keyval` (a GDK_KEY_ name) with `modifiers`
// held, as the keyboard does: the event goes to the window, which hands it
// to the view holding its focus, so the page moves its focus (Tab) and
// fields take the typed characters, as no script event can.
inline void press_key(PageWindow& window, guint keyval, GdkModifierType modifiers = GdkModifierType(0)) {
  GtkWidget* view = GTK_WIDGET(window.view());
  if (!gtk_widget_has_focus(view)) gtk_widget_grab_focus(view);
  GdkDisplay* display = gtk_widget_get_display(view);
  GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
  guint16 keycode = 0;
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count) && count > 0) {
    keycode = static_cast<guint16>(keys[0].keycode);
  }
  g_free(keys);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(gtk_widget_get_toplevel(view))));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.state = modifiers;
    event->key.keyval = keyval;
    event->key.hardware_keycode = keycode;
    event->key.string = g_strdup("");
    gdk_event_set_device(event, keyboard);
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

// The visible part of the page as a PNG file at `path`.
inline bool save_snapshot(WebKitWebView* view, const std::filesystem::path& path) {
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  };
  auto shot = std::make_shared<Shot>();
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* object, GAsyncResult* async, gpointer data) {
        std::unique_ptr<std::shared_ptr<Shot>> keep(static_cast<std::shared_ptr<Shot>*>(data));
        (**keep).surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(object), async, nullptr);
        (**keep).done = true;
      },
      new std::shared_ptr<Shot>(shot));
  if (!spin_until([&] { return shot->done; }, kPatience) || shot->surface == nullptr) return false;
  const bool written = cairo_surface_write_to_png(shot->surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(shot->surface);
  return written;
}

// The folder chooser the picker opened, once it is on screen.
inline GtkFileChooser* open_chooser() {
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

// The names the chooser would answer with now.
inline std::vector<std::string> chosen_names(GtkFileChooser* chooser) {
  std::vector<std::string> names;
  GSList* list = gtk_file_chooser_get_filenames(chooser);
  for (GSList* item = list; item != nullptr; item = item->next) names.emplace_back(static_cast<char*>(item->data));
  g_slist_free_full(list, g_free);
  return names;
}

// Waits for the folder chooser and answers it: `folder` chosen, or cancelled
// when there is none. `opened_in`, when given, receives the folder it
// opened in.
inline void answer_chooser(const std::optional<std::filesystem::path>& folder, std::string* opened_in = nullptr) {
  GtkFileChooser* chooser = nullptr;
  ASSERT_TRUE(spin_until([&] { return (chooser = open_chooser()) != nullptr; }, kPatience));
  if (opened_in != nullptr) {
    gchar* current = gtk_file_chooser_get_current_folder(chooser);
    *opened_in = current != nullptr ? current : "(none)";
    g_free(current);
  }
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  if (!folder) {
    spin_for(0.3);
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    return;
  }
  // The chooser selects the name only once it has read the folder that
  // holds it, which can take a while on a busy machine; it may drop the
  // selection again while it goes on loading, or pass over a choice made
  // before it had read its first folder, and without one it answers with
  // its current folder. So the name is chosen again each second it is not
  // held, and the answer is given in the same turn of the main loop as the
  // last look at the chooser, once it has held the name for a moment.
  using Clock = std::chrono::steady_clock;
  const std::vector<std::string> wanted{folder->string()};
  std::optional<Clock::time_point> chosen_at;
  std::optional<Clock::time_point> held_since;
  ASSERT_TRUE(spin_until(
      [&] {
        const auto now = Clock::now();
        if (chosen_names(chooser) != wanted) {
          held_since.reset();
          if (!chosen_at || now - *chosen_at >= std::chrono::seconds(1)) {
            gtk_file_chooser_set_filename(chooser, folder->c_str());
            chosen_at = now;
          }
          return false;
        }
        if (!held_since) held_since = now;
        return now - *held_since >= std::chrono::milliseconds(300);
      },
      kPatience));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
}

}  // namespace vm::host::test_support
