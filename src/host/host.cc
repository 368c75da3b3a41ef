#include "host.h"
#include "host_testing.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "assets/asset_server.h"
#include "base/json.h"
#include "base/unicode.h"
#include "dispatcher.h"
#include "page_message.h"
#include "reply_text.h"
#include "platform/file_system.h"
#include "platform/memory.h"
#include "single_instance.h"
#include "update_install.h"

namespace vm::embedded {
extern const std::span<const std::uint8_t> kBridgeInitScript;
}

namespace vm::host {
namespace {

constexpr const char* kMessageHandler = "velmarine";
constexpr std::string_view kStartupFailedLeadIn = "USB Velmarine could not start. Close it and try again.";
constexpr const char* kStartupFailedCaption = "Startup failed";
// What the host tells the person itself when the page cannot: a close
// refused while no page listens for that (its web process has ended, or the
// page loading again has not listened yet), in a box above the main window,
// and a page that cannot be brought back, in the window in its place.
constexpr const char* kCloseBlockedText = "A file operation is in progress.";
constexpr const char* kCloseBlockedDetail = "Wait until it has finished, then close USB Velmarine again.";
constexpr const char* kPageLostText = "The window of USB Velmarine stopped working and could not be started again.";
// Said only while an operation runs.
constexpr const char* kPageLostOperationText = "A file operation in progress goes on until it has finished.";
// Said once it has ended, of the outcome that no page has learnt; a
// failure's own text follows its lead-in.
constexpr const char* kPageLostVerifiedText = "The file operation has finished and its files were verified.";
constexpr const char* kPageLostUnverifiedText = "The file operation has finished, but its files were not verified.";
constexpr const char* kPageLostFinishedText = "The file operation has finished.";
constexpr const char* kPageLostFailedLeadIn = "The file operation failed:";
constexpr const char* kPageLostDetail = "Close USB Velmarine, then start it again.";
// How often the host looks whether the operation it speaks of has ended.
constexpr guint kOperationWatchMs = 500;
// A page whose web process ends is loaded again, in a new one, at most this
// many times within kPageRestartWindow; one that ends once more within it
// is given up, so that a page that cannot live is not restarted for ever.
constexpr std::size_t kMaxPageRestarts = 3;
constexpr gint64 kPageRestartWindow = 120 * G_USEC_PER_SEC;
// The wait before a page whose web process ended is loaded again: none,
// as a wait of a second did not make a web process killed soon after its
// start end the program any less often (bench/web_process measures it).
constexpr guint kPageReloadWaitMs = 0;
// The program's name for the window system, whatever name it was started
// by: GTK makes the windows' class from it with its first letter in
// capitals, "Usb-velmarine", the StartupWMClass of the desktop entry
// (config/usb-velmarine.desktop), by which launchers group the windows.
constexpr const char* kProgramName = "usb-velmarine";
// A reply at least this long (a scan of some 2,500 tracks) leaves enough
// freed memory behind to be worth giving back once it is on its way.
constexpr std::size_t kLargeReplyBytes = 1 << 20;

// Calls into the page's bridge object; an event's name and payload, and a
// reply's call id and text, travel as arguments of the call, never as
// script text.
constexpr const char* kDeliverEventBody =
    "const host = window.__VELMARINE_HOST__; if (host) host.deliver(name, payload);";
constexpr const char* kSettleCallBody =
    "const host = window.__VELMARINE_HOST__; if (host) host.settle(id, text);";

std::string app_origin() { return fmt::format("{}://{}", config::kAppScheme, config::kAppHost); }

// True for addresses on the app's own origin: its scheme and host exactly.
bool is_app_uri(const char* uri) {
  if (uri == nullptr) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  bool ours = scheme != nullptr && host != nullptr && config::kAppScheme == scheme && config::kAppHost == host &&
              g_uri_get_port(parsed) == -1 && g_uri_get_userinfo(parsed) == nullptr;
  g_uri_unref(parsed);
  return ours;
}

// Runs `body` inside a GLib callback: no exception may unwind into GLib.
template <class Body>
void guarded(const char* what, Body&& body) {
  try {
    body();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "usb-velmarine: %s failed: %s\n", what, error.what());
  } catch (...) {
    std::fprintf(stderr, "usb-velmarine: %s failed\n", what);
  }
}

// Runs `task` on the main loop soon. Any thread.
void post_to_main_loop(std::function<void()> task) {
  auto* owned = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        guarded("main-loop task", *static_cast<std::function<void()>*>(data));
        return G_SOURCE_REMOVE;
      },
      owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// A value of the web engine's JavaScript machine, let go with its owner.
using JsValue = std::unique_ptr<JSCValue, decltype(&g_object_unref)>;

// The UTF-8 of the string `value` and its length, in bytes the web engine
// made and hands over; null when it cannot convert. The conversion keeps a
// NUL in the text, but ends at the text's first lone surrogate (a UTF-16
// unit that UTF-8 cannot carry) and leaves out the rest.
std::shared_ptr<GBytes> utf8_of(JSCValue* value) {
  return std::shared_ptr<GBytes>(jsc_value_to_string_as_bytes(value), [](GBytes* bytes) {
    if (bytes != nullptr) g_bytes_unref(bytes);
  });
}

std::string_view view_of(GBytes* bytes) {
  if (bytes == nullptr) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  return data == nullptr ? std::string_view() : std::string_view(data, size);
}

// The text of a string the page wrote with a lone surrogate, made up of its
// part ahead of the first lone surrogate, that surrogate in the three bytes
// of its generalized UTF-8 form (which the page's reader names as the lone
// surrogate it is, where it is), and the rest with every later lone
// surrogate as U+FFFD: the reader reports the first fault only, and reads
// the rest for the members it holds. Done in the value's own machine, where
// the text's UTF-16 units are; nullopt when that fails.
std::optional<std::string> text_with_a_lone_surrogate(JSCValue* value) {
  JSCContext* context = jsc_value_get_context(value);
  const JsValue split(
      jsc_context_evaluate(context,
                           "(s) => { const at = s.search(/\\p{Cs}/u); return at < 0 ? null : "
                           "[s.slice(0, at), s.charCodeAt(at), s.slice(at + 1).replace(/\\p{Cs}/gu, '\\ufffd')]; }",
                           -1),
      &g_object_unref);
  std::optional<std::string> text;
  if (jsc_value_is_function(split.get())) {
    const JsValue parts(jsc_value_function_call(split.get(), JSC_TYPE_VALUE, value, G_TYPE_NONE), &g_object_unref);
    if (parts != nullptr && jsc_value_is_array(parts.get())) {
      const JsValue head(jsc_value_object_get_property_at_index(parts.get(), 0), &g_object_unref);
      const JsValue unit(jsc_value_object_get_property_at_index(parts.get(), 1), &g_object_unref);
      const JsValue rest(jsc_value_object_get_property_at_index(parts.get(), 2), &g_object_unref);
      text.emplace(view_of(utf8_of(head.get()).get()));
      vm::append_utf8(*text, static_cast<char32_t>(jsc_value_to_int32(unit.get())));
      text->append(view_of(utf8_of(rest.get()).get()));
    }
  }
  jsc_context_clear_exception(context);
  return text;
}

// The text of the page's message, the string `value`, exactly as the page
// wrote it and with its length, so that whatever it holds (a NUL, a lone
// surrogate) reaches the reader, which says what it is and where. A
// well-formed text, as every text of the page's JSON.stringify is, is the
// web engine's own UTF-8, never copied.
app::PageText message_text(JSCValue* value) {
  const JsValue well_formed(jsc_value_object_invoke_method(value, "isWellFormed", G_TYPE_NONE), &g_object_unref);
  jsc_context_clear_exception(jsc_value_get_context(value));
  if (well_formed == nullptr || !jsc_value_is_boolean(well_formed.get()) || !jsc_value_to_boolean(well_formed.get())) {
    if (std::optional<std::string> text = text_with_a_lone_surrogate(value)) return app::PageText::of(std::move(*text));
  }
  std::shared_ptr<GBytes> bytes = utf8_of(value);
  const std::string_view text = view_of(bytes.get());
  return app::PageText{text, std::move(bytes)};
}

// Opens the display under the program's own name; false without one.
bool init_gtk() {
  g_set_prgname(kProgramName);
  return gtk_init_check(nullptr, nullptr);
}

// True where the machine has a GPU the web view can composite with: a DRM
// render node. Without one, composited layers go through Mesa's software
// rasterizer, which costs the first frame of a new view most of a second;
// the web engine's own software painting draws the same page far sooner.
bool has_render_node() {
  GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
  if (dir == nullptr) return false;
  bool found = false;
  while (const char* name = g_dir_read_name(dir)) {
    if (g_str_has_prefix(name, "renderD")) found = true;
  }
  g_dir_close(dir);
  return found;
}

// The work area of the screen the window opens on (the primary monitor's,
// less the panels a desktop keeps); none without a monitor.
std::optional<GdkRectangle> screen_work_area() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width <= 0 || area.height <= 0) return std::nullopt;
  return area;
}

}  // namespace

