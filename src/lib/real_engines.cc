/*
 * Builds the table of functions that carry out the program's commands, each tying a command to the
 * scan, drive, copy, diagnostic or maintenance code and turning its result into an EngineReply:
 * JSON text on success, otherwise the error. The lambdas refer to the caller's file system and
 * volume source, so both must outlive the table and every run made from it. Copy and maintenance
 * preview work in two stages: a reader checks the parsed argument and returns a run that owns the
 * request, and the work starts only when that run is called with a cancel flag and an event sink.
 */
#include "engines.h"

#include "base/json.h"
#include "copy/copy_records.h"
#include "copy/prepare_copy.h"
#include "diagnostic/diagnostic_folder.h"
#include "diagnostic/root/diagnostic_root.h"
#include "drives/drives.h"
#include "pending_maintenance.h"
#include "platform/clock.h"
#include "platform/volumes.h"
#include "scan/library_scan.h"
#include "scan/scan_folder.h"

namespace vm::app {
namespace {

// The error is handed over whole instead of being rebuilt with vm::fail, so what it carries beside
// its text survives. A copy into an existing folder, for example, is answered with both `message`
// and `folder`.
EngineReply copy_reply(vm::copy::CopyOutcome<vm::copy::CopyResult> result) {
  if (!result) return std::unexpected(std::move(result).error());
  return vm::to_compact_json(vm::copy::copy_result_to_json(*result));
}

// A maintenance record as its reply, or the body's error text.
template <class Record, class ToJson>
EngineReply maintenance_reply(vm::Result<Record> result, ToJson to_json) {
  if (!result) return vm::fail(std::move(result).error());
  return vm::to_compact_json(to_json(*result));
}

}  // namespace

Engines real_engines(platform::FileSystem& fs, platform::VolumeSource& volumes) {
  Engines engines;
  engines.scan_library = [&fs](std::string path) -> EngineReply {
    auto scan = vm::scan::scan_folder(fs, path);
    if (!scan) return vm::fail(std::move(scan).error());
    // The writer's result already serves as the reply here, so it does not pass through
    // to_compact_json as the others do.
    return vm::scan::library_scan_to_json(*scan);
  };
  engines.list_drives = [&volumes]() -> EngineReply {
    return vm::to_compact_json(vm::drives::drives_to_json(vm::drives::list_drives_core(volumes)));
  };
  engines.identify_device = [&fs, &volumes](std::string path) -> EngineReply {
    auto drive = vm::drives::identify_device_core(fs, volumes, path);
    if (!drive) return vm::fail(std::move(drive).error());
    return vm::to_compact_json(vm::drives::drive_to_json(*drive));
  };
  // The parsed argument object holds one value per key (a repeated key has
  // replaced the earlier one), so the reader of parsed values applies.
  engines.read_prepare_request = [&fs, &volumes](const vm::Json& value) -> vm::Result<CopyRun> {
    auto request = vm::copy::read_prepare_request(value);
    if (!request) return vm::fail(std::move(request).error());
    // The request is moved into the run, which may therefore outlive `value`. `mutable` lets the
    // body move it on into prepare_copy, so a run is good for one call: a second would find a
    // moved-from request.
    return CopyRun([&fs, &volumes, request = std::move(*request)](const vm::CancelFlag& cancel,
                                                                   vm::EventSink& events) mutable {
      return copy_reply(
          vm::copy::prepare_copy(fs, volumes, platform::system_clock(), std::move(request), cancel, events));
    });
  };
  // Only checks the argument; the parsed volume is dropped. The diagnostic engines below take the
  // raw JSON and read it again, so this serves a caller that wants to refuse a bad value before
  // any work begins.
  engines.read_target_volume = [](const vm::Json& value) -> vm::Result<void> {
    auto volume = vm::copy::read_target_volume(value);
    if (!volume) return vm::fail(std::move(volume).error());
    return {};
  };
  engines.create_diagnostic = [&fs, &volumes](std::string target_path, std::string folder_name,
                                              vm::Json target_volume, const vm::CancelFlag& cancel,
                                              vm::EventSink& events) -> EngineReply {
    auto volume = vm::copy::read_target_volume(target_volume);
    if (!volume) return vm::fail(std::move(volume).error());
    return copy_reply(vm::diagnostic::create_diagnostic_folder(fs, volumes, platform::system_clock(), target_path,
                                                               folder_name, cancel, events, std::move(*volume)));
  };
  engines.create_diagnostic_at_root = [&fs, &volumes](std::string target_path, vm::Json target_volume,
                                                      const vm::CancelFlag& cancel,
                                                      vm::EventSink& events) -> EngineReply {
    auto volume = vm::copy::read_target_volume(target_volume);
    if (!volume) return vm::fail(std::move(volume).error());
    return copy_reply(
        vm::diagnostic::create_diagnostic_at_root_core(fs, volumes, target_path, *volume, cancel, events));
  };

  // The lambdas below copy this struct. It is a local, so a reference to it would dangle once
  // real_engines returns.
  const MaintenanceServices services{fs, volumes, platform::system_clock()};
  engines.maintenance_status = [services](std::string source_root) {
    return maintenance_reply(get_maintenance_status_task(services, std::move(source_root)),
                             vm::maintenance::maintenance_status_to_json);
  };
  engines.read_maintenance_request = [services](const vm::Json& value) -> vm::Result<MaintenancePreviewRun> {
    auto request = read_maintenance_request(value);
    if (!request) return vm::fail(std::move(request).error());
    // Unlike the copy run, this one passes its request on without moving it, so the stored request
    // stays intact after a call.
    return MaintenancePreviewRun([services, request = std::move(*request)](
                                     const vm::CancelFlag& cancel, PendingMaintenance& pending, vm::EventSink& events) {
      return maintenance_reply(preview_maintenance_task(services, request, cancel, pending, events),
                               vm::maintenance::maintenance_preview_to_json);
    });
  };
  // The caller passes `pending` to both preview and apply, and the token from the preview's reply
  // says which plan is meant.
  engines.apply_maintenance = [services](std::string token, const vm::CancelFlag& cancel, PendingMaintenance& pending,
                                         vm::EventSink& events) {
    return maintenance_reply(apply_maintenance_task(services, std::move(token), cancel, pending, events),
                             vm::maintenance::maintenance_result_to_json);
  };
  // Takes the folder instead of a token, so a restore needs no preview before it.
  engines.restore_maintenance = [services](std::string source_root, const vm::CancelFlag& cancel,
                                           PendingMaintenance& pending, vm::EventSink& events) {
    return maintenance_reply(restore_maintenance_task(services, std::move(source_root), cancel, pending, events),
                             vm::maintenance::maintenance_result_to_json);
  };
  return engines;
}

}  // namespace vm::app
