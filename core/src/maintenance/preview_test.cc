/*
 * Runs the rename preview on real files in a temporary folder and checks the plan, its progress
 * events and the error texts of refused requests. The fixture holds the folder, a fixed clock, a
 * cancel flag and a sink, and its helpers pass them to preview_rename_plan with a new
 * IdentityReader. Tests that count file system calls wrap the real file system in a
 * FaultInjectingFileSystem instead. The refusals share one test body driven by a table. The last
 * tests need no folder: they call make_record_token and check_journal_bounds directly, with
 * records built to sit exactly on a limit.
 */
#include "maintenance/preview.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "maintenance/journal/events.h"
#include "maintenance/journal/loading.h"
#include "maintenance/maintenance_test_support.h"
#include "platform/testing/fault_injecting_file_system.h"
#include "platform/testing/fixed_clock.h"

namespace vm::maintenance {
namespace {

using platform::test_support::FaultInjectingFileSystem;
using platform::test_support::FixedClock;
using ::testing::ElementsAre;

platform::FileSystem& real() { return platform::real_file_system(); }
platform::VolumeSource& volumes() { return test_support::host_volumes(); }

// Turns a result into one comparable text, so a refusal that wrongly succeeds shows up as "ok"
// against the expected error.
std::string error_of(const auto& result) { return result ? "ok" : result.error().message; }

// music/ with a.mp3, A.mp3 (the same name in another case), b.mp3,
// notes.txt, ._meta.mp3, Album/c.mp3 and four names that Linux allows but
// Windows does not; Music2/d.mp3 beside it.
class PreviewTest : public testing::Test {
 public:
  PreviewTest() {
    dir_.make_dir("music/Album");
    dir_.make_dir("music2");
    for (const char* name : {"music/a.mp3", "music/A.mp3", "music/b.mp3", "music/notes.txt", "music/._meta.mp3",
                             "music/Album/c.mp3", "music/a:b.mp3", "music/con.mp3", "music/What?.mp3",
                             "music/a*b.mp3", "music2/d.mp3"}) {
      // The content of each file is its own relative path, so contents differ between files and a
      // file's size is the length of that path. The plan test relies on this for its fingerprint.
      dir_.write_file(name, name);
    }
  }
  std::string root() const { return dir_.path("music"); }
  std::string at(const std::string& name) const { return dir_.path(name); }
  // Names are relative to the temporary folder, not to music, so a request can also list a track
  // that lies outside its root.
  MaintenanceRequest request(std::vector<std::string> names) const {
    MaintenanceRequest request{root(), {}};
    for (const std::string& name : names) request.track_paths.push_back(at(name));
    return request;
  }

 protected:
  // Builds a new reader per call, so two previews in one test share only the disk and the
  // fixture's clock and cancel flag.
  vm::Result<MaintenancePlan> preview(const MaintenanceRequest& request, vm::EventSink& sink) {
    IdentityReader ids(real(), volumes());
    return preview_rename_plan(ids, clock_, request, cancel_, sink);
  }
  vm::Result<MaintenancePlan> preview(const MaintenanceRequest& request) { return preview(request, sink_); }

