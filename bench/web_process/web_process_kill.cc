// One trial of the web-process benchmark (run.sh beside it): the real host
// over the real dispatcher, engines and page, under the display in
// $DISPLAY. A web process of the page is killed, as the kernel's
// out-of-memory killer would, DELAY_MS after it appeared: the page's first
// one ("first"), or ("reloaded") the one the host starts for the page
// after the first one was killed once the page had loaded. The host loads
// the page again RELOAD_WAIT_MS after each end. Prints one line: what
// became of the program and when (milliseconds since the start). Exit code
// 0 once the page loaded after the last kill has called frontend_ready; 3
// when it has not within a minute; 4 when no web process appeared; 2 on
// misuse. A crash of the program ends it by its signal.
// Usage: vm_web_process_kill first|reloaded DELAY_MS RELOAD_WAIT_MS

#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "app/app_config.h"
#include "app_state.h"
#include "assets/asset_set.h"
#include "dispatcher.h"
#include "engines.h"
#include "host.h"
#include "host_testing.h"
#include "outbound_queue.h"
#include "pending_maintenance.h"
#include "platform/file_system.h"

namespace {

using Clock = std::chrono::steady_clock;

// A live web process of this program other than `other`: one named
// WebKitWebProcess below it.
pid_t find_web_process(pid_t other = 0) {
  std::map<pid_t, std::pair<pid_t, bool>> processes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file(entry.path() / "stat");
    std::stringstream text;
    text << file.rdbuf();
    const std::string stat = text.str();
    const std::size_t open = stat.find('(');
    const std::size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    const bool web = stat[close + 2] != 'Z' && stat.compare(open + 1, close - open - 1, "WebKitWebProces") == 0;
    processes[static_cast<pid_t>(std::atol(name.c_str()))] = {static_cast<pid_t>(std::atol(stat.c_str() + close + 4)), web};
  }
  for (const auto& [pid, process] : processes) {
    if (!process.second || pid == other) continue;
    for (pid_t above = process.first; above > 1; above = processes.count(above) ? processes[above].first : 0) {
      if (above == getpid()) return pid;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::string(argv[1]) != "first" && std::string(argv[1]) != "reloaded")) {
    std::fprintf(stderr, "usage: %s first|reloaded DELAY_MS RELOAD_WAIT_MS\n", argv[0]);
    return 2;
  }
  const bool reloaded = std::string(argv[1]) == "reloaded";
  const auto delay = std::chrono::milliseconds(std::atol(argv[2]));
  const unsigned reload_wait = static_cast<unsigned>(std::atol(argv[3]));
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display\n");
    return 2;
  }
  const Clock::time_point start = Clock::now();
  auto since_start = [start](Clock::time_point at) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(at - start).count());
  };

  static const vm::config::AppConfig config = *vm::config::build_app_config(vm::assets::embedded_page_assets());
  vm::app::AppState state;
  vm::app::OutboundQueue outbound;
  vm::host::HostBuilder builder;
  state.register_startup(std::make_shared<vm::app::Startup>());
  state.register_operations(vm::app::Operations::create());
  state.register_pending_maintenance(std::make_shared<vm::app::PendingMaintenance>());
  vm::app::Dispatcher dispatcher(state, builder.window_control(), outbound,
                                 vm::app::real_engines(platform::real_file_system()));
  // frontend_ready calls, and the ends of the page's web processes that
  // the host has seen (main thread): a page whose frontend_ready comes
  // after the last end is the page loaded again.
  std::atomic<int> ready{0};
  int ends = 0;
  const int last_end = reloaded ? 2 : 1;
  builder.set_outbound(outbound);
  builder.set_reply_observer([&dispatcher](std::uint64_t id, bool delivered, bool ok, std::string json) {
    dispatcher.reply_settled(id, delivered, ok, std::move(json));
  });
  Clock::time_point back_at{};
  builder.set_command_handler([&](std::uint64_t id, std::string_view command, vm::app::PageText args) {
    if (command == "frontend_ready") {
      ++ready;
      if (ends == last_end && back_at == Clock::time_point{}) back_at = Clock::now();
    }
    return dispatcher.dispatch(id, command, std::move(args));
  });
  auto built = builder.build(config);
  if (!built || !*built) {
    std::fprintf(stderr, "the host was not built\n");
    return 2;
  }
  std::unique_ptr<vm::host::Host> host = std::move(*built);
  vm::host::HostTesting::set_page_reload_wait(*host, reload_wait);
  g_signal_connect(vm::host::HostTesting::view(*host), "web-process-terminated",
                   G_CALLBACK(+[](GtkWidget*, gint, gpointer count) { ++*static_cast<int*>(count); }), &ends);

  // Off the main thread, which runs the loop meanwhile: each web process
  // found as soon as it appears.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
  auto appear = [&](pid_t other) {
    pid_t pid = 0;
    while ((pid = find_web_process(other)) == 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return pid;
  };
  std::atomic<bool> found{false};
  Clock::time_point appeared_at{};
  Clock::time_point killed_at{};
  std::thread killer([&] {
    pid_t pid = appear(0);
    if (pid == 0) return;
    if (reloaded) {
      // The page's first web process, once the page has loaded.
      while (ready == 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      kill(pid, SIGKILL);
      pid = appear(pid);
      if (pid == 0) return;
    }
    appeared_at = Clock::now();
    found = true;
    std::this_thread::sleep_for(delay);
    killed_at = Clock::now();
    kill(pid, SIGKILL);
  });

  vm::host::HostTesting::start(*host);
  while (back_at == Clock::time_point{} && Clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  killer.join();
  int code = 0;
  if (!found) {
    std::printf("no web process appeared\n");
    code = 4;
  } else if (back_at == Clock::time_point{}) {
    std::printf("hung: web process at %lld ms, killed at %lld ms, no page since\n", since_start(appeared_at),
                since_start(killed_at));
    code = 3;
  } else {
    std::printf("survived: web process at %lld ms, killed at %lld ms, page back at %lld ms\n",
                since_start(appeared_at), since_start(killed_at), since_start(back_at));
  }
  std::fflush(stdout);
  // The trial is over: nothing of the window is taken down.
  std::_Exit(code);
}
