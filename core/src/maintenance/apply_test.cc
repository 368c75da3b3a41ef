#include "maintenance/apply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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
platform::VolumeSource& volumes() { return platform::real_volume_source(); }

std::string error_of(const auto& result) { return result ? "ok" : result.error().message; }

class ApplyTest : public testing::Test {
 public:
  // A whole apply of the folder's plan: the newest run is complete.
  void finish_first_run() {
    ASSERT_TRUE(apply(plan(), sink_).has_value());
    request_ = folder_.request(/*applied=*/true);
  }

 protected:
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
  std::string status() {
    IdentityReader ids(real(), volumes());
    auto status = maintenance_status(ids, folder_.root());
    return status ? status->state : status.error().message;
  }
  std::vector<std::string> runs() const {
    return folder_.dir.exists("music/.usb-velmarine-maintenance") ? folder_.dir.list("music/.usb-velmarine-maintenance")
                                                                  : std::vector<std::string>{};
  }

  ReorderFolder folder_;
  MaintenanceRequest request_ = folder_.request();
  IdentityReader ids_{real(), volumes()};
  vm::CancelFlag cancel_{false};
  vm::NullEventSink sink_;
};

TEST_F(ApplyTest, ApplyThenRestoreRenamesInTwoPassesAndBackWithEveryEvent) {
  const std::size_t descriptors = test_support::open_descriptors();
  MaintenancePlan planned = plan();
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
  EXPECT_THAT(test_support::progress_lines(restoring),
              ElementsAre("restoring 0/4 " + tmp + "-00000.undo", "restoring 1/4 " + tmp + "-00001.undo",
                          "restoring 2/4 000003_JVX_Keep.mp3", "restoring 3/4 " + tmp + "-00003.undo",
                          "restoring 1/4 000002_JVX_Song.mp3", "restoring 2/4 000001_JVX_Song.mp3",
                          "restoring 3/4 000003_JVX_Keep.mp3", "restoring 4/4 Track.mp3",
                          "verifying 1/4 000002_JVX_Song.mp3", "verifying 2/4 000001_JVX_Song.mp3",
                          "verifying 3/4 000003_JVX_Keep.mp3", "verifying 4/4 Track.mp3"));
  EXPECT_EQ(status(), "restored");
  EXPECT_EQ(test_support::open_descriptors(), descriptors);
  EXPECT_EQ(error_of(restore(sink_)), "maintenance:nothingToRestore");

  // A restored folder is planned again, from the bases the run recorded.
  MaintenancePlan again = plan();
  ASSERT_EQ(again.record.entries.size(), 4u);
  EXPECT_EQ(again.record.entries[3].base, "Track.mp3");
  EXPECT_TRUE(again.preview_revision.has_value());
}

TEST_F(ApplyTest, EveryStepIsJournaledAndNothingIsDeletedOrRenamedUnannounced) {
  FaultInjectingFileSystem fs(real());
  IdentityReader ids(fs, volumes());
  ASSERT_TRUE(apply_rename_plan(ids, plan(), cancel_, sink_).has_value());
  EXPECT_THAT(test_support::operation_log_faults(fs.log()), IsEmpty());
  // The kept name is never renamed; the other three move twice each.
  EXPECT_EQ(fs.calls(Op::kRenameAt), 6u + 1u /* the marker */ + 1u /* the seal */ + 2u /* two scope files */);
  for (const auto& line : fs.log_lines({Op::kRenameAt})) EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("Keep")));

  FaultInjectingFileSystem back(real());
  IdentityReader back_ids(back, volumes());
  ASSERT_TRUE(restore_renames(back_ids, folder_.root(), cancel_, sink_).has_value());
  EXPECT_THAT(test_support::operation_log_faults(back.log()), IsEmpty());
}

TEST_F(ApplyTest, HeldFilesShareTheDescriptorOfTheirFolder) {
  MaintenancePlan planned = plan();
  const std::size_t before = test_support::open_descriptors();
  auto handles = verify_current_files(ids_, folder_.root(), journal_state_from_record(planned.record), cancel_);
  ASSERT_TRUE(handles.has_value()) << handles.error().message;
  EXPECT_EQ(test_support::open_descriptors() - before, 4u + 2u) << "four files, one descriptor for each of two folders";
}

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
  const char* label;
  std::function<void(ApplyTest&, ReorderFolder&, const MaintenancePlan&)> change;
  std::string expected;
  // Prepares the folder before the preview (a journal for it to see).
  std::function<void(ApplyTest&)> before_preview = nullptr;
};

class OutsideChanges : public ApplyTest, public testing::WithParamInterface<OutsideChange> {};