  platform::test_support::TempDir dir_;
  // A fixed time makes the first part of every record token a known text, 18c2f0000.
  FixedClock clock_{vm::Uint128(0x18c2f0000)};
  vm::CancelFlag cancel_{false};
  vm::NullEventSink sink_;
};

// The request is a function because full paths depend on the fixture's temporary folder, which
// does not exist yet when the table is built. The label becomes part of the test's name, so it
// must be unique and hold only letters, digits and underscores.
struct Refusal {
  const char* label;
  std::function<MaintenanceRequest(const PreviewTest&)> request;
  std::string expected;
};

class PreviewRefusals : public PreviewTest, public testing::WithParamInterface<Refusal> {};

TEST_P(PreviewRefusals, RefuseThePlanAndWriteNothing) {
  FaultInjectingFileSystem fs(real());
  IdentityReader ids(fs, volumes());
  // Taken before the preview, so that the same count afterwards shows that a refused plan has
  // closed what it opened.
  const std::size_t descriptors = test_support::open_descriptors();
  // Each "{name}" in the expected text stands for that file's full path.
  std::string expected = GetParam().expected;
  for (std::size_t open = expected.find('{'); open != std::string::npos; open = expected.find('{', open)) {
    const std::size_t close = expected.find('}', open);
    const std::string path = at(expected.substr(open + 1, close - open - 1));
    expected.replace(open, close - open + 1, path);
    // The search goes on behind the inserted path, so a brace within that path is not taken for
    // another placeholder.
    open += path.size();
  }
  EXPECT_EQ(error_of(preview_rename_plan(ids, clock_, GetParam().request(*this), cancel_, sink_)), expected);
  EXPECT_EQ(fs.mutating_calls(), 0u);
  EXPECT_EQ(test_support::open_descriptors(), descriptors);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PreviewRefusals,
    testing::Values(
        Refusal{"no_tracks", [](const PreviewTest& t) { return t.request({}); },
                "maintenance:trackLimit"},
        Refusal{"more_than_ten_thousand_tracks",
                [](const PreviewTest& t) {
                  // The same path repeated would also be a duplicate. Expecting trackLimit fixes
                  // the order: the count is checked before the tracks are.
                  return t.request(std::vector<std::string>(10'001, "music/a.mp3"));
                },
                "maintenance:trackLimit"},
        Refusal{"not_an_audio_extension",
                [](const PreviewTest& t) { return t.request({"music/a.mp3", "music/notes.txt"}); },
                "maintenance:notAudio"},
        Refusal{"macos_metadata_name",
                [](const PreviewTest& t) { return t.request({"music/._meta.mp3"}); },
                "maintenance:notAudio"},
        // The text names both tracks that clash, first the one listed first.
        Refusal{"same_track_twice",
                [](const PreviewTest& t) { return t.request({"music/a.mp3", "music/a.mp3"}); },
                "maintenance:duplicate: {music/a.mp3}\n{music/a.mp3}"},
        Refusal{"same_name_in_another_case",
                [](const PreviewTest& t) { return t.request({"music/a.mp3", "music/b.mp3", "music/A.mp3"}); },
                "maintenance:duplicate: {music/a.mp3}\n{music/A.mp3}"},
        Refusal{"track_outside_the_folder",
                [](const PreviewTest& t) { return t.request({"music2/d.mp3"}); },
                "maintenance:outsideSource"},
        // Names a record cannot hold are the track's fault, not a record's,
        // and the text names the track.
        Refusal{"colon_in_the_name", [](const PreviewTest& t) { return t.request({"music/a.mp3", "music/a:b.mp3"}); },
                "maintenance:unsupportedName: {music/a:b.mp3}"},
        Refusal{"reserved_device_name", [](const PreviewTest& t) { return t.request({"music/con.mp3"}); },
                "maintenance:unsupportedName: {music/con.mp3}"},
        Refusal{"question_mark", [](const PreviewTest& t) { return t.request({"music/What?.mp3"}); },
                "maintenance:unsupportedName: {music/What?.mp3}"},
        Refusal{"asterisk", [](const PreviewTest& t) { return t.request({"music/a*b.mp3"}); },
                "maintenance:unsupportedName: {music/a*b.mp3}"}),
    [](const auto& info) { return std::string(info.param.label); });

// The expected text has no "maintenance:" prefix because the path rule's own message is passed
// through unchanged.
TEST_F(PreviewTest, RootThatIsNoFolderIsRefusedByThePathRule) {
  MaintenanceRequest r = request({"music/a.mp3"});
  r.source_root = at("music/a.mp3");
  EXPECT_EQ(error_of(preview(r)), "请选择文件夹：" + at("music/a.mp3"));
}

// The tracks are listed out of alphabetical order and across two folders, so the numbers can only
// come from the position in the request, not from sorting or from counting per folder.
TEST_F(PreviewTest, PlansEveryTrackInOrderWithOneEventEach) {
  vm::RecordingEventSink events;
  auto plan = preview(request({"music/b.mp3", "music/Album/c.mp3", "music/a.mp3"}), events);
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  EXPECT_EQ(plan->root_path, root());
  EXPECT_EQ(plan->record.format, 3u);
  // The counter is shared by the whole process and depends on which tests ran before, so it is
  // copied from the token itself. Only the time and process id parts are really compared here.
  EXPECT_EQ(plan->record.token, fmt::format("18c2f0000-{:x}-", platform::current_process_id()) +
                                    plan->record.token.substr(plan->record.token.rfind('-') + 1));
  EXPECT_FALSE(plan->preview_revision.has_value()) << "a folder without a journal";
  ASSERT_EQ(plan->record.entries.size(), 3u);
  const Entry& c = plan->record.entries[1];
  EXPECT_EQ(c.from, "Album\\c.mp3");
  // The track at index 1 gets number 000002 in its new name, while the temporary and undo names
  // below carry the index itself, 00001. All three stay in the track's own folder, Album.
  EXPECT_EQ(c.to, "Album\\000002_JVX_c.mp3");
  EXPECT_EQ(c.temporary, "Album\\.usb-velmarine-" + plan->record.token + "-00001.tmp");
  EXPECT_EQ(c.undo, "Album\\.usb-velmarine-" + plan->record.token + "-00001.undo");
  EXPECT_EQ(c.base, "c.mp3");
  // The fixture wrote the 17 bytes "music/Album/c.mp3" into this file.
  EXPECT_EQ(c.fingerprint.size, std::string("music/Album/c.mp3").size());
  EXPECT_THAT(test_support::progress_lines(events),
              ElementsAre("verifying 1/3 b.mp3", "verifying 2/3 c.mp3", "verifying 3/3 a.mp3"));

  const MaintenancePreview shown = build_preview(*plan);
  EXPECT_EQ(shown.changed_files, 3u);
  EXPECT_EQ(vm::to_compact_json(maintenance_preview_to_json(shown)),
            vm::to_compact_json(vm::Json{{"token", ""},
                                         {"sourceRoot", root()},
                                         {"changedFiles", 3},
                                         {"entries",
                                          {{{"fromPath", at("music/b.mp3")}, {"toPath", at("music/000001_JVX_b.mp3")}},
                                           {{"fromPath", at("music/Album/c.mp3")},
                                            {"toPath", at("music/Album/000002_JVX_c.mp3")}},
                                           {{"fromPath", at("music/a.mp3")}, {"toPath", at("music/000003_JVX_a.mp3")}}}}}));
}

// The numbers already match the positions, 000001 at index 0 and 000002 at index 1. An existing
// prefix must not be added a second time, or both files would count as changed.
TEST_F(PreviewTest, FilesThatAlreadyBearTheirNamesAreListedUnchanged) {
  dir_.write_file("music/000001_JVX_x.mp3", "x");
  dir_.write_file("music/000002_JVX_y.mp3", "y");
  auto plan = preview(request({"music/000001_JVX_x.mp3", "music/000002_JVX_y.mp3"}));
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  const MaintenancePreview shown = build_preview(*plan);
  EXPECT_EQ(shown.changed_files, 0u);
  for (const PreviewEntry& entry : shown.entries) EXPECT_EQ(entry.from_path, entry.to_path);
}

TEST_F(PreviewTest, AFolderWhoseNewestRunIsUnfinishedNeedsRecoveryFirst) {
  auto plan = preview(request({"music/a.mp3"}));
  ASSERT_TRUE(plan.has_value());
  // The preview itself leaves no journal, so the run has to be created here. It has no events yet,
  // which makes it neither complete nor restored, and the next preview must stop.
  ASSERT_TRUE(create_run(real(), root(), plan->record).has_value());
  EXPECT_EQ(error_of(preview(request({"music/a.mp3"}))), "maintenance:recoveryRequired");
}

TEST_F(PreviewTest, CancelBeforeItBeginsOpensNothingAndAClockBefore1970FailsTheToken) {
  cancel_ = true;
  FaultInjectingFileSystem fs(real());
  IdentityReader ids(fs, volumes());
  EXPECT_EQ(error_of(preview_rename_plan(ids, clock_, request({"music/a.mp3"}), cancel_, sink_)), "maintenance:cancelled");
  // Even read-only calls count here, so the cancel flag has to be looked at before the root is
  // touched.
  EXPECT_EQ(fs.total_calls(), 0u);

  // The flag must be cleared first, or the second preview would end as cancelled and never ask the
  // clock.
  cancel_ = false;
  clock_.fail_with("system clock is set before 1970-01-01");
  EXPECT_EQ(error_of(preview(request({"music/a.mp3"}))), "maintenance:io: system clock is set before 1970-01-01");
}

// The time is wider than 64 bits on purpose: 0xABC shifted by 64 bits prints as abc and sixteen
// zeros, so a token cut to 64 bits would fail.
TEST(RecordToken, IsTimeProcessAndCounterInLowerCaseHex) {
  FixedClock clock(vm::Uint128(0xABC) << 64);
  auto first = make_record_token(clock);
  auto second = make_record_token(clock);
  ASSERT_TRUE(first.has_value() && second.has_value());
  const std::string lead = fmt::format("abc0000000000000000-{:x}-", platform::current_process_id());
  ASSERT_TRUE(first->starts_with(lead)) << *first;
  // Earlier tests may have used up numbers, so the counter is read from the first token and only
  // the step of one is checked.
  const std::uint64_t n = std::stoull(first->substr(lead.size()), nullptr, 16);
  EXPECT_EQ(*second, lead + fmt::format("{:x}", n + 1));
}

// An entry whose `from` makes the longest line its run can write exactly
// `line_bytes` long (the Intent from `from` to the temporary name, with the
// widest identity), using control characters, which are escaped as six
// bytes each.
Record record_with_longest_line(std::size_t line_bytes, bool renamed = true) {
  Record record;
  record.format = 3;
  record.token = "t-1-0";
  Entry entry;
  // As long as the temporary and undo names, six bytes, so no other target gives a longer line
  // than the one measured below.
  entry.to = renamed ? "to.mp3" : "";
  entry.temporary = "tt.tmp";  // as long as the undo name
  entry.undo = "u.undo";
  entry.fingerprint = {{1, 2}, 3, std::string(64, 'a')};
  Fingerprint widest = entry.fingerprint;
  widest.identity = {UINT64_MAX, UINT64_MAX};
  // The line's length with an empty `from`, plus one byte for the line end. `line_bytes` must not
  // be smaller than this, or the unsigned subtraction below wraps around.
  const std::size_t bare = event_to_json(Intent{0, "", entry.temporary, widest}).size() + 1;
  // Control characters fill the room in steps of six bytes and plain letters take the rest: 20
  // free bytes become 3 control characters (18 bytes) and 2 letters.
  const std::size_t controls = (line_bytes - bare) / 6;
  entry.from = std::string(controls, '\x01') + std::string(line_bytes - bare - controls * 6, 'a');
  if (!renamed) entry.to = entry.from;
  record.entries.push_back(entry);
  return record;
}

// The limit itself is still allowed; one byte more is refused.
TEST(JournalBounds, TheLongestEventLineMustStayReadable) {
  EXPECT_EQ(error_of(check_journal_bounds(record_with_longest_line(kMaxEventLineBytes))), "ok");
  EXPECT_EQ(error_of(check_journal_bounds(record_with_longest_line(kMaxEventLineBytes + 1))),
            "maintenance:journalTooLarge");
  // A file that keeps its name is never renamed and writes no Intent.
  EXPECT_EQ(error_of(check_journal_bounds(record_with_longest_line(kMaxEventLineBytes + 1, false))), "ok");
}

TEST(JournalBounds, TheRecordLeavesRoomForItsEvents) {
  // A short line of 1000 bytes keeps the event line limit out of play, so only the record's size
  // decides.
  Record record = record_with_longest_line(1000);
  const std::size_t bare = record_to_json(record).size();
  // 12 times the record plus 1 MiB must stay below 64 MiB: 5,505,024 bytes
  // or more are refused.
  record.entries[0].base = std::string(5'505'023 - bare, 'b');
  // 12 times 5,505,023 plus 1,048,576 is 67,108,852, which is 12 bytes below 64 MiB.
  EXPECT_EQ(error_of(check_journal_bounds(record)), "ok");
  // One plain letter adds one byte to the JSON text, and the sum becomes exactly 67,108,864, which
  // is 64 MiB and no longer below it.
  record.entries[0].base += "b";
  EXPECT_EQ(record_to_json(record).size(), 5'505'024u);
  EXPECT_EQ(error_of(check_journal_bounds(record)), "maintenance:journalTooLarge");
}

}  // namespace
}  // namespace vm::maintenance
