/*
 * Turns the update record into the JSON the page receives, and carries out the requests that only
 * read or adjust that record. Each request locks the shared data, fails if it is poisoned, and
 * checks its conditions before changing anything; the two that change it answer an inactive
 * updater with the unchanged record. Changes end in publish_update_state, which numbers the
 * record, emits it and returns the same copy to the caller.
 */
#include "update_state.h"

#include "base/json.h"
#include "preferences.h"

namespace vm::updater {

std::string_view channel_text(UpdateChannel channel) {
  switch (channel) {
    case UpdateChannel::kDirect:
      return "direct";
    case UpdateChannel::kMicrosoftStore:
      return "microsoftStore";
  }
  // Reached only by a value outside the enumerators. Leaving out a default lets compilers warn
  // when a new one is not handled.
  return "direct";
}

std::string_view phase_text(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::kIdle:
      return "idle";
    case UpdatePhase::kChecking:
      return "checking";
    case UpdatePhase::kUpToDate:
      return "upToDate";
    case UpdatePhase::kAvailable:
      return "available";
    case UpdatePhase::kDownloading:
      return "downloading";
    case UpdatePhase::kReady:
      return "ready";
    case UpdatePhase::kInstalling:
      return "installing";
    case UpdatePhase::kError:
      return "error";
    case UpdatePhase::kNotConfigured:
      return "notConfigured";
    case UpdatePhase::kStoreManaged:
      return "storeManaged";
  }
  // An unknown value is shown as an error, not as a working phase.
  return "error";
}

std::string_view error_code_text(UpdateErrorCode code) {
  switch (code) {
    case UpdateErrorCode::kConfigInvalid:
      return "configInvalid";
    case UpdateErrorCode::kCheckFailed:
      return "checkFailed";
    case UpdateErrorCode::kDownloadFailed:
      return "downloadFailed";
    case UpdateErrorCode::kVerifyFailed:
      return "verifyFailed";
    case UpdateErrorCode::kStorageFailed:
      return "storageFailed";
    case UpdateErrorCode::kInstallFailed:
      return "installFailed";
    case UpdateErrorCode::kOtherInstance:
      return "otherInstance";
    case UpdateErrorCode::kBusy:
      return "busy";
  }
  return "checkFailed";
}

// Absent values are written as null, so the keys are the same for every record.
std::string update_state_to_json(const UpdateState& state) {
  vm::Json json = vm::Json::object();
  json["revision"] = state.revision;
  json["channel"] = channel_text(state.channel);
  json["phase"] = phase_text(state.phase);
  json["currentVersion"] = state.current_version;
  json["version"] = vm::json_or_null(state.version);
  json["notes"] = vm::json_or_null(state.notes);
  json["downloadedBytes"] = state.downloaded_bytes;
  json["totalBytes"] = vm::json_or_null(state.total_bytes);
  json["skipped"] = state.skipped;
  json["installOnExit"] = state.install_on_exit;
  // The code must become text first: kBusy gives "busy", no code gives null.
  json["errorCode"] = state.error_code ? vm::Json(error_code_text(*state.error_code)) : vm::Json(nullptr);
  return vm::to_compact_json(json);
}

// Both are needed: the direct channel and a key to verify packages with.
bool is_active(const UpdatesData& data) {
  return data.state.channel == UpdateChannel::kDirect && data.update_key.has_value();
}

// The caller must hold the lock on the record. The revision rises before the copy is made, so
// event and answer carry the same number.
UpdateState publish_update_state(UpdateState& state, vm::EventSink& events) {
  ++state.revision;
  UpdateState copy = state;
  // A page that does not listen misses the event; the change stays made.
  (void)events.emit(kUpdateStateEvent, update_state_to_json(copy));
  return copy;
}

// The code is replaced each time; nullopt clears an earlier one.
UpdateState set_update_phase(UpdateState& state, UpdatePhase phase, std::optional<UpdateErrorCode> error_code,
                             vm::EventSink& events) {
  state.phase = phase;
  state.error_code = error_code;
  return publish_update_state(state, events);
}

vm::Result<UpdateState> get_update_state(Updates& updates) {
  auto data = updates.lock();
  if (data.poisoned()) return vm::fail(std::string(kStateUnavailable));
  return data->state;
}

vm::Result<UpdateState> skip_update(Updates& updates, vm::EventSink& events) {
  auto data = updates.lock();
  if (data.poisoned()) return vm::fail(std::string(kStateUnavailable));
  if (!is_active(*data)) return data->state;
  UpdateState& state = data->state;
  // Phase, release and version are separate fields, and the version is dereferenced below.
  if (state.phase != UpdatePhase::kAvailable || !data->pending_update || !state.version) {
    return vm::fail(std::string(kNotAvailable));
  }
  // The phase stays "available" and the pending release is kept either way,
  // so the offered version can still be downloaded.
  if (!write_update_preferences(*updates.context().fs, data->preferences_path, *state.version)) {
    // A failed write is a successful answer carrying a code. The skip is not noted in memory, so
    // it never claims what was not stored.
    return set_update_phase(state, UpdatePhase::kAvailable, UpdateErrorCode::kStorageFailed, events);
  }
  data->skipped_version = *state.version;
  state.skipped = true;
  state.error_code.reset();
  return publish_update_state(state, events);
}

vm::Result<UpdateState> set_update_install_on_exit(Updates& updates, vm::EventSink& events, bool enabled) {
  auto data = updates.lock();
  if (data.poisoned()) return vm::fail(std::string(kStateUnavailable));
  if (!is_active(*data)) return data->state;
  UpdateState& state = data->state;
  // The phase alone is not enough, since the package may be gone.
  if (state.phase != UpdatePhase::kReady || data->package == nullptr) return vm::fail(std::string(kNotReady));
  // Not compared with the old value, so repeating a choice publishes again.
  state.install_on_exit = enabled;
  state.error_code.reset();
  return publish_update_state(state, events);
}

}  // namespace vm::updater
