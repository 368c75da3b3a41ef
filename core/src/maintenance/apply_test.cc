/*
 * Drives rename maintenance end to end on real folders: a preview yields a plan, the apply
 * consumes it and keeps a journal in the folder, and a restore reads that journal to put the old
 * names back. Most tests compare the file listing, the status text and the error code before and
 * after an engine call. A fault-injecting file system wrapped around the real one counts and logs
 * calls, or makes chosen ones fail, so a refusal can be shown to have changed nothing. The
 * parameterized suites set up a folder, alter it or the file system, and expect a given refusal.
 * The last fixture repeats the unsupported-rename case on an exFAT volume, with a journal written
 * by hand.
 */
#include "maintenance/apply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "base/unicode.h"
#include "maintenance/journal/loading.h"
#include "maintenance/maintenance_test_support.h"
#include "maintenance/restore.h"
#include "maintenance/status.h"
#include "platform/testing/fault_injecting_file_system.h"

namespace vm::maintenance {
namespace {

using platform::test_support::FaultInjectingFileSystem;
using platform::test_support::Op;
using test_support::ReorderFolder;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

platform::FileSystem& real() { return platform::real_file_system(); }
platform::VolumeSource& volumes() { return test_support::host_volumes(); }

// Folds success into "ok", so one EXPECT_EQ against an expected code also fails readably when the
// call unexpectedly succeeds.
std::string error_of(const auto& result) { return result ? "ok" : result.error().message; }

// GoogleTest builds a new fixture for each test, so the folder, the request and the cancel flag
// never carry over. The helpers go straight to the real file system; a test that wants call counts
// or faults builds its own FaultInjectingFileSystem and reader, then calls the engine directly.
class ApplyTest : public testing::Test {
 public:
  // A whole apply of the folder's plan: the newest run is complete.
  void finish_first_run() {
    // A failed ASSERT leaves only this helper, not the test that called it, so the caller runs on
    // after the failure is recorded.
    ASSERT_TRUE(apply(plan(), sink_).has_value());
    // From here on plan() previews the folder under its new names; the request made at
    // construction lists the old ones.
    request_ = folder_.request(/*applied=*/true);
  }

 protected:
  // A failed preview is recorded as a test failure and an empty plan comes back, so callers need
  // no check of their own. The streamed message is evaluated only when the expectation fails, so
  // error() is not touched on success.
  MaintenancePlan plan() {
    auto made = preview_rename_plan(ids_, platform::system_clock(), request_, cancel_, sink_);
    EXPECT_TRUE(made.has_value()) << made.error().message;
    return made ? std::move(*made) : MaintenancePlan{};
  }
  vm::Result<MaintenanceResult> apply(MaintenancePlan plan, vm::EventSink& sink) {
    IdentityReader ids(real(), volumes());
    return apply_rename_plan(ids, std::move(plan), cancel_, sink);
  }
  vm::Result<MaintenanceResult> restore(vm::EventSink& sink) {
    IdentityReader ids(real(), volumes());
    return restore_renames(ids, folder_.root(), cancel_, sink);
  }
  // An error's text takes the place of the state, so a journal that cannot be read shows up in the
  // same comparison as a wrong state.
  std::string status() {
    IdentityReader ids(real(), volumes());
    auto status = maintenance_status(ids, folder_.root());
    return status ? status->state : status.error().message;
  }
  // Lists the names directly inside the maintenance folder, which include the "format" marker
  // beside the numbered runs. A folder that does not exist gives an empty list, so
  // before-and-after comparisons also work where no journal was ever made.
  std::vector<std::string> runs() const {
    return folder_.dir.exists("music/.usb-velmarine-maintenance") ? folder_.dir.list("music/.usb-velmarine-maintenance")
                                                                  : std::vector<std::string>{};
  }

