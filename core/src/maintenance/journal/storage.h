#pragma once
// Journal storage: the maintenance folder inside a maintained folder (the
// root), its sealed run folders, and the primitives that create, list, seal,
// append to and read them.
//
// Layout, relative to the root (names compared exactly, case included):
//   .usb-velmarine-maintenance/          a real folder, directly in the root
//     format                             exactly 44 bytes:
//                                        "USB Velmarine filename maintenance format 1\n"
//     00000000000000000001/              one run; "{:020}" of its number (from 1)
//       record.json                      the run's Record, compact JSON, no line end
//       ready                            the seal, exactly 65 bytes: SHA-256 of
//                                        record.json in 64 lower-case hex digits, "\n"
//       events-00000000.jsonl            events file N ("events-{:08}.jsonl", from 0):
//       events-00000001.jsonl            one compact Event per line, each ended by "\n"
// Nothing else may stand in the maintenance folder, nor in the run that is
// loaded. "format", "ready" and each new events file are written under a
// temporary name first ("format.tmp", "ready.tmp", "events-00000001.jsonl.tmp")
// and then renamed without replacing: each is complete once it bears its
// name, whatever stopped the program while it was written, and the first
// rename of an apply or a restore comes before anything of the run exists or
// is written, so a drive whose driver refuses renames without replacing
// (renameUnsupported) is found while there is still nothing to leave behind:
// what was made for the refused rename is removed again. An events file's
// unfinished temporary (empty, numbered as the next one) is no part of the
// run; the next events file is made of it.
//
// Every journal file is created exclusively, written in full and flushed
// (fsync of the file; the folder is flushed after every create, mkdir and
// rename) before the next step; events files only grow, one flushed line at
// a time. Nothing here is ever rewritten, truncated or deleted. Everything
// goes through platform::FileSystem and held folders, never following a
// link. Errors are maintenance texts: "maintenance:{code}", or
// "maintenance:io: {system text}"; the path rules' texts pass through.
// Runs on the calling blocking worker; no locks (the write-operation slot
// keeps maintenance writers apart).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "maintenance/journal/events.h"
#include "maintenance/journal/records.h"
#include "paths/path_rules.h"
#include "platform/file_system.h"