TEST_P(OutsideChanges, AreRefusedBeforeAnyRename) {
  if (GetParam().before_preview) GetParam().before_preview(*this);
  MaintenancePlan planned = plan();
  GetParam().change(*this, folder_, planned);
  const auto files = folder_.files();
  const auto runs_before = runs();
  FaultInjectingFileSystem fs(real());
  IdentityReader ids(fs, volumes());
  EXPECT_EQ(error_of(apply_rename_plan(ids, std::move(planned), cancel_, sink_)), GetParam().expected);
  EXPECT_EQ(fs.mutating_calls(), 0u);
  EXPECT_EQ(folder_.files(), files);
  EXPECT_EQ(runs(), runs_before);
}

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
                        ASSERT_EQ(::link(f.dir.path("music/Album/Track.mp3").c_str(),
                                         f.dir.path("music/Album/copy.bin").c_str()),
                                  0);
                      },
                      "maintenance:hardLink"},
        OutsideChange{"case_variant_at_a_target",
                      [](ApplyTest&, ReorderFolder& f, const MaintenancePlan&) {
                        write(f, "Album/000004_jvx_TRACK.mp3", "foreign");
                      },
                      "maintenance:collision"},
        OutsideChange{"case_variant_at_a_temporary_name",
                      [](ApplyTest&, ReorderFolder& f, const MaintenancePlan& p) {
                        write(f, vm::ascii_upper(p.record.entries[0].temporary), "foreign");
                      },
                      "maintenance:collision"},
        OutsideChange{"case_variant_at_an_undo_name",
                      [](ApplyTest&, ReorderFolder& f, const MaintenancePlan& p) {
                        write(f, "Album/" + vm::ascii_upper(p.record.entries[3].undo.substr(6)), "foreign");
                      },
                      "maintenance:collision"},
        OutsideChange{"maintenance_folder_in_a_subfolder",
                      [](ApplyTest&, ReorderFolder& f, const MaintenancePlan&) {
                        f.dir.make_dir("music/Album/.USB-Velmarine-Maintenance");
                      },
                      "maintenance:selectOriginalFolder"},
        OutsideChange{"new_event_since_the_preview",
                      [](ApplyTest&, ReorderFolder& f, const MaintenancePlan&) {
                        const std::string events = "music/.usb-velmarine-maintenance/00000000000000000001/events-00000000.jsonl";
                        f.dir.write_file(events, f.dir.read_file(events) + "{\"event\":\"Restoring\"}\n");
                      },
                      "maintenance:stalePlan",
                      [](ApplyTest& t) { t.finish_first_run(); }},
        OutsideChange{"journal_made_since_the_preview",
                      [](ApplyTest&, ReorderFolder& f, const MaintenancePlan& p) {
                        ASSERT_TRUE(create_run(real(), f.root(), p.record).has_value());
                      },
                      "maintenance:stalePlan"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ApplyTest, CancelInTheSecondPassLeavesARunThatOnlyRestoreFinishes) {
  FaultInjectingFileSystem fs(real());
  IdentityReader ids(fs, volumes());
  // Set just before the second pass's first rename, which still goes ahead.
  fs.cancel_at(cancel_, Op::kRenameAt, 1 /* the marker */ + 1 /* the seal */ + 2 /* scope files */ + 4);
  EXPECT_EQ(error_of(apply_rename_plan(ids, plan(), cancel_, sink_)), "maintenance:cancelled");
  const auto files = folder_.files();
  EXPECT_TRUE(files.contains("000001_JVX_Song.mp3")) << "renamed before the cancel";
  EXPECT_EQ(files.size(), 4u);
  EXPECT_EQ(std::count_if(files.begin(), files.end(), [](const auto& f) { return f.first.ends_with(".tmp"); }), 2);
  EXPECT_EQ(status(), "incomplete");
  cancel_ = false;
  EXPECT_EQ(error_of(preview_rename_plan(ids_, platform::system_clock(), folder_.request(), cancel_, sink_)),
            "maintenance:recoveryRequired");

  auto restored = restore(sink_);
  ASSERT_TRUE(restored.has_value()) << restored.error().message;
  EXPECT_EQ(restored->files_renamed, 3u);
  EXPECT_EQ(folder_.files(), ReorderFolder::kBefore);
  EXPECT_EQ(status(), "restored");
}

TEST_F(ApplyTest, CancelBeforeAnythingOpensNothing) {
  MaintenancePlan planned = plan();
  cancel_ = true;
  FaultInjectingFileSystem fs(real());
  IdentityReader ids(fs, volumes());
  EXPECT_EQ(error_of(apply_rename_plan(ids, std::move(planned), cancel_, sink_)), "maintenance:cancelled");
  EXPECT_EQ(error_of(restore_renames(ids, folder_.root(), cancel_, sink_)), "maintenance:cancelled");
  EXPECT_EQ(fs.total_calls(), 0u);
}

// Restores refused before their first journal line.
struct RestoreRefusal {
  const char* label;
  std::function<void(ReorderFolder&)> change;  // after a whole apply
  std::string expected;
};

class RestoreRefusals : public ApplyTest, public testing::WithParamInterface<RestoreRefusal> {};

TEST_P(RestoreRefusals, WriteNothing) {
  ASSERT_TRUE(apply(plan(), sink_).has_value());
  GetParam().change(folder_);
  const auto files = folder_.files();
  FaultInjectingFileSystem fs(real());
  IdentityReader ids(fs, volumes());
  EXPECT_EQ(error_of(restore_renames(ids, folder_.root(), cancel_, sink_)), GetParam().expected);
  EXPECT_EQ(fs.mutating_calls(), 0u);
  EXPECT_EQ(folder_.files(), files);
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
  EXPECT_EQ(fs.calls(Op::kRenameAt), 0u);
  EXPECT_EQ(folder_.files(), ReorderFolder::kBefore);
  EXPECT_EQ(status(), "restored");
}

}  // namespace
}  // namespace vm::maintenance
