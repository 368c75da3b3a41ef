#include "engines.h"

#include "scan/library_scan.h"
#include "scan/scan_folder.h"

namespace vm::app {
namespace {

EngineReply missing() { return vm::fail(std::string(kEngineMissingText)); }

}  // namespace

Engines real_engines(platform::FileSystem& fs) {
  Engines engines;
  engines.scan_library = [&fs](std::string path) -> EngineReply {
    auto scan = vm::scan::scan_folder(fs, path);
    if (!scan) return vm::fail(std::move(scan).error());
    return vm::scan::library_scan_to_json(*scan);
  };
  engines.list_drives = [] { return missing(); };
  engines.identify_device = [](std::string) { return missing(); };
  // Until the copy engine lands, a well-formed request is accepted and then
  // answered with the missing-engine text.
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
