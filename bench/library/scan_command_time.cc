// The command's own time for the window benchmark: `scan_library` of one
// folder through the program's dispatcher and real engines, from the
// dispatch until its reply (the JSON text the host hands the page) has been
// queued. No window, no page. Prints the milliseconds and the reply's size
// in bytes on one line, or the error text and exit code 1.
// Usage: vm_bench_scan_command FOLDER

#include <chrono>
#include <cstdio>
#include <string>

#include "base/json.h"
#include "dispatcher_bench_support.h"
#include "platform/file_system.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  // As the program does at start: every folder of a scan is held open.
  (void)platform::raise_open_file_limit();
  vm::bench::BenchDispatcher rig(vm::app::real_engines(platform::real_file_system()));

  std::string args = vm::to_compact_json(vm::Json{{"path", argv[1]}});
  auto start = std::chrono::steady_clock::now();
  rig.dispatcher().dispatch(1, "scan_library", args);
  const vm::app::Outbound reply = rig.wait_reply();
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!reply.ok) {
    std::fprintf(stderr, "scan_library failed: %s\n", reply.json.c_str());
    return 1;
  }
  std::printf("%.1f %zu\n", ms, reply.json.size());
  return 0;
}