  ReorderFolder folder_;
  // Initialized from folder_, so it has to be declared after it: members are initialized in
  // declaration order.
  MaintenanceRequest request_ = folder_.request();
  IdentityReader ids_{real(), volumes()};
  // Shared by the helpers and the direct engine calls. A test that sets it must clear it before
  // any further call that is meant to do work.
  vm::CancelFlag cancel_{false};
  vm::NullEventSink sink_;
};

TEST_F(ApplyTest, ApplyThenRestoreRenamesInTwoPassesAndBackWithEveryEvent) {
  // Counted before the preview, so the two later comparisons catch a descriptor left open by the
  // preview, the apply or the restore.
  const std::size_t descriptors = test_support::open_descriptors();
  MaintenancePlan planned = plan();
  // Copied now because the plan is moved into the apply, and the token is needed below to spell
  // the temporary names.
  const std::string token = planned.record.token;
  vm::RecordingEventSink applying;
  auto applied = apply(std::move(planned), applying);
  ASSERT_TRUE(applied.has_value()) << applied.error().message;
  EXPECT_EQ(folder_.files(), ReorderFolder::kAfter);
  EXPECT_EQ(applied->source_root, folder_.root());
  EXPECT_EQ(applied->files_renamed, 3u) << "the kept name is not counted";
  EXPECT_TRUE(applied->verified);
  EXPECT_EQ(applied->record_path, folder_.root() + "/.usb-velmarine-maintenance/00000000000000000001/record.json");
  const std::string tmp = ".usb-velmarine-" + token;
  // The numbers in the temporary names are entry indexes, and the kept entry 2 has none, so the
  // names go 00000, 00001, 00003. Entries 0 and 1 swap names: 000002_JVX_Song.mp3 goes to the
  // 00000 temporary and then to 000001_JVX_Song.mp3. Without the first pass it would land on a
  // name still in use. The first pass counts from 0/4 to 3/4, the second from 1/4 to 4/4.
  EXPECT_THAT(test_support::progress_lines(applying),
              ElementsAre("renaming 0/4 " + tmp + "-00000.tmp", "renaming 1/4 " + tmp + "-00001.tmp",
                          "renaming 2/4 000003_JVX_Keep.mp3", "renaming 3/4 " + tmp + "-00003.tmp",
                          "renaming 1/4 000001_JVX_Song.mp3", "renaming 2/4 000002_JVX_Song.mp3",
                          "renaming 3/4 000003_JVX_Keep.mp3", "renaming 4/4 000004_JVX_Track.mp3",
                          "verifying 1/4 000001_JVX_Song.mp3", "verifying 2/4 000002_JVX_Song.mp3",
                          "verifying 3/4 000003_JVX_Keep.mp3", "verifying 4/4 000004_JVX_Track.mp3"));
  EXPECT_EQ(status(), "complete");
  EXPECT_EQ(test_support::open_descriptors(), descriptors);

  vm::RecordingEventSink restoring;
  auto restored = restore(restoring);
  ASSERT_TRUE(restored.has_value()) << restored.error().message;
  EXPECT_EQ(folder_.files(), ReorderFolder::kBefore);
  EXPECT_EQ(restored->files_renamed, 3u);
  EXPECT_EQ(restored->record_path, applied->record_path);
  // The restore walks the entries in the same order, with .undo names in between. Entry 0
  // therefore ends at 000002_JVX_Song.mp3 and entry 1 at 000001_JVX_Song.mp3, the reverse of the
  // swap above.
  EXPECT_THAT(test_support::progress_lines(restoring),
              ElementsAre("restoring 0/4 " + tmp + "-00000.undo", "restoring 1/4 " + tmp + "-00001.undo",
                          "restoring 2/4 000003_JVX_Keep.mp3", "restoring 3/4 " + tmp + "-00003.undo",
                          "restoring 1/4 000002_JVX_Song.mp3", "restoring 2/4 000001_JVX_Song.mp3",
                          "restoring 3/4 000003_JVX_Keep.mp3", "restoring 4/4 Track.mp3",
                          "verifying 1/4 000002_JVX_Song.mp3", "verifying 2/4 000001_JVX_Song.mp3",
                          "verifying 3/4 000003_JVX_Keep.mp3", "verifying 4/4 Track.mp3"));
  EXPECT_EQ(status(), "restored");
  EXPECT_EQ(test_support::open_descriptors(), descriptors);
  // A run is undone once: after the restore its journal is still there, but it no longer offers
  // anything to restore.
  EXPECT_EQ(error_of(restore(sink_)), "maintenance:nothingToRestore");

  // A restored folder is planned again, from the bases the run recorded.
  MaintenancePlan again = plan();
  ASSERT_EQ(again.record.entries.size(), 4u);
  // Entry 3 is the one to check, since it is the file whose old name had no number in front.
  EXPECT_EQ(again.record.entries[3].base, "Track.mp3");
  EXPECT_TRUE(again.preview_revision.has_value());
}

TEST_F(ApplyTest, EveryStepIsJournaledAndNothingIsDeletedOrRenamedUnannounced) {
  // No fault is set here; the layer serves only as a recorder of the calls that reach the real
  // file system.
  FaultInjectingFileSystem fs(real());
  IdentityReader ids(fs, volumes());
  ASSERT_TRUE(apply_rename_plan(ids, plan(), cancel_, sink_).has_value());
  EXPECT_THAT(test_support::operation_log_faults(fs.log()), IsEmpty());
  // The kept name is never renamed; the other three move twice each.
  EXPECT_EQ(fs.calls(Op::kRenameAt),
            6u + 1u /* the marker */ + 1u /* the seal */ + 2u /* two scope files */ + 1u /* the events file */);
  // Looks at the whole log line of each rename, so the kept file may appear neither as source nor
  // as target.
  for (const auto& line : fs.log_lines({Op::kRenameAt})) EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("Keep")));

