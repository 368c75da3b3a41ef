#pragma once
// Restoring the newest sealed run of a folder: every file of that run gets
// its old (`from`) name back. It undoes a completed apply, and brings back
// the files of an apply or a restore that a failure, a cancel or the end of
// the program interrupted, working from the journal alone.
//
// Where a file can be when restore starts, and what the passes do:
//   from        nothing            nothing
//   undo        nothing            undo -> from
//   temporary   temporary -> undo  undo -> from
//   to          to -> undo         undo -> from
// A restore that stops before its events file exists wrote nothing; after
// that the run is "incomplete" until a later restore finishes it. Only the
// newest sealed run is ever restored.
//
// Errors are maintenance texts and the path rules' texts, passed through.
// Runs on the calling blocking worker; takes no lock. Every folder, file and
// events file opened is closed before it returns.

#include <string_view>

#include "base/cancel.h"
#include "base/event_sink.h"
#include "base/result.h"
#include "maintenance/apply.h"
#include "maintenance/stored_identity.h"

namespace vm::maintenance {

// Restores, in this order: cancelled; require_folder of `source_root`;
// load_journal (no sealed run, or its newest run restored:
// nothingToRestore); pin_plan_folders of the run's entries; check_scope;
// resolve_pending_intent; the count of files away from their old names
// (filesRenamed); verify_current_files; for every entry its old and undo
// names, case-blind, held by nothing but the run's own files at their
// current names (collision), each folder listed once; a new events file,
// a Resolved for a settled intent, Restoring; the first pass (each file not
// at its old or undo name to its undo name) and the second (each file not at
// its old name to it), one "restoring" event per entry and pass;
// verify_finished_run, which appends Restored.
vm::Result<MaintenanceResult> restore_renames(IdentityReader& ids, std::string_view source_root,
                                              const vm::CancelFlag& cancel, vm::EventSink& sink);

}  // namespace vm::maintenance
