/*
 * Carries out a previewed rename plan and checks the outcome, with two of its steps open to other
 * callers as well. Everything up to the creation of the run only reads and compares, so a refusal
 * there leaves no run behind. After that, one JournalState and one events file pass through both
 * rename passes into the closing check. The list of open handles is built in entry order and
 * indexed by entry number throughout, so neither the entries nor the handles may be reordered or
 * filtered between the steps.
 */
#include "maintenance/apply.h"

#include <unordered_set>
#include <utility>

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

vm::Error changed() { return maintenance_error(Code::kChanged); }

std::string record_path_of(const JournalState& state) {
  return paths::display_path(paths::join_path(state.run_dir, kRecordName));
}

// The revision the preview saw must still be the folder's.
bool same_journal(const std::optional<JournalState>& journal, const std::optional<std::string>& seen) {
  // No journal matches only a preview that saw none; a journal that has appeared since then counts
  // as a difference, and so does one that has vanished.
  if (!journal) return !seen.has_value();
  return seen.has_value() && journal_revision(*journal) == *seen;
}

}  // namespace

vm::Json maintenance_result_to_json(const MaintenanceResult& result) {
  vm::Json json = vm::Json::object();
  json["sourceRoot"] = result.source_root;
  json["filesRenamed"] = result.files_renamed;
  json["verified"] = result.verified;
  json["recordPath"] = result.record_path;
  return json;
}

vm::Result<std::vector<RenameHandle>> verify_current_files(IdentityReader& ids, std::string_view root,
                                                           const JournalState& state, const vm::CancelFlag& cancel) {
  std::vector<RenameHandle> handles;
  handles.reserve(state.entry_states.size());
  std::unordered_set<Identity, IdentityHash> seen;
  SharedFolders folders;
  for (const EntryState& entry : state.entry_states) {
    VM_TRY_VOID(check_maintenance_cancelled(cancel));
    auto path = run_path(root, entry.current);
    if (!path) return vm::fail(path.error());
    // Links are ruled out before the open, so a path that fails this check is never opened.
    if (auto checked = paths::check_no_links(ids.fs(), *path); !checked) return vm::fail(checked.error());
    auto handle = open_for_rename(ids.fs(), *path, &folders);
    if (!handle) return vm::fail(handle.error());
    auto fingerprint = file_fingerprint(ids, handle->file(), cancel);
    if (!fingerprint) return vm::fail(fingerprint.error());
    // The identity is recorded only once the fingerprint matches. A failed insert means an earlier
    // entry already reached the same file under another name, and renaming it twice would break
    // the pairing of one handle to one entry.
    if (*fingerprint != entry.fingerprint || !seen.insert(fingerprint->identity).second) return vm::fail(changed());
    handles.push_back(std::move(*handle));
  }
  return handles;
}

vm::Result<MaintenanceResult> verify_finished_run(IdentityReader& ids, std::string_view root, JournalState& state,
                                                  EventsFile& events, std::vector<RenameHandle>& handles, RunEnd end,
                                                  const vm::CancelFlag& cancel, vm::EventSink& sink) {
  // A pointer to member picks the name field once, so one loop serves both ends: for an entry with
  // from "a" and to "b", kApplied expects "b" and kRestored expects "a".
  std::string Entry::*const destination = end == RunEnd::kApplied ? &Entry::to : &Entry::from;
  const std::size_t total = state.entry_states.size();
  for (std::size_t i = 0; i < total; ++i) {
    const EntryState& entry = state.entry_states[i];
    const std::string& name = state.record.entries[i].*destination;
    auto reread = file_fingerprint(ids, handles[i].file(), cancel);
    if (!reread) return vm::fail(reread.error());
    // This compares the content behind the handle and the name held in memory. Neither shows what
    // the folder now has under that name, which is why the lookup by path follows.
    if (*reread != entry.fingerprint || entry.current != name) return vm::fail(changed());
    auto path = run_path(root, name);
    if (!path) return vm::fail(path.error());
    auto on_disk = file_identity_at(ids, *path);
    if (!on_disk) return vm::fail(on_disk.error());
    if (*on_disk != entry.fingerprint.identity) return vm::fail(changed());
    emit_maintenance_progress(sink, kPhaseVerifying, i + 1, total, *path);
  }
  // Last point at which a cancel counts: it must come before the closing event, since a run
  // already marked as closed could not then be reported as cancelled.
  VM_TRY_VOID(check_maintenance_cancelled(cancel));
  const Event closing = end == RunEnd::kApplied ? Event(Complete{}) : Event(Restored{});
  VM_TRY_VOID(append_event(ids.fs(), events, closing));

  MaintenanceResult result;
  result.source_root = paths::display_path(root);
  // Counted from the record and not from the renames made, so the temporary step adds nothing: a
  // to b, c to c and d to e give 2.
  for (const Entry& entry : state.record.entries) {
    if (entry.to != entry.from) ++result.files_renamed;
  }
  result.verified = true;
  result.record_path = record_path_of(state);
  return result;
}