struct HostBuilder::State : std::enable_shared_from_this<HostBuilder::State> {
  // The main window's controls for the command handlers: the window and
  // view below, as long as they exist.
  class MainWindowControl final : public app::WindowControl {
   public:
    explicit MainWindowControl(const State& state) : state_(state) {}

    bool has_main() override { return state_.window != nullptr; }
    vm::Result<void> show_main() override {
      if (state_.window == nullptr) return vm::fail("the main window does not exist");
      gtk_widget_show(state_.window);
      return {};
    }
    vm::Result<void> unminimize_main() override {
      if (state_.window == nullptr) return vm::fail("the main window does not exist");
      gtk_window_deiconify(GTK_WINDOW(state_.window));
      return {};
    }
    vm::Result<void> focus_main() override {
      if (state_.window == nullptr) return vm::fail("the main window does not exist");
      gtk_window_present_with_time(GTK_WINDOW(state_.window), GDK_CURRENT_TIME);
      if (state_.view != nullptr) gtk_widget_grab_focus(GTK_WIDGET(state_.view));
      // Without a window manager nothing keeps the host's box above the
      // window just raised: it is raised again.
      if (state_.notice != nullptr) gtk_window_present(GTK_WINDOW(state_.notice));
      return {};
    }

   private:
    const State& state_;
  };

  bool single_instance = false;
  SecondStartHandler on_second_start;
  bool folder_picker = false;
  // The folder the person chose last in the picker ("" before the first).
  std::string last_chosen_folder;
  std::function<void()> setup;
  std::function<bool()> allow_close;
  std::function<bool()> allow_exit;
  CommandHandler dispatch;
  ReplyObserver reply_observer;
  std::function<bool()> operation_probe;
  std::function<std::optional<app::WriteEnd>()> operation_end;
  std::function<void()> page_lost;
  app::OutboundQueue* outbound = nullptr;
  bool wakeup_installed = false;
  MainWindowControl control{*this};

  const config::AppConfig* config = nullptr;
  std::unique_ptr<SingleInstance> instance;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* window = nullptr;
  bool quit_on_destroy = false;
  // Off only in the window tests that need a foreign document in the view.
  bool navigation_guard = true;

  // Rings the main loop for the outbound queue. The queue calls it on the
  // pushing thread, so it holds the state only weakly and never locks it
  // there: a worker that held the state while the host ended would become
  // its last owner and destroy the window, the view and their JavaScript
  // objects off the main thread. One drain is posted at a time.
  struct Doorbell {
    std::weak_ptr<State> state;
    std::atomic<bool> rung{false};
  };

