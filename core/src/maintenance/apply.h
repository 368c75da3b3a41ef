#pragma once
// Applying a previewed plan: everything the preview checked is proven again
// (the folder, its journal, the names the plan needs, every file's identity,
// size and SHA-256), then a new sealed run is created, the scope files are
// written and the files are renamed in two journaled passes, first to their
// temporary names, then to their new names. A final re-read through the
// handles held since the first check, and Complete, close the run. Nothing
// is ever undone automatically: restore is the way back.
//
// What the folder's journal holds when apply stops:
//   before create_run                nothing of this apply
//   in create_run                    an unsealed run folder, which never counts
//   after the seal                   an incomplete run: status "incomplete",
//                                    preview and apply refuse, restore brings
//                                    every file back
//   success                          the run, every rename journaled, Complete
//
// Errors are maintenance texts and the path rules' texts, passed through.
// Runs on the calling blocking worker; takes no lock. Every folder, file and
// events file opened is closed before it returns.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/event_sink.h"
#include "base/json.h"
#include "base/result.h"
#include "maintenance/file_identity.h"
#include "maintenance/journal/storage.h"
#include "maintenance/preview.h"
#include "maintenance/stored_identity.h"

namespace vm::maintenance {

// The result of apply and of restore. JSON keys, in this order: sourceRoot,
// filesRenamed, verified, recordPath.
struct MaintenanceResult {
  std::string source_root;     // display path of the chosen folder
  // Apply: entries whose new name differs from the old one; restore: files
  // that had to be moved back.
  std::uint64_t files_renamed = 0;
  bool verified = false;       // true in every result
  std::string record_path;     // display path of the run's record.json
};

vm::Json maintenance_result_to_json(const MaintenanceResult& result);

// Every file of the state at its current name, opened for renaming and
// fingerprinted in entry order (cancel polled before each): it must equal
// the state's fingerprint in all four parts, and no identity may come twice
// (changed). The handles in entry order, those of one folder sharing its
// descriptor; on failure every one is closed.
vm::Result<std::vector<RenameHandle>> verify_current_files(IdentityReader& ids, std::string_view root,
                                                           const JournalState& state, const vm::CancelFlag& cancel);

// How a run ends: apply leaves every file at its `to` and appends Complete,
// restore at its `from` and appends Restored.
enum class RunEnd { kApplied, kRestored };

// The final check of a run: every file re-read through its kept handle must
// equal its state's fingerprint, stand at the end's name in the state and on
// disk (changed otherwise; a lookup's error unchanged), one "verifying"
// event each; then cancelled, the closing event, and the result (apply's
// filesRenamed; restore replaces it with its own count).
vm::Result<MaintenanceResult> verify_finished_run(IdentityReader& ids, std::string_view root, JournalState& state,
                                                  EventsFile& events, std::vector<RenameHandle>& handles, RunEnd end,
                                                  const vm::CancelFlag& cancel, vm::EventSink& sink);

// Applies the plan, in this order: cancelled; require_folder of its root;
// pin_plan_folders; check_scope with the entries; the root's identity must
// be the record's (changed); load_journal, whose revision must be the one
// the preview saw (stalePlan); the recovery rule (recoveryRequired);
// check_plan_collisions; verify_current_files, keeping one handle per
// file; check_journal_bounds; create_run; write_scope; open_events_file;
// the first pass (each file whose name changes to its temporary name), the
// second (each file not yet at its new name to it), one "renaming" event
// per entry and pass; verify_finished_run.
vm::Result<MaintenanceResult> apply_rename_plan(IdentityReader& ids, MaintenancePlan plan,
                                                const vm::CancelFlag& cancel, vm::EventSink& sink);

}  // namespace vm::maintenance
