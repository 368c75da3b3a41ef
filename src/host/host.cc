#include "host.h"
#include "host_testing.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "assets/asset_server.h"
#include "base/json.h"
#include "dispatcher.h"
#include "platform/file_system.h"
#include "single_instance.h"

namespace vm::embedded {
extern const std::span<const std::uint8_t> kBridgeInitScript;
}

namespace vm::host {
namespace {

constexpr const char* kMessageHandler = "velmarine";
constexpr std::string_view kStartupFailedLeadIn = "USB Velmarine could not start. Close it and try again.";
constexpr const char* kStartupFailedCaption = "Startup failed";

// Calls into the page's bridge object; the name and payload travel as
// arguments of the call, never as script text.
constexpr const char* kDeliverEventBody =
    "const host = window.__VELMARINE_HOST__; if (host) host.deliver(name, payload);";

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

std::string envelope(bool ok, std::string_view json) {
  return fmt::format("{{\"ok\":{},\"value\":{}}}", ok ? "true" : "false", json);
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
      return {};
    }

   private:
    const State& state_;
  };

  bool single_instance = false;
  SecondStartHandler on_second_start;
  bool folder_picker = false;
  std::function<void()> setup;
  std::function<bool()> allow_close;
  std::function<bool()> allow_exit;
  CommandHandler dispatch;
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

  struct PendingReply {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* js = nullptr;
  };
  std::uint64_t next_reply_id = 1;
  std::map<std::uint64_t, PendingReply> pending;
  std::uint64_t next_event_id = 1;
  std::map<std::uint64_t, std::string> subscriptions;
  std::atomic<bool> drain_scheduled{false};

  ~State() { teardown(); }

  void teardown() {
    if (outbound != nullptr && wakeup_installed) outbound->set_wakeup(nullptr);
    wakeup_installed = false;
    for (auto& [id, pending_reply] : pending) release(pending_reply);
    pending.clear();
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

  static void release(PendingReply& pending_reply) {
    if (pending_reply.reply != nullptr) webkit_script_message_reply_unref(pending_reply.reply);
    if (pending_reply.js != nullptr) g_object_unref(pending_reply.js);
    pending_reply = {};
  }

  static void answer(PendingReply& pending_reply, bool ok, std::string_view json) {
    std::string text = envelope(ok, json);
    JSCValue* value = jsc_value_new_string(pending_reply.js, text.c_str());
    webkit_script_message_reply_return_value(pending_reply.reply, value);
    g_object_unref(value);
    release(pending_reply);
  }

  // Answers the page's call `reply_id`, unless it was answered already.
  void answer_pending(std::uint64_t reply_id, bool ok, std::string_view json) {
    auto it = pending.find(reply_id);
    if (it == pending.end()) return;
    answer(it->second, ok, json);
    pending.erase(it);
  }

  // ---- outbound ----------------------------------------------------------
  void schedule_drain() {
    if (drain_scheduled.exchange(true)) return;
    auto* self = new std::weak_ptr<State>(weak_from_this());
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          if (auto state = static_cast<std::weak_ptr<State>*>(data)->lock()) {
            guarded("delivering replies and events", [&] { state->drain(); });
          }
          return G_SOURCE_REMOVE;
        },
        self, [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
  }

  void drain() {
    drain_scheduled.store(false);
    if (outbound == nullptr) return;
    for (app::Outbound& item : outbound->drain()) {
      if (item.kind == app::Outbound::Kind::kReply) {
        answer_pending(item.reply_id, item.ok, item.json);
      } else {
        deliver_event(item.name, item.json);
      }
    }
  }

  void deliver_event(const std::string& name, const std::string& json) {
    if (view == nullptr) return;
    bool listened = false;
    for (const auto& [id, event] : subscriptions) listened = listened || event == name;
    if (!listened) return;
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "name", "s", name.c_str());
    g_variant_dict_insert(&arguments, "payload", "s", json.c_str());
    webkit_web_view_call_async_javascript_function(view, kDeliverEventBody, -1, g_variant_dict_end(&arguments),
                                                   nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // ---- commands from the page --------------------------------------------
  void on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    // Only the app's own document may command the program; anything else
    // gets the automatic empty reply and reaches no handler.
    if (view == nullptr || !is_app_uri(webkit_web_view_get_uri(view)) || !jsc_value_is_string(value)) return;
    PendingReply pending_reply{webkit_script_message_reply_ref(reply),
                               JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    char* raw = jsc_value_to_string(value);
    std::string text = raw != nullptr ? raw : "";
    g_free(raw);

    std::string command;
    vm::Json args;
    try {
      vm::Json message = vm::Json::parse(text);
      command = message.at("command").get<std::string>();
      args = message.contains("args") ? message.at("args") : vm::Json();
    } catch (const std::exception&) {
      answer(pending_reply, false, vm::json_quote("the page sent a malformed command message"));
      return;
    }
    if (command.starts_with("plugin:")) {
      host_command(command, args, pending_reply);
      return;
    }
    std::uint64_t reply_id = next_reply_id++;
    pending.emplace(reply_id, pending_reply);
    std::string args_json = args.is_null() ? std::string() : vm::to_compact_json(args);
    bool known = false;
    try {
      known = dispatch && dispatch(reply_id, command, args_json);
    } catch (const std::exception& error) {
      answer_pending(reply_id, false, vm::json_quote(error.what()));
      return;
    }
    if (!known) answer_pending(reply_id, false, vm::json_quote(app::unknown_command_error(command)));
  }

  void host_command(const std::string& command, const vm::Json& args, PendingReply& pending_reply) {
    if (!config->permissions.allows(config::kMainWindowLabel, command) ||
        (command == config::kDialogOpenCommand && !folder_picker)) {
      answer(pending_reply, false, vm::json_quote(config::not_allowed_error(command)));
      return;
    }
    auto string_arg = [&](const char* key) -> std::optional<std::string> {
      if (!args.is_object() || !args.contains(key) || !args.at(key).is_string()) return std::nullopt;
      return args.at(key).get<std::string>();
    };
    if (command == config::kEventListenCommand) {
      std::optional<std::string> event = string_arg("event");
      if (!event) {
        answer(pending_reply, false, vm::json_quote(app::invalid_args_error("event", command, "expected a string")));
        return;
      }
      std::uint64_t id = next_event_id++;
      subscriptions.emplace(id, *event);
      answer(pending_reply, true, std::to_string(id));
    } else if (command == config::kEventUnlistenCommand) {
      if (!args.is_object() || !args.contains("eventId") || !args.at("eventId").is_number_unsigned()) {
        answer(pending_reply, false,
               vm::json_quote(app::invalid_args_error("eventId", command, "expected an event id")));
        return;
      }
      subscriptions.erase(args.at("eventId").get<std::uint64_t>());
      answer(pending_reply, true, "null");
    } else {
      open_folder_dialog(args, pending_reply);
    }
  }

  void open_folder_dialog(const vm::Json& args, PendingReply& pending_reply) {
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

    auto* request = new FolderRequest{pending_reply, multiple};
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                       auto* request = static_cast<FolderRequest*>(data);
                       guarded("the folder picker", [&] { answer_folder(*request, dialog, response); });
                       release(request->reply);
                       delete request;
                       g_object_unref(dialog);
                     }),
                     request);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  struct FolderRequest {
    PendingReply reply;
    bool multiple = false;
  };