  // The calls of the page that wait for their answer: the host's reply id
  // of each, with the id the page's document gave it. Only numbers: the
  // answer travels to the page as data (settle_call), so nothing of the
  // web engine, its JavaScript values or contexts, is held while a command
  // runs. The calls go with their document or their window; an answer that
  // comes later finds no call and is dropped.
  std::uint64_t next_reply_id = 1;
  std::map<std::uint64_t, std::uint64_t> pending;
  std::uint64_t next_event_id = 1;
  std::map<std::uint64_t, std::string> subscriptions;
  // Set from a press of a pointer button in the view, at that place on the
  // screen, until the pointer moves (see hold_tooltips_after_clicks).
  std::optional<std::pair<double, double>> pressed_at;
  // When the page was loaded again after its web process had ended (the
  // monotonic clock's microseconds), within the last kPageRestartWindow.
  std::deque<gint64> page_restarts;
  // How long the page waits after its web process ended before it is
  // loaded again.
  guint reload_wait_ms = kPageReloadWaitMs;
  // The host's box telling of a refused close, while it is shown.
  GtkWidget* notice = nullptr;
  // The line of the host's message in place of a page given up that says
  // what the person can do, while the window shows it.
  GtkWidget* lost_detail = nullptr;
  // The main loop's source that looks whether the operation has ended,
  // while the host says something of it.
  guint operation_watch = 0;

  ~State() { teardown(); }

  // Ends the host's side of the window: nothing queued from now on reaches
  // the page, every call still waiting is let go while the view exists,
  // then the window and the web objects go. Safe to run twice.
  void teardown() {
    if (outbound != nullptr && wakeup_installed) outbound->set_wakeup(nullptr);
    wakeup_installed = false;
    outbound = nullptr;
    pending.clear();
    if (operation_watch != 0) g_source_remove(operation_watch);
    operation_watch = 0;
    close_notice();
    if (window != nullptr) {
      GtkWidget* doomed = window;
      window = nullptr;
      quit_on_destroy = false;
      gtk_widget_destroy(doomed);
    }
    if (content != nullptr) g_object_unref(content);
    if (context != nullptr) g_object_unref(context);
    content = nullptr;
    context = nullptr;
    instance.reset();
  }