vm::Result<MaintenanceResult> apply_rename_plan(IdentityReader& ids, MaintenancePlan plan,
                                                const vm::CancelFlag& cancel, vm::EventSink& sink) {
  platform::FileSystem& fs = ids.fs();
  VM_TRY_VOID(check_maintenance_cancelled(cancel));
  auto root = paths::require_folder(fs, plan.root_path);
  if (!root) return vm::fail(root.error());
  // The root and every folder of the plan stay held until apply returns.
  auto folders = pin_plan_folders(fs, *root, plan.record.entries);
  if (!folders) return vm::fail(folders.error());
  VM_TRY_VOID(check_scope(ids, *root, plan.record.entries));
  auto identity = folder_identity(ids, *root);
  if (!identity) return vm::fail(identity.error());
  if (*identity != plan.record.root_identity) return vm::fail(changed());
  auto journal = load_journal(ids, *root);
  if (!journal) return vm::fail(journal.error());
  // Tested before the recovery rule, so a run left incomplete after the preview is reported as a
  // stale plan, not as one that needs recovery.
  if (!same_journal(*journal, plan.preview_revision)) return vm::fail(maintenance_error(Code::kStalePlan));
  if (*journal && needs_recovery(**journal)) return vm::fail(maintenance_error(Code::kRecoveryRequired));
  VM_TRY_VOID(check_plan_collisions(fs, *root, plan.record.entries));
  // The handles kept from here on are the files that passed this check: the
  // renames and the final re-read act on them and on nothing else.
  auto handles = verify_current_files(ids, *root, journal_state_from_record(plan.record), cancel);
  if (!handles) return vm::fail(handles.error());
  // Checked again before anything is written: a run whose journal could not
  // be read back would leave its files where no restore finds them.
  VM_TRY_VOID(check_journal_bounds(plan.record));

  // The record is moved out of the plan here; later code must read it through state.record.
  auto run = create_run(fs, *root, std::move(plan.record));
  if (!run) return vm::fail(run.error());
  JournalState& state = *run;
  // The scope files and the open events file both come before the first rename, so a failure in
  // either stops apply with every file still at its old name.
  VM_TRY_VOID(write_scope(ids, *root, state.record.entries));
  auto events = open_events_file(fs, state);
  if (!events) return vm::fail(events.error());

  const auto entry = [&](std::size_t i) -> const Entry& { return state.record.entries[i]; };
  // Two passes let names be exchanged. With a to b and b to a, a direct rename of the first would
  // hit the second; moving both to temporary names first frees a and b. An unchanged entry keeps
  // its name and its handle.
  VM_TRY_VOID(run_rename_pass(sink, *root, state, kPhaseRenaming, 0, [&](std::size_t i) -> vm::Result<void> {
    if (entry(i).to == entry(i).from) return {};
    return rename_step(ids, *root, state, *events, (*handles)[i], i, entry(i).temporary, cancel);
  }));
  VM_TRY_VOID(run_rename_pass(sink, *root, state, kPhaseRenaming, 1, [&](std::size_t i) -> vm::Result<void> {
    // Looks at the current name, not at from, so entries skipped by the first pass are skipped
    // here too, while those at a temporary name go on to their final one.
    if (state.entry_states[i].current == entry(i).to) return {};
    return rename_step(ids, *root, state, *events, (*handles)[i], i, entry(i).to, cancel);
  }));
  return verify_finished_run(ids, *root, state, *events, *handles, RunEnd::kApplied, cancel, sink);
}

}  // namespace vm::maintenance