  // A second layer gives the restore a log and counts of its own, free of the apply's calls.
  FaultInjectingFileSystem back(real());
  IdentityReader back_ids(back, volumes());
  ASSERT_TRUE(restore_renames(back_ids, folder_.root(), cancel_, sink_).has_value());
  EXPECT_THAT(test_support::operation_log_faults(back.log()), IsEmpty());
}

TEST_F(ApplyTest, HeldFilesShareTheDescriptorOfTheirFolder) {
  MaintenancePlan planned = plan();
  // Taken after the preview, so the difference counts only what the verification holds. The
  // handles stay alive in the local below until the end of the test, which is why they are still
  // open when counted.
  const std::size_t before = test_support::open_descriptors();
  // The state is built from the planned record alone; no run has been written to disk at this
  // point.
  auto handles = verify_current_files(ids_, folder_.root(), journal_state_from_record(planned.record), cancel_);
  ASSERT_TRUE(handles.has_value()) << handles.error().message;
  EXPECT_EQ(test_support::open_descriptors() - before, 4u + 2u) << "four files, one descriptor for each of two folders";
}

// The base is the name a file had before it was numbered. After one run the file is called
// 000004_JVX_Track.mp3 but its base is still Track.mp3. Once its bytes change, the recorded base
// no longer applies and the present name becomes the base.
TEST_F(ApplyTest, ABaseRecordedByTheNewestRunIsKeptOnlyWhileTheFileIsUnchanged) {
  finish_first_run();
  const MaintenanceRequest request = folder_.request(/*applied=*/true);
  auto unchanged = preview_rename_plan(ids_, platform::system_clock(), request, cancel_, sink_);
  ASSERT_TRUE(unchanged.has_value()) << unchanged.error().message;
  EXPECT_EQ(unchanged->record.entries[3].from, "Album\\000004_JVX_Track.mp3");
  EXPECT_EQ(unchanged->record.entries[3].base, "Track.mp3");

  folder_.dir.write_file("music/Album/000004_JVX_Track.mp3", "edited track");
  auto edited = preview_rename_plan(ids_, platform::system_clock(), request, cancel_, sink_);
  ASSERT_TRUE(edited.has_value()) << edited.error().message;
  EXPECT_EQ(edited->record.entries[3].base, "000004_JVX_Track.mp3");
}

// A change between preview and apply is refused before any run exists and
// before any file moves.
struct OutsideChange {
  // Becomes the last part of the test's name, so it must be unique in the suite and hold only
  // letters, digits and underscores.
  const char* label;
  // Gets the plan as well, because some cases must hit names that only the preview settled, such
  // as the temporary ones.
  std::function<void(ApplyTest&, ReorderFolder&, const MaintenancePlan&)> change;
  std::string expected;
  // Prepares the folder before the preview (a journal for it to see).
  std::function<void(ApplyTest&)> before_preview = nullptr;
};

class OutsideChanges : public ApplyTest, public testing::WithParamInterface<OutsideChange> {};

// The order matters: the journal for the preview to see, then the preview, then the change, and
// only then the snapshots. Taken after the change, they differ later only if the apply itself
// touched something.
TEST_P(OutsideChanges, AreRefusedBeforeAnyRename) {
  if (GetParam().before_preview) GetParam().before_preview(*this);
  MaintenancePlan planned = plan();
  GetParam().change(*this, folder_, planned);
  const auto files = folder_.files();
  const auto runs_before = runs();
  FaultInjectingFileSystem fs(real());
  IdentityReader ids(fs, volumes());
  EXPECT_EQ(error_of(apply_rename_plan(ids, std::move(planned), cancel_, sink_)), GetParam().expected);
  // Stricter than comparing listings: a file created and removed again would leave the same names
  // behind but still be counted here.
  EXPECT_EQ(fs.mutating_calls(), 0u);
  EXPECT_EQ(folder_.files(), files);
  EXPECT_EQ(runs(), runs_before);
}

// Takes a path relative to the music folder, with forward slashes.
void write(ReorderFolder& f, const std::string& name, const std::string& bytes) { f.dir.write_file("music/" + name, bytes); }

