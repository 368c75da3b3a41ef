#include "maintenance/rename_step.h"

#include <utility>

#include "maintenance/errors.h"
#include "maintenance/journal/events.h"
#include "maintenance/record_paths.h"
#include "paths/native_path.h"
#include "paths/path_rules.h"

namespace vm::maintenance {

vm::Result<std::string> run_path(std::string_view root, std::string_view relative) {
  std::optional<std::string> joined = join_record_path(root, relative);
  if (!joined) return vm::fail(maintenance_error(Code::kInvalidPath));
  return std::move(*joined);
}

vm::Result<void> rename_step(IdentityReader& ids, std::string_view root, JournalState& state, EventsFile& events,
                             RenameHandle& handle, std::size_t index, std::string_view target,
                             const vm::CancelFlag& cancel) {
  platform::FileSystem& fs = ids.fs();
  VM_TRY_VOID(check_maintenance_cancelled(cancel));
  EntryState& entry = state.entry_states[index];
  auto source = run_path(root, entry.current);
  if (!source) return vm::fail(source.error());
  auto destination = run_path(root, target);
  if (!destination) return vm::fail(destination.error());
  if (auto checked = paths::check_no_links(fs, *source); !checked) return vm::fail(checked.error());
  const std::optional<std::string_view> folder = paths::parent_path(*destination);
  if (!folder) return vm::fail(maintenance_error(Code::kInvalidPath));
  if (auto checked = paths::require_folder(fs, *folder); !checked) return vm::fail(checked.error());

  // The handle, the journal and the name on disk must all mean one file.
  auto held = handle_identity(ids, handle.file());
  if (!held) return vm::fail(held.error());
  if (held->identity != entry.fingerprint.identity) return vm::fail(maintenance_error(Code::kChanged));
  auto named = file_identity_at(ids, *source);
  if (!named) return vm::fail(named.error());
  if (*named != entry.fingerprint.identity) return vm::fail(maintenance_error(Code::kChanged));

  // Announced and flushed before the name moves: whatever stops the program
  // after this line, the loader knows which two names to look at.
  VM_TRY_VOID(append_event(fs, events, Intent{index, entry.current, std::string(target), entry.fingerprint}));
  auto renamed = rename_by_handle(fs, handle, *source, *destination);
  if (renamed) {
    // The rename has flushed both folders; the file's own metadata follows,
    // so that Done never claims a move the device has not kept.
    if (auto synced = fs.sync(handle.file()); !synced) {
      return vm::fail(maintenance_write_error(fs, handle.file(), synced.error()));
    }
    auto after = handle_identity(ids, handle.file());
    if (!after) return vm::fail(after.error());
    auto at_target = file_identity_at(ids, *destination);
    if (!at_target) return vm::fail(at_target.error());
    if (*at_target != after->identity) return vm::fail(maintenance_error(Code::kChanged));
    // On a FAT-family volume the index may have changed with the name; the
    // journal records what the handle reports now.
    Fingerprint moved{after->identity, entry.fingerprint.size, entry.fingerprint.sha256};
    VM_TRY_VOID(append_event(fs, events, Done{index, moved}));
    entry = EntryState{std::string(target), std::move(moved)};
    return {};
  }

  // The rename failed. Settle the Intent only when the file is provably
  // still where it was, untouched; otherwise recovery must look.
  const vm::Error& failure = renamed.error();
  if (!paths::check_no_links(fs, *source)) return vm::fail(failure);
  auto still = file_identity_at(ids, *source);
  if (!still || *still != entry.fingerprint.identity) return vm::fail(failure);
  auto rehashed = file_fingerprint(ids, handle.file(), cancel);
  if (!rehashed || *rehashed != entry.fingerprint) return vm::fail(failure);
  if (auto resolved = append_event(fs, events, Resolved{index, entry.current, entry.fingerprint}); !resolved) {
    return vm::fail(join_errors(failure, resolved.error()));
  }
  return vm::fail(failure);
}

}  // namespace vm::maintenance
