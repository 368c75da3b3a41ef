// A GTK module for the checks of the real program: GTK loads it when its
// path is in GTK_MODULES. It plays the person's part where the checks need
// the page to start something: once the app's own document has loaded in a
// web view, it runs $VM_PAGE_SCRIPT there as the body of an async function,
// once, and appends the function's result (a string) or its error as one
// line to $VM_PAGE_SCRIPT_LOG. With $VM_PICK_FOLDER set it also answers
// every folder chooser the program shows: that folder chosen, as a person
// would. While the script runs, the page can ask for the program's memory:
// `await window.webkit.messageHandlers.vmCheck.postMessage('rss')` answers
// the resident size of the program's own process in bytes (the web
// engine's processes not counted), 'web-rss' that of its web processes
// (the WebKitWebProcess children that run its pages), 'malloc' the bytes
// that malloc holds in use. The program itself is unchanged. Built without
// the sanitizers, as WebKit's helper processes load it too.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "app/app_config.h"

namespace {

bool ran = false;

void append_line(const std::string& line) {
  const char* path = g_getenv("VM_PAGE_SCRIPT_LOG");
  if (path == nullptr) return;
  if (FILE* log = std::fopen(path, "a")) {
    std::fprintf(log, "%s\n", line.c_str());
    std::fclose(log);
  }
}

void on_finished(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    append_line(std::string("failed: ") + (error != nullptr ? error->message : "?"));
    if (error != nullptr) g_error_free(error);
    return;
  }
  char* text = jsc_value_to_string(value);
  append_line(text != nullptr ? text : "");
  g_free(text);
  g_object_unref(value);
}

// The resident size of the process `pid` ("self" for this one) in bytes;
// 0 when unreadable.
double resident_bytes(const std::string& pid) {
  long size = 0;
  long pages = 0;
  if (FILE* statm = std::fopen(("/proc/" + pid + "/statm").c_str(), "r")) {
    if (std::fscanf(statm, "%ld %ld", &size, &pages) != 2) pages = 0;
    std::fclose(statm);
  }
  return static_cast<double>(pages) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// The resident size of this process's WebKitWebProcess children in bytes.
double web_process_bytes() {
  double total = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  const std::string self = std::to_string(getpid());
  while (dirent* entry = readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // stat: "pid (comm) state ppid ..."; the name may hold spaces, not ")".
    char line[512] = {};
    if (FILE* stat = std::fopen(("/proc/" + pid + "/stat").c_str(), "r")) {
      if (std::fgets(line, sizeof line, stat) == nullptr) line[0] = '\0';
      std::fclose(stat);
    }
    const std::string text = line;
    const std::size_t open = text.find('(');
    const std::size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    const std::string name = text.substr(open + 1, close - open - 1);
    char state = 0;
    long parent = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent) != 2) continue;
    if (std::to_string(parent) == self && name.starts_with("WebKitWebProces")) total += resident_bytes(pid);
  }
  closedir(proc);
  return total;
}

gboolean on_memory_question(WebKitUserContentManager*, JSCValue* question, WebKitScriptMessageReply* reply,
                            gpointer) {
  char* asked = jsc_value_to_string(question);
  double answer = -1;
  if (g_strcmp0(asked, "rss") == 0) {
    answer = resident_bytes("self");
  } else if (g_strcmp0(asked, "web-rss") == 0) {
    answer = web_process_bytes();
  } else if (g_strcmp0(asked, "malloc") == 0) {
    struct mallinfo2 info = mallinfo2();
    answer = static_cast<double>(info.uordblks + info.hblkhd);
  }
  g_free(asked);
  JSCValue* value = jsc_value_new_number(jsc_value_get_context(question), answer);
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  return TRUE;
}

gboolean on_load_changed(GSignalInvocationHint*, guint count, const GValue* params, gpointer) {
  if (ran || count < 2) return TRUE;
  auto* view = WEBKIT_WEB_VIEW(g_value_get_object(&params[0]));
  const char* uri = webkit_web_view_get_uri(view);
  std::string origin = std::string(vm::config::kAppScheme) + "://";
  if (g_value_get_enum(&params[1]) != WEBKIT_LOAD_FINISHED || uri == nullptr || !g_str_has_prefix(uri, origin.c_str())) {
    return TRUE;
  }
  const char* script = g_getenv("VM_PAGE_SCRIPT");
  if (script == nullptr) return FALSE;
  ran = true;
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  g_signal_connect(content, "script-message-with-reply-received::vmCheck", G_CALLBACK(on_memory_question), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "vmCheck", nullptr);
  webkit_web_view_call_async_javascript_function(view, script, -1, nullptr, nullptr, nullptr, nullptr, on_finished,
                                                 nullptr);
  return FALSE;
}

// A chooser being answered, and until when the answer may wait.
struct PendingChoice {
  GtkDialog* dialog;
  gint64 give_up_at;
};

// Chooses $VM_PICK_FOLDER in a chooser that has just been shown. The
// chooser selects the folder only once it has read the folder that holds
// it, in the background, which takes a while on a busy machine: the answer
// waits until the chooser holds that folder (two minutes at most).
gboolean on_map(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  GObject* widget = G_OBJECT(g_value_get_object(&params[0]));
  const char* folder = g_getenv("VM_PICK_FOLDER");
  if (folder == nullptr || !GTK_IS_FILE_CHOOSER_DIALOG(widget)) return TRUE;
  gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(widget), folder);
  g_object_ref(widget);
  auto* pending = new PendingChoice{GTK_DIALOG(widget), g_get_monotonic_time() + 120 * G_USEC_PER_SEC};
  g_timeout_add(50, [](gpointer data) -> gboolean {
    auto* pending = static_cast<PendingChoice*>(data);
    gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(pending->dialog));
    bool ready = chosen != nullptr && g_strcmp0(chosen, g_getenv("VM_PICK_FOLDER")) == 0;
    g_free(chosen);
    if (!ready && g_get_monotonic_time() < pending->give_up_at) return G_SOURCE_CONTINUE;
    if (gtk_widget_get_visible(GTK_WIDGET(pending->dialog))) gtk_dialog_response(pending->dialog, GTK_RESPONSE_ACCEPT);
    g_object_unref(pending->dialog);
    delete pending;
    return G_SOURCE_REMOVE;
  }, pending);
  return TRUE;
}

}  // namespace

// GTK_MODULES reaches WebKit's own helper processes too; only the program
// that shows the page runs the script.
extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
  gchar* exe = g_file_read_link("/proc/self/exe", nullptr);
  gchar* name = exe != nullptr ? g_path_get_basename(exe) : nullptr;
  bool helper = name == nullptr || g_str_has_prefix(name, "WebKit");
  g_free(name);
  g_free(exe);
  if (helper) return;
  // The class holds the signal; it stays referenced for the process's life.
  guint signal = g_signal_lookup("load-changed", G_TYPE_FROM_CLASS(g_type_class_ref(WEBKIT_TYPE_WEB_VIEW)));
  g_signal_add_emission_hook(signal, 0, on_load_changed, nullptr, nullptr);
  if (g_getenv("VM_PICK_FOLDER") != nullptr) {
    guint map = g_signal_lookup("map", G_TYPE_FROM_CLASS(g_type_class_ref(GTK_TYPE_WIDGET)));
    g_signal_add_emission_hook(map, 0, on_map, nullptr, nullptr);
  }
}
