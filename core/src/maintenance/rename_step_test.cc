/*
 * Runs rename_step on a real folder and compares what it returned with three traces it leaves: the
 * lines in the events file, the entry's state in memory and the place of the file on disk. A table
 * drives it: a case's prepare changes the scene or arms the fault layer, the step then moves entry
 * 0 to its temporary name, and the remaining fields say what must be found. Fault numbers count
 * calls made through the fault layer, so they depend on the order in which the step writes,
 * flushes and renames. A separate test pins the text of two joined errors.
 */
#include "maintenance/rename_step.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "maintenance/maintenance_test_support.h"
#include "platform/testing/fault_injecting_file_system.h"

namespace vm::maintenance {
namespace {

using platform::test_support::FaultInjectingFileSystem;
using platform::test_support::Op;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

platform::FileSystem& real() { return platform::real_file_system(); }
platform::VolumeSource& volumes() { return test_support::host_volumes(); }

// A sealed run of "Song.mp3" and "Album/Other.mp3" with its events file
// open, and entry 0's file held for renaming.
class StepFixture : public test_support::MaintainedFolder {
 public:
  // All three calls go through the real file system, not the fault layer that a test builds later.
  // Sealing the run and opening its files therefore use up no call numbers: write 1 of a case is
  // the step's Intent.
  StepFixture() {
    state = create_run(real(), root(), record).value();
    events = open_events_file(real(), state).value();
    handle.emplace(open_for_rename(real(), dir.path("music/Song.mp3")).value());
  }
  // The kinds of the events written so far.
  std::vector<std::string> kinds() const {
    // Indexed by the parsed event's index(), so the names must stand in the order of the event
    // type's alternatives.
    static constexpr const char* kKinds[] = {"Intent", "Done", "Resolved", "Complete", "Restoring", "Restored"};
    std::vector<std::string> out;
    const std::string text = test_support::read_bytes(events.path);
    // Takes the lines that end in a line feed and hands them over with it; a tail without one is
    // not counted.
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      auto event = parse_event_line(text.substr(start, end + 1 - start));
      // A line that does not parse stays in the list as "bad", so it fails the comparison instead
      // of vanishing from it.
      out.push_back(event ? kKinds[event->index()] : "bad");
    }
    return out;
  }
  const Entry& entry() const { return record.entries[0]; }

