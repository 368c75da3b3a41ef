/*
 * Builds the reply by steps that each need the one before: path check, held chain, scope check,
 * journal load. The first to fail returns its error, so a state is only named for a folder that
 * passed them all. The journal's flags then pick the state, which a second function turns into
 * JSON.
 */
#include "maintenance/status.h"

#include "maintenance/journal/loading.h"
#include "maintenance/scope/scope.h"
#include "paths/native_path.h"
#include "paths/path_rules.h"

namespace vm::maintenance {

vm::Result<MaintenanceStatus> maintenance_status(IdentityReader& ids, std::string_view root) {
  auto canonical = paths::require_folder(ids.fs(), root);
  if (!canonical) return vm::fail(canonical.error());
  // Held while the status is built, so the folder checked is the one read.
  auto held = paths::pin_directory_chain(ids.fs(), *canonical);
  if (!held) return vm::fail(held.error());
  VM_TRY_VOID(check_scope(ids, *canonical, {}));
  auto journal = load_journal(ids, *canonical);
  if (!journal) return vm::fail(journal.error());
  const bool can_rename = ids.fs().can_rename_without_replacing(held->folder()).value_or(true);
  // A successful load may hold no journal; that is a state, while a failed load has already
  // returned.
  if (!*journal) return MaintenanceStatus{"none", false, std::nullopt, can_rename};

  const JournalState& state = **journal;
  std::string record = paths::display_path(paths::join_path(state.run_dir, kRecordName));
  // Tested before the other flags, so a restored run is never reported as complete or incomplete.
  if (state.is_restored) return MaintenanceStatus{"restored", false, std::move(record), can_rename};
  if (state.is_complete && !state.is_restoring && !state.pending_intent) {
    return MaintenanceStatus{"complete", true, std::move(record), can_rename};
  }
  return MaintenanceStatus{"incomplete", true, std::move(record), can_rename};
}

vm::Json maintenance_status_to_json(MaintenanceStatus status) {
  vm::Json json = vm::Json::object();
  json["state"] = std::move(status.state);
  json["canRestore"] = status.can_restore;
  json["recordPath"] = vm::json_or_null(status.record_path);
  json["canRename"] = status.can_rename;
  return json;
}

}  // namespace vm::maintenance