INSTANTIATE_TEST_SUITE_P(
    Cases, OutsideChanges,
    testing::Values(
        OutsideChange{"file_edited_same_size",
                      [](ApplyTest&, ReorderFolder& f, const MaintenancePlan&) { write(f, "000003_JVX_Keep.mp3", "KEPT"); },
                      "maintenance:changed"},
        OutsideChange{"file_grown",
                      [](ApplyTest&, ReorderFolder& f, const MaintenancePlan&) {
                        write(f, "Album/Track.mp3", "album track and more");
                      },
                      "maintenance:changed"},
        OutsideChange{"hard_link_added",
                      [](ApplyTest&, ReorderFolder& f, const MaintenancePlan&) {
                        // The bytes and the name stay as they were and only the link count rises,
                        // yet this is refused, under a code of its own. The extra name copy.bin is
                        // not one the plan wants.
                        ASSERT_EQ(::link(f.dir.path("music/Album/Track.mp3").c_str(),
                                         f.dir.path("music/Album/copy.bin").c_str()),
                                  0);
                      },
                      "maintenance:hardLink"},
        OutsideChange{"case_variant_at_a_target",
                      [](ApplyTest&, ReorderFolder& f, const MaintenancePlan&) {
                        // Entry 3 is to become 000004_JVX_Track.mp3. On a case-sensitive file
                        // system both names could exist side by side, but the check ignores case
                        // and calls it a collision.
                        write(f, "Album/000004_jvx_TRACK.mp3", "foreign");
                      },
                      "maintenance:collision"},
        OutsideChange{"case_variant_at_a_temporary_name",
                      [](ApplyTest&, ReorderFolder& f, const MaintenancePlan& p) {
                        // Entry 0 lies directly in the music folder, so its temporary name can be
                        // used as a path without a folder in front.
                        write(f, vm::ascii_upper(p.record.entries[0].temporary), "foreign");
                      },
                      "maintenance:collision"},
        OutsideChange{"case_variant_at_an_undo_name",
                      [](ApplyTest&, ReorderFolder& f, const MaintenancePlan& p) {
                        // Entry 3's undo name starts with its folder and one separator, "Album"
                        // plus 1, which are the 6 characters cut off. The folder is put back in
                        // its own spelling, because uppercasing it too would write into a
                        // different folder on a case-sensitive file system.
                        write(f, "Album/" + vm::ascii_upper(p.record.entries[3].undo.substr(6)), "foreign");
                      },
                      "maintenance:collision"},
        OutsideChange{"maintenance_folder_in_a_subfolder",
                      [](ApplyTest&, ReorderFolder& f, const MaintenancePlan&) {
                        // Spelled with other capitals than the real folder name, so the search of
                        // subfolders has to ignore case to find it.
                        f.dir.make_dir("music/Album/.USB-Velmarine-Maintenance");
                      },
                      "maintenance:selectOriginalFolder"},
        OutsideChange{"new_event_since_the_preview",
                      [](ApplyTest&, ReorderFolder& f, const MaintenancePlan&) {
                        const std::string events = "music/.usb-velmarine-maintenance/00000000000000000001/events-00000000.jsonl";
                        // Rewrites the events file with one more line. The music files are
                        // untouched, so the journal alone makes the plan stale.
                        f.dir.write_file(events, f.dir.read_file(events) + "{\"event\":\"Restoring\"}\n");
                      },
                      "maintenance:stalePlan",
                      [](ApplyTest& t) { t.finish_first_run(); }},
        // A kill between writing a scope file and renaming it into place
        // leaves its temporary, which binds the folder as the file would.
        OutsideChange{"whole_scope_temporary_of_another_root",
                      [](ApplyTest&, ReorderFolder& f, const MaintenancePlan&) {
                        // The identity {7, 7} stands for a root other than this one. The temporary
                        // holds a complete owner, so the refusal is the one for a folder that
                        // belongs to a different root.
                        f.dir.write_file("music/Album/" + std::string(kScopeTemporaryName),
                                         owner_to_json(Owner{1, {7, 7}, "/elsewhere/music"}));
                      },
                      "maintenance:selectOriginalFolder"},
        OutsideChange{"torn_scope_temporary_of_another_root",
                      [](ApplyTest&, ReorderFolder& f, const MaintenancePlan&) {
                        // The text stops inside the identity, so the root it names cannot be told.
                        // The leftover is refused as invalid and not passed over as if it were
                        // absent.
                        f.dir.write_file("music/Album/" + std::string(kScopeTemporaryName),
                                         "{\"format\":1,\"root_identity\":{\"volume\":7,");
                      },
                      "maintenance:invalidRecord"},
        OutsideChange{"journal_made_since_the_preview",
                      [](ApplyTest&, ReorderFolder& f, const MaintenancePlan& p) {
                        // Writes a run for the same record without moving a file. The plan was
                        // previewed with no run present, so it no longer matches the journal.
                        ASSERT_TRUE(create_run(real(), f.root(), p.record).has_value());
                      },
                      "maintenance:stalePlan"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ApplyTest, CancelInTheSecondPassLeavesARunThatOnlyRestoreFinishes) {
  // The cancel falls on rename 1 + 1 + 2 + 1 + 4 = 9. Renames 1 to 5 are the journal's own, 6 to 8
  // are the first pass (the kept file needs none), and 9 opens the second pass. A change in the
  // number of journal renames moves this point and must be followed here.
  FaultInjectingFileSystem fs(real());
  IdentityReader ids(fs, volumes());
  // Set just before the second pass's first rename, which still goes ahead.
  fs.cancel_at(cancel_, Op::kRenameAt,
              1 /* the marker */ + 1 /* the seal */ + 2 /* scope files */ + 1 /* the events file */ + 4);
  EXPECT_EQ(error_of(apply_rename_plan(ids, plan(), cancel_, sink_)), "maintenance:cancelled");
  const auto files = folder_.files();
  EXPECT_TRUE(files.contains("000001_JVX_Song.mp3")) << "renamed before the cancel";
  EXPECT_EQ(files.size(), 4u);
  // Entry 0 has its new name, the kept file never moved, and entries 1 and 3 still bear temporary
  // names: four files, two of them ending in .tmp.
  EXPECT_EQ(std::count_if(files.begin(), files.end(), [](const auto& f) { return f.first.ends_with(".tmp"); }), 2);
  EXPECT_EQ(status(), "incomplete");
  // The flag is still set from the fault layer; left so, the calls below would answer cancelled
  // and not what they are meant to show.
  cancel_ = false;
  EXPECT_EQ(error_of(preview_rename_plan(ids_, platform::system_clock(), folder_.request(), cancel_, sink_)),
            "maintenance:recoveryRequired");

  auto restored = restore(sink_);
  ASSERT_TRUE(restored.has_value()) << restored.error().message;
  // Counts files put back, not steps: one from its new name and two from their temporary names.
  EXPECT_EQ(restored->files_renamed, 3u);
  EXPECT_EQ(folder_.files(), ReorderFolder::kBefore);
  EXPECT_EQ(status(), "restored");
}

TEST_F(ApplyTest, CancelBeforeAnythingOpensNothing) {
  // The preview uses the same flag, so the plan has to be made before the flag is set.
  MaintenancePlan planned = plan();
  cancel_ = true;
  FaultInjectingFileSystem fs(real());
  IdentityReader ids(fs, volumes());
  EXPECT_EQ(error_of(apply_rename_plan(ids, std::move(planned), cancel_, sink_)), "maintenance:cancelled");
  EXPECT_EQ(error_of(restore_renames(ids, folder_.root(), cancel_, sink_)), "maintenance:cancelled");
  // Counts reads as well as writes, so both engines must look at the flag before their first file
  // system call.
  EXPECT_EQ(fs.total_calls(), 0u);
}

// Restores refused before their first journal line.
struct RestoreRefusal {
  const char* label;
  std::function<void(ReorderFolder&)> change;  // after a whole apply
  std::string expected;
};

class RestoreRefusals : public ApplyTest, public testing::WithParamInterface<RestoreRefusal> {};

// The counterpart of the refusals of an apply: the folder is changed after a complete run, and the
// snapshot is taken after that change.
TEST_P(RestoreRefusals, WriteNothing) {
  ASSERT_TRUE(apply(plan(), sink_).has_value());
  GetParam().change(folder_);
  const auto files = folder_.files();
  FaultInjectingFileSystem fs(real());
  IdentityReader ids(fs, volumes());
  EXPECT_EQ(error_of(restore_renames(ids, folder_.root(), cancel_, sink_)), GetParam().expected);
  EXPECT_EQ(fs.mutating_calls(), 0u);
  EXPECT_EQ(folder_.files(), files);
  // Still complete and not incomplete, so a refused restore has left no trace in the journal.
  EXPECT_EQ(status(), "complete");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RestoreRefusals,
    testing::Values(RestoreRefusal{"file_edited_after_the_run",
                                   [](ReorderFolder& f) { write(f, "000003_JVX_Keep.mp3", "KEPT"); },
                                   "maintenance:changed"},
                    RestoreRefusal{"foreign_file_at_an_old_name",
                                   [](ReorderFolder& f) { write(f, "Album/track.MP3", "foreign"); },
                                   "maintenance:collision"},
                    RestoreRefusal{"foreign_file_at_an_undo_name",
                                   [](ReorderFolder& f) {
                                     // The plan was used up inside the test body, so the undo name
                                     // is read back from the record the run stored.
                                     const Record record = *record_from_json(f.dir.read_file(
                                         "music/.usb-velmarine-maintenance/00000000000000000001/record.json"));
                                     write(f, vm::ascii_upper(record.entries[1].undo), "foreign");
                                   },
                                   "maintenance:collision"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ApplyTest, RestoreOfAFolderWithoutARunWritesNothing) {
  FaultInjectingFileSystem fs(real());
  IdentityReader ids(fs, volumes());
  EXPECT_EQ(error_of(restore_renames(ids, folder_.root(), cancel_, sink_)), "maintenance:nothingToRestore");
  EXPECT_EQ(fs.mutating_calls(), 0u);
}

// Takes the preparing steps of an apply by hand and stops before any Intent. The run must come
// first, since the events file is opened inside it.
TEST_F(ApplyTest, RunStoppedBeforeItsFirstRenameIsRestoredWithoutRenames) {
  MaintenancePlan planned = plan();
  auto run = create_run(real(), folder_.root(), planned.record);
  ASSERT_TRUE(run.has_value());
  ASSERT_TRUE(write_scope(ids_, folder_.root(), planned.record.entries).has_value());
  ASSERT_TRUE(open_events_file(real(), *run).has_value());
  EXPECT_EQ(status(), "incomplete");
  FaultInjectingFileSystem fs(real());
  IdentityReader ids(fs, volumes());
  auto restored = restore_renames(ids, folder_.root(), cancel_, sink_);
  ASSERT_TRUE(restored.has_value()) << restored.error().message;
  EXPECT_EQ(restored->files_renamed, 0u);
  // Counts only renames of music files; the restore may still rename files of its own journal
  // while it closes the run.
  EXPECT_EQ(test_support::audio_renames(fs.log()), 0u);
  EXPECT_EQ(folder_.files(), ReorderFolder::kBefore);
  EXPECT_EQ(status(), "restored");
}

// A scope file's temporary left by a kill before its rename, meant for this
// root: the checks take it for the binding, and the next apply completes it
// as it is.
TEST_F(ApplyTest, AScopeTemporaryLeftForThisRootIsCompletedByTheNextApply) {
  const std::string temporary = "music/Album/" + std::string(kScopeTemporaryName);
  // Whole, it names this root (under another display path, which no rule
  // compares), so the child folder is bound to the root already.
  const std::string text = owner_to_json(Owner{1, *folder_identity(ids_, folder_.root()), "/where/it/was"});
  folder_.dir.write_file(temporary, text);
  IdentityReader child(real(), volumes());
  // Asked about the subfolder itself, the status points to the root it is bound to, on the
  // strength of the temporary alone.
  EXPECT_EQ(error_of(maintenance_status(child, folder_.dir.path("music/Album"))), "maintenance:selectOriginalFolder");
  EXPECT_EQ(status(), "none");
  ASSERT_TRUE(apply(plan(), sink_).has_value());
  // The text carries a display path that a newly written scope file for this folder would not
  // have, so equal bytes show that the leftover was renamed into place and not written anew.
  EXPECT_EQ(folder_.dir.read_file("music/Album/" + std::string(kScopeFileName)), text);
  EXPECT_FALSE(folder_.dir.exists(temporary));
  EXPECT_THAT(runs(), ElementsAre("00000000000000000001", "format"));
}

// A folder whose every rename is refused with EINVAL, as exfat-fuse and
// fusefat refuse a rename that must not replace.
struct RenameRefusal {
  const char* label;
  std::function<void(ApplyTest&, ReorderFolder&)> before;  // lays out the folder's journal
  bool restore;                            // else an apply of a fresh plan
  std::string status;                      // as before and after
};

class RenamesRefused : public ApplyTest, public testing::WithParamInterface<RenameRefusal> {};

// The first rename of an apply or a restore is of the journal's own
// temporary file, before anything of a run exists or is written: refused,
// it answers renameUnsupported and leaves the folder, journal included,
// exactly as it was.
TEST_P(RenamesRefused, BeforeAnythingIsWrittenAndLeaveNothing) {
  GetParam().before(*this, folder_);
  // A restore needs no plan, and a preview is made only for the apply cases, before the snapshot
  // below is taken.
  MaintenancePlan planned = GetParam().restore ? MaintenancePlan{} : plan();
  const auto before = test_support::everything_below(folder_.root());
  ASSERT_EQ(status(), GetParam().status);
  FaultInjectingFileSystem fs(real());
  // Fails the first rename and all later ones, so a retry or a second route through rename would
  // meet the same answer.
  fs.fail_call(Op::kRenameAt, 1, EINVAL, platform::test_support::Repeat::kFromThenOn);
  IdentityReader ids(fs, volumes());
  const auto result = GetParam().restore ? restore_renames(ids, folder_.root(), cancel_, sink_)
                                         : apply_rename_plan(ids, std::move(planned), cancel_, sink_);
  EXPECT_EQ(error_of(result), "maintenance:renameUnsupported");
  // One attempt settles it: the engine neither retries nor goes on to another file.
  EXPECT_EQ(fs.calls(Op::kRenameAt), 1u);
  EXPECT_EQ(test_support::everything_below(folder_.root()), before);
  EXPECT_EQ(status(), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RenamesRefused,
    testing::Values(RenameRefusal{"first_apply", [](ApplyTest&, ReorderFolder&) {}, false, "none"},
                    RenameRefusal{"apply_into_a_maintenance_folder_left_empty",
                                  [](ApplyTest&, ReorderFolder& f) {
                                    // This folder was there before the apply, so the cleanup after
                                    // the refusal must not remove it.
                                    f.dir.make_dir("music/.usb-velmarine-maintenance");
                                  },
                                  false, "none"},
                    RenameRefusal{"apply_beside_a_complete_run",
                                  [](ApplyTest& t, ReorderFolder&) { t.finish_first_run(); }, false, "complete"},
                    RenameRefusal{"restore_of_a_complete_run",
                                  [](ApplyTest& t, ReorderFolder&) { t.finish_first_run(); }, true, "complete"}),
    [](const auto& info) { return std::string(info.param.label); });

// Where the volume's serial or UUID cannot be read, nothing is written:
// stored under st_dev instead, the run could not be found again once the
// drive came back on another device.
TEST_F(ApplyTest, AVolumeWhoseSerialCannotBeReadIsRefusedBeforeAnythingIsWritten) {
  // Made with the host's volumes, because a preview through the unreadable source is itself
  // refused, as the first case below shows.
  MaintenancePlan planned = plan();
  test_support::ChosenVolumes unreadable(platform::VolumeInformation{"", "ext4", std::nullopt, "", true});
  // Generic because the four calls return different result types. Each gets its own snapshot,
  // fault layer and reader, so no case leans on an earlier one.
  const auto refused = [&](const auto& run) {
    const auto before = test_support::everything_below(folder_.root());
    FaultInjectingFileSystem fs(real());
    IdentityReader ids(fs, unreadable);
    EXPECT_EQ(error_of(run(ids)), "maintenance:volumeUnidentified: uuid");
    EXPECT_EQ(fs.mutating_calls(), 0u);
    EXPECT_EQ(test_support::everything_below(folder_.root()), before);
  };
  refused([&](IdentityReader& ids) {
    return preview_rename_plan(ids, platform::system_clock(), request_, cancel_, sink_);
  });
  refused([&](IdentityReader& ids) { return apply_rename_plan(ids, std::move(planned), cancel_, sink_); });
  // Runs through the host's volumes, so that the restore and the status below have a real run to
  // look at and are refused for the volume alone.
  finish_first_run();
  refused([&](IdentityReader& ids) { return restore_renames(ids, folder_.root(), cancel_, sink_); });
  refused([&](IdentityReader& ids) { return maintenance_status(ids, folder_.root()); });
  EXPECT_EQ(status(), "complete");
}

// An ext4 volume is stored by the first four bytes of its UUID, the number
// every earlier build wrote into its runs: such a run is still undone.
TEST_F(ApplyTest, AnExtVolumeKeepsTheNumberEarlierRunsWereRecordedWith) {
  test_support::ChosenVolumes ext4(
      platform::VolumeInformation{"", "ext4", std::nullopt, "11223344-5566-7788-99aa-bbccddeeff00", true});
  IdentityReader ids(real(), ext4);
  auto planned = preview_rename_plan(ids, platform::system_clock(), request_, cancel_, sink_);
  ASSERT_TRUE(planned.has_value()) << planned.error().message;
  ASSERT_TRUE(apply_rename_plan(ids, std::move(*planned), cancel_, sink_).has_value());
  ASSERT_EQ(folder_.files(), ReorderFolder::kAfter);
  // Every identity the run stored, of the record and of a scope file.
  const auto volumes_in = [&](const std::string& relative) {
    const std::string text = folder_.dir.read_file(relative);
    const std::regex volume("\"volume\":([0-9]+)");
    std::set<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), volume); it != std::sregex_iterator(); ++it) {
      // Group 1 holds only the digits. The set folds repeats, so a single member means that all
      // the identities in the file carry the same number.
      found.insert((*it)[1]);
    }
    return found;
  };
  // The UUID begins with 11223344, which read as hexadecimal is 0x11223344, written in the JSON as
  // decimal 287454020.
  const std::set<std::string> stored = {std::to_string(0x11223344u)};
  EXPECT_EQ(volumes_in("music/.usb-velmarine-maintenance/00000000000000000001/record.json"), stored);
  EXPECT_EQ(volumes_in("music/Album/" + std::string(kScopeFileName)), stored);

  // A new reader works the number out again from the UUID, as a later process would, and must
  // arrive at the one stored to find its run.
  IdentityReader again(real(), ext4);
  auto restored = restore_renames(again, folder_.root(), cancel_, sink_);
  ASSERT_TRUE(restored.has_value()) << restored.error().message;
  EXPECT_EQ(folder_.files(), ReorderFolder::kBefore);
}

// The same on a real exFAT volume through exfat-fuse, which refuses every
// rename that must not replace (EINVAL).
class ExfatFuseTest : public testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp at once and the test body does not run. The files are laid out
    // only after the volume is ready, so that they land on it.
    if (auto why = volume_.prepare()) GTEST_SKIP() << *why;
    dir_.make_dir("mnt/music");
    dir_.write_file("mnt/music/a.mp3", "first");
    dir_.write_file("mnt/music/b.mp3", "second, longer");
  }
  std::string root() const { return dir_.path("mnt/music"); }
  std::string status() {
    IdentityReader ids(real(), volumes());
    auto status = maintenance_status(ids, root());
    return status ? status->state : status.error().message;
  }
  // Read afresh at each name a file passes through, since the journal's events state the
  // fingerprint found there.
  Fingerprint fingerprint_of(const std::string& relative) {
    auto handle = open_for_rename(real(), root() + "/" + relative);
    EXPECT_TRUE(handle.has_value()) << handle.error().message;
    return file_fingerprint(ids_, handle->file(), cancel_).value();
  }

  // A whole apply of `record`, as a driver that renames would have left it:
  // every file moved through its temporary name to its new one (renames
  // that may replace, which the driver allows), and the journal that says so.
  void lay_out_complete_run(const Record& record) {
    namespace fs = std::filesystem;
    // The loop takes each file through both its renames in a row, while a real apply ends the
    // first pass before it starts the second. Two lists let the events be written in the real
    // order all the same.
    std::vector<Event> first_pass;
    std::vector<Event> second_pass;
    for (std::size_t i = 0; i < record.entries.size(); ++i) {
      const Entry& e = record.entries[i];
      fs::rename(root() + "/" + e.from, root() + "/" + e.temporary);
      // Has to be read between the two renames. It closes the first move as its Done and opens the
      // second as the fingerprint its Intent expects.
      const Fingerprint temporary = fingerprint_of(e.temporary);
      // This rename replaces silently, so the loop relies on no new name being the present name of
      // another entry.
      fs::rename(root() + "/" + e.temporary, root() + "/" + e.to);
      first_pass.emplace_back(std::in_place_type<Intent>, i, e.from, e.temporary, e.fingerprint);
      first_pass.emplace_back(std::in_place_type<Done>, i, temporary);
      second_pass.emplace_back(std::in_place_type<Intent>, i, e.temporary, e.to, temporary);
      second_pass.emplace_back(std::in_place_type<Done>, i, fingerprint_of(e.to));
    }
    // For the two files here this gives Intent, Done, Intent, Done for the first pass, the same
    // four for the second, and Complete at the end: nine events.
    first_pass.insert(first_pass.end(), second_pass.begin(), second_pass.end());
    first_pass.push_back(Complete{});
    // Kept in one string because the ready file holds the hash of exactly these bytes; serializing
    // twice would tie the two files together less firmly.
    const std::string json = record_to_json(record);
    const std::string run = "mnt/music/.usb-velmarine-maintenance/00000000000000000001";
    dir_.make_dir(run);
    dir_.write_file("mnt/music/.usb-velmarine-maintenance/format", std::string(kMarkerText));
    dir_.write_file(run + "/record.json", json);
    dir_.write_file(run + "/ready", sha256_hex(json) + "\n");
    dir_.write_file(run + "/events-00000000.jsonl", test_support::events_text(first_pass));
  }

  // Declared before the volume that is built on it, and so destroyed after it.
  platform::test_support::TempDir dir_;
  test_support::ExfatVolume volume_{dir_};
  IdentityReader ids_{real(), volumes()};
  vm::CancelFlag cancel_{false};
  vm::NullEventSink sink_;
};