  static void answer_folder(FolderRequest& request, GtkNativeDialog* dialog, gint response) {
    vm::Json chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
      GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
      vm::Json list = vm::Json::array();
      for (GSList* item = names; item != nullptr; item = item->next) {
        auto* name = static_cast<char*>(item->data);
        // A path that is not valid UTF-8 cannot travel as JSON text without
        // changing; leave it out rather than hand back a different path.
        if (g_utf8_validate(name, -1, nullptr)) list.push_back(std::string(name));
      }
      g_slist_free_full(names, g_free);
      if (request.multiple) chosen = list;
      else if (!list.empty()) chosen = list[0];
    }
    answer(request.reply, true, vm::to_compact_json(chosen));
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
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::velmarine",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) -> gboolean {
                     guarded("a command", [&] { static_cast<State*>(self)->on_message(value, reply); });
                     return TRUE;
                   }),
                   this);

  WebKitSettings* web_settings = webkit_settings_new_with_settings(
      "enable-developer-extras", settings->devtools.value_or(false), "javascript-can-open-windows-automatically",
      FALSE, "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
      "enable-back-forward-navigation-gestures", FALSE, "enable-javascript", !settings->javascript_disabled,
      nullptr);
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
  g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   this);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     // A new document starts without subscriptions; replies
                     // still pending belong to the old one and are dropped
                     // when they arrive.
                     if (event == WEBKIT_LOAD_COMMITTED) static_cast<State*>(self)->subscriptions.clear();
                   }),
                   this);

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), settings->title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(settings->width),
                              static_cast<int>(settings->height));
  GdkGeometry geometry{};
  int hints = 0;
  if (settings->min_width || settings->min_height) {
    geometry.min_width = static_cast<int>(settings->min_width.value_or(0));
    geometry.min_height = static_cast<int>(settings->min_height.value_or(0));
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
  if (!gtk_init_check(nullptr, nullptr)) return vm::fail("cannot open the display (GTK could not start)");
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
    std::weak_ptr<State> weak = state_;
    state.outbound->set_wakeup([weak] {
      if (auto locked = weak.lock()) locked->schedule_drain();
    });
    state.wakeup_installed = true;
    state.schedule_drain();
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
    if (state->view != nullptr) {
      std::string uri = fmt::format("{}/{}", app_origin(), state->config->window(config::kMainWindowLabel)->url);
      webkit_web_view_load_uri(state->view, uri.c_str());
    }
  });
}

WebKitWebView* HostTesting::view(Host& host) { return host.state_->view; }
GtkWindow* HostTesting::window(Host& host) {
  return host.state_->window != nullptr ? GTK_WINDOW(host.state_->window) : nullptr;
}
void HostTesting::start(Host& host) { host.start(); }
void HostTesting::set_navigation_guard(Host& host, bool on) { host.state_->navigation_guard = on; }

void Host::post(std::function<void()> task) {
  auto* owned = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        guarded("main-loop task", *static_cast<std::function<void()>*>(data));
        return G_SOURCE_REMOVE;
      },
      owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void show_startup_error(std::string_view error_text) {
  std::string text = fmt::format("{}\n\n{}", kStartupFailedLeadIn, error_text);
  if (!gtk_init_check(nullptr, nullptr)) {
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

void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

}  // namespace vm::host
