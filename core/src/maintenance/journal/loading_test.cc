/*
 * Exercises journal loading at three levels. The loader table builds run folders in a temporary
 * directory, loads them through the real file system and compares a one-line summary. The replay
 * table feeds event sequences to replay_event over a record that exists only in memory, so the
 * order rules are tested without files. The remaining tests settle interrupted renames on real
 * files, with a chosen exFAT volume where the index rule differs, and probe path existence.
 * Expected results are strings, so a failing case shows the whole outcome at once.
 */
#include "maintenance/journal/loading.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <functional>
#include <string>

#include "base/sha256.h"
#include "base/unicode.h"
#include "maintenance/maintenance_test_support.h"
#include "paths/native_path.h"
#include "platform/testing/temp_dir.h"

namespace vm::maintenance {
namespace {

using platform::test_support::TempDir;
using test_support::apply_events;
using test_support::ChosenVolumes;
using test_support::events_text;
using test_support::record_of;
using test_support::restore_events;

platform::FileSystem& real() { return platform::real_file_system(); }
platform::VolumeSource& volumes() { return test_support::host_volumes(); }

using Fixture = test_support::MaintainedFolder;
const std::string& kFolder = test_support::kMaintenanceFolder;
using test_support::kRun1;
using test_support::kRun2;

// "none", the error text, or the run's name and what the replay made of it.
std::string summary(const vm::Result<std::optional<JournalState>>& loaded) {
  if (!loaded) return loaded.error().message;
  if (!*loaded) return "none";
  const JournalState& s = **loaded;
  // A run folder's name has twenty digits, so dropping 18 leaves the last two:
  // "00000000000000000001" becomes "01".
  std::string out = std::string(paths::path_file_name(s.run_dir).value()).substr(18);
  if (s.is_complete) out += " complete";
  if (s.is_restoring) out += " restoring";
  if (s.is_restored) out += " restored";
  if (s.pending_intent) out += " intent";
  return out + " files=" + std::to_string(s.events_files);
}

// `setup` arranges the folder on disk; `expected` is the exact text summary must give for it.
struct LoadCase {
  const char* label;
  std::function<void(Fixture&)> setup;
  std::string expected;
};

class LoaderTable : public testing::TestWithParam<LoadCase> {};

TEST_P(LoaderTable, LoadsTheNewestSealedRunOrRefuses) {
  // A new folder for each case, so nothing left by one setup reaches the next.
  Fixture f;
  GetParam().setup(f);
  IdentityReader ids(real(), volumes());
  EXPECT_EQ(summary(load_journal(ids, f.root())), GetParam().expected);
}

// A sealed run without events, then `bytes` written to `relative`.
std::function<void(Fixture&)> sealed_then(std::string relative, std::string bytes) {
  // The strings are moved into the closure because it runs long after this function has returned.
  // sealed_run({}) already leaves an empty events file 0, so writing to events-00000000.jsonl
  // replaces that file's content.
  return [relative = std::move(relative), bytes = std::move(bytes)](Fixture& f) {
    f.sealed_run({});
    f.dir.write_file(relative, bytes);
  };
}

// A Restoring line of exactly `bytes` bytes, line feed included. Restoring ignores unknown
// members, so the padding does no harm. Head and tail take 28 + 3 = 31 bytes, so 100,000 leaves
// 99,969 for the padding; a smaller argument than 31 would make the subtraction wrap.
std::string padded_restoring_line(std::size_t bytes) {
  const std::string head = R"({"event":"Restoring","pad":")";
  const std::string tail = "\"}\n";
  return head + std::string(bytes - head.size() - tail.size(), 'p') + tail;
}

// Expected texts start with the last two digits of the run chosen. The order of the loader's
// checks shows in the error codes: a file over its bound is journalTooLarge before its content is
// looked at, while wrong content is invalidRecord.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoaderTable,
    testing::Values(
        LoadCase{"no_maintenance_folder", [](Fixture&) {}, "none"},
        LoadCase{"empty_maintenance_folder", [](Fixture& f) { f.dir.make_dir(kFolder); }, "none"},
        LoadCase{"only_the_marker",
                 [](Fixture& f) {
                   f.dir.make_dir(kFolder);
                   // A valid marker but no run at all: the state of a maintenance folder that was
                   // created and not yet used.
                   f.dir.write_file(kFolder + "/format", kMarkerText);
                 },
                 "none"},
        LoadCase{"only_unsealed_runs",
                 [](Fixture& f) {
                   f.sealed_run({});
                   // Removing "ready" from a complete run shows that the seal alone decides
                   // whether a run counts.
                   ASSERT_EQ(std::remove(f.dir.path(kRun1 + "/ready").c_str()), 0);
                 },
                 "none"},
        LoadCase{"applied_run", [](Fixture& f) { f.sealed_run(apply_events(f.record)); }, "01 complete files=1"},
        LoadCase{"unsealed_newest_run_leaves_the_older_one",
                 [](Fixture& f) {
                   f.sealed_run(apply_events(f.record));
                   f.dir.make_dir(kRun2);
                   // The second run has a good record but no "ready", so the loader passes over it
                   // and takes the first.
                   f.dir.write_file(kRun2 + "/record.json", record_to_json(f.record));
                 },
                 "01 complete files=1"},
        LoadCase{"newest_sealed_run_wins_whatever_the_older_holds",
                 [](Fixture& f) {
                   f.sealed_run(apply_events(f.record));
                   // This file would make run 1 invalid if its contents were read. The load still
                   // succeeds, because older runs are only asked for their "ready".
                   f.dir.write_file(kRun1 + "/junk", "x");
                   f.sealed_run({});
                 },
                 "02 files=1"},
        LoadCase{"restore_under_way_twice",
                 [](Fixture& f) {
                   std::vector<Event> events = apply_events(f.record);
                   // Restoring follows Complete in the same file, and the next file starts with
                   // Restoring again, as when a restore is started anew after an interruption.
                   events.push_back(Restoring{});
                   f.sealed_run(events);
                   f.events_file(kRun1, 1, events_text({Restoring{}}));
                 },
                 "01 restoring files=2"},
        LoadCase{"restored_run",
                 [](Fixture& f) {
                   f.sealed_run(apply_events(f.record));
                   f.events_file(kRun1, 1, events_text(restore_events(f.record)));
                 },
                 "01 restoring restored files=2"},
        LoadCase{"interrupted_rename",
                 [](Fixture& f) {
                   const Entry& e = f.record.entries[0];
                   // An announced rename without its Done; the load succeeds and leaves the intent
                   // set for resolve_pending_intent.
                   f.sealed_run({Intent{0, e.from, e.temporary, e.fingerprint}});
                 },
                 "01 intent files=1"},
        LoadCase{"torn_last_line_is_ignored",
                 [](Fixture& f) {
                   f.sealed_run(apply_events(f.record));
                   // The bytes after the last line feed are not parsed, so the broken JSON does no
                   // harm and the complete Restoring before it still counts.
                   f.events_file(kRun1, 1, events_text({Restoring{}}) + R"({"event":"Rest)");
                 },
                 "01 restoring files=2"},
        LoadCase{"empty_events_file", [](Fixture& f) { f.sealed_run({}); }, "01 files=1"},
        LoadCase{"line_of_exactly_100000_bytes",
                 sealed_then(kRun1 + "/events-00000000.jsonl", padded_restoring_line(100'000)),
                 "01 restoring files=1"},
        LoadCase{"line_of_100001_bytes",
                 sealed_then(kRun1 + "/events-00000000.jsonl", padded_restoring_line(100'001)),
                 "maintenance:invalidRecord"},
        LoadCase{"blank_line",
                 sealed_then(kRun1 + "/events-00000000.jsonl", "\n"),
                 "maintenance:invalidRecord"},
        LoadCase{"event_out_of_place",
                 [](Fixture& f) { f.sealed_run({Done{0, f.record.entries[0].fingerprint}}); },
                 "maintenance:invalidRecord"},
        LoadCase{"events_files_0_and_2_without_1",
                 sealed_then(kRun1 + "/events-00000002.jsonl", ""),
                 "maintenance:invalidRecord"},
        LoadCase{"events_file_number_of_seven_digits",
                 sealed_then(kRun1 + "/events-0000001.jsonl", ""),
                 "maintenance:invalidRecord"},
        LoadCase{"events_prefix_in_another_case",
                 sealed_then(kRun1 + "/Events-00000001.jsonl", ""),
                 "maintenance:invalidRecord"},
        LoadCase{"1024_events_files",
                 [](Fixture& f) {
                   f.sealed_run({});
                   // sealed_run made file 0, so numbers 1 to 1023 bring the count to 1024, the
                   // most that is accepted.
                   for (std::uint64_t i = 1; i < 1024; ++i) f.events_file(kRun1, i, "");
                 },
                 "01 files=1024"},
        LoadCase{"1025_events_files",
                 [](Fixture& f) {
                   f.sealed_run({});
                   // One more than the case above: numbers 0 to 1024 are 1025 files, refused by
                   // their count although they have no gap.
                   for (std::uint64_t i = 1; i < 1025; ++i) f.events_file(kRun1, i, "");
                 },
                 "maintenance:journalTooLarge"},
        LoadCase{"foreign_entry_in_the_run",
                 sealed_then(kRun1 + "/notes.txt", ""),
                 "maintenance:invalidRecord"},
        LoadCase{"foreign_entry_in_the_maintenance_folder",
                 sealed_then(kFolder + "/notes.txt", ""),
                 "maintenance:invalidRecord"},
        LoadCase{"root_came_back_with_another_identity",
                 [](Fixture& f) {
                   f.sealed_run(apply_events(f.record));
                   // The old root is moved aside, not deleted, so it still exists when the new
                   // "music" is made and the two cannot share an index number. The maintenance
                   // folder then goes back under the same path, which leaves the root's identity
                   // as the only thing that no longer fits the record.
                   ASSERT_EQ(std::rename(f.dir.path("music").c_str(), f.dir.path("old").c_str()), 0);
                   f.dir.make_dir("music");
                   ASSERT_EQ(std::rename(f.dir.path("old/.usb-velmarine-maintenance").c_str(),
                                         f.dir.path(kFolder).c_str()),
                             0);
                 },
                 "maintenance:changed"},
        // A writer that wrote "ready" in place and stopped: that run is the
        // newest sealed one and is refused, though an older run is intact.
        LoadCase{"torn_ready_left_by_another_writer",
                 [](Fixture& f) {
                   f.sealed_run(apply_events(f.record));
                   f.dir.make_dir(kRun2);
                   f.dir.write_file(kRun2 + "/record.json", record_to_json(f.record));
                   // The file is empty but exists, which is enough for its run to be chosen; the
                   // comparison with the digest line then fails.
                   f.dir.write_file(kRun2 + "/ready", "");
                 },
                 "maintenance:invalidRecord"},
        LoadCase{"ready_without_its_line_feed",
                 [](Fixture& f) {
                   f.sealed_run({});
                   // 64 bytes are within the bound for "ready", so the read succeeds and the
                   // comparison refuses the missing line feed.
                   f.dir.write_file(kRun1 + "/ready", sha256_hex(record_to_json(f.record)));
                 },
                 "maintenance:invalidRecord"},
        LoadCase{"ready_in_upper_case",
                 [](Fixture& f) {
                   f.sealed_run({});
                   f.dir.write_file(kRun1 + "/ready", vm::ascii_upper(sha256_hex(record_to_json(f.record))) + "\n");
                 },
                 "maintenance:invalidRecord"},
        LoadCase{"ready_of_66_bytes",
                 [](Fixture& f) {
                   f.sealed_run({});
                   // 64 digits and two line feeds make 66 bytes, one over the bound, so the read
                   // refuses the file before any comparison.
                   f.dir.write_file(kRun1 + "/ready", sha256_hex(record_to_json(f.record)) + "\n\n");
                 },
                 "maintenance:journalTooLarge"},
        LoadCase{"record_the_strict_reader_refuses",
                 [](Fixture& f) {
                   f.sealed_run({});
                   const std::string text = record_to_json(f.record) + "x";
                   f.dir.write_file(kRun1 + "/record.json", text);
                   // Sealed anew over the altered text, so that the digest matches and the refusal
                   // comes from the record reader instead.
                   f.dir.write_file(kRun1 + "/ready", sha256_hex(text) + "\n");
                 },
                 "maintenance:invalidRecord"},
        LoadCase{"record_that_fails_validation",
                 [](Fixture& f) {
                   Record bad = f.record;
                   // Two entries with one target name. The text is well formed and sealed_run
                   // seals it as it stands, so the refusal is left to validate_record.
                   bad.entries[1].to = bad.entries[0].to;
                   f.record = bad;
                   f.sealed_run({});
                 },
                 "maintenance:invalidRecord"}),
    [](const auto& info) { return std::string(info.param.label); });

// Loads the same run whole and then with a torn tail, which has to change the revision although it
// changes no entry and no flag.
TEST(JournalRevision, CoversEveryByteOfTheRunTornTailIncluded) {
  Fixture f;
  f.sealed_run(apply_events(f.record));
  IdentityReader ids(real(), volumes());
  const JournalState whole = **load_journal(ids, f.root());
  const std::string revision = journal_revision(whole);
  // Twenty digits and the colon are 21 characters; the digest adds 64.
  EXPECT_EQ(revision.substr(0, 21), "00000000000000000001:");
  EXPECT_EQ(revision.size(), 21u + 64u);
  EXPECT_EQ(**load_journal(ids, f.root()), whole) << "loading only reads";

  const std::string text = events_text(apply_events(f.record));
  // Writes events file 0 again with the same lines and four bytes more, a line begun and not
  // ended.
  f.events_file(kRun1, 0, text + "{\"ev");
  const JournalState torn = **load_journal(ids, f.root());
  EXPECT_TRUE(torn.is_complete);
  EXPECT_EQ(torn.journal_bytes, whole.journal_bytes + 4);
  EXPECT_NE(journal_revision(torn), revision);
  // Computed here over the joined texts, so it checks the order, record before events, as well as
  // the coverage. The run has a single events file, so nothing else goes in.
  EXPECT_EQ(torn.digest, sha256_hex(record_to_json(f.record) + text + "{\"ev"));
}

// The 64 MiB budget of a run, met by a byte count that starts near it.
TEST(ReplayEventsFiles, SixtyFourMebibytesExactlyAndNotOneByteMore) {
  // The count starts 100 bytes below the limit, so a file of 100 bytes fills it exactly and one of
  // 101 is refused, without 64 MiB having to be written.
  for (const std::size_t file_bytes : {std::size_t{100}, std::size_t{101}}) {
    Fixture f;
    f.sealed_run({});
    f.events_file(kRun1, 0, padded_restoring_line(file_bytes));
    // load_journal is bypassed to set the starting count, so the test has to hold the run folder
    // itself.
    auto run = paths::pin_directory_chain(real(), f.dir.path(kRun1));
    ASSERT_TRUE(run.has_value());
    JournalState state = journal_state_from_record(f.record);
    state.journal_bytes = kMaxJournalBytes - 100;
    // Left without the record's bytes, as the digest is not looked at in this test.
    vm::Sha256 digest;
    auto replayed = replay_events_files(real(), *run, state, digest);
    if (file_bytes == 100) {
      ASSERT_TRUE(replayed.has_value()) << replayed.error().message;
      EXPECT_EQ(state.journal_bytes, kMaxJournalBytes);
      EXPECT_TRUE(state.is_restoring);
    } else {
      ASSERT_FALSE(replayed.has_value());
      EXPECT_EQ(replayed.error().message, "maintenance:journalTooLarge");
    }
  }
}

// ---- replay ------------------------------------------------------------

const std::string kHex(64, 'c');

// Two entries, each with four different names, so every step of an apply or a restore can be told
// from the others. Both lie on volume 7 with indices 100 and 101, so a fingerprint given for the
// wrong entry can be recognized. No such files exist on disk.
Record memory_record() {
  Record record;
  record.format = 3;
  record.token = "t";
  for (std::uint64_t i = 0; i < 2; ++i) {
    const std::string n = std::to_string(i);
    record.entries.push_back(Entry{"a\\s" + n + ".mp3", "a\\00000" + std::to_string(i + 1) + "_JVX_s" + n + ".mp3",
                                   "a\\.usb-velmarine-t-0000" + n + ".tmp", "a\\.usb-velmarine-t-0000" + n + ".undo",
                                   "s" + n + ".mp3", Fingerprint{{7, 100 + i}, 5, kHex}});
  }
  return record;
}

Fingerprint print(std::uint64_t i) { return memory_record().entries[i].fingerprint; }
// Takes the fingerprint by value and changes the copy, so calls can be nested in the case lists
// without touching the record.
Fingerprint with_index(Fingerprint f, std::uint64_t index) {
  f.identity.index = index;
  return f;
}
Fingerprint with_volume(Fingerprint f, std::uint64_t volume) {
  f.identity.volume = volume;
  return f;
}
const Entry& entry(std::uint64_t i) {
  // Static so that the returned reference stays valid; one into a local record would dangle.
  static const Record record = memory_record();
  return record.entries[i];
}
// The first of the two renames in an apply. Its fingerprint must be the entry's current one, which
// at the start is the recorded one.
Intent to_temporary(std::uint64_t i) { return Intent{i, entry(i).from, entry(i).temporary, print(i)}; }
// The second rename takes its fingerprint as an argument, since the first may have left the file
// with another index.
Intent to_final(std::uint64_t i, Fingerprint f) { return Intent{i, entry(i).temporary, entry(i).to, f}; }

std::vector<Event> whole_apply() { return test_support::apply_events(memory_record()); }
// `first` is a copy, so the sequences can be extended step by step inside the case list.
std::vector<Event> then(std::vector<Event> first, const std::vector<Event>& more) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

struct ReplayCase {
  const char* label;
  std::vector<Event> events;
  std::string expected;  // "refused", or the flags after the last event
};

// The flags are listed in a fixed order and compared as one text, so a flag that should not be set
// fails the case as well as a missing one.
std::string flags(const JournalState& s) {
  std::string out = "accepted";
  if (s.is_complete) out += " complete";
  if (s.is_restoring) out += " restoring";
  if (s.is_restored) out += " restored";
  if (s.pending_intent) out += " intent";
  return out;
}

class ReplayTable : public testing::TestWithParam<ReplayCase> {};

TEST_P(ReplayTable, AcceptsTheWritersSequencesOnly) {
  JournalState state = journal_state_from_record(memory_record());
  for (const Event& event : GetParam().events) {
    auto replayed = replay_event(state, event);
    if (!replayed) {
      // Stops at the first refused event, since the state may not be used after it. In the refused
      // cases below, the last event is the one out of place.
      EXPECT_EQ(replayed.error().message, "maintenance:invalidRecord");
      EXPECT_EQ("refused", GetParam().expected);
      return;
    }
  }
  EXPECT_EQ(flags(state), GetParam().expected);
}

// Entry 0 starts with index 100. In fat_rename_gives_a_new_index its Done reports 999, so the next
// Intent must carry 999. resolved_in_place clears the intent with the file still at its old name,
// so the same Intent may come again. resolved_at_a_third_path names the entry's final name, which
// is neither end of the open rename to the temporary name. restored_while_files_are_not_back finds
// the entries still at their new names.
INSTANTIATE_TEST_SUITE_P(
    Sequences, ReplayTable,
    testing::Values(
        ReplayCase{"nothing", {}, "accepted"},
        ReplayCase{"whole_apply", whole_apply(), "accepted complete"},
        ReplayCase{"apply_then_whole_restore", then(whole_apply(), test_support::restore_events(memory_record())),
                   "accepted restoring restored"},
        ReplayCase{"open_intent", {to_temporary(0)}, "accepted intent"},
        ReplayCase{"fat_rename_gives_a_new_index", {to_temporary(0), Done{0, with_index(print(0), 999)},
                                                    to_final(0, with_index(print(0), 999))},
                   "accepted intent"},
        ReplayCase{"resolved_in_place", {to_temporary(0), Resolved{0, entry(0).from, print(0)}, to_temporary(0)},
                   "accepted intent"},
        ReplayCase{"resolved_at_the_new_name_with_another_index",
                   {to_temporary(0), Resolved{0, entry(0).temporary, with_index(print(0), 5)},
                    to_final(0, with_index(print(0), 5))},
                   "accepted intent"},
        ReplayCase{"restore_of_an_unfinished_apply",
                   {to_temporary(0), Resolved{0, entry(0).temporary, print(0)}, Restoring{},
                    Intent{0, entry(0).temporary, entry(0).undo, print(0)}, Done{0, print(0)},
                    Intent{0, entry(0).undo, entry(0).from, print(0)}, Done{0, print(0)}, Restored{}},
                   "accepted restoring restored"},
        ReplayCase{"second_restoring_after_an_unfinished_restore", then(whole_apply(), {Restoring{}, Restoring{}}),
                   "accepted restoring"},
        ReplayCase{"done_with_another_volume", {to_temporary(0), Done{0, with_volume(print(0), 8)}}, "refused"},
        ReplayCase{"done_with_another_size",
                   {to_temporary(0), Done{0, Fingerprint{print(0).identity, 6, kHex}}}, "refused"},
        ReplayCase{"done_with_an_upper_case_digest",
                   {to_temporary(0), Done{0, Fingerprint{print(0).identity, 5, std::string(64, 'C')}}}, "refused"},
        ReplayCase{"done_for_another_entry", {to_temporary(0), Done{1, print(0)}}, "refused"},
        ReplayCase{"done_without_intent", {Done{0, print(0)}}, "refused"},
        ReplayCase{"resolved_in_place_with_another_index",
                   {to_temporary(0), Resolved{0, entry(0).from, with_index(print(0), 5)}}, "refused"},
        ReplayCase{"resolved_at_a_third_path", {to_temporary(0), Resolved{0, entry(0).to, print(0)}}, "refused"},
        ReplayCase{"intent_while_one_is_open", {to_temporary(0), to_temporary(1)}, "refused"},
        ReplayCase{"intent_index_beyond_the_entries", {Intent{2, entry(0).from, entry(0).temporary, print(0)}},
                   "refused"},
        ReplayCase{"intent_straight_to_the_new_name", {Intent{0, entry(0).from, entry(0).to, print(0)}}, "refused"},
        ReplayCase{"intent_not_from_the_current_name", {to_final(0, print(0))}, "refused"},
        ReplayCase{"intent_with_another_fingerprint",
                   {Intent{0, entry(0).from, entry(0).temporary, with_index(print(0), 1)}}, "refused"},
        ReplayCase{"intent_after_complete", then(whole_apply(), {to_temporary(0)}), "refused"},
        ReplayCase{"restore_intent_from_the_old_name",
                   {Restoring{}, Intent{0, entry(0).from, entry(0).undo, print(0)}}, "refused"},
        ReplayCase{"complete_while_an_entry_is_at_its_temporary_name",
                   {to_temporary(0), Done{0, print(0)}, Complete{}}, "refused"},
        ReplayCase{"complete_with_an_open_intent", {to_temporary(0), Complete{}}, "refused"},
        ReplayCase{"complete_after_restoring", then(whole_apply(), {Restoring{}, Complete{}}), "refused"},
        ReplayCase{"restored_without_restoring", {Restored{}}, "refused"},
        ReplayCase{"restored_while_files_are_not_back", then(whole_apply(), {Restoring{}, Restored{}}), "refused"},
        ReplayCase{"restoring_with_an_open_intent", {to_temporary(0), Restoring{}}, "refused"},
        ReplayCase{"anything_after_restored",
                   then(then(whole_apply(), test_support::restore_events(memory_record())), {Restoring{}}),
                   "refused"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ReplayEvent, IntentToTheTemporaryNameOnlyForANameThatChanges) {
  Record record = memory_record();
  // With from equal to to the entry needs no rename. Index, names and fingerprint of the Intent
  // are otherwise right, so only the rule for unchanged names can refuse it.
  record.entries[0].to = record.entries[0].from;
  JournalState state = journal_state_from_record(record);
  EXPECT_FALSE(replay_event(state, Intent{0, record.entries[0].from, record.entries[0].temporary, print(0)}));
}

// ---- settling an interrupted rename --------------------------------------

struct PendingCase {
  const char* label;
  // Whether the volume is reported as exFAT; otherwise the host's own volumes are used.
  bool fat;
  // Moves the file (music/Song.mp3, the record's entry 0) as the case needs.
  std::function<void(Fixture&)> arrange;
  std::string expected;  // "at from", "at temporary", or the error text
};

class ResolvePendingIntent : public testing::TestWithParam<PendingCase> {};

TEST_P(ResolvePendingIntent, FindsTheFileAtExactlyOneName) {
  Fixture f;
  ChosenVolumes exfat("exFAT", 0x1234ABCDu);
  // The same reader makes the record and later settles the intent, so both fingerprints come from
  // the same view of the volume. The cast gives both branches of the conditional one type.
  IdentityReader ids(real(), GetParam().fat ? static_cast<platform::VolumeSource&>(exfat) : volumes());
  const Record record = record_of(ids, f.root(), {"Song.mp3"});
  JournalState state = journal_state_from_record(record);
  const Entry& e = record.entries[0];
  // Set by hand to what a replay leaves when its last event is an Intent: the entry still at its
  // old name and the rename open.
  state.pending_intent = Intent{0, e.from, e.temporary, e.fingerprint};
  // Runs after the record was made, so the recorded fingerprint is that of the file before it was
  // moved, replaced or rewritten.
  GetParam().arrange(f);

  const CancelFlag cancel{false};
  auto resolved = resolve_pending_intent(ids, state, f.root(), cancel);
  if (!resolved) {
    std::string expected = GetParam().expected;
    if (const std::size_t at = expected.find("{from}"); at != std::string::npos) {
      // The root's path is not known when the table is built, so the expected text carries a
      // placeholder. 6 is the length of "{from}".
      expected.replace(at, 6, *join_record_path(f.root(), e.from));
    }
    EXPECT_EQ(resolved.error().message, expected);
    // Holds because resolve_pending_intent writes the entry only after its last check.
    EXPECT_EQ(state.entry_states[0], (EntryState{e.from, e.fingerprint})) << "unchanged on a refusal";
    return;
  }
  ASSERT_TRUE(state.pending_intent.has_value()) << "the caller writes the Resolved";
  const std::string& at = state.entry_states[0].current;
  // A name that is neither of the two is compared as it stands, so the failure message shows where
  // the file was taken to be.
  EXPECT_EQ(at == e.from ? "at from" : at == e.temporary ? "at temporary" : at, GetParam().expected);
  const Fingerprint& now = state.entry_states[0].fingerprint;
  EXPECT_EQ(now.sha256, e.fingerprint.sha256);
  auto handle = open_for_rename(real(), *join_record_path(f.root(), at));
  // Fingerprinted afresh under the name found, which shows that the state holds the file's present
  // fingerprint and not a copy of the intent's.
  EXPECT_EQ(now, *file_fingerprint(ids, handle->file(), cancel));
}

// A plain rename keeps the file itself, so on a volume with lasting index numbers its fingerprint
// still matches the intent's in full.
void move_to_temporary(Fixture& f) {
  ASSERT_EQ(std::rename(f.dir.path("music/Song.mp3").c_str(),
                        f.dir.path("music/" + temporary_name(test_support::kTestToken, 0)).c_str()),
            0);
}
void copy_to_temporary(Fixture& f) {
  // The new file is made while the old one still exists, so they cannot share an index number;
  // removing the old one first could free its number for reuse.
  f.dir.write_file("music/" + temporary_name(test_support::kTestToken, 0), "song");
  ASSERT_EQ(std::remove(f.dir.path("music/Song.mp3").c_str()), 0);
}

// At both names or at neither, the two existence answers are equal and the result is "changed".
// Moved and copied files differ at the new name: the moved one keeps its index, the copied one has
// another, which is excused only on a FAT-family volume.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolvePendingIntent,
    testing::Values(
        PendingCase{"at_the_old_name", false, [](Fixture&) {}, "at from"},
        PendingCase{"at_the_new_name", false, move_to_temporary, "at temporary"},
        PendingCase{"at_both_names", false,
                    [](Fixture& f) { f.dir.write_file("music/" + temporary_name(test_support::kTestToken, 0), "song"); },
                    "maintenance:changed"},
        PendingCase{"at_neither_name", false,
                    [](Fixture& f) { ASSERT_EQ(std::remove(f.dir.path("music/Song.mp3").c_str()), 0); },
                    "maintenance:changed"},
        PendingCase{"changed_bytes_at_the_old_name", false, [](Fixture& f) { f.dir.write_file("music/Song.mp3", "SONG"); },
                    "maintenance:changed"},
        PendingCase{"another_file_at_the_new_name", false, copy_to_temporary, "maintenance:changed"},
        PendingCase{"a_link_at_the_old_name", false,
                    [](Fixture& f) {
                      // The file leaves the root and a link takes its old name. The link counts as
                      // existing, so the case gets past the existence test and is refused by the
                      // link check, whose text names the path.
                      ASSERT_EQ(std::rename(f.dir.path("music/Song.mp3").c_str(), f.dir.path("elsewhere.mp3").c_str()), 0);
                      f.dir.make_symlink(f.dir.path("elsewhere.mp3"), "music/Song.mp3");
                    },
                    "为保护文件，不使用符号链接：{from}"},
        // On a FAT-family volume the index is the name's; a file found at the
        // new name has another index and is still the same file.
        PendingCase{"fat_at_the_new_name", true, move_to_temporary, "at temporary"},
        PendingCase{"fat_at_the_old_name", true, [](Fixture&) {}, "at from"},
        PendingCase{"fat_changed_bytes_at_the_new_name", true,
                    [](Fixture& f) {
                      move_to_temporary(f);
                      // Other bytes at the new name. The FAT-family rule excuses the index but not
                      // the digest, so the file is refused.
                      f.dir.write_file("music/" + temporary_name(test_support::kTestToken, 0), "SONG");
                    },
                    "maintenance:changed"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ResolvePendingIntentCancel, CancelStopsTheFingerprint) {
  Fixture f;
  JournalState state = journal_state_from_record(f.record);
  const Entry& e = f.record.entries[0];
  state.pending_intent = Intent{0, e.from, e.temporary, e.fingerprint};
  // Set before the call, so the first poll while the file is being hashed already stops the work.
  const CancelFlag cancel{true};
  auto resolved = resolve_pending_intent(f.ids, state, f.root(), cancel);
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error().message, "maintenance:cancelled");

  JournalState settled = journal_state_from_record(f.record);
  // Without an intent the function returns before it looks at the flag, so even a cancelled call
  // succeeds.
  EXPECT_TRUE(resolve_pending_intent(f.ids, settled, f.root(), cancel).has_value()) << "nothing to settle";
}

TEST(PathExistsNoFollow, LinksExistAndMissingFoldersDoNot) {
  TempDir dir;
  // The target does not exist. The link is still an entry under its own name, and a rename onto
  // that name would meet it.
  dir.make_symlink("nowhere", "dangling");
  dir.write_file("file", "");
  EXPECT_TRUE(*path_exists_no_follow(real(), dir.path("dangling")));
  EXPECT_TRUE(*path_exists_no_follow(real(), dir.path("file")));
  EXPECT_FALSE(*path_exists_no_follow(real(), dir.path("missing")));
  // Here the parent folder is missing, so the answer comes from opening the folder and not from
  // querying the last name.
  EXPECT_FALSE(*path_exists_no_follow(real(), dir.path("missing/deeper")));
  // The parent is a regular file, which gives ENOTDIR rather than ENOENT; both mean that nothing
  // is there.
  EXPECT_FALSE(*path_exists_no_follow(real(), dir.path("file/under_a_file")));
}

}  // namespace
}  // namespace vm::maintenance
