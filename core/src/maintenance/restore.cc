/*
 * Gives the files of a run their old names back in two passes, first to the undo names and then to
 * the old ones, so that files which hold each other's old names can't block one another. What can
 * be refused beforehand is checked before an events file is opened, and the passes follow the
 * in-memory state that rename_step advances. The handles from the verification serve both passes
 * and the final check, matched to the entries by index.
 */
#include "maintenance/restore.h"

#include <map>
#include <unordered_set>
#include <utility>

#include "base/unicode.h"
#include "maintenance/errors.h"
#include "maintenance/journal/events.h"
#include "maintenance/journal/loading.h"
#include "maintenance/plan_checks.h"
#include "maintenance/progress.h"
#include "maintenance/rename_step.h"
#include "maintenance/scope/scope.h"
#include "paths/native_path.h"
#include "paths/path_rules.h"

namespace vm::maintenance {
namespace {

// Every entry's old and undo names must be free, case-blind, but for the
// run's own files at their current names (which the passes move away
// first). Each folder is listed once.
vm::Result<void> check_restore_collisions(platform::FileSystem& fs, std::string_view root,
                                          const JournalState& state) {
  // Holds the paths exactly as the state spells them. The folder lookup ignores case, but a holder
  // found by it must match one of these to the letter.
  std::unordered_set<std::string> current;
  current.reserve(state.entry_states.size());
  for (const EntryState& entry : state.entry_states) current.insert(entry.current);
  std::map<std::string, FolderNameIndex, std::less<>> listings;
  for (const Entry& entry : state.record.entries) {
    for (const std::string* name : {&entry.from, &entry.undo}) {
      auto path = run_path(root, *name);
      if (!path) return vm::fail(path.error());
      const std::optional<std::string_view> folder = paths::parent_path(*path);
      if (!folder) return vm::fail(maintenance_error(Code::kInvalidPath));
      auto listing = listings.find(*folder);
      if (listing == listings.end()) {
        auto index = index_folder_names(fs, root, *folder);
        if (!index) return vm::fail(index.error());
        listing = listings.emplace(std::string(*folder), std::move(*index)).first;
      }
      auto file_name = file_name_text(*name);
      if (!file_name) return vm::fail(file_name.error());
      const auto holders = listing->second.find(vm::unicode_lower(*file_name));
      if (holders == listing->second.end()) continue;
      // Two swapped files show why a holder may be one of the run's own: entry 0 wants a.mp3 and
      // sits at b.mp3, entry 1 the reverse. Both old names are taken, yet by current names, so
      // neither counts as a collision.
      for (const std::string& holder : holders->second) {
        if (!current.contains(holder)) return vm::fail(maintenance_error(Code::kCollision));
      }
    }
  }
  return {};
}

}  // namespace

vm::Result<MaintenanceResult> restore_renames(IdentityReader& ids, std::string_view source_root,
                                              const vm::CancelFlag& cancel, vm::EventSink& sink) {
  platform::FileSystem& fs = ids.fs();
  VM_TRY_VOID(check_maintenance_cancelled(cancel));
  auto root = paths::require_folder(fs, source_root);
  if (!root) return vm::fail(root.error());
  auto journal = load_journal(ids, *root);
  if (!journal) return vm::fail(journal.error());
  if (!*journal || (*journal)->is_restored) return vm::fail(maintenance_error(Code::kNothingToRestore));
  JournalState& state = **journal;
  // The root and every folder of the run stay held until restore returns.
  auto folders = pin_plan_folders(fs, *root, state.record.entries);
  if (!folders) return vm::fail(folders.error());
  VM_TRY_VOID(check_scope(ids, *root, state.record.entries));
  VM_TRY_VOID(resolve_pending_intent(ids, state, *root, cancel));
  // Counted after the pending intent is settled, which can change where an entry is, and before
  // the passes, which bring the count to zero. Files already at an undo name count too: entries at
  // from, undo and to give 2.
  std::uint64_t away = 0;
  for (std::size_t i = 0; i < state.entry_states.size(); ++i) {
    if (state.entry_states[i].current != state.record.entries[i].from) ++away;
  }
  auto handles = verify_current_files(ids, *root, state, cancel);
  if (!handles) return vm::fail(handles.error());
  VM_TRY_VOID(check_restore_collisions(fs, *root, state));

  auto events = open_events_file(fs, state);
  if (!events) return vm::fail(events.error());
  // The settled rename comes first, so that the replay of this file finds
  // the entry where it is before anything else moves.
  if (state.pending_intent) {
    const std::uint64_t index = state.pending_intent->index;
    const EntryState& settled = state.entry_states[index];
    VM_TRY_VOID(append_event(fs, *events, Resolved{index, settled.current, settled.fingerprint}));
    // Cleared once the Resolved is appended; if the append fails, restore returns with the intent
    // still pending.
    state.pending_intent.reset();
  }
  VM_TRY_VOID(append_event(fs, *events, Restoring{}));

  const auto entry = [&](std::size_t i) -> const Entry& { return state.record.entries[i]; };
  VM_TRY_VOID(run_rename_pass(sink, *root, state, kPhaseRestoring, 0, [&](std::size_t i) -> vm::Result<void> {
    const std::string& current = state.entry_states[i].current;
    // Skipping the undo name as well as the old one lets a restore that was interrupted in either
    // pass go on from where its files are.
    if (current == entry(i).from || current == entry(i).undo) return {};
    return rename_step(ids, *root, state, *events, (*handles)[i], i, entry(i).undo, cancel);
  }));
  // By now each file is at its old or its undo name, so the old names still wanted are free of the
  // run's other files. The offset of 1 makes this pass end on the total: with three entries the
  // first pass reports 0, 1, 2 and this one 1, 2, 3.
  VM_TRY_VOID(run_rename_pass(sink, *root, state, kPhaseRestoring, 1, [&](std::size_t i) -> vm::Result<void> {
    if (state.entry_states[i].current == entry(i).from) return {};
    return rename_step(ids, *root, state, *events, (*handles)[i], i, entry(i).from, cancel);
  }));
  auto result = verify_finished_run(ids, *root, state, *events, *handles, RunEnd::kRestored, cancel, sink);
  if (!result) return vm::fail(result.error());
  // Replaces the result's own number with the count taken before the passes.
  result->files_renamed = away;
  return result;
}

}  // namespace vm::maintenance
