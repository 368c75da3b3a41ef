#pragma once
// The rename plan preview, first step of an in-place reorder: every listed
// track of a chosen folder (the root) is checked and fingerprinted, given
// its numbered new name, a temporary and an undo name, and the whole plan
// (the Record that apply writes as record.json) is checked against the
// journal's limits, the scope files and the names on disk. Nothing is
// written. The plan waits in the shell's pending state for apply.
//
// Errors are maintenance texts ("maintenance:{code}", "maintenance:io: {}")
// and the path rules' texts, passed through. Runs on the calling blocking
// worker; takes no lock.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/event_sink.h"
#include "base/json.h"
#include "base/result.h"
#include "maintenance/journal/records.h"
#include "maintenance/journal/storage.h"
#include "maintenance/stored_identity.h"
#include "platform/clock.h"

namespace vm::maintenance {

// The argument of `preview_maintenance`: the chosen folder as the page holds
// it and every track of it in the arranged order (full paths). The position
// i of a path gives the number i + 1 of its new name.
struct MaintenanceRequest {
  std::string source_root;
  std::vector<std::string> track_paths;
};

// A checked plan, in memory only, waiting for apply.
struct MaintenancePlan {
  // The canonical path of the chosen folder (require_folder's answer).
  std::string root_path;
  // Format 3, the record token, the root's identity, one entry per track in
  // request order.
  Record record;
  // journal_revision of the newest sealed run when the plan was made; none
  // for a folder without a journal.
  std::optional<std::string> preview_revision;
};

// One planned rename as the page shows it: display paths.
struct PreviewEntry {
  std::string from_path;
  std::string to_path;
};

// The result of `preview_maintenance`. JSON keys, in this order: token,
// sourceRoot, changedFiles, entries [{fromPath, toPath}].
struct MaintenancePreview {
  // The pending token (the shell's), not the record token.
  std::string token;
  std::string source_root;
  // Entries whose to differs from their from, bytewise.
  std::uint64_t changed_files = 0;
  std::vector<PreviewEntry> entries;
};

// True when the newest sealed run stops a new plan: it is not restored, and
// not complete, or a restore began, or a rename is unsettled.
bool needs_recovery(const JournalState& state);

// A new record token: nanoseconds since 1970, the process id and a
// process-wide counter (from 0), each in lower-case hexadecimal, joined by
// "-". A clock before 1970: "maintenance:io: {clock's text}".
vm::Result<std::string> make_record_token(platform::Clock& clock);

// The journal a run of `record` would write must stay readable:
// journalTooLarge when 12 times the record text plus 1 MiB reaches 64 MiB
// (record.json and every events file share that budget), or when the
// longest event line the run can write (an Intent between two of an entry's
// names, with the widest identity) would be longer than the loader reads
// (control characters in names are escaped as six bytes each).
vm::Result<void> check_journal_bounds(const Record& record);

// The plan, checked in this order: cancelled; 1 to 10,000 tracks
// (trackLimit); require_folder of the root, its chain held; check_scope of
// the root alone; load_journal and the recovery rule (recoveryRequired);
// the recorded bases of the newest run; the record token. Then per track:
// cancelled, check_no_links, relative_track_path (outsideSource), an audio
// extension and no "._" (notAudio), a case-blind new relative path and a
// new identity (duplicate), its folder held and the file fingerprinted
// (cancel polled); the base recorded for an unchanged file at that path in
// the newest run, else the file name; prefixed_name (nameTooLong); one
// "verifying" event. Then the root's identity, validate_record,
// check_scope with the entries, check_journal_bounds,
// check_plan_collisions, cancelled, and the journal revision. Every file
// and folder opened is closed before it returns.
vm::Result<MaintenancePlan> preview_rename_plan(IdentityReader& ids, platform::Clock& clock,
                                                const MaintenanceRequest& request, const vm::CancelFlag& cancel,
                                                vm::EventSink& events);

// sourceRoot, changedFiles and entries of the preview (the token is left
// empty for the shell to fill). Reads nothing from disk.
MaintenancePreview build_preview(const MaintenancePlan& plan);

vm::Json maintenance_preview_to_json(const MaintenancePreview& preview);

}  // namespace vm::maintenance
