#pragma once
// The shell's side of filename maintenance: the pending plan that a preview
// leaves for apply, and the blocking bodies of the four maintenance
// commands. The command handlers (the dispatcher) read the arguments, take
// the write slot, run a body here on a blocking worker and free the slot as
// soon as it returns, in every outcome.
//
// Rules of the pending plan: every preview drops it before planning and
// stores its own plan (with a new pending token) only when it succeeds;
// every restore drops it before restoring; an apply takes it when its token
// matches, byte for byte, and the plan is gone whatever the apply does
// then; an apply with any other token, or with none pending, fails with
// "maintenance:stale_plan" and leaves it in place. The status touches it
// never. Its lock is held only to clear, take or store, never while a file
// is touched, and never together with the operations registry's.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/cancel.h"
#include "base/event_sink.h"
#include "base/json.h"
#include "base/poison_mutex.h"
#include "base/result.h"
#include "maintenance/apply.h"
#include "maintenance/preview.h"
#include "maintenance/status.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/volumes.h"

namespace vm::app {

// Created empty at start-up and registered as shared state; one per
// process. A lock found poisoned makes every body fail with
// "maintenance:state_unavailable".
class PendingMaintenance {
 public:
  struct State {
    // The pending token and the plan of the newest successful preview.
    std::optional<std::pair<std::string, maintenance::MaintenancePlan>> pending_plan;
    // Plans stored so far in this process.
    std::uint64_t preview_counter = 0;
  };

  // Locks the state; see vm::PoisonMutex.
  [[nodiscard]] vm::PoisonMutex<State>::Guard lock() { return state_.lock(); }

  // Poisons the lock the way a failing holder would, for tests.
  void poison_for_testing();

 private:
  vm::PoisonMutex<State> state_;
};

// With the state locked: counts the plan, makes its pending token (the
// process id and the new count in decimal, "{}-{}", so the first of a
// process ends in "-1"), stores the pair in place of any plan still there,
// and returns the token.
std::string store_pending_plan(PendingMaintenance::State& state, maintenance::MaintenancePlan plan);

// What the bodies work with besides their arguments; each body makes one
// IdentityReader over `fs` and `volumes` for its operation. All must
// outlive every command.
struct MaintenanceServices {
  platform::FileSystem& fs;
  platform::VolumeSource& volumes;
  platform::Clock& clock;
};

// Reads the `request` argument of preview_maintenance: a JSON object with
// exactly sourceRoot (a string) and trackPaths (an array of strings). The
// reader's texts: "invalid type: {found}, expected {what}", "unknown field
// `{key}`, expected `sourceRoot` or `trackPaths`", "missing field `{key}`".
vm::Result<maintenance::MaintenanceRequest> read_maintenance_request(const vm::Json& value);

// preview_maintenance: drops the pending plan, plans (preview_rename_plan),
// builds the preview and stores the plan with its new token, which the
// preview carries. A failed plan leaves nothing pending.
vm::Result<maintenance::MaintenancePreview> preview_maintenance_task(const MaintenanceServices& services,
                                                                     maintenance::MaintenanceRequest request,
                                                                     const vm::CancelFlag& cancel,
                                                                     PendingMaintenance& pending,
                                                                     vm::EventSink& events);

// apply_maintenance: takes the plan whose pending token is `token` and
// applies it (apply_rename_plan).
vm::Result<maintenance::MaintenanceResult> apply_maintenance_task(const MaintenanceServices& services,
                                                                  std::string token, const vm::CancelFlag& cancel,
                                                                  PendingMaintenance& pending,
                                                                  vm::EventSink& events);

// restore_maintenance: drops the pending plan, then restores the newest run
// of `source_root` (restore_renames).
vm::Result<maintenance::MaintenanceResult> restore_maintenance_task(const MaintenanceServices& services,
                                                                    std::string source_root,
                                                                    const vm::CancelFlag& cancel,
                                                                    PendingMaintenance& pending,
                                                                    vm::EventSink& events);

// get_maintenance_status: maintenance_status of `source_root`.
vm::Result<maintenance::MaintenanceStatus> get_maintenance_status_task(const MaintenanceServices& services,
                                                                       std::string source_root);

}  // namespace vm::app