  JournalState state;
  EventsFile events;
  std::optional<RenameHandle> handle;
};

struct StepCase {
  const char* label;
  // Changes the scene (and the fault layer) before the step.
  std::function<void(StepFixture&, FaultInjectingFileSystem&, vm::CancelFlag&)> prepare;
  // The error text's beginning, or "ok".
  std::string error;
  std::vector<std::string> events;
  // Kept apart from file_moved because the two differ when the rename worked and a later flush or
  // write failed: the file then has the new name while the state still holds the old one.
  bool state_moved;  // the entry's state is at the temporary name
  bool file_moved;   // the file bears the temporary name
};

class RenameStep : public testing::TestWithParam<StepCase> {};

TEST_P(RenameStep, JournalsWhatHappened) {
  StepFixture f;
  FaultInjectingFileSystem fs(real());
  vm::CancelFlag cancel{false};
  GetParam().prepare(f, fs, cancel);
  // Copied after prepare, since a case may edit the state itself; the comparison below then covers
  // the step alone.
  const EntryState before = f.state.entry_states[0];
  IdentityReader ids(fs, volumes());
  auto stepped = rename_step(ids, f.root(), f.state, f.events, *f.handle, 0, f.entry().temporary, cancel);
  EXPECT_THAT(stepped ? "ok" : stepped.error().message, StartsWith(GetParam().error));
  EXPECT_THAT(f.kinds(), ElementsAreArray(GetParam().events));
  if (GetParam().state_moved) {
    EXPECT_EQ(f.state.entry_states[0].current, f.entry().temporary);
    // The hash must survive the rename, while the identity may differ because Done carries the one
    // read afterwards. Hence no comparison of the whole fingerprint.
    EXPECT_EQ(f.state.entry_states[0].fingerprint.sha256, before.fingerprint.sha256);
  } else {
    EXPECT_EQ(f.state.entry_states[0], before) << "the state never runs ahead of the journal";
  }
  const std::string at = GetParam().file_moved ? "music/" + f.entry().temporary : "music/Song.mp3";
  EXPECT_EQ(f.dir.read_file(at), "song") << "the file stays whole where the step left it";
}

const std::string kRenameFailed = "maintenance:io: SetFileInformationByHandle [";
const std::string kNoSpace = "maintenance:driveFull: No space left on device (os error 28)";

// A foreign file at the target makes the rename itself fail.
void occupy_target(StepFixture& f) { f.dir.write_file("music/" + f.entry().temporary, "foreign"); }

INSTANTIATE_TEST_SUITE_P(
    Cases, RenameStep,
    testing::Values(
        StepCase{"renamed", [](StepFixture&, FaultInjectingFileSystem&, vm::CancelFlag&) {}, "ok", {"Intent", "Done"},
                 true, true},
        StepCase{"cancelled_before_it_begins",
                 [](StepFixture&, FaultInjectingFileSystem&, vm::CancelFlag& cancel) { cancel = true; },
                 "maintenance:cancelled", {}, false, false},
        StepCase{"another_file_at_the_source_name",
                 [](StepFixture& f, FaultInjectingFileSystem&, vm::CancelFlag&) {
                   // The handle still holds the file now called "moved", and the newcomer has the
                   // same four bytes. Equal content is not enough; the step must refuse on
                   // identity.
                   ASSERT_EQ(std::rename(f.dir.path("music/Song.mp3").c_str(), f.dir.path("music/moved").c_str()), 0);
                   f.dir.write_file("music/Song.mp3", "song");
                 },
                 "maintenance:changed", {}, false, false},
        StepCase{"journal_knows_another_identity",
                 [](StepFixture& f, FaultInjectingFileSystem&, vm::CancelFlag&) {
                   f.state.entry_states[0].fingerprint.identity.index += 1;
                 },
                 "maintenance:changed", {}, false, false},
        StepCase{"target_folder_missing",
                 [](StepFixture& f, FaultInjectingFileSystem&, vm::CancelFlag&) {
                   // The test takes its target from the fixture's record and the step sees the
                   // state's record, so both get the changed name. The refusal comes before the
                   // Intent, which leaves the events file empty.
                   f.record.entries[0].temporary = "Gone\\" + f.record.entries[0].temporary;
                   f.state.record = f.record;
                 },
                 "无法访问 ", {}, false, false},
        StepCase{"target_exists_and_the_file_is_proven_in_place",
                 [](StepFixture& f, FaultInjectingFileSystem&, vm::CancelFlag&) { occupy_target(f); }, kRenameFailed,
                 {"Intent", "Resolved"}, false, false},
        StepCase{"cancel_while_a_failed_rename_is_proven",
                 [](StepFixture& f, FaultInjectingFileSystem& fs, vm::CancelFlag& cancel) {
                   occupy_target(f);
                   // The flag goes up at the first read through the layer. An Intent is expected
                   // in the file, so that read comes after the step's opening cancel check, during
                   // the re-hash that follows the failed rename.
                   fs.cancel_at(cancel, Op::kRead, 1);
                 },
                 kRenameFailed, {"Intent"}, false, false},
        StepCase{"resolved_cannot_be_written",
                 [](StepFixture& f, FaultInjectingFileSystem& fs, vm::CancelFlag&) {
                   occupy_target(f);
                   // Write 1 is the Intent and write 2 the Resolved, as the occupied target rules
                   // out a Done.
                   fs.fail_call(Op::kWriteAll, 2, ENOSPC);
                 },
                 kRenameFailed, {"Intent"}, false, false},
        StepCase{"intent_cannot_be_written",
                 [](StepFixture&, FaultInjectingFileSystem& fs, vm::CancelFlag&) {
                   fs.fail_call(Op::kWriteAll, 1, ENOSPC);
                 },
                 kNoSpace, {}, false, false},
        StepCase{"renamed_but_the_file_flush_fails",
                 [](StepFixture&, FaultInjectingFileSystem& fs, vm::CancelFlag&) { fs.fail_call(Op::kSync, 2, EIO); },
                 "maintenance:io: Input/output error (os error 5)", {"Intent"}, false, true},
        StepCase{"renamed_but_done_cannot_be_written",
                 [](StepFixture&, FaultInjectingFileSystem& fs, vm::CancelFlag&) {
                   // With the target free the rename succeeds, so write 2 is the Done here.
                   fs.fail_call(Op::kWriteAll, 2, ENOSPC);
                 },
                 kNoSpace, {"Intent"}, false, true}),
    [](const auto& info) { return std::string(info.param.label); });

// The table compares only how an error begins; here both ends are checked, the rename's error
// first and the journal's last.
TEST(RenameStepTexts, AFailedResolvedJoinsItsErrorToTheRenames) {
  StepFixture f;
  occupy_target(f);
  FaultInjectingFileSystem fs(real());
  fs.fail_call(Op::kWriteAll, 2, ENOSPC);
  vm::CancelFlag cancel{false};
  IdentityReader ids(fs, volumes());
  auto stepped = rename_step(ids, f.root(), f.state, f.events, *f.handle, 0, f.entry().temporary, cancel);
  ASSERT_FALSE(stepped.has_value());
  const std::string& text = stepped.error().message;
  EXPECT_THAT(text, StartsWith(kRenameFailed + f.dir.path("music/Song.mp3") + " -> "));
  EXPECT_TRUE(text.ends_with("; " + kNoSpace)) << text;
}

}  // namespace
}  // namespace vm::maintenance
