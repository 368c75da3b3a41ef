#pragma once
// The web-view host: one GTK window "main" holding a WebKitGTK web view that
// shows the embedded page. It serves the page from the compiled-in assets on
// its own secure scheme under the security policy, carries the page's
// commands to the application's dispatcher and their replies and events
// back as JSON data, answers the host's own commands (event subscriptions,
// the folder picker) within the permission set, refuses navigation away from
// the app's origin, and hands a second start of the program over to the
// running one. No GTK or WebKit type appears in this header.
//
// Everything here runs on the main thread unless a comment says otherwise.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_config.h"
#include "base/result.h"
#include "operation_record.h"
#include "outbound_queue.h"
#include "page_message.h"
#include "window_control.h"

namespace vm::host {

class Host;

// What the start function hands the host before it is built, in the order
// it registers them. The builder lives until build() has answered.
class HostBuilder {
 public:
  // An application command from the page: its reply id, name and argument
  // object as JSON text, with what holds that text (let go on any thread).
  // False for an unknown name (the host then answers).
  using CommandHandler = std::function<bool(std::uint64_t reply_id, std::string_view command, app::PageText args)>;
  // A later start of the program handed over: its command line and folder.
  using SecondStartHandler = std::function<void(std::vector<std::string> argv, std::string cwd)>;
  // What became of a reply taken from the outbound queue: handed to the
  // page's call (`delivered`), or not, its call having gone with its
  // document or window (`ok` and `json` are then the reply).
  using ReplyObserver = std::function<void(std::uint64_t reply_id, bool delivered, bool ok, std::string json)>;

  HostBuilder();
  ~HostBuilder();
  HostBuilder(const HostBuilder&) = delete;
  HostBuilder& operator=(const HostBuilder&) = delete;

  // The single-instance plug-in: build() first looks for a running copy and,
  // when it finds one, hands over and builds nothing.
  void add_single_instance(SecondStartHandler on_second_start);
  // The folder-picker plug-in ("plugin:dialog|open").
  void add_folder_picker();
  // Runs once, when the event loop has started and the hidden main window
  // exists, before the page loads.
  void set_setup_hook(std::function<void()> setup);
  // Asked when "main" is asked to close; false keeps it open.
  void set_window_event_hook(std::function<bool()> allow_close);
  void set_command_handler(CommandHandler handler);
  // Told of every reply from the outbound queue once the host has handed
  // it on or dropped it. Main thread.
  void set_reply_observer(ReplyObserver observer);
  // True while a write operation runs. Asked now and then while the host
  // itself tells the person of one (a refused close, a page given up), so
  // that what it says ends with the operation. Without it none is known.
  void set_operation_probe(std::function<bool()> running);
  // How the write that ran last ended, while no page has learnt it; nullopt
  // while it runs or when nothing is held. Asked when the host tells of the
  // operation itself in place of a page given up, so that it says how the
  // write ended once it has.
  void set_operation_end_probe(std::function<std::optional<app::WriteEnd>()> ended);
  // Runs once when the host gives up the page and shows its own message in
  // the main window instead (the window is shown then, if it was not), so
  // that the start-up can end without the page.
  void set_page_lost_hook(std::function<void()> lost);
  // The queue whose replies and events the host delivers; it must outlive
  // the host. The host installs the queue's wakeup.
  void set_outbound(app::OutboundQueue& outbound);

  // The main window's controls for the command handlers. Valid from now on
  // until the process ends; reports no window until the host has built it.
  app::WindowControl& window_control();

  // Builds the host from the configuration. A null host means that another
  // copy of the program was running and has taken over. An error's text is
  // the host's own (the start function puts it in the failure box).
  vm::Result<std::unique_ptr<Host>> build(const config::AppConfig& config,
                                          std::vector<std::string> argv = {}, std::string cwd = {});

 private:
  friend class Host;
  struct State;
  std::shared_ptr<State> state_;
};

// The page's calls end with their document: when another document loads,
// the page's web process ends or the window goes, every call the page still
// waits for is let go, and a reply that arrives for one later is dropped
// (the command's work goes on; the reply observer hears of it). A page
// whose web process has ended is loaded again; one that keeps ending is
// given up, and the window shows the host's own message in its place,
// which tells of a write that runs and then how it ended. A
// refused close that no page listens for ("operation-close-blocked") is
// told in a message box above the main window, which goes when the
// operation has ended or a page listens again (the page is then told).
class Host {
 public:
  // Lets go of the outbound queue first (nothing it still holds or receives
  // is delivered), then of every waiting call, then ends the window.
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Runs the event loop until the main window has closed and
  // `allow_exit` (asked when the last window has gone) agreed. The setup
  // hook runs first, then the page loads.
  void run(std::function<bool()> allow_exit);

  // Safe from any thread: runs `task` on the main loop soon.
  void post(std::function<void()> task);

 private:
  friend class HostBuilder;
  friend struct HostTesting;
  explicit Host(std::shared_ptr<HostBuilder::State> state);
  // Runs the setup hook and loads the page once the loop runs.
  void start();
  std::shared_ptr<HostBuilder::State> state_;
};

// Shows the start-up failure box (no owner window, error icon, one OK
// button) and returns when it has been dismissed. Without a display the
// text goes to standard error instead.
void show_startup_error(std::string_view error_text);

// Runs `body` on a new thread named `name` with a stack of `stack_bytes`
// and waits for it. Fails with the system's error text when the thread
// cannot be started.
vm::Result<void> run_on_thread(const char* name, std::size_t stack_bytes, std::function<void()> body);

}  // namespace vm::host
