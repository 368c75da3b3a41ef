#include "engines.h"

namespace vm::app {
namespace {

EngineReply missing() { return vm::fail(std::string(kEngineMissingText)); }

}  // namespace

Engines real_engines(platform::FileSystem& fs) {
  (void)fs;
  Engines engines;
  engines.scan_library = [](std::string) { return missing(); };
  engines.list_drives = [] { return missing(); };
  engines.identify_device = [](std::string) { return missing(); };
  engines.read_prepare_request = [](const vm::Json&) -> vm::Result<CopyRun> {
    return CopyRun([](const vm::CancelFlag&, vm::EventSink&) { return missing(); });
  };
  engines.create_diagnostic = [](std::string, std::string, const vm::CancelFlag&, vm::EventSink&) {
    return missing();
  };
  engines.create_diagnostic_at_root = [](std::string, const vm::CancelFlag&, vm::EventSink&) {
    return missing();
  };
  return engines;
}

}  // namespace vm::app
