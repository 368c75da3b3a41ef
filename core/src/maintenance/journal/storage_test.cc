/*
 * Runs the journal storage functions against real temporary folders and checks both the returned
 * values and what is left on disk. Layout tests compare names and bytes with literals, while table
 * tests prepare a folder that is odd in one way and expect one error text. Limit tests stand at
 * the last accepted value and one step past it. Failures of the drive are played by a wrapper
 * around the real file system, which makes a chosen write fail or stops the work at a chosen call.
 * The last test repeats create_run with a later crash point each round and loads what was left, so
 * it also depends on the loader's view of unsealed runs.
 */
#include "maintenance/journal/storage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "base/sha256.h"
#include "maintenance/journal/loading.h"
#include "maintenance/maintenance_test_support.h"
#include "paths/native_path.h"
#include "platform/testing/fault_injecting_file_system.h"
#include "platform/testing/temp_dir.h"

namespace vm::maintenance {
namespace {

using platform::test_support::FaultInjectingFileSystem;
using platform::test_support::Op;
using platform::test_support::TempDir;
using test_support::record_of;

platform::FileSystem& real() { return platform::real_file_system(); }
platform::VolumeSource& volumes() { return test_support::host_volumes(); }

// Pads to the 20 digits of a run folder's name, so 7 becomes "00000000000000000007".
std::string fmt_run(std::uint64_t number) { return fmt::format("{:020}", number); }

// Every entry below `root` with its kind and bytes, links not followed.
std::vector<std::string> tree(const std::string& root) {
  namespace fs = std::filesystem;
  // A regular file becomes its relative path, a space and its size, a folder its path with "/" at
  // the end, and a link its bare path. Two listings are equal when the same names, kinds and sizes
  // are there.
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::file_status status = fs::symlink_status(it->path());
    std::string line = fs::relative(it->path(), root).string();
    if (fs::is_regular_file(status)) line += " " + std::to_string(fs::file_size(it->path()));
    if (fs::is_directory(status)) line += "/";
    out.push_back(line);
  }
  // Directory iteration has no fixed order, so the lines are sorted before two listings can be
  // compared.
  std::sort(out.begin(), out.end());
  return out;
}

// 64 lower-case hex digits, the form of a SHA-256 in a fingerprint; no file with this digest is
// needed. It stands before the constants built from it because those are initialized in the order
// they are written here.
const std::string kDigest(64, 'a');
const std::string kFolder = ".usb-velmarine-maintenance";
const std::string kRun1 = kFolder + "/00000000000000000001";

// A record with fixed values, so that every byte on disk can be spelled out.
Record fixed_record() {
  // No path or identity is taken from the disk, so the record gives the same JSON on each run and
  // each machine. The tests that use it need no "Song.mp3" in the root, since create_run stores
  // the record without looking for the file.
  Record record;
  record.format = 3;
  record.token = "18c2f-1f-0";
  record.root_identity = {2049, 7};
  record.entries.push_back(Entry{"Song.mp3", "000001_JVX_Song.mp3", ".usb-velmarine-18c2f-1f-0-00000.tmp",
                                 ".usb-velmarine-18c2f-1f-0-00000.undo", "Song.mp3", {{2049, 12}, 4, kDigest}});
  return record;
}

// The exact JSON of fixed_record(), written by hand: a change to a field's name, order or spacing
// in the writer shows up here as a changed disk format. Change it together with fixed_record() and
// the seal literal in the first test.
const std::string kFixedRecordText =
    R"({"format":3,"token":"18c2f-1f-0","root_identity":{"volume":2049,"index":7},"entries":[)"
    R"({"from":"Song.mp3","to":"000001_JVX_Song.mp3","temporary":".usb-velmarine-18c2f-1f-0-00000.tmp",)"
    R"("undo":".usb-velmarine-18c2f-1f-0-00000.undo","base":"Song.mp3",)"
    R"("fingerprint":{"identity":{"volume":2049,"index":12},"size":4,"sha256":")" +
    kDigest + R"("}}]})";
