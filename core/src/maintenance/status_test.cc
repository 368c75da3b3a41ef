/*
 * Checks the status reply against real folders on disk. Each table case builds a fresh folder,
 * leaves it as an apply or restore might have at some point, and compares the whole JSON reply or
 * error text. Separate tests cover refused paths, a drive that cannot rename without replacing,
 * and an exFAT volume mounted anew.
 */
#include "maintenance/status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

#include "base/sha256.h"
#include "maintenance/journal/loading.h"
#include "maintenance/maintenance_test_support.h"
#include "maintenance/scope/scope.h"
#include "paths/native_path.h"
#include "platform/testing/fault_injecting_file_system.h"
#include "platform/testing/temp_dir.h"

namespace vm::maintenance {
namespace {

using platform::test_support::TempDir;
using test_support::apply_events;
using test_support::events_text;
using test_support::ExfatVolume;
using test_support::record_of;
using test_support::restore_events;

platform::FileSystem& real() { return platform::real_file_system(); }
platform::VolumeSource& volumes() { return test_support::host_volumes(); }

using test_support::kRun1;
using test_support::kRun2;

// The journal and scope files an apply or restore would have left: a sealed
// run of the record with `events`.
class Fixture : public test_support::MaintainedFolder {
 public:
  // Each call seals one more run, so a second call yields the run at kRun2. A failed ASSERT_TRUE
  // leaves only this helper: the failure is recorded, but the calling setup goes on.
  void run(const std::vector<Event>& events) {
    sealed_run(events);
    ASSERT_TRUE(write_scope(ids, root(), record.entries).has_value());
  }
  std::string record_path(const std::string& run) const { return dir.path(run + "/record.json"); }
};

struct StatusCase {
  const char* label;
  std::function<void(Fixture&)> setup;
  // The JSON reply, with {run1} / {run2} standing for the record paths, or
  // the error text.
  std::string expected;
};

class StatusTable : public testing::TestWithParam<StatusCase> {};

TEST_P(StatusTable, ReportsTheNewestSealedRun) {
  Fixture f;
  GetParam().setup(f);
  std::string expected = GetParam().expected;
  // Record paths depend on the temporary folder, so the marks are filled in at run time. Both
  // marks are 6 characters long, hence the fixed length below. An expected text without a mark,
  // such as an error, stays as it is.
  for (const auto& [mark, run] : {std::pair{"{run1}", kRun1}, std::pair{"{run2}", kRun2}}) {
    if (const std::size_t at = expected.find(mark); at != std::string::npos) {
      expected.replace(at, 6, f.record_path(run));
    }
  }
  // Made after the setup: a reader keeps the volumes and folder listings it has seen, so a new one
  // starts from what is on disk now.
  IdentityReader ids(real(), volumes());
  auto status = maintenance_status(ids, f.root());
  // Success and failure both become one string, so an unexpected error shows its text in the
  // comparison.
  EXPECT_EQ(status ? to_compact_json(maintenance_status_to_json(*status)) : status.error().message, expected);
}

// Needs n to be at most events.size(). Cutting the apply events at 1 leaves a lone intent, at 2 an
// intent with its done.
std::vector<Event> first(const std::vector<Event>& events, std::size_t n) {
  return std::vector<Event>(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(n));
}
std::vector<Event> joined(std::vector<Event> a, const std::vector<Event>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The labels become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusTable,
    testing::Values(
        StatusCase{"never_maintained", [](Fixture&) {}, R"({"state":"none","canRestore":false,"recordPath":null,"canRename":true})"},
        StatusCase{"finished_apply", [](Fixture& f) { f.run(apply_events(f.record)); },
                   R"({"state":"complete","canRestore":true,"recordPath":"{run1}","canRename":true})"},
        StatusCase{"restored",
                   [](Fixture& f) { f.run(joined(apply_events(f.record), restore_events(f.record))); },
                   R"({"state":"restored","canRestore":false,"recordPath":"{run1}","canRename":true})"},
        StatusCase{"apply_stopped_after_its_first_intent",
                   [](Fixture& f) { f.run(first(apply_events(f.record), 1)); },
                   R"({"state":"incomplete","canRestore":true,"recordPath":"{run1}","canRename":true})"},
        StatusCase{"apply_stopped_after_its_first_done",
                   [](Fixture& f) { f.run(first(apply_events(f.record), 2)); },
                   R"({"state":"incomplete","canRestore":true,"recordPath":"{run1}","canRename":true})"},
        StatusCase{"apply_without_events", [](Fixture& f) { f.run({}); },
                   R"({"state":"incomplete","canRestore":true,"recordPath":"{run1}","canRename":true})"},
        StatusCase{"restore_stopped_before_restored",
                   [](Fixture& f) {
                     std::vector<Event> restore = restore_events(f.record);
                     // Without its last event the restore has begun but not ended. The apply
                     // events before it are whole, yet the state must be incomplete.
                     restore.pop_back();
                     f.run(joined(apply_events(f.record), restore));
                   },
                   R"({"state":"incomplete","canRestore":true,"recordPath":"{run1}","canRename":true})"},
        StatusCase{"newest_run_without_ready",
                   [](Fixture& f) {
                     f.run(apply_events(f.record));
                     // The second run gets a record but no ready file, so it is not sealed and the
                     // reply must still name the first run.
                     f.dir.make_dir(kRun2);
                     f.dir.write_file(kRun2 + "/record.json", record_to_json(f.record));
                   },
                   R"({"state":"complete","canRestore":true,"recordPath":"{run1}","canRename":true})"},
        StatusCase{"second_run_restored",
                   [](Fixture& f) {
                     f.run(apply_events(f.record));
                     // The first run stays complete, but the newest sealed run alone decides the
                     // state and the record path.
                     f.run(joined(apply_events(f.record), restore_events(f.record)));
                   },
                   R"({"state":"restored","canRestore":false,"recordPath":"{run2}","canRename":true})"},
        StatusCase{"no_run_with_ready",
                   [](Fixture& f) {
                     f.run({});
                     // With its ready file gone, the only run no longer counts, and the reply is
                     // the same as for a folder never maintained.
                     ASSERT_EQ(std::remove(f.dir.path(kRun1 + "/ready").c_str()), 0);
                   },
                   R"({"state":"none","canRestore":false,"recordPath":null,"canRename":true})"},
        StatusCase{"damaged_journal_is_an_error",
                   [](Fixture& f) {
                     f.run(apply_events(f.record));
                     // The line has the length of a SHA-256 digest in hex but does not match the
                     // record. A ready file that is present and wrong is an error, unlike a
                     // missing one, which only leaves the run out.
                     f.dir.write_file(kRun1 + "/ready", std::string(64, '0') + "\n");
                   },
                   "maintenance:invalidRecord"},
        StatusCase{"root_scope_names_another_root",
                   [](Fixture& f) {
                     // No run is written here. The scope check comes before the journal is loaded,
                     // so the foreign owner gives an error where "none" would otherwise be the
                     // reply.
                     f.dir.write_file("music/.usb-velmarine-scope.json",
                                      owner_to_json(Owner{1, {1, 2}, "/elsewhere"}));
                   },
                   "maintenance:selectOriginalFolder"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(MaintenanceStatus, PathRulesComeFirst) {
  Fixture f;
  // With a complete journal in place, the errors below can only come from the path check.
  f.run(apply_events(f.record));
  f.dir.make_symlink(f.root(), "link");
  IdentityReader ids(real(), volumes());
  auto linked = maintenance_status(ids, f.dir.path("link"));
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().message, "为保护文件，不使用符号链接：" + f.dir.path("link"));
  auto file = maintenance_status(ids, f.dir.path("music/Song.mp3"));
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().message, "请选择文件夹：" + f.dir.path("music/Song.mp3"));
}

// A drive whose driver cannot rename without replacing is told in the
// status, read of the held root, and nothing is written to find it out; a
// reading that fails tells nothing (the apply's first rename still would).
TEST(MaintenanceStatus, SaysWhereTheDriveCannotRenameWithoutWritingAnything) {
  Fixture f;
  f.run(apply_events(f.record));
  const std::string record = f.record_path(kRun1);
  // Created after the fixture has written its files, so its counters see only what the status
  // calls do.
  platform::test_support::FaultInjectingFileSystem fs(real());
  IdentityReader ids(fs, volumes());
  const auto reply = [&] {
    auto status = maintenance_status(ids, f.root());
    return status ? to_compact_json(maintenance_status_to_json(*status)) : status.error().message;
  };
  fs.set_can_rename_without_replacing(false);
  EXPECT_EQ(reply(), R"({"state":"complete","canRestore":true,"recordPath":")" + record + R"(","canRename":false})");
  EXPECT_EQ(fs.mutating_calls(), 0u);
  EXPECT_EQ(fs.calls(platform::test_support::Op::kCanRenameWithoutReplacing), 1u);

  // The first reply made call 1, so the reading in the next reply is call 2 and fails. The answer
  // set to false still stands, so a true here comes from the fallback.
  fs.fail_call(platform::test_support::Op::kCanRenameWithoutReplacing, 2, EIO);
  EXPECT_EQ(reply(), R"({"state":"complete","canRestore":true,"recordPath":")" + record + R"(","canRename":true})");
}

// A journal and scope files written on a real exFAT volume load after the
// volume was unmounted and mounted again (the driver numbers files anew).
// The journal and scope files are written directly: the FUSE drivers refuse
// the renames that put them in place.
class ExfatRemountTest : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so a machine that cannot prepare the
    // volume reports the reason instead of a failure.
    if (auto why = volume_.prepare()) GTEST_SKIP() << *why;
  }
  // Declared before volume_, which is built on it; members are destroyed in reverse order, so the
  // folder outlives the volume.
  TempDir dir_;
  ExfatVolume volume_{dir_};
};

TEST_F(ExfatRemountTest, JournalAndScopeFilesLoadAfterARemount) {
  dir_.write_file("mnt/other.mp3", "o");
  dir_.make_dir("mnt/music/Album");
  dir_.write_file("mnt/music/Song.mp3", "song");
  dir_.write_file("mnt/music/Album/Other.mp3", "other");
  const std::string root = volume_.root() + "/music";
  // These outlive the block below, to be compared with what is read after the remount.
  MaintenanceStatus before;
  std::string revision;
  Record record;
  {
    IdentityReader ids(real(), volumes());
    // On other file systems an identity rests on the inode number, so the test would not exercise
    // the path-based identities it is about.
    ASSERT_TRUE(ids.is_fat_family_volume(root));
    record = record_of(ids, root, {"Song.mp3", "Album\\Other.mp3"});
    const std::string run = "mnt/music/.usb-velmarine-maintenance/00000000000000000001";
    dir_.make_dir(run);
    dir_.write_file("mnt/music/.usb-velmarine-maintenance/format", kMarkerText);
    dir_.write_file(run + "/record.json", record_to_json(record));
    // The digest must be of the exact bytes in record.json, so both lines use the same serialised
    // record.
    dir_.write_file(run + "/ready", sha256_hex(record_to_json(record)) + "\n");
    dir_.write_file(run + "/events-00000000.jsonl", events_text(apply_events(record)));
    const std::string owner = owner_to_json(Owner{1, record.root_identity, root});
    // Both folders that hold an entry of the record get the same owner text, naming the root and
    // its identity.
    for (const char* folder : {"mnt/music", "mnt/music/Album"}) {
      dir_.write_file(std::string(folder) + "/" + std::string(kScopeFileName), owner);
    }
    ASSERT_TRUE(check_scope(ids, root, record.entries).has_value());
    auto status = maintenance_status(ids, root);
    ASSERT_TRUE(status.has_value()) << status.error().message;
    EXPECT_EQ(status->state, "complete");
    before = *status;
    revision = journal_revision(**load_journal(ids, root));
  }

  ASSERT_TRUE(volume_.unmount());
  ASSERT_TRUE(volume_.mount());
  // Other entries looked up first take the numbers the driver hands out.
  EXPECT_TRUE(dir_.exists("mnt/other.mp3"));
  EXPECT_TRUE(dir_.exists("mnt/music/Album/Other.mp3"));

  // A new reader is needed: the earlier one would answer from volume facts and listings gathered
  // before the remount.
  IdentityReader ids(real(), volumes());
  auto status = maintenance_status(ids, root);
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(*status, before);
  ASSERT_TRUE(check_scope(ids, root, record.entries).has_value());
  EXPECT_EQ(journal_revision(**load_journal(ids, root)), revision);
  // On this volume an identity is the volume number plus an index hashed from the stored path,
  // such as music\Song.mp3 below the mount point. Neither depends on the file numbers the driver
  // gives out, so the rebuilt record must be equal.
  EXPECT_EQ(record_of(ids, root, {"Song.mp3", "Album\\Other.mp3"}), record) << "the files' identities held too";
}

}  // namespace
}  // namespace vm::maintenance
