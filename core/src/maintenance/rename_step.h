#pragma once
// The journaled rename step: one file of a run moves from where the journal
// says it is to one new relative path, and the journal can tell afterwards
// what happened, whatever stopped the program. Apply moves a file through
// its temporary name to its new name; restore through its undo name back
// to its old one.
//
// Journal outcomes of one step:
//   cancelled, or a proof before the Intent fails      nothing written
//   renamed, flushed, proven                           Intent, Done
//   renamed, then a flush, read, proof or Done fails   Intent (recovered later)
//   rename failed, file proven in place                Intent, Resolved
//   rename failed, file not proven in place            Intent (recovered later)
// Only a Done changes the entry's state, and only once it is on disk, so the
// state never runs ahead of the journal.
//
// Runs on the operation's blocking worker; the handle and the events file
// are used by that thread only.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/event_sink.h"
#include "base/result.h"
#include "maintenance/file_identity.h"
#include "maintenance/journal/storage.h"
#include "maintenance/progress.h"
#include "maintenance/stored_identity.h"

namespace vm::maintenance {

// `root` joined with a stored relative path of a run; invalidPath where the
// text would name another place (an empty, "." or ".." piece).
vm::Result<std::string> run_path(std::string_view root, std::string_view relative);

// Renames entry `index` (below the number of entry states) from its current
// path to `target` (a relative path in the same folder), through `handle`,
// which holds that very file. In order: cancelled (nothing written);
// check_no_links of the source and require_folder of the target's folder
// (their texts; no folder: invalidPath); the handle's and the source's
// stored identities must be the entry's (changed); the Intent, flushed;
// rename_by_handle, never replacing; then the file is flushed (the rename
// flushed both folders), the target must hold the handle's file (changed),
// and the Done carries the identity read after the rename. On success the
// entry's current path is `target` and its fingerprint has that identity.
// When the rename fails, the Resolved is written only when the source still
// names the file and a full re-hash (cancel polled) proves it unchanged; the
// rename's error is returned, joined with a failed Resolved's ("{}; {}").
vm::Result<void> rename_step(IdentityReader& ids, std::string_view root, JournalState& state, EventsFile& events,
                             RenameHandle& handle, std::size_t index, std::string_view target,
                             const vm::CancelFlag& cancel);

// One pass of apply or restore over the entries in order: `step(i)` renames
// entry i where it must (its error ends the pass), then one progress event
// is sent with `phase`, completedFiles i + `count_offset` and the entry's
// current name (after the step).
template <class Step>
vm::Result<void> run_rename_pass(vm::EventSink& sink, std::string_view root, const JournalState& state,
                                 std::string_view phase, std::uint64_t count_offset, Step&& step) {
  const std::size_t total = state.entry_states.size();
  for (std::size_t i = 0; i < total; ++i) {
    VM_TRY_VOID(step(i));
    auto path = run_path(root, state.entry_states[i].current);
    if (!path) return vm::fail(path.error());
    emit_maintenance_progress(sink, phase, i + count_offset, total, *path);
  }
  return {};
}

}  // namespace vm::maintenance