namespace vm::maintenance {

inline constexpr std::string_view kMarkerName = "format";
inline constexpr std::string_view kMarkerText = "USB Velmarine filename maintenance format 1\n";
inline constexpr std::string_view kMarkerTemporaryName = "format.tmp";
inline constexpr std::string_view kRecordName = "record.json";
inline constexpr std::string_view kSealName = "ready";
inline constexpr std::string_view kSealTemporaryName = "ready.tmp";
// Appended to an events file's name for its temporary name.
inline constexpr std::string_view kTemporarySuffix = ".tmp";

// Limits; every byte count is exact and "at most" includes the bound.
inline constexpr std::size_t kMaxRuns = 1024;
inline constexpr std::uint64_t kMaxWrittenRecordBytes = 33'554'431;  // less than 32 MiB
inline constexpr std::uint64_t kMaxJournalBytes = 67'108'864;        // record.json + events files
inline constexpr std::uint64_t kMaxEventsFiles = 1024;
inline constexpr std::uint64_t kMaxMarkerBytes = 100;
inline constexpr std::uint64_t kSealBytes = 65;

// Where one entry's file is now: its path relative to the root (in the form
// of Entry paths) and its Fingerprint as last recorded.
struct EntryState {
  std::string current;
  Fingerprint fingerprint;
  bool operator==(const EntryState&) const = default;
};

// One run in memory; owns all its parts. The flags and pending_intent mean
// what the replay (journal/loading.h) makes of the events.
struct JournalState {
  std::string run_dir;                    // full path of the run folder
  Record record;
  std::vector<EntryState> entry_states;   // entry_states[i] belongs to record.entries[i]
  std::optional<Intent> pending_intent;   // the Intent not yet settled by Done or Resolved
  bool is_complete = false;
  bool is_restoring = false;
  bool is_restored = false;
  std::uint64_t events_files = 0;         // events files the run has on disk
  std::uint64_t journal_bytes = 0;        // record.json plus all events files
  std::string digest;                     // SHA-256 over them (hex); set by the loader only
  bool operator==(const JournalState&) const = default;
};

// entry_states[i] = {entry i's from, entry i's fingerprint}; everything else
// as in a new state (no intent, flags clear, counts 0, paths empty).
JournalState journal_state_from_record(Record record);

// The open events file of one operation, owned by whoever opened it.
struct EventsFile {
  platform::Handle handle;     // open for writing, at its end
  std::string path;            // for messages
  std::uint64_t journal_bytes = 0;  // the run's journal bytes so far
  // The first write or flush that failed: the file may end in a partial
  // line, after which no line may follow (the loader would refuse it).
  std::optional<vm::Error> failed;
};

// The maintenance folder, held open with the root and its ancestors.
struct MaintenanceDir {
  std::string path;            // root joined with ".usb-velmarine-maintenance"
  paths::PinnedChain chain;    // ends at the maintenance folder
};

// One run folder as listed.
struct RunFolder {
  std::uint64_t number = 0;
  std::string name;            // "{:020}" of the number
  std::string path;            // full path
};

// The root's maintenance folder, checked and held. pin_directory_chain of
// the root first (its texts pass through). No folder of that name: nothing
// when `create` is false; else check_no_case_variant (collision,
// invalidPath, I/O), then mkdir (I/O). An entry of that name that is not a
// real folder: invalidRecord. A folder without "format" that is empty or
// holds only the unfinished "format.tmp" (a creation that stopped) gives
// nothing when `create` is false, and is completed when it is true: the
// marker is written (or the temporary one completed, when its bytes begin
// the marker) under "format.tmp", flushed and renamed to "format" without
// replacing; where the drive refuses that rename (renameUnsupported), a
// maintenance folder this call made is removed again. Without "format" and
// holding anything else: invalidRecord.
// Then "format" is read (at most 100 bytes, else journalTooLarge) and must
// be exactly the 44 marker bytes, else invalidRecord.
vm::Result<std::optional<MaintenanceDir>> open_maintenance_dir(platform::FileSystem& fs,
                                                               std::string_view root, bool create);

// The run folders, ascending by number: every entry but "format" must be a
// 20-digit name within 64 bits (else invalidRecord; a name that is not UTF-8
// too) naming a real folder (require_folder's texts); more than 1024:
// journalTooLarge.
vm::Result<std::vector<RunFolder>> list_runs(platform::FileSystem& fs, const MaintenanceDir& dir);

// Creates the next run of the root, sealed and without events:
// open_maintenance_dir(create), list_runs; with 1024 runs, or when the
// highest number has no successor in 64 bits, journalTooLarge before
// anything is created. Then the run folder "{:020}" of highest + 1 (or 1),
// record.json (record_to_json; 33,554,432 bytes or more: journalTooLarge,
// the empty run folder stays), and the seal through "ready.tmp". A failure
// after the run folder exists leaves it as it is; without "ready" it never
// counts. Only where the drive refuses the seal's rename
// (renameUnsupported) are the run folder and its record.json removed again,
// and the maintenance folder too when this call made it, so that the journal
// is as it was. Returns journal_state_from_record with run_dir and
// journal_bytes (the length of record.json) set.
vm::Result<JournalState> create_run(platform::FileSystem& fs, std::string_view root, Record record);

// Creates the empty events file numbered state.events_files in
// state.run_dir through write_whole_file (its temporary, when an unfinished
// one was left, is made the file; renameUnsupported where the drive refuses
// the rename, with nothing left). With 1024 events files or 64 MiB of
// journal bytes already: journalTooLarge before anything is created.
// state.events_files is not changed.
vm::Result<EventsFile> open_events_file(platform::FileSystem& fs, const JournalState& state);

// "events-{:08}.jsonl" of the number.
std::string events_file_name(std::uint64_t number);

// Writes event_to_json(event) and "\n" with one write-all, then flushes the
// file, so that the line is on the disk before the caller takes the step it
// announces. A line that would take journal_bytes past 64 MiB:
// journalTooLarge, nothing written. A failed write or flush: I/O form, and
// journal_bytes unchanged; every later append to that file fails with the
// same error.
vm::Result<void> append_event(platform::FileSystem& fs, EventsFile& file, const Event& event);

// Writes a file of the held folder that must be whole whenever it bears
// `name` (the marker, a seal, a scope file, a new events file): `text` goes
// to `temporary`, created exclusively (create_new_target_file_at's texts),
// or, with `complete_existing`, appended to the beginning of it that a
// stopped earlier write left there (a temporary that is no regular file, or
// whose bytes do not begin `text`: invalidRecord); it is flushed, and only
// then renamed to `name` without replacing (the rename flushes the folder).
// A crash leaves either the whole file under its name or an unfinished
// temporary one that no reader takes for it. Where the file system refuses
// the rename for its no-replace promise (EINVAL): renameUnsupported, and a
// temporary this call created is removed again. I/O form on failure.
// Returns the file, open for reading and writing, at its end.
vm::Result<platform::Handle> write_whole_file(platform::FileSystem& fs, const paths::PinnedChain& folder,
                                              std::string_view temporary, std::string_view name,
                                              std::string_view text, bool complete_existing);

// The bytes of an existing regular file with exactly one link (else
// invalidRecord), of at most `cap` bytes (else journalTooLarge, also when it
// grew while read; never more than cap + 1 bytes are read). The path form
// applies check_no_links and open_regular_file (their texts pass through);
// the held form opens the entry `name` of the chain's folder.
vm::Result<std::string> read_bounded_file(platform::FileSystem& fs, std::string_view path,
                                          std::uint64_t cap);
vm::Result<std::string> read_bounded_file_at(platform::FileSystem& fs, const paths::PinnedChain& folder,
                                             std::string_view name, std::uint64_t cap);

}  // namespace vm::maintenance