  // Answers the page's call `call_id` with one string, a result's JSON text
  // as it is, or "!" and the JSON of an error (no JSON text starts with
  // "!"), which the page's bridge parses once. The text is handed over as
  // a plain argument of a call into the page, as events are: the web
  // engine turns it into a value of its own, in its own JavaScript context.
  // (A value made in a context of the host's, a JavaScript machine apart,
  // would leave the engine's string table pointing into memory that the
  // host's machine frees.) A result is not copied on its way, unless it is
  // mostly ASCII and escaped to ASCII first (reply_text.h).
  void settle_call(std::uint64_t call_id, bool ok, std::string json) {
    if (view == nullptr) return;
    std::optional<std::string> escaped = ok ? ascii_json(json) : std::optional<std::string>("!" + json);
    auto* text = new std::string(escaped ? std::move(*escaped) : std::move(json));
    // The variant owns the text, terminating zero included; every reply is
    // written by the JSON writers (base/json.h), which write valid UTF-8
    // only, so it needs no second look.
    GBytes* bytes = g_bytes_new_with_free_func(
        text->c_str(), text->size() + 1, [](gpointer owned) { delete static_cast<std::string*>(owned); }, text);
    GVariant* text_value = g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, TRUE);
    g_bytes_unref(bytes);
    call_page(kSettleCallBody, {{"id", g_variant_new_double(static_cast<double>(call_id))}, {"text", text_value}});
  }

  // Runs `body` in the page with `arguments` (floating variants, taken) as
  // its named arguments; nothing comes back. The web engine only reads the
  // arguments, while the call is made, and never takes their floating
  // reference: the host sinks the dictionary and lets go of it, and with it
  // of every reply's and event's text, once the call is on its way. (Left
  // floating, each dictionary stayed for good, a scan's reply of 800 KB
  // with it.)
  void call_page(const char* body, std::initializer_list<std::pair<const char*, GVariant*>> arguments) {
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    for (const auto& [name, value] : arguments) g_variant_dict_insert_value(&dict, name, value);
    GVariant* named = g_variant_ref_sink(g_variant_dict_end(&dict));
    webkit_web_view_call_async_javascript_function(view, body, -1, named, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
    g_variant_unref(named);
  }

  // Answers the host's call `reply_id`, unless it was answered or let go
  // already (its document or window has gone).
  void answer_pending(std::uint64_t reply_id, bool ok, std::string json) {
    auto node = pending.extract(reply_id);
    if (node.empty()) return;
    settle_call(node.mapped(), ok, std::move(json));
  }

  // ---- outbound ----------------------------------------------------------
  static void ring(std::shared_ptr<Doorbell> bell) {
    if (bell->rung.exchange(true)) return;
    auto* held = new std::shared_ptr<Doorbell>(std::move(bell));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          Doorbell& bell = **static_cast<std::shared_ptr<Doorbell>*>(data);
          bell.rung.store(false);
          // Locked, and let go, on the main thread.
          if (auto state = bell.state.lock()) {
            guarded("delivering replies and events", [&] { state->drain(); });
          }
          return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::shared_ptr<Doorbell>*>(data); });
  }

  void drain() {
    if (outbound == nullptr) return;
    bool large = false;
    for (app::Outbound& item : outbound->drain()) {
      if (item.kind == app::Outbound::Kind::kReply) {
        large = large || item.json.size() >= kLargeReplyBytes;
        settle_reply(item.reply_id, item.ok, std::move(item.json));
      } else {
        deliver_event(item.name, item.json);
      }
    }
    // A large reply has been handed to the page (or dropped with its call):
    // what went into it, on the worker that built it and on this thread, is
    // freed by now, and the allocator would keep it for good. Giving it
    // back walks every arena, for tens of ms or for seconds: on a thread of
    // its own, so that the window does not wait, one walk at a time, and
    // once more after a walk that this reply came during.
    static platform::BackgroundRelease release;
    if (large) release.request();
  }

  // Answers the call of a reply from the outbound queue while it waits,
  // and tells the reply observer what became of the reply.
  void settle_reply(std::uint64_t reply_id, bool ok, std::string json) {
    auto node = pending.extract(reply_id);
    if (node.empty()) {
      if (reply_observer) reply_observer(reply_id, false, ok, std::move(json));
      // In place of a page given up, the write's reply is how it ended.
      if (lost_detail != nullptr) tell_lost_detail();
      return;
    }
    settle_call(node.mapped(), ok, std::move(json));
    if (reply_observer) reply_observer(reply_id, true, ok, {});
  }

  void deliver_event(const std::string& name, const std::string& json) {
    if (view == nullptr || !listens(name)) {
      // A refused close must reach the person: where no page listens for
      // it, the host says it.
      if (name == updater::kOperationCloseBlockedEvent) show_close_blocked();
      return;
    }
    call_page(kDeliverEventBody,
              {{"name", g_variant_new_string(name.c_str())}, {"payload", g_variant_new_string(json.c_str())}});
  }

  bool listens(std::string_view name) const {
    for (const auto& [id, event] : subscriptions) {
      if (event == name) return true;
    }
    return false;
  }

  // ---- the page's life ---------------------------------------------------
  std::string page_uri() const {
    return fmt::format("{}/{}", app_origin(), config->window(config::kMainWindowLabel)->url);
  }
  void load_page() { webkit_web_view_load_uri(view, page_uri().c_str()); }

  // The web process of the page has ended (killed, taken by the kernel's
  // out-of-memory killer, or crashed). Its document's calls and
  // subscriptions go with it: the work behind a call goes on (a copy still
  // verifies and writes its manifest), and its answer, when it comes, is
  // dropped. The page is loaded again in a new web process and starts as
  // it does at the program's start; one that keeps ending is given up and
  // the person is told.
  void on_web_process_terminated(WebKitWebProcessTerminationReason reason) {
    pending.clear();
    subscriptions.clear();
    if (view == nullptr || window == nullptr) return;
    const gint64 now = g_get_monotonic_time();
    while (!page_restarts.empty() && now - page_restarts.front() > kPageRestartWindow) page_restarts.pop_front();
    const char* cause = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                        : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API ? "was ended"
                                                                         : "crashed";
    if (page_restarts.size() >= kMaxPageRestarts) {
      std::fprintf(stderr, "usb-velmarine: the page's web process %s again; the page is not loaded again\n", cause);
      // The view is still telling of its process's end: it goes on the
      // loop's next turn.
      std::weak_ptr<State> weak = weak_from_this();
      post_to_main_loop([weak] {
        if (auto state = weak.lock()) state->show_page_lost();
      });
      return;
    }
    std::fprintf(stderr, "usb-velmarine: the page's web process %s; loading the page again\n", cause);
    page_restarts.push_back(now);
    if (reload_wait_ms == 0) {
      load_page();
      return;
    }
    std::weak_ptr<State> weak = weak_from_this();
    auto* later = new std::weak_ptr<State>(weak);
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, reload_wait_ms,
        [](gpointer data) -> gboolean {
          if (auto state = static_cast<std::weak_ptr<State>*>(data)->lock()) {
            guarded("loading the page again", [&] {
              if (state->view != nullptr) state->load_page();
            });
          }
          return G_SOURCE_REMOVE;
        },
        later, [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
  }

  // The page given up: the view goes (its last frame would stay, with
  // controls that look live but answer nothing), and the window shows the
  // host's message in its place, with a sentence on the operation while
  // one runs and, once it has ended, on how it ended. The window is shown
  // if the page never showed it, and the start-up is told, so that its
  // splash ends.
  void show_page_lost() {
    if (window == nullptr || view == nullptr) return;
    GtkWidget* page = GTK_WIDGET(view);
    view = nullptr;
    gtk_widget_destroy(page);
    GtkWidget* message = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_halign(message, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(message, GTK_ALIGN_CENTER);
    gtk_container_set_border_width(GTK_CONTAINER(message), 32);
    GtkWidget* title = gtk_label_new(nullptr);
    gchar* markup = g_markup_printf_escaped("<span size=\"large\" weight=\"bold\">%s</span>", kPageLostText);
    gtk_label_set_markup(GTK_LABEL(title), markup);
    g_free(markup);
    lost_detail = gtk_label_new(nullptr);
    for (GtkWidget* line : {title, lost_detail}) {
      gtk_label_set_line_wrap(GTK_LABEL(line), TRUE);
      gtk_label_set_justify(GTK_LABEL(line), GTK_JUSTIFY_CENTER);
      gtk_label_set_max_width_chars(GTK_LABEL(line), 60);
      gtk_container_add(GTK_CONTAINER(message), line);
    }
    tell_lost_detail();
    gtk_container_add(GTK_CONTAINER(window), message);
    gtk_widget_show_all(message);
    gtk_widget_show(window);
    control.focus_main();
    watch_operation();
    if (page_lost) page_lost();
  }

  // What the message in place of the page says of the operation: that it
  // goes on while it runs, how it ended once that is held and no page has
  // learnt it, else nothing.
  std::string lost_operation_text() const {
    if (operation_runs()) return kPageLostOperationText;
    const std::optional<app::WriteEnd> end = operation_end ? operation_end() : std::nullopt;
    if (!end) return "";
    if (!end->succeeded) return fmt::format("{} {}", kPageLostFailedLeadIn, end->failure);
    if (!end->verified) return kPageLostFinishedText;
    return *end->verified ? kPageLostVerifiedText : kPageLostUnverifiedText;
  }

  void tell_lost_detail() {
    const std::string said = lost_operation_text();
    const std::string text = said.empty() ? std::string(kPageLostDetail) : fmt::format("{} {}", said, kPageLostDetail);
    gtk_label_set_text(GTK_LABEL(lost_detail), text.c_str());
  }

  bool operation_runs() const { return operation_probe && operation_probe(); }

  // Tells of a refused close in a box above the main window. It does not
  // hold the window (a modal box would take every click and close from it),
  // and it goes when the person dismisses it, when the operation has ended,
  // or when a page listens again and is told instead.
  void show_close_blocked() {
    if (window == nullptr) return;
    if (notice == nullptr) {
      notice = gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                                      GTK_BUTTONS_OK, "%s", kCloseBlockedText);
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(notice), "%s", kCloseBlockedDetail);
      gtk_window_set_title(GTK_WINDOW(notice), config->window(config::kMainWindowLabel)->title.c_str());
      gtk_window_set_position(GTK_WINDOW(notice), GTK_WIN_POS_CENTER_ON_PARENT);
      g_signal_connect(notice, "response", G_CALLBACK(+[](GtkDialog*, gint, gpointer self) {
                         static_cast<State*>(self)->close_notice();
                       }),
                       this);
      g_signal_connect(notice, "destroy", G_CALLBACK(+[](GtkWidget* box, gpointer self) {
                         auto* state = static_cast<State*>(self);
                         if (state->notice == box) state->notice = nullptr;
                       }),
                       this);
    }
    gtk_window_present(GTK_WINDOW(notice));
    watch_operation();
  }

  void close_notice() {
    if (GtkWidget* box = std::exchange(notice, nullptr)) gtk_widget_destroy(box);
  }

  // Looks at the operation every kOperationWatchMs while the host says
  // something of it.
  void watch_operation() {
    if (operation_watch != 0 || !operation_probe) return;
    operation_watch = g_timeout_add(
        kOperationWatchMs,
        [](gpointer self) -> gboolean {
          auto* state = static_cast<State*>(self);
          bool again = false;
          guarded("watching the operation", [&] { again = state->look_at_operation(); });
          if (!again) state->operation_watch = 0;
          return again ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        this);
  }

  // Once the operation has ended, the box about it goes and the message in
  // place of the page says how it ended, as far as that is held yet (its
  // reply, when it comes after, tells it then). True while there is still
  // something to look for.
  bool look_at_operation() {
    if (operation_runs()) return notice != nullptr || lost_detail != nullptr;
    close_notice();
    if (lost_detail != nullptr) tell_lost_detail();
    return false;
  }

  // ---- commands from the page --------------------------------------------
  // A message is the JSON text {"id": N, "command": NAME, "args": VALUE},
  // where N is the call's id in the page's document. Every call the host
  // takes is kept in `pending` under a reply id of the host's own until it
  // is answered or let go, the host's own commands and the folder picker
  // included. The message's value is read here and not kept: it belongs to
  // the web engine's JavaScript context.
  void on_message(JSCValue* value) {
    // Only the app's own document may command the program; anything else
    // reaches no handler and gets no answer.
    if (view == nullptr || !is_app_uri(webkit_web_view_get_uri(view)) || !jsc_value_is_string(value)) return;
    // Read in place, within the bounds of the page's messages: nothing too
    // deep or too large is ever built, copied or written out again on this
    // thread. Only the id and the command are read here, so that a large
    // message keeps the window waiting no longer than its conversion takes;
    // the message goes on to the dispatcher with its owner, which reads the
    // rest on the command's own thread, or here within the small bound of
    // a command that takes effect at once (so each still takes effect in
    // the order the page sent them).
    app::PageText text = message_text(value);
    app::CommandMessage message = app::read_command_head(text.text);
    // A message without its call's id can be answered by no one.
    if (!message.id) {
      std::fprintf(stderr, "usb-velmarine: the page sent a command message without a call id\n");
      return;
    }
    std::uint64_t reply_id = next_reply_id++;
    pending.emplace(reply_id, *message.id);
    if (message.refusal) {
      answer_pending(reply_id, false, vm::json_quote(*message.refusal));
      return;
    }
    const std::string& command = message.command;
    app::PageText rest = message.whole ? app::PageText{message.args_json, std::move(text.owner)}
                                       : app::PageText{text.text, std::move(text.owner), true};
    if (command.starts_with("plugin:")) {
      // The host's own commands need a few small arguments.
      const vm::Result<std::string_view> args = app::command_arguments(command, rest, app::kMaxMainThreadMessageBytes);
      if (!args) return answer_pending(reply_id, false, vm::json_quote(args.error().message));
      host_command(command, app::parse_page_json(*args).value_or(vm::Json()), reply_id);
      return;
    }
    bool known = false;
    try {
      known = dispatch && dispatch(reply_id, command, std::move(rest));
    } catch (const std::exception& error) {
      answer_pending(reply_id, false, vm::json_quote(error.what()));
      return;
    }
    if (!known) answer_pending(reply_id, false, vm::json_quote(app::unknown_command_error(command)));
  }

  void host_command(const std::string& command, const vm::Json& args, std::uint64_t reply_id) {
    auto fail = [&](const std::string& text) { answer_pending(reply_id, false, vm::json_quote(text)); };
    if (!config->permissions.allows(config::kMainWindowLabel, command) ||
        (command == config::kDialogOpenCommand && !folder_picker)) {
      return fail(config::not_allowed_error(command));
    }
    if (command == config::kEventListenCommand) {
      if (!args.is_object() || !args.contains("event") || !args.at("event").is_string()) {
        return fail(app::invalid_args_error("event", command, "expected a string"));
      }
      std::uint64_t id = next_event_id++;
      const std::string& event = subscriptions.emplace(id, args.at("event").get<std::string>()).first->second;
      answer_pending(reply_id, true, std::to_string(id));
      // A page that listens again says it from now on: the host's box goes
      // and the page is told of the close it refused.
      if (event == updater::kOperationCloseBlockedEvent && notice != nullptr) {
        close_notice();
        deliver_event(event, "null");
      }
    } else if (command == config::kEventUnlistenCommand) {
      if (!args.is_object() || !args.contains("eventId") || !args.at("eventId").is_number_unsigned()) {
        return fail(app::invalid_args_error("eventId", command, "expected an event id"));
      }
      subscriptions.erase(args.at("eventId").get<std::uint64_t>());
      answer_pending(reply_id, true, "null");
    } else {
      open_folder_dialog(args, reply_id);
    }
  }

  // What the chooser's answer needs once the person has chosen: the host may
  // have ended by then, and the call been let go with its window.
  struct FolderRequest {
    std::weak_ptr<State> state;
    std::uint64_t reply_id = 0;
    bool multiple = false;
  };

  void open_folder_dialog(const vm::Json& args, std::uint64_t reply_id) {
    bool directory = !args.is_object() || !args.contains("directory") || args.at("directory") == true;
    bool multiple = args.is_object() && args.contains("multiple") && args.at("multiple") == true;
    std::string title = args.is_object() && args.contains("title") && args.at("title").is_string()
                            ? args.at("title").get<std::string>()
                            : std::string();
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.empty() ? nullptr : title.c_str(), window != nullptr ? GTK_WINDOW(window) : nullptr,
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    // Without a folder of its own the chooser opens in "Recent", where a
    // path typed after Ctrl+L is not taken until another place is chosen.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), picker_start_folder().c_str());

    auto* request = new FolderRequest{weak_from_this(), reply_id, multiple};
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                       std::unique_ptr<FolderRequest> request(static_cast<FolderRequest*>(data));
                       guarded("the folder picker", [&] {
                         if (auto state = request->state.lock()) {
                           const std::vector<std::string> chosen = chosen_folders(dialog, response);
                           if (!chosen.empty()) state->last_chosen_folder = chosen.front();
                           state->answer_pending(request->reply_id, true,
                                                 chosen_json(chosen, response, request->multiple));
                         }
                       });
                       g_object_unref(dialog);
                     }),
                     request);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  // Where the picker opens: the folder chosen last while it is still a
  // folder, else the home folder.
  std::string picker_start_folder() const {
    if (!last_chosen_folder.empty() && g_file_test(last_chosen_folder.c_str(), G_FILE_TEST_IS_DIR)) {
      return last_chosen_folder;
    }
    return g_get_home_dir();
  }

  // The chosen paths; none when cancelled. A path that is not valid UTF-8
  // cannot travel as JSON text without changing: it is left out rather
  // than handed back as a different path.
  static std::vector<std::string> chosen_folders(GtkNativeDialog* dialog, gint response) {
    std::vector<std::string> chosen;
    if (response != GTK_RESPONSE_ACCEPT) return chosen;
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* item = names; item != nullptr; item = item->next) {
      auto* name = static_cast<char*>(item->data);
      if (g_utf8_validate(name, -1, nullptr)) chosen.emplace_back(name);
    }
    g_slist_free_full(names, g_free);
    return chosen;
  }

  // The picker's answer as JSON: null when cancelled, else the chosen path,
  // or every chosen path when several may be chosen.
  static std::string chosen_json(const std::vector<std::string>& chosen, gint response, bool multiple) {
    vm::Json answer;
    if (response == GTK_RESPONSE_ACCEPT) {
      if (multiple) answer = chosen;
      else if (!chosen.empty()) answer = chosen.front();
    }
    return vm::to_compact_json(answer);
  }

  // ---- the asset scheme --------------------------------------------------
  void serve(WebKitURISchemeRequest* request) {
    auto fail_request = [&](const std::string& text) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
    };
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!is_app_uri(uri)) {
      fail_request(fmt::format("{} is not part of the page", uri != nullptr ? uri : ""));
      return;
    }
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    char* path = g_uri_unescape_string(raw_path != nullptr ? raw_path : "", nullptr);
    auto served = assets::serve_asset(*config->assets, path != nullptr ? path : "", config->security_policy);
    g_free(path);
    if (!served) {
      fail_request(served.error().message);
      return;
    }
    GBytes* bytes = g_bytes_new(served->body.data(), served->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(served->body.size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : served->headers) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // ---- building ----------------------------------------------------------
  vm::Result<void> create_window();
  void hold_tooltips_after_clicks();
};

namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer guard) {
  if (!*static_cast<const bool*>(guard)) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    // Everything off the app's origin is refused, a dropped file's
    // file:// address included: the window only ever shows the page.
    if (!is_app_uri(webkit_uri_request_get_uri(request))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

}  // namespace

// A tooltip names what the web engine last found under the pointer, and
// the engine looks again only when the pointer moves. A click that changes
// the page (a box dismissed, a view left) would let the tooltip of a
// control that has gone come up, and stay, over what took its place: from
// a press until the pointer moves again, the view shows no tooltip.
void HostBuilder::State::hold_tooltips_after_clicks() {
  g_signal_connect(view, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer self) {
                     static_cast<State*>(self)->pressed_at = std::pair(event->x_root, event->y_root);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(+[](GtkWidget*, GdkEventMotion* event, gpointer self) {
                     auto* state = static_cast<State*>(self);
                     if (state->pressed_at != std::pair(event->x_root, event->y_root)) state->pressed_at.reset();
                     return FALSE;
                   }),
                   this);
  // Ahead of the engine's own answer, which it then never gives.
  g_signal_connect(view, "query-tooltip",
                   G_CALLBACK(+[](GtkWidget* widget, gint, gint, gboolean keyboard, GtkTooltip*, gpointer self) {
                     if (!keyboard && static_cast<State*>(self)->pressed_at) {
                       g_signal_stop_emission_by_name(widget, "query-tooltip");
                     }
                     return FALSE;
                   }),
                   this);
}

vm::Result<void> HostBuilder::State::create_window() {
  const config::WindowSettings* settings = config->window(config::kMainWindowLabel);
  if (settings == nullptr) return vm::fail("the configuration has no main window");
  if (config->assets == nullptr) return vm::fail("the configuration has no page assets");

  const char* data_root = g_get_user_data_dir();
  const char* cache_root = g_get_user_cache_dir();
  std::string data_dir = fmt::format("{}/{}/webview", data_root, config->identifier);
  std::string cache_dir = fmt::format("{}/{}/webview", cache_root, config->identifier);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  std::string scheme(config::kAppScheme);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer self) {
        bool answered = false;
        guarded("serving the page", [&] {
          static_cast<State*>(self)->serve(request);
          answered = true;
        });
        if (!answered) {
          GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the page asset could not be served");
          webkit_uri_scheme_request_finish_error(request, error);
          g_error_free(error);
        }
      },
      this,
      nullptr);

  content = webkit_user_content_manager_new();
  std::string bridge(reinterpret_cast<const char*>(embedded::kBridgeInitScript.data()),
                     embedded::kBridgeInitScript.size());
  std::string allowed = app_origin() + "/*";
  const char* allow_list[] = {allowed.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // Messages carry no reply of the engine's: the answer comes back as data
  // (settle_call), so the host holds nothing of the engine's while a
  // command runs.
  g_signal_connect(content, "script-message-received::velmarine",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer self) {
                     guarded("a command", [&] {
                       static_cast<State*>(self)->on_message(webkit_javascript_result_get_js_value(message));
                     });
                   }),
                   this);
  webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);

  WebKitSettings* web_settings = webkit_settings_new_with_settings(
      "enable-developer-extras", settings->devtools.value_or(false), "javascript-can-open-windows-automatically",
      FALSE, "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
      "enable-back-forward-navigation-gestures", FALSE, "enable-javascript", !settings->javascript_disabled,
      nullptr);
  if (!has_render_node()) {
    webkit_settings_set_hardware_acceleration_policy(web_settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                      "settings", web_settings, nullptr));
  g_object_unref(web_settings);
  if (settings->background_color) {
    const config::Rgba& c = *settings->background_color;
    GdkRGBA rgba{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0};
    webkit_web_view_set_background_color(view, &rgba);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &navigation_guard);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), this);
  hold_tooltips_after_clicks();
  g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   this);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
                     guarded("restarting the page",
                             [&] { static_cast<State*>(self)->on_web_process_terminated(reason); });
                   }),
                   this);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     // A new document starts without subscriptions or calls:
                     // replies still due belong to the old one and are
                     // dropped when they arrive (the new document numbers
                     // its calls anew).
                     if (event == WEBKIT_LOAD_COMMITTED) {
                       auto* state = static_cast<State*>(self);
                       state->subscriptions.clear();
                       state->pending.clear();
                     }
                   }),
                   this);

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), settings->title.c_str());
  // The window's size and smallest size, within the screen's work area:
  // without a window manager nothing else fits the window to the screen,
  // and a window of 1100x780 would open on a screen of 860x600 with its
  // right edge and its lower part off the screen.
  const std::optional<GdkRectangle> area = screen_work_area();
  auto fit_width = [&](double width) { return std::min(static_cast<int>(width), area ? area->width : G_MAXINT); };
  auto fit_height = [&](double height) { return std::min(static_cast<int>(height), area ? area->height : G_MAXINT); };
  gtk_window_set_default_size(GTK_WINDOW(window), fit_width(settings->width), fit_height(settings->height));
  GdkGeometry geometry{};
  int hints = 0;
  if (settings->min_width || settings->min_height) {
    geometry.min_width = fit_width(settings->min_width.value_or(0));
    geometry.min_height = fit_height(settings->min_height.value_or(0));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (settings->max_width || settings->max_height) {
    geometry.max_width = static_cast<int>(settings->max_width.value_or(G_MAXINT));
    geometry.max_height = static_cast<int>(settings->max_height.value_or(G_MAXINT));
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints != 0) gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GdkWindowHints(hints));
  gtk_window_set_resizable(GTK_WINDOW(window), settings->resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), settings->decorations);
  gtk_window_set_deletable(GTK_WINDOW(window), settings->closable);
  gtk_window_set_position(GTK_WINDOW(window), settings->center ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), settings->focus);
  if (settings->background_color) {
    const config::Rgba& c = *settings->background_color;
    GtkCssProvider* css = gtk_css_provider_new();
    std::string rule = fmt::format("window {{ background-color: rgb({}, {}, {}); }}", c.red, c.green, c.blue);
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
  if (config->default_window_icon.size() == 32 * 32 * 4) {
    GBytes* pixels = g_bytes_new_static(config->default_window_icon.data(), config->default_window_icon.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
    g_bytes_unref(pixels);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));

  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* state = static_cast<State*>(self);
                     bool refuse = false;
                     guarded("the close guard", [&] { refuse = state->allow_close && !state->allow_close(); });
                     return refuse ? TRUE : FALSE;
                   }),
                   this);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* state = static_cast<State*>(self);
                     bool was_ours = state->window != nullptr;
                     state->window = nullptr;
                     state->view = nullptr;
                     state->lost_detail = nullptr;
                     // The page goes with the view, which still exists here
                     // (its container destroys it after this handler): let
                     // go of every call it waits for now. A reply that comes
                     // later finds no call and is dropped.
                     state->pending.clear();
                     state->subscriptions.clear();
                     if (!was_ours || !state->quit_on_destroy) return;
                     // The last window has gone: the host asks to exit.
                     bool exit = true;
                     guarded("the exit guard", [&] { exit = !state->allow_exit || state->allow_exit(); });
                     if (exit) gtk_main_quit();
                   }),
                   this);
  return {};
}

