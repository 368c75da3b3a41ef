#pragma once
// The updater's one state record, the shared `Updates` that holds it, and
// the two ways every change reaches the page.
//
// Every change of the record is made with the `Updates` lock held and is
// published before the lock is released: the revision is raised by one, a
// copy is taken and sent as the event "update-state", and the copy is what
// the command returns. Because the event leaves while the lock is held,
// events leave in revision order whatever thread makes the change. Nothing
// is changed without a publication and nothing is published without a
// raised revision.
//
// The updater is active only on channel "direct" with a public key (the
// start ended in phase "idle"); an inactive updater keeps its start phase
// for the life of the process and every command returns the record as it is.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_config.h"
#include "base/event_sink.h"
#include "base/poison_mutex.h"
#include "base/result.h"
#include "install_system.h"
#include "platform/file_system.h"
#include "release_check.h"
#include "updater_config.h"

namespace vm::updater {

inline constexpr std::string_view kUpdateStateEvent = "update-state";

enum class UpdateChannel { kDirect, kMicrosoftStore };

enum class UpdatePhase {
  kIdle,
  kChecking,
  kUpToDate,
  kAvailable,
  kDownloading,
  kReady,
  kInstalling,
  kError,
  kNotConfigured,
  kStoreManaged,
};

// The failures that are stored in the record (errorCode).
enum class UpdateErrorCode {
  kConfigInvalid,
  kCheckFailed,
  kDownloadFailed,
  kVerifyFailed,
  kStorageFailed,
  kInstallFailed,
  kOtherInstance,
  kBusy,
};

// The texts of the record's JSON form ("direct", "upToDate", "checkFailed").
std::string_view channel_text(UpdateChannel channel);
std::string_view phase_text(UpdatePhase phase);
std::string_view error_code_text(UpdateErrorCode code);

// Codes with which an updater command is refused; the command's error text
// is then the code itself.
inline constexpr std::string_view kStateUnavailable = "stateUnavailable";
inline constexpr std::string_view kNotAvailable = "notAvailable";
inline constexpr std::string_view kNotReady = "notReady";
inline constexpr std::string_view kBusyRefusal = "busy";
inline constexpr std::string_view kOtherInstanceRefusal = "otherInstance";
inline constexpr std::string_view kInstallFailedRefusal = "installFailed";

// Notes longer than this many characters (Unicode scalar values) are cut.
inline constexpr std::size_t kMaxNotesCharacters = 12'000;

struct UpdateState {
  std::uint64_t revision = 0;
  UpdateChannel channel = UpdateChannel::kDirect;
  UpdatePhase phase = UpdatePhase::kIdle;
  std::string current_version;
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  bool skipped = false;
  bool install_on_exit = false;
  std::optional<UpdateErrorCode> error_code;

  bool operator==(const UpdateState&) const = default;
};

// Compact JSON with the keys in this order: revision, channel, phase,
// currentVersion, version, notes, downloadedBytes, totalBytes, skipped,
// installOnExit, errorCode; absent values are written as null.
std::string update_state_to_json(const UpdateState& state);

// The downloaded, verified installer package; shared with an install task
// and never changed once held.
using UpdatePackage = std::shared_ptr<const std::vector<std::byte>>;

// What the `Updates` lock guards.
struct UpdatesData {
  UpdateState state;
  // The release found by the last successful check; dropped when a check
  // starts.
  std::optional<ReleaseRecord> pending_update;
  // The trimmed public-key text of a valid configuration; absent when the
  // updater is not active. Never changes after start.
  std::optional<std::string> update_key;
  // The version the person chose to skip.
  std::optional<std::string> skipped_version;
  // Full path of update-preferences.json; absent on a store copy and when
  // the data folder is unknown. Never changes after start.
  std::optional<std::string> preferences_path;
  UpdatePackage package;
};

// True on channel "direct" with a public key.
bool is_active(const UpdatesData& data);

// What the updater keeps from its start for the rest of the process,
// beside the guarded state: never changed, so read without the lock.
struct UpdaterContext {
  // The file layer through which update-preferences.json is written.
  platform::FileSystem* fs = nullptr;
  // The updater plug-in: the configuration it read, present only when the
  // start registered it (phase "idle").
  std::optional<UpdaterPluginConfig> plugin;
  // The running version, for the release check's comparison.
  config::SemanticVersion current_version;
  // How the updater reaches the network: the check's time limit and
  // platform key, the largest package, and the tests' certificate
  // authority (for every request of the updater, downloads included).
  ReleaseCheckSettings check_settings;
  // How the install reaches the system.
  InstallSystem install;
};

// The updater's shared state, registered with the host by the start.
class Updates {
 public:
  using Guard = vm::PoisonMutex<UpdatesData>::Guard;

  Updates(UpdatesData data, UpdaterContext context)
      : data_(std::move(data)), context_(std::move(context)) {}
  Updates(const Updates&) = delete;
  Updates& operator=(const Updates&) = delete;

  // Blocks until the lock is free. Callers test guard.poisoned() first and
  // refuse with kStateUnavailable (changing nothing) when it is set.
  [[nodiscard]] Guard lock() { return data_.lock(); }
  const UpdaterContext& context() const { return context_; }

 private:
  vm::PoisonMutex<UpdatesData> data_;
  const UpdaterContext context_;
};

// Raises the record's revision by one, sends a copy as "update-state" to
// `events` and returns the copy. A failed emission is ignored. Call with the
// `Updates` lock held.
UpdateState publish_update_state(UpdateState& state, vm::EventSink& events);

// Sets phase and errorCode, then does what publish_update_state does.
UpdateState set_update_phase(UpdateState& state, UpdatePhase phase, std::optional<UpdateErrorCode> error_code,
                             vm::EventSink& events);

// The commands of the page. Each answers the whole record, or fails with one
// of the refusal codes as its error text; a poisoned lock gives
// kStateUnavailable before any other test. Main thread.
//
// get_update_state: a copy of the record, on every channel and in every
// phase; nothing is published.
vm::Result<UpdateState> get_update_state(Updates& updates);
// skip_update: in phase "available" with a pending release, writes its
// version to the preferences file and publishes skipped true (or, when the
// write fails, errorCode "storageFailed" with skipped unchanged); any other
// phase of an active updater fails with kNotAvailable.
vm::Result<UpdateState> skip_update(Updates& updates, vm::EventSink& events);
// set_update_install_on_exit: in phase "ready" with a package, sets
// installOnExit to `enabled`, clears errorCode and publishes (even when the
// value stays the same); any other phase fails with kNotReady.
vm::Result<UpdateState> set_update_install_on_exit(Updates& updates, vm::EventSink& events, bool enabled);

}  // namespace vm::updater