TEST_F(ExfatFuseTest, ApplyAndRestoreAnswerThatTheDriverCannotRenameAndLeaveNothing) {
  MaintenanceRequest request{root(), {root() + "/b.mp3", root() + "/a.mp3"}};
  auto planned = preview_rename_plan(ids_, platform::system_clock(), request, cancel_, sink_);
  ASSERT_TRUE(planned.has_value()) << planned.error().message;
  // Copied because the apply consumes the plan, while the record is still needed to lay out the
  // finished run.
  const Record record = planned->record;

  // The status says so before anything is tried.
  auto told = maintenance_status(ids_, root());
  ASSERT_TRUE(told.has_value()) << told.error().message;
  EXPECT_FALSE(told->can_rename);

  auto before = test_support::everything_below(root());
  auto applied = apply_rename_plan(ids_, std::move(*planned), cancel_, sink_);
  EXPECT_EQ(error_of(applied), "maintenance:renameUnsupported");
  EXPECT_EQ(test_support::everything_below(root()), before) << "no maintenance folder, marker or scope file";
  EXPECT_EQ(status(), "none");

  // A run made where the drive could rename, to be undone here.
  lay_out_complete_run(record);
  // Proves that the handmade journal loads as a complete run. Otherwise the restore below could be
  // refused for a reason that has nothing to do with renaming.
  ASSERT_EQ(status(), "complete");
  // Taken again, since laying out the run has changed both the names and the journal.
  before = test_support::everything_below(root());
  EXPECT_EQ(error_of(restore_renames(ids_, root(), cancel_, sink_)), "maintenance:renameUnsupported");
  EXPECT_EQ(test_support::everything_below(root()), before) << "no events file, no file moved";
  EXPECT_EQ(status(), "complete");
}

}  // namespace
}  // namespace vm::maintenance