HostBuilder::HostBuilder() : state_(std::make_shared<State>()) {}
HostBuilder::~HostBuilder() = default;

void HostBuilder::add_single_instance(SecondStartHandler on_second_start) {
  state_->single_instance = true;
  state_->on_second_start = std::move(on_second_start);
}
void HostBuilder::add_folder_picker() { state_->folder_picker = true; }
void HostBuilder::set_setup_hook(std::function<void()> setup) { state_->setup = std::move(setup); }
void HostBuilder::set_window_event_hook(std::function<bool()> allow_close) {
  state_->allow_close = std::move(allow_close);
}
void HostBuilder::set_command_handler(CommandHandler handler) { state_->dispatch = std::move(handler); }
void HostBuilder::set_reply_observer(ReplyObserver observer) { state_->reply_observer = std::move(observer); }
void HostBuilder::set_operation_probe(std::function<bool()> running) {
  state_->operation_probe = std::move(running);
}
void HostBuilder::set_operation_end_probe(std::function<std::optional<app::WriteEnd>()> ended) {
  state_->operation_end = std::move(ended);
}
void HostBuilder::set_page_lost_hook(std::function<void()> lost) { state_->page_lost = std::move(lost); }
void HostBuilder::set_outbound(app::OutboundQueue& outbound) { state_->outbound = &outbound; }
app::WindowControl& HostBuilder::window_control() { return state_->control; }

