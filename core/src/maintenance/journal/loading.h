#pragma once
// Journal loading and replay: the newest sealed run of a root, every byte of
// it tested (seal, record, record validation, the root's identity, the names,
// numbering and size of its events files, every line and every event's place
// in the sequence) and replayed into a JournalState; the journal revision
// that binds a preview to what it saw; and the settling of an interrupted
// rename before a restore. Anything unexpected refuses the whole journal; a
// load never falls back to an older run. Loading only reads.
//
// The replay's states of the newest run:
//   apply begun, not finished (or stopped mid-rename)  flags clear, intent none or set
//   apply finished                                     is_complete
//   restore begun, not finished                        is_restoring, intent none or set
//   restore finished                                   is_restoring, is_restored (terminal)
//
// Errors are maintenance texts ("maintenance:{code}", "maintenance:io: {}")
// and the path rules' texts, passed through. Runs on the calling blocking
// worker; no locks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/result.h"
#include "base/sha256.h"
#include "maintenance/journal/events.h"
#include "maintenance/journal/storage.h"
#include "maintenance/stored_identity.h"
#include "paths/path_rules.h"
#include "platform/file_system.h"

namespace vm::maintenance {

// A line of an events file, its line feed included, is at most this long.
inline constexpr std::size_t kMaxEventLineBytes = 100'000;

// The root's journal, or nothing when the root has no maintenance folder, or
// one without a run that has "ready" (an empty folder, or one left by a
// creation that stopped before its marker was whole, included). The newest
// run with a "ready" entry is the one loaded; runs above it without one are
// ignored. Refusals: the codes of open_maintenance_dir and list_runs; a
// failed query of any run's "ready" other than not found: I/O form;
// record.json over 64 MiB or "ready" over 65 bytes: journalTooLarge;
// "ready" not the record's digest line, or a record the strict reader
// refuses: invalidRecord; validate_record's verdict; a root whose stored
// identity is not the record's root_identity: changed; then
// replay_events_files' refusals. The maintenance folder and the run folder
// stay held while the load reads. The state's digest covers record.json and
// every events file, torn tails included.
vm::Result<std::optional<JournalState>> load_journal(IdentityReader& ids, std::string_view root);

// The events files of the run held by `run`, read into `state` (from its
// journal_bytes on) and fed to `digest`, which holds record.json already.
// The run folder may hold only record.json, ready, events files
// ("events-" + 8 digits + ".jsonl") and the unfinished temporary of the next
// one (its name and ".tmp", an empty regular file), which is no part of the
// run; else invalidRecord (a name that is not UTF-8 too); more than 1024
// events files: journalTooLarge; numbers other than 0, 1, 2, ... without gap
// or repeat: invalidRecord. Each file is read
// within what is left of the 64 MiB budget (journalTooLarge beyond) and
// replayed line by line: a line ends at its line feed; bytes after the last
// line feed of a file (a line being written when the program stopped) are no
// line and are ignored, though counted in journal_bytes and the digest. A
// line over 100,000 bytes or one parse_event_line refuses: invalidRecord;
// then replay_event's verdict. Sets events_files; leaves digest unfinished.
vm::Result<void> replay_events_files(platform::FileSystem& fs, const paths::PinnedChain& run,
                                     JournalState& state, vm::Sha256& digest);

// Applies one event to the state, or refuses it with invalidRecord (and
// then the state is not to be used). E is the event's entry, S its state,
// P the pending intent:
//   any event after Restored: refused;
//   Intent: index within the entries; (from -> to) one of E.from ->
//     E.temporary (only when E.from != E.to) or E.temporary -> E.to while
//     no restore began, else (anything but E.from and E.undo) -> E.undo or
//     E.undo -> E.from; P none and not complete; from = S.current and
//     fingerprint = S.fingerprint in all four parts. Sets P.
//   Done: P set, same index, a well-formed digest, size, digest and volume
//     of P (the index may differ: a FAT rename gives a new one). S := P.to.
//   Resolved: as Done, and path = P.from with P's index, or path = P.to
//     with any index. S := path. Both clear P.
//   Complete: P none, not complete, not restoring, every S at E.to.
//   Restoring: P none; clears complete, sets restoring (may repeat).
//   Restored: P none, restoring, every S at E.from.
vm::Result<void> replay_event(JournalState& state, const Event& event);

// Settles an interrupted rename before a restore writes anything. Nothing to
// do without a pending intent. Else the file must be at exactly one of the
// intent's from and to names (path_exists_no_follow; both or neither:
// changed); that path passes check_no_links and open_for_rename and is
// fingerprinted (cancel polled: cancelled). It is accepted where it is when
// the fingerprint equals the intent's in all four parts, or, at the to name
// on a FAT-family root, in all but the index; otherwise changed. Then S of
// the intent's entry := {that path, the fingerprint just taken}. The intent
// stays set: the caller writes the matching Resolved (index, S.current,
// S.fingerprint) as the first event of its events file and clears it.
vm::Result<void> resolve_pending_intent(IdentityReader& ids, JournalState& state, std::string_view root,
                                        const vm::CancelFlag& cancel);

// "{run folder name}:{digest}": twenty digits, a colon, 64 hex digits. It
// changes when another run becomes the newest sealed one, or record.json or
// any events file of that run changes.
std::string journal_revision(const JournalState& state);

// Whether an entry exists at the absolute path, its last name not followed
// (a dangling link exists). Not found, on the way too: false; any other
// failure: I/O form.
vm::Result<bool> path_exists_no_follow(platform::FileSystem& fs, std::string_view path);

}  // namespace vm::maintenance
