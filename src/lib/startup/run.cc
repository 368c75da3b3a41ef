#include "startup/run.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "app/app_config.h"
#include "app_state.h"
#include "assets/asset_set.h"
#include "dispatcher.h"
#include "engines.h"
#include "host.h"
#include "init_updater.h"
#include "outbound_queue.h"
#include "pending_maintenance.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "splash_window.h"

namespace vm::app {
namespace {

constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;
// Start-up goes on after this even when the splash has not shown yet.
constexpr auto kSplashWait = std::chrono::milliseconds(500);

// Creates the flag that the splash and `frontend_ready` share and starts the
// splash on its own thread.
std::shared_ptr<Startup> start_startup_window() {
  auto startup = std::make_shared<Startup>();
  splash::start_startup_window(startup, kSplashWait);
  return startup;
}

// The pending maintenance plan's holder, empty: no plan, counter 0.
std::shared_ptr<PendingMaintenance> new_pending_maintenance() { return std::make_shared<PendingMaintenance>(); }

// Runs once the event loop has started and the hidden main window exists,
// before the page can send a command: the updater's start registers
// `Updates`. It never fails.
void setup_app(AppState& state, const config::AppConfig& config) {
  state.register_updates(updater::init_updater(config));
}

void focus_main_window(WindowControl& window) {
  if (!window.has_main()) return;
  // Each step's failure is ignored; the start-up flag is not touched, so a
  // hand-over during start-up shows the window early and nothing else.
  (void)window.show_main();
  (void)window.unminimize_main();
  (void)window.focus_main();
}

std::string working_folder() {
  std::string cwd(4096, '\0');
  if (getcwd(cwd.data(), cwd.size()) == nullptr) return std::string();
  cwd.resize(cwd.find('\0'));
  return cwd;
}

}  // namespace

void run() {
  // A maintenance run holds every file it renames and each one's folder open
  // at once; the default soft limit (1,024) would stop a large folder.
  (void)platform::raise_open_file_limit();
  std::shared_ptr<Startup> startup = start_startup_window();

  // Declared before the builder, so they outlive the host it builds.
  auto state = std::make_unique<AppState>();
  auto outbound = std::make_unique<OutboundQueue>();

  host::HostBuilder builder;
  builder.add_single_instance([&builder](std::vector<std::string>, std::string) {
    focus_main_window(builder.window_control());
  });
  builder.add_folder_picker();

  state->register_startup(startup);
  state->register_operations(Operations::create());
  state->register_pending_maintenance(new_pending_maintenance());

  auto dispatcher = std::make_unique<Dispatcher>(*state, builder.window_control(), *outbound,
                                                 real_engines(platform::real_file_system()));
  // Set once the configuration is built, before the loop runs the hook.
  const config::AppConfig* built_config = nullptr;
  builder.set_setup_hook([&state, &built_config] { setup_app(*state, *built_config); });
  // handle_window_event and handle_run_event: both ask the close guard.
  auto guard_close = [&state, &outbound, &dispatcher] { return allow_close(*state, *outbound, *dispatcher); };
  builder.set_window_event_hook(guard_close);
  builder.set_command_handler([&dispatcher](std::uint64_t reply_id, std::string_view command, PageText args) {
    return dispatcher->dispatch(reply_id, command, std::move(args));
  });
  builder.set_outbound(*outbound);
  // A write's reply that reached no page (its document had gone) waits in
  // the dispatcher for the page that comes next.
  builder.set_reply_observer([&dispatcher](std::uint64_t reply_id, bool delivered, bool ok, std::string json) {
    dispatcher->reply_settled(reply_id, delivered, ok, std::move(json));
  });
  builder.set_operation_probe([&state] { return app::operation_running(*state); });
  builder.set_operation_end_probe([&dispatcher] { return dispatcher->kept_write_end(); });
  // A page given up never calls frontend_ready: the splash ends here.
  builder.set_page_lost_hook([startup] { startup->set_ready(); });

  // Built off the main thread with a large stack, as the configuration's
  // builder expects; the main thread waits for it.
  std::optional<vm::Result<config::AppConfig>> built;
  auto started = host::run_on_thread("app-config", kConfigThreadStack, [&built] {
    try {
      built = config::build_app_config(assets::embedded_page_assets());
    } catch (const std::exception& error) {
      built = vm::fail(error.what());
    }
  });
  if (!started) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", started.error().message.c_str());
    platform::end_process_now(101);
  }
  if (!built || !*built) {
    std::fprintf(stderr, "the generated application configuration failed during its creation: %s\n",
                 built ? (*built).error().message.c_str() : "no result");
    platform::end_process_now(101);
  }
  // The configuration lives until the process ends: the host and its
  // plug-ins keep reading it.
  static const config::AppConfig config = std::move(**built);
  built_config = &config;

  auto host = builder.build(config, {}, working_folder());
  if (!host) {
    startup->set_ready();
    host::show_startup_error(host.error().message);
    return;
  }
  if (!*host) return;

  (*host)->run(guard_close);
  startup->set_ready();
  // The loop has ended: the process ends here, without waiting for workers
  // that may still be busy (their results have nowhere to go).
  platform::end_process_now(0);
}

}  // namespace vm::app