vm::Result<std::unique_ptr<Host>> HostBuilder::build(const config::AppConfig& config, std::vector<std::string> argv,
                                                     std::string cwd) {
  State& state = *state_;
  state.config = &config;
  if (state.single_instance) {
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    std::string runtime_dir;
    if (runtime != nullptr && *runtime != '\0') {
      runtime_dir = runtime;
    } else {
      auto fallback = SingleInstance::default_runtime_dir();
      if (!fallback) return vm::fail(fallback.error());
      runtime_dir = *fallback;
    }
    auto instance = SingleInstance::acquire(runtime_dir, config.identifier, argv, cwd);
    if (!instance) return vm::fail(instance.error());
    if (!*instance) return std::unique_ptr<Host>();
    state.instance = std::move(*instance);
  }
  if (!init_gtk()) return vm::fail("cannot open the display (GTK could not start)");
  auto created = state.create_window();
  if (!created) return vm::fail(created.error());
  if (state.instance) {
    std::weak_ptr<State> weak = state_;
    state.instance->listen([weak](std::vector<std::string> argv, std::string cwd) {
      auto locked = weak.lock();
      if (locked && locked->on_second_start) locked->on_second_start(std::move(argv), std::move(cwd));
    });
  }
  if (state.outbound != nullptr) {
    auto bell = std::make_shared<State::Doorbell>();
    bell->state = state_;
    state.outbound->set_wakeup([bell] { State::ring(bell); });
    state.wakeup_installed = true;
    State::ring(bell);
  }
  return std::unique_ptr<Host>(new Host(state_));
}