// The same fingerprint as in kFixedRecordText, in the form in which the Intent and Done lines
// repeat it.
const std::string kPrint = R"({"identity":{"volume":2049,"index":12},"size":4,"sha256":")" + kDigest + R"("})";

class JournalStorageTest : public testing::Test {
 protected:
  std::string root() const { return dir_.path(); }
  std::string path(std::string_view relative) const { return dir_.path(relative); }
  // For results that must be errors. An unexpected success is reported and answered with an empty
  // Error, so that the caller's comparison fails too instead of error() being called on a value.
  vm::Error error_of(const vm::Result<JournalState>& result) const {
    EXPECT_FALSE(result.has_value());
    return result ? vm::Error{} : result.error();
  }

  TempDir dir_;
};

// Follows one run from create_run through open_events_file to three appended events, then compares
// each name and byte in the maintenance folder. The limits and refusals are left to the tests
// below.
TEST_F(JournalStorageTest, FirstRunLayoutByteForByte) {
  auto state = create_run(real(), root(), fixed_record());
  ASSERT_TRUE(state.has_value()) << state.error().message;
  EXPECT_EQ(state->run_dir, path(kRun1));
  EXPECT_EQ(state->journal_bytes, kFixedRecordText.size());
  EXPECT_EQ(state->events_files, 0u);
  EXPECT_EQ(state->entry_states, (std::vector<EntryState>{{"Song.mp3", fixed_record().entries[0].fingerprint}}));

  auto events = open_events_file(real(), *state);
  ASSERT_TRUE(events.has_value()) << events.error().message;
  EXPECT_EQ(events->path, path(kRun1 + "/events-00000000.jsonl"));
  const Fingerprint print = fixed_record().entries[0].fingerprint;
  for (const Event& event : std::vector<Event>{Intent{0, "Song.mp3", ".usb-velmarine-18c2f-1f-0-00000.tmp", print},
                                               Done{0, print}, Complete{}}) {
    ASSERT_TRUE(append_event(real(), *events, event).has_value());
  }

  EXPECT_EQ(dir_.list(kFolder), (std::vector<std::string>{"00000000000000000001", "format"}));
  EXPECT_EQ(dir_.read_file(kFolder + "/format"), "USB Velmarine filename maintenance format 1\n");
  EXPECT_EQ(dir_.read_file(kFolder + "/format").size(), 44u);
  EXPECT_EQ(dir_.list(kRun1), (std::vector<std::string>{"events-00000000.jsonl", "ready", "record.json"}));
  EXPECT_EQ(dir_.read_file(kRun1 + "/record.json"), kFixedRecordText);
  // The digest of kFixedRecordText and a line feed, 65 bytes. It is a literal, not computed with
  // the code under test, so it has to be replaced whenever the record's text changes.
  EXPECT_EQ(dir_.read_file(kRun1 + "/ready"), "cd227e6f790b7ee5454ff711498ee09aed4cd05d933d51ebf8cb54a4e1b8cbed\n");
  const std::string lines =
      R"({"event":"Intent","index":0,"from":"Song.mp3","to":".usb-velmarine-18c2f-1f-0-00000.tmp","fingerprint":)" +
      kPrint + "}\n" + R"({"event":"Done","index":0,"fingerprint":)" + kPrint + "}\n" +
      R"({"event":"Complete"})" + "\n";
  EXPECT_EQ(dir_.read_file(kRun1 + "/events-00000000.jsonl"), lines);
  // The count starts at the length of record.json, taken over from the state, and grows by each
  // line with its line feed.
  EXPECT_EQ(events->journal_bytes, kFixedRecordText.size() + lines.size());
}

TEST_F(JournalStorageTest, NextRunFollowsTheHighestNumber) {
  // Runs 1 and 7 leave a gap and have no seal. The next number is still 8: gaps are not filled,
  // and an unsealed folder keeps its number taken.
  dir_.make_dir(kFolder + "/00000000000000000001");
  dir_.make_dir(kFolder + "/00000000000000000007");
  dir_.write_file(kFolder + "/format", kMarkerText);
  auto state = create_run(real(), root(), fixed_record());
  ASSERT_TRUE(state.has_value()) << state.error().message;
  EXPECT_EQ(state->run_dir, path(kFolder + "/00000000000000000008"));
}

struct FolderCase {
  const char* label;
  std::function<void(const TempDir&)> setup;
  bool create;
  std::string expected;  // "none", "folder", or the error text
};

class MaintenanceFolderTable : public testing::TestWithParam<FolderCase> {};

TEST_P(MaintenanceFolderTable, OpensOrRefuses) {
  TempDir dir;
  GetParam().setup(dir);
  const auto before = tree(dir.path());
  auto opened = open_maintenance_dir(real(), dir.path(), GetParam().create);
  // Three outcomes are told apart: an error, a success holding no folder ("none") and a success
  // holding one ("folder").
  const std::string got = !opened ? opened.error().message : *opened ? "folder" : "none";
  EXPECT_EQ(got, GetParam().expected);
  // Only a successful call with `create` may write. A refusal, or a call that merely looks, must
  // leave the tree as it was, unfinished marker files included.
  if (!opened || !GetParam().create) {
    EXPECT_EQ(tree(dir.path()), before) << "nothing changed";
  }
}

void marker(const TempDir& dir, std::string_view text) {
  dir.make_dir(kFolder);
  dir.write_file(kFolder + "/format", text);
}

// Each row differs from a valid folder in one respect. The size rows show the order of the checks:
// 100 wrong bytes are within the cap, so they are read and refused for their content, while 101
// bytes are refused for their size. The marker with an extra line feed has 45 bytes and fails the
// exact comparison.
INSTANTIATE_TEST_SUITE_P(
    Cases, MaintenanceFolderTable,
    testing::Values(
        FolderCase{"no_folder", [](const TempDir&) {}, false, "none"},
        FolderCase{"only_the_marker", [](const TempDir& d) { marker(d, kMarkerText); }, false, "folder"},
        FolderCase{"marker_with_an_extra_line_feed", [](const TempDir& d) { marker(d, std::string(kMarkerText) + "\n"); },
                   false, "maintenance:invalidRecord"},
        FolderCase{"marker_of_100_other_bytes", [](const TempDir& d) { marker(d, std::string(100, 'x')); }, false,
                   "maintenance:invalidRecord"},
        FolderCase{"marker_of_101_bytes", [](const TempDir& d) { marker(d, std::string(101, 'x')); }, false,
                   "maintenance:journalTooLarge"},
        FolderCase{"marker_with_a_second_link",
                   [](const TempDir& d) {
                     // The bytes are right, so the refusal can only come from the link count of 2.
                     // The second name lies in the root, outside the maintenance folder.
                     marker(d, kMarkerText);
                     ASSERT_EQ(::link(d.path(kFolder + "/format").c_str(), d.path("copy").c_str()), 0);
                   },
                   false, "maintenance:invalidRecord"},
        FolderCase{"upper_case_marker_name",
                   [](const TempDir& d) {
                     // "FORMAT" is not "format", so the folder counts as holding something else.
                     // Even with `create` no marker is put beside it.
                     d.make_dir(kFolder);
                     d.write_file(kFolder + "/FORMAT", kMarkerText);
                   },
                   true, "maintenance:invalidRecord"},
        FolderCase{"runs_without_a_marker", [](const TempDir& d) { d.make_dir(kRun1); }, false,
                   "maintenance:invalidRecord"},
        FolderCase{"a_file_of_that_name", [](const TempDir& d) { d.write_file(kFolder, "x"); }, true,
                   "maintenance:invalidRecord"},
        FolderCase{"a_link_to_a_folder",
                   [](const TempDir& d) {
                     // The target would pass as a maintenance folder by itself, which leaves the
                     // link as the only reason to refuse.
                     d.make_dir("elsewhere");
                     d.write_file("elsewhere/format", kMarkerText);
                     d.make_symlink("elsewhere", kFolder);
                   },
                   false, "maintenance:invalidRecord"},
        FolderCase{"a_case_variant_where_one_is_made",
                   [](const TempDir& d) { d.make_dir(".USB-velmarine-maintenance"); }, true,
                   "maintenance:collision"},
        // A creation that stopped before the marker bore its name: no journal.
        FolderCase{"empty_folder", [](const TempDir& d) { d.make_dir(kFolder); }, false, "none"},
        FolderCase{"only_an_unfinished_marker",
                   [](const TempDir& d) {
                     // "USB Vel" is the first 7 bytes of the marker. Without `create` this reads
                     // as no journal, and the temporary file is neither completed nor removed.
                     d.make_dir(kFolder);
                     d.write_file(kFolder + "/format.tmp", "USB Vel");
                   },
                   false, "none"},
        FolderCase{"unfinished_marker_beside_a_run",
                   [](const TempDir& d) {
                     // The unfinished marker is excused only while it is alone. A run beside it
                     // means that the folder was once in use, so a missing "format" is then an
                     // error.
                     d.make_dir(kRun1);
                     d.write_file(kFolder + "/format.tmp", "USB Vel");
                   },
                   false, "maintenance:invalidRecord"},
        FolderCase{"unfinished_marker_that_is_no_beginning_of_it",
                   [](const TempDir& d) {
                     // The first 14 bytes agree with the marker and the 15th is "x" where "f"
                     // belongs. Nothing can be appended to make it the marker, so even `create`
                     // refuses and keeps the file.
                     d.make_dir(kFolder);
                     d.write_file(kFolder + "/format.tmp", "USB Velmarine x");
                   },
                   true, "maintenance:invalidRecord"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(JournalStorageTest, UnfinishedMaintenanceFolderIsCompletedByTheNextRun) {
  // Three stages of a stopped creation: no temporary file yet, 7 of the 44 bytes written, and all
  // 44 written but not renamed. After each, "format" must be whole and "format.tmp" gone.
  for (const std::string& begun : {std::string(), std::string("USB Vel"), std::string(kMarkerText)}) {
    TempDir dir;
    dir.make_dir(kFolder);
    if (!begun.empty()) dir.write_file(kFolder + "/format.tmp", begun);
    auto state = create_run(real(), dir.path(), fixed_record());
    ASSERT_TRUE(state.has_value()) << state.error().message;
    EXPECT_EQ(dir.list(kFolder), (std::vector<std::string>{"00000000000000000001", "format"})) << begun;
    EXPECT_EQ(dir.read_file(kFolder + "/format"), kMarkerText) << begun;
  }
}

struct RunsCase {
  const char* label;
  std::function<void(const TempDir&)> setup;
  std::string expected;  // the error text of list_runs
};

class ListRunsRefuses : public testing::TestWithParam<RunsCase> {};

// Starts from a marker and one well-named run, then adds a single bad entry. create_run must give
// the same text as list_runs, because it lists the runs before it makes a new one.
TEST_P(ListRunsRefuses, EveryOperationOnTheRoot) {
  TempDir dir;
  marker(dir, kMarkerText);
  dir.make_dir(kRun1);
  GetParam().setup(dir);
  auto opened = open_maintenance_dir(real(), dir.path(), false);
  ASSERT_TRUE(opened.has_value() && opened->has_value());
  auto runs = list_runs(real(), **opened);
  ASSERT_FALSE(runs.has_value());
  // The folder's text contains the full path, which is unknown until the temporary folder exists.
  // The table therefore holds the word "not_a_folder", replaced here.
  const std::string expected =
      GetParam().expected == "not_a_folder" ? "请选择文件夹：" + dir.path(kFolder + "/00000000000000000002")
                                            : GetParam().expected;
  EXPECT_EQ(runs.error().message, expected);
  auto created = create_run(real(), dir.path(), fixed_record());
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().message, expected);
}

// 18446744073709551616 is 2^64, one more than 64 bits hold, though it has the right 20 digits. The
// byte 0xff occurs in no valid UTF-8 text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListRunsRefuses,
    testing::Values(
        RunsCase{"stray_file", [](const TempDir& d) { d.write_file(kFolder + "/notes.txt", ""); },
                 "maintenance:invalidRecord"},
        RunsCase{"nineteen_digits", [](const TempDir& d) { d.make_dir(kFolder + "/0000000000000000002"); },
                 "maintenance:invalidRecord"},
        RunsCase{"twenty_digits_beyond_64_bits",
                 [](const TempDir& d) { d.make_dir(kFolder + "/18446744073709551616"); }, "maintenance:invalidRecord"},
        RunsCase{"name_not_utf8", [](const TempDir& d) { d.make_dir(kFolder + "/\xff"); }, "maintenance:invalidRecord"},
        RunsCase{"run_that_is_a_file",
                 [](const TempDir& d) { d.write_file(kFolder + "/00000000000000000002", ""); }, "not_a_folder"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(JournalStorageTest, AtMost1024Runs) {
  marker(dir_, kMarkerText);
  for (int i = 1; i <= 1024; ++i) dir_.make_dir(kFolder + "/" + fmt_run(i));
  auto opened = open_maintenance_dir(real(), root(), false);
  ASSERT_TRUE(opened.has_value() && opened->has_value());
  auto runs = list_runs(real(), **opened);
  ASSERT_TRUE(runs.has_value()) << runs.error().message;
  EXPECT_EQ(runs->size(), 1024u);
  EXPECT_EQ(runs->back().number, 1024u);

  EXPECT_EQ(error_of(create_run(real(), root(), fixed_record())).message, "maintenance:journalTooLarge");
  // 1024 runs and "format".
  EXPECT_EQ(dir_.list(kFolder).size(), 1025u) << "nothing was created";

  // Listing refuses only past 1024 runs, whereas creating already refuses at 1024. The folder held
  // since before is listed again and must show the new entry.
  dir_.make_dir(kFolder + "/" + fmt_run(1025));
  auto more = list_runs(real(), **opened);
  ASSERT_FALSE(more.has_value());
  EXPECT_EQ(more.error().message, "maintenance:journalTooLarge");
}

TEST_F(JournalStorageTest, HighestRunNumberHasNoSuccessor) {
  marker(dir_, kMarkerText);
  // 2^64 - 1 is still a valid name and is listed, but adding 1 would wrap to 0, so create_run has
  // to refuse before it makes a folder.
  dir_.make_dir(kFolder + "/18446744073709551615");
  // The opened folder is a temporary that lives until the end of this statement, long enough for
  // list_runs; the runs returned own their strings.
  auto runs = list_runs(real(), **open_maintenance_dir(real(), root(), false));
  ASSERT_TRUE(runs.has_value());
  EXPECT_EQ(runs->back().number, UINT64_MAX);
  EXPECT_EQ(error_of(create_run(real(), root(), fixed_record())).message, "maintenance:journalTooLarge");
  EXPECT_EQ(dir_.list(kFolder), (std::vector<std::string>{"18446744073709551615", "format"}));
}

TEST_F(JournalStorageTest, RecordOfThirtyTwoMebibytesIsRefusedAfterTheRunFolder) {
  Record big = fixed_record();
  // This one field has as many bytes as the whole record may have, so the JSON around it takes the
  // text over the limit.
  big.entries[0].base.assign(kMaxWrittenRecordBytes, 'b');
  EXPECT_EQ(error_of(create_run(real(), root(), big)).message, "maintenance:journalTooLarge");
  // The size is checked once the run folder exists, and this failure does not remove it. The
  // folder stays empty and, without "ready", never counts as a run.
  EXPECT_EQ(dir_.list(kRun1), std::vector<std::string>{});
}

class EventsFileTest : public JournalStorageTest {
 protected:
  // Gives each test a sealed run without events. If the creation fails, the fatal assertion here
  // keeps the test body from running on an empty state.
  void SetUp() override {
    auto created = create_run(real(), root(), fixed_record());
    ASSERT_TRUE(created.has_value()) << created.error().message;
    state_ = std::move(*created);
  }
  JournalState state_;
};

TEST_F(EventsFileTest, AppendsUpToExactlySixtyFourMebibytes) {
  auto file = open_events_file(real(), state_);
  ASSERT_TRUE(file.has_value());
  const std::string line = event_to_json(Complete{}) + "\n";
  // The count is set by hand to avoid writing 64 MiB. The line has 21 bytes, so 67,108,844 + 21 =
  // 67,108,865 is one too many, while the later start at 67,108,843 ends exactly on the limit.
  file->journal_bytes = kMaxJournalBytes - line.size() + 1;
  auto over = append_event(real(), *file, Complete{});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, "maintenance:journalTooLarge");
  EXPECT_EQ(dir_.read_file(kRun1 + "/events-00000000.jsonl"), "");
  EXPECT_EQ(file->journal_bytes, kMaxJournalBytes - line.size() + 1);

  // The refusal above wrote nothing and was not remembered as a failure, so the same open file
  // takes the line once it fits.
  file->journal_bytes = kMaxJournalBytes - line.size();
  ASSERT_TRUE(append_event(real(), *file, Complete{}).has_value());
  EXPECT_EQ(file->journal_bytes, kMaxJournalBytes);
  EXPECT_EQ(dir_.read_file(kRun1 + "/events-00000000.jsonl"), line);
}

TEST_F(EventsFileTest, NoNewFileAtTheLimits) {
  // Each pair reaches one limit and stays below the other, so neither check can stand in for the
  // other.
  for (const auto& [files, bytes] : {std::pair<std::uint64_t, std::uint64_t>{1024, 10},
                                     std::pair<std::uint64_t, std::uint64_t>{3, kMaxJournalBytes}}) {
    JournalState full = state_;
    full.events_files = files;
    full.journal_bytes = bytes;
    auto file = open_events_file(real(), full);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().message, "maintenance:journalTooLarge");
  }
  JournalState last = state_;
  // File numbers start at 0, so 1023 files on disk make 1023 the last number allowed. The number
  // comes from the state alone; the files before it need not exist for this call.
  last.events_files = 1023;
  last.journal_bytes = kMaxJournalBytes - 1;
  ASSERT_TRUE(open_events_file(real(), last).has_value());
  EXPECT_EQ(dir_.list(kRun1), (std::vector<std::string>{"events-00001023.jsonl", "ready", "record.json"}));
}

TEST_F(EventsFileTest, NoLineFollowsAFailedWrite) {
  FaultInjectingFileSystem fs(real());
  auto file = open_events_file(fs, state_);
  ASSERT_TRUE(file.has_value());
  // Armed after the file is open, so that the failure meets the first append.
  fs.fail_call(Op::kWriteAll, 1, ENOSPC);
  auto first = append_event(fs, *file, Restoring{});
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message, "maintenance:driveFull: No space left on device (os error 28)");
  auto second = append_event(fs, *file, Restoring{});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, first.error().message);
  // Still one write: the second append answers with the remembered error and does not reach the
  // file system, since a line after a partial one would make the file unreadable for the loader.
  EXPECT_EQ(fs.calls(Op::kWriteAll), 1u);
  // The failed line is not counted, even if part of it had reached the file.
  EXPECT_EQ(file->journal_bytes, state_.journal_bytes);
}

TEST_F(JournalStorageTest, BoundedReads) {
  dir_.write_file("f", std::string(10, 'x'));
  // The cap includes its bound: 10 bytes pass with a cap of 10 and fail with 9.
  EXPECT_EQ(*read_bounded_file(real(), path("f"), 10), std::string(10, 'x'));
  EXPECT_EQ(read_bounded_file(real(), path("f"), 9).error().message, "maintenance:journalTooLarge");
  // A second name gives "f" two links, and the same read that passed above is now refused.
  ASSERT_EQ(::link(path("f").c_str(), path("g").c_str()), 0);
  EXPECT_EQ(read_bounded_file(real(), path("f"), 10).error().message, "maintenance:invalidRecord");
  dir_.make_dir("d");
  dir_.write_file("d/h", "x");
  dir_.make_symlink("d", "l");
  // The link is in the folder part of the path, not in the file's own name. The text names the
  // link "l" and not the file behind it.
  EXPECT_EQ(read_bounded_file(real(), path("l/h"), 10).error().message,
            "为保护文件，不使用符号链接：" + path("l"));
}

// Every mutating call of create_run is a possible crash point: after each,
// the root loads as it did before or with the new run, and a later run can
// still be created.
class CreateRunCrashTest : public testing::TestWithParam<bool> {};

TEST_P(CreateRunCrashTest, RootLoadsAsBeforeOrWithTheNewRun) {
  const bool with_older_run = GetParam();
  bool finished = false;
  // Each round starts in a new folder and lets create_run get one step further. The loop ends with
  // the first round in which the crash point lies beyond the last step and create_run succeeds.
  for (std::uint64_t crash_point = 1; !finished; ++crash_point) {
    // Stops the test if create_run fails for a reason that no later crash point can cure.
    ASSERT_LT(crash_point, 100u) << "create_run never finished";
    TempDir dir;
    dir.write_file("Song.mp3", "song");
    IdentityReader ids(real(), volumes());
    const Record record = record_of(ids, dir.path(), {"Song.mp3"});
    std::optional<std::string> before;
    if (with_older_run) {
      auto older = create_run(real(), dir.path(), record);
      ASSERT_TRUE(older.has_value());
      // The older journal's revision, compared after the crash to show that the older run reads
      // exactly as before.
      before = journal_revision(**load_journal(ids, dir.path()));
    }

    FaultInjectingFileSystem fs(real());
    fs.crash_after(crash_point);
    auto created = create_run(fs, dir.path(), record);
    finished = created.has_value();
    // A failure must come from the planned crash and not from something else. The message is
    // evaluated only when this check fails, and then there is an error to read.
    EXPECT_TRUE(finished || fs.crashed()) << crash_point << ": " << created.error().message;

    // Read through the real file system, as a program started anew would find the folder.
    auto loaded = load_journal(ids, dir.path());
    ASSERT_TRUE(loaded.has_value()) << "crash point " << crash_point << ": " << loaded.error().message;
    const std::string new_run = with_older_run ? "00000000000000000002" : "00000000000000000001";
    // The new run may be loaded only once its seal bears its name; from then on its record must be
    // whole. At earlier crash points the older run, or no journal at all, must be found.
    if (*loaded && paths::path_file_name((*loaded)->run_dir) == new_run) {
      EXPECT_EQ((*loaded)->record, record);
      EXPECT_EQ((*loaded)->events_files, 0u);
    } else if (before) {
      ASSERT_TRUE(loaded->has_value()) << crash_point;
      EXPECT_EQ(journal_revision(**loaded), *before) << crash_point;
    } else {
      EXPECT_FALSE(loaded->has_value()) << crash_point;
    }

    // Whatever the crash left, the next run is created and is the one loaded.
    auto next = create_run(real(), dir.path(), record);
    ASSERT_TRUE(next.has_value()) << "crash point " << crash_point << ": " << next.error().message;
    auto reloaded = load_journal(ids, dir.path());
    ASSERT_TRUE(reloaded.has_value() && reloaded->has_value()) << crash_point;
    // Compared with the path just returned, not with a fixed number: an unsealed folder left by
    // the crash keeps its number, so after a stopped run 2 the next one is 3.
    EXPECT_EQ((*reloaded)->run_dir, next->run_dir);
  }
}

// Run with and without an older run, since only a first run also has to create the maintenance
// folder and its marker, which adds crash points.
INSTANTIATE_TEST_SUITE_P(Starts, CreateRunCrashTest, testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "older_run" : "no_journal"); });

}  // namespace
}  // namespace vm::maintenance
