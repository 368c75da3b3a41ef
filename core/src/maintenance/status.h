#pragma once
// The maintenance status of a chosen folder (the root), the body of
// `get_maintenance_status`: whether it has a journal, whether the newest
// sealed run finished, is unfinished (and needs recovery) or was restored,
// whether a restore is possible, and where the run's record lies. Only
// reads. Runs on the calling blocking worker; no locks.

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "maintenance/stored_identity.h"

namespace vm::maintenance {

// JSON keys, in this order: state, canRestore, recordPath, canRename.
struct MaintenanceStatus {
  // "none", "complete", "incomplete" or "restored".
  std::string state;
  bool can_restore = false;
  // Display path of the newest sealed run's record.json; absent without a
  // journal.
  std::optional<std::string> record_path;
  // False where the root's drive cannot rename without the risk of
  // replacing (can_rename_without_replacing: a FUSE driver), so that an
  // apply or a restore there would be refused at its first rename: told
  // ahead, before anything is tried.
  bool can_rename = true;
  bool operator==(const MaintenanceStatus&) const = default;
};

// require_folder of `root` (its texts pass through; its canonical path is
// the root from then on), the root's chain held, check_scope of the root
// alone, load_journal; their errors pass through (a damaged journal or a
// root that is not the run's is an error, not a state). Then:
//   no journal                                   "none"        false  null
//   newest run restored                          "restored"    false  its record
//   complete, no restore begun, no open intent   "complete"    true   its record
//   anything else                                "incomplete"  true   its record
// "incomplete" is exactly when apply refuses a new plan (recoveryRequired).
// can_rename is read of the held root; where that reading fails it stays
// true, and the apply's first rename finds it out as before.
vm::Result<MaintenanceStatus> maintenance_status(IdentityReader& ids, std::string_view root);

// {"state":...,"canRestore":...,"recordPath":... or null,"canRename":...}.
vm::Json maintenance_status_to_json(MaintenanceStatus status);

}  // namespace vm::maintenance
