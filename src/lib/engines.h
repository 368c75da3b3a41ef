#pragma once
// The engines behind the file commands, as the dispatcher calls them. Each is
// called once per command on a thread of the blocking pool and answers the
// reply's record as compact JSON, or the engine's error text (passed to the
// page unchanged). Tests bind fakes; real_engines() binds the copy core.
//
// An engine may throw: the command then answers with its own lead-in and the
// exception's text, and a write command's slot is freed all the same.

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "app_state.h"
#include "base/cancel.h"
#include "base/event_sink.h"
#include "base/json.h"
#include "base/result.h"
#include "copy/copy_records.h"
#include "platform/file_system.h"
#include "platform/volumes.h"

namespace vm::app {

// An engine's failure: its text and, for a copy or test-clip write, the
// folder it left behind or found existing, which the reply gives beside
// the text (the text quotes a long path shortened).
using EngineFailure = vm::copy::CopyFailure;

// The failure's reply: its text as a JSON string, or, where it names a
// folder, the object {"message": text, "folder": path}.
inline std::string failure_reply_json(const EngineFailure& failure) {
  if (!failure.folder) return vm::json_quote(failure.message);
  return vm::to_compact_json(vm::Json{{"message", failure.message}, {"folder", *failure.folder}});
}

// The record as compact JSON, or the engine's failure.
using EngineReply = std::expected<std::string, EngineFailure>;

// A copy request that the argument reader accepted, bound to the copy engine
// and waiting for the write slot. It runs once.
using CopyRun =
    std::move_only_function<EngineReply(const vm::CancelFlag& cancel, vm::EventSink& events)>;

// A maintenance preview whose request the argument reader accepted, waiting
// for the write slot. It runs once, with the operation's flag and the
// pending plan's holder.
using MaintenancePreviewRun =
    std::function<EngineReply(const vm::CancelFlag& cancel, PendingMaintenance& pending, vm::EventSink& events)>;
// apply_maintenance (given the token) and restore_maintenance (given the
// source root).
using MaintenanceRun = std::function<EngineReply(std::string text, const vm::CancelFlag& cancel,
                                                 PendingMaintenance& pending, vm::EventSink& events)>;

struct Engines {
  // The source-folder scan of `path`, exactly as the page sent it.
  std::function<EngineReply(std::string path)> scan_library;
  // Every volume, in the enumeration's order (a JSON array, maybe empty).
  std::function<EngineReply()> list_drives;
  // The volume that holds the existing folder `path`.
  std::function<EngineReply(std::string path)> identify_device;
  // Reads the `request` argument of prepare_usb. Its error is the reader's
  // text, which the dispatcher turns into the argument error before any
  // slot is taken; on success, the copy ready to run.
  std::function<vm::Result<CopyRun>(const vm::Json& request)> read_prepare_request;
  // Checks the `targetVolume` argument of the two test-clip writes (present
  // and not null: the drive chosen as their destination). Its error is the
  // reader's text, which the dispatcher turns into the argument error
  // before any slot is taken.
  std::function<vm::Result<void>(const vm::Json& target_volume)> read_target_volume;
  // The four test tracks in the new folder `folder_name` inside
  // `target_path`. `target_volume` is the argument as the page sent it,
  // accepted by read_target_volume, or null for a folder destination.
  std::function<EngineReply(std::string target_path, std::string folder_name, vm::Json target_volume,
                            const vm::CancelFlag& cancel, vm::EventSink& events)>
      create_diagnostic;
  // The four test tracks and their manifest straight into `target_path`;
  // `target_volume` as above.
  std::function<EngineReply(std::string target_path, vm::Json target_volume, const vm::CancelFlag& cancel,
                            vm::EventSink& events)>
      create_diagnostic_at_root;
  // The maintenance status of `source_root`.
  std::function<EngineReply(std::string source_root)> maintenance_status;
  // Reads the `request` argument of preview_maintenance, like
  // read_prepare_request; on success the preview ready to run.
  std::function<vm::Result<MaintenancePreviewRun>(const vm::Json& request)> read_maintenance_request;
  MaintenanceRun apply_maintenance;
  MaintenanceRun restore_maintenance;
};

// The program's engines over `fs` and `volumes`, which must outlive every
// command; the clock is this build's real one.
Engines real_engines(platform::FileSystem& fs, platform::VolumeSource& volumes = platform::real_volume_source());

}  // namespace vm::app
