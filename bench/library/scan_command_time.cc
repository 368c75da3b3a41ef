// The command's own time for the window benchmark: `scan_library` of one
// folder through the program's dispatcher and real engines, from the
// dispatch until its reply (the JSON text the host hands the page) has been
// queued. No window, no page. Prints the milliseconds and the reply's size
// in bytes on one line, or the error text and exit code 1.
// Usage: vm_bench_scan_command FOLDER

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "app_state.h"
#include "base/json.h"
#include "dispatcher.h"
#include "engines.h"
#include "operations.h"
#include "outbound_queue.h"
#include "pending_maintenance.h"
#include "platform/file_system.h"

namespace {

class NoWindow final : public vm::app::WindowControl {
 public:
  bool has_main() override { return false; }
  vm::Result<void> show_main() override { return vm::fail("no window"); }
  vm::Result<void> unminimize_main() override { return vm::fail("no window"); }
  vm::Result<void> focus_main() override { return vm::fail("no window"); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  // As the program does at start: every folder of a scan is held open.
  (void)platform::raise_open_file_limit();
  vm::app::AppState state;
  state.register_startup(std::make_shared<vm::app::Startup>());
  state.register_operations(vm::app::Operations::create());
  state.register_pending_maintenance(std::make_shared<vm::app::PendingMaintenance>());
  vm::app::OutboundQueue outbound;
  std::mutex mutex;
  std::condition_variable rung;
  bool replied = false;
  outbound.set_wakeup([&] {
    std::lock_guard lock(mutex);
    replied = true;
    rung.notify_all();
  });
  NoWindow window;
  vm::app::Dispatcher dispatcher(state, window, outbound,
                                 vm::app::real_engines(platform::real_file_system()));

  std::string args = vm::to_compact_json(vm::Json{{"path", argv[1]}});
  auto start = std::chrono::steady_clock::now();
  dispatcher.dispatch(1, "scan_library", args);
  {
    std::unique_lock lock(mutex);
    rung.wait(lock, [&] { return replied; });
  }
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  for (const vm::app::Outbound& item : outbound.drain()) {
    if (item.kind != vm::app::Outbound::Kind::kReply) continue;
    if (!item.ok) {
      std::fprintf(stderr, "scan_library failed: %s\n", item.json.c_str());
      return 1;
    }
    std::printf("%.1f %zu\n", ms, item.json.size());
    return 0;
  }
  std::fprintf(stderr, "scan_library gave no reply\n");
  return 1;
}