Host::Host(std::shared_ptr<HostBuilder::State> state) : state_(std::move(state)) {}

Host::~Host() { state_->teardown(); }

void Host::run(std::function<bool()> allow_exit) {
  state_->allow_exit = std::move(allow_exit);
  state_->quit_on_destroy = true;
  start();
  gtk_main();
}

void Host::start() {
  std::weak_ptr<HostBuilder::State> weak = state_;
  post([weak] {
    auto state = weak.lock();
    if (!state) return;
    if (state->setup) state->setup();
    if (state->view != nullptr) state->load_page();
  });
}

WebKitWebView* HostTesting::view(Host& host) { return host.state_->view; }
GtkWindow* HostTesting::window(Host& host) {
  return host.state_->window != nullptr ? GTK_WINDOW(host.state_->window) : nullptr;
}
void HostTesting::start(Host& host) { host.start(); }
void HostTesting::set_navigation_guard(Host& host, bool on) { host.state_->navigation_guard = on; }
void HostTesting::set_page_reload_wait(Host& host, unsigned ms) { host.state_->reload_wait_ms = ms; }
std::size_t HostTesting::pending_calls(Host& host) { return host.state_->pending.size(); }
bool HostTesting::listens(Host& host, std::string_view event) { return host.state_->listens(event); }
std::string HostTesting::page_lost_message(Host& host) {
  GtkWidget* window = host.state_->window;
  GtkWidget* shown = window != nullptr ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
  if (shown == nullptr || !GTK_IS_BOX(shown)) return "";
  std::string said;
  GList* lines = gtk_container_get_children(GTK_CONTAINER(shown));
  for (GList* line = lines; line != nullptr; line = line->next) {
    if (!GTK_IS_LABEL(line->data) || !gtk_widget_get_visible(GTK_WIDGET(line->data))) continue;
    if (!said.empty()) said += "\n";
    said += gtk_label_get_text(GTK_LABEL(line->data));
  }
  g_list_free(lines);
  return said;
}

void Host::post(std::function<void()> task) { post_to_main_loop(std::move(task)); }

void show_startup_error(std::string_view error_text) {
  std::string text = fmt::format("{}\n\n{}", kStartupFailedLeadIn, error_text);
  if (!init_gtk()) {
    std::fprintf(stderr, "%s: %s\n", kStartupFailedCaption, text.c_str());
    return;
  }
  GtkWidget* box = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                          text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), kStartupFailedCaption);
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
}

vm::Result<void> run_on_thread(const char* name, std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int code = pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread{};
  struct Start {
    std::function<void()> body;
    const char* name;
  };
  auto* start = new Start{std::move(body), name};
  if (code == 0) {
    code = pthread_create(
        &thread, &attributes,
        [](void* data) -> void* {
          std::unique_ptr<Start> start(static_cast<Start*>(data));
          pthread_setname_np(pthread_self(), start->name);
          start->body();
          return nullptr;
        },
        start);
  }
  pthread_attr_destroy(&attributes);
  if (code != 0) {
    delete start;
    return vm::fail(platform::os_error(code));
  }
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace vm::host
