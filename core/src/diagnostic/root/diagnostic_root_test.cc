/*
 * Runs the root diagnostic into a temporary folder through a file system layer that logs calls,
 * injects faults and runs hooks, then compares the returned text, the folder and the manifest with
 * what is expected. The numbered faults and cancels rely on the fixed sequence of system calls in
 * a run, so a change in that sequence moves the point where they land. The parts are tested from
 * the outside in: whole runs first, then refusals that must create nothing, then the name check
 * and the manifest writer called on their own over an open folder handle. Each fixture owns its
 * folder, fault layer and cancel flag, so call counts start afresh in every test.
 */
#include "diagnostic/root/diagnostic_root.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/error_text.h"
#include "base/json.h"
#include "copy/engine_test_support.h"
#include "diagnostic/root/root_messages.h"
#include "platform/testing/fault_injecting_file_system.h"
#include "platform/testing/temp_dir.h"

namespace vm::diagnostic {
namespace {

using platform::test_support::Call;
using platform::test_support::FaultInjectingFileSystem;
using platform::test_support::Op;
using platform::test_support::TempDir;
using testing::ElementsAre;
using testing::StartsWith;

// Returns the bytes of an expected-output file, found below VM_SOURCE_DIR or, without that
// variable, below the working directory. An unreadable file is reported but does not stop the
// test; the caller then compares with an empty string.
std::string golden(std::string_view name) {
  const char* root = std::getenv("VM_SOURCE_DIR");
  const std::string path = std::string(root != nullptr ? root : ".") +
                           "/core/src/diagnostic/root/testdata/" + std::string(name);
  // Binary mode keeps line feeds untouched, since the manifest is compared byte for byte.
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The built-in bytes of clip `n`, counted from 1. The length is passed explicitly, so zero bytes
// inside the audio do not cut the string short.
std::string clip_bytes(int n) {
  const TestClip& clip = test_clip(n);
  return std::string(reinterpret_cast<const char*>(clip.bytes.data()), clip.bytes.size());
}

// Takes the clip number, not the write position: clip 3 is kRootClipNames[2]. `n` must be 1 to 4,
// as 0 would wrap to a huge index.
std::string root_name(int n) { return std::string(kRootClipNames[static_cast<std::size_t>(n - 1)]); }

// Takes the wording from the platform layer, so expected messages follow the system's text instead
// of hard-coding it.
std::string eio() { return platform::system_error_text(EIO); }

// Sets the cancel flag when the sink receives its `trip_at`th event (1-based),
// so a cancel lands at a known point of the run whatever the file calls.
class CancellingSink final : public EventSink {
 public:
  // Keeps a reference to the flag, which must outlive the sink; the tests pass the fixture's own
  // flag, the one the run checks.
  CancellingSink(CancelFlag& flag, std::size_t trip_at) : flag_(flag), trip_at_(trip_at) {}
  bool emit(std::string_view name, std::string payload) override {
    recorded_.emit(name, std::move(payload));
    // The event is recorded before the count is compared, so a `trip_at` of 7 sets the flag while
    // the seventh event is being delivered, and the run sees it at its next cancel check.
    if (recorded_.events().size() == trip_at_) flag_.store(true);
    return true;
  }
  std::vector<RecordingEventSink::Event> events() const { return recorded_.events(); }

 private:
  CancelFlag& flag_;
  std::size_t trip_at_;
  RecordingEventSink recorded_;
};

// A target folder in a temporary directory, written through a fault layer
// over the real one.
class RootDiagnostic : public testing::Test {
 protected:
  // Uses the overload without a chosen drive. Tests that look at the error's `folder` keep the
  // outcome as a CopyOutcome; the others store it as a plain Result and look at the message.
  copy::CopyOutcome<copy::CopyResult> run(EventSink& events) {
    return create_diagnostic_at_root_core(fs_, temp_.path(), cancel_, events);
  }
  copy::CopyOutcome<copy::CopyResult> run() { return run(events_); }

  Json manifest_json() const { return Json::parse(temp_.read_file(kTestManifestName)); }

  // The files created, in order; the manifest's temporary file (through
  // which every version is written) only the first time.
  std::vector<std::string> created_names() const {
    std::vector<std::string> names;
    for (const auto& call : fs_.log()) {
      if (call.op != Op::kCreateFileAt) continue;
      // A new temporary is made for each later manifest version, and those repeats would bury the
      // clip order. A clip created twice is still listed twice, so such a mistake shows up.
      if (call.name == kTemporary && std::find(names.begin(), names.end(), call.name) != names.end()) {
        continue;
      }
      names.push_back(call.name);
    }
    return names;
  }

  // The cause joined to the partial-files wording: with "；", or directly
  // after a full stop.
  std::string partial_text(std::string_view cause) const {
    // For example, the cancel text ends in "。" and is followed directly by "部分诊断文件…", while a
    // cause ending in the system's error text gets "；" in between.
    return clause_joined(cause) + "部分诊断文件已保留在 " + temp_.path() + "，已有文件未被覆盖或删除。";
  }

  // The manifest's name with "json" replaced by "temp", the same pattern as "m.json" and "m.temp"
  // in the manifest writer's tests below.
  static constexpr std::string_view kTemporary = "USB-Velmarine-Test-manifest.temp";

  TempDir temp_;
  // Numbered faults count calls made through this object, so anything a test does through it
  // before the run would shift them. The temp_ helpers are used to prepare and inspect the folder.
  FaultInjectingFileSystem fs_{platform::real_file_system()};
  CancelFlag cancel_{false};
  RecordingEventSink events_;
};

TEST_F(RootDiagnostic, WritesTheFourClipsInWriteOrderWithTheGoldenManifest) {
  Result<copy::CopyResult> result = run();
  ASSERT_TRUE(result) << result.error().message;

  EXPECT_EQ(result->output_path, temp_.path());
  EXPECT_EQ(result->files_copied, 4u);
  // The four clips together; with the reserve of 1,376,256 bytes this gives the 1,670,259 bytes
  // that the free-space check asks for.
  EXPECT_EQ(result->bytes_copied, 294'003u);
  EXPECT_TRUE(result->verified);
  EXPECT_EQ(result->manifest_path, temp_.path(kTestManifestName));
  EXPECT_THAT(result->warnings, ElementsAre(kRootWarnings[0], kRootWarnings[1], kRootWarnings[2]));

  // The listing is by name, so it says nothing about write order; created_names() below checks
  // that. It also shows that no temporary manifest is left after the outcome was written.
  EXPECT_THAT(temp_.list(), ElementsAre(root_name(1), root_name(2), root_name(3), root_name(4),
                                        kTestManifestName));
  for (int n = 1; n <= 4; ++n) {
    EXPECT_EQ(temp_.read_file(root_name(n)), clip_bytes(n)) << "clip " << n;
  }
  // Comparing raw bytes also pins key order, indentation and the final line feed, which a
  // comparison of parsed JSON would let through.
  EXPECT_EQ(temp_.read_file(kTestManifestName), golden("complete.json"));
  EXPECT_THAT(created_names(), ElementsAre(kTemporary, root_name(3), root_name(1), root_name(4),
                                           root_name(2)));
}

TEST_F(RootDiagnostic, EachClipIsFlushedAndDroppedFromTheCacheBeforeItIsReadBack) {
  ASSERT_TRUE(run());
  // Other operations, such as the writes and the folder re-checks, are left out, so the expected
  // list covers just the order that makes the read-back meaningful: flush, drop the cached pages,
  // then reopen.
  const std::vector<std::string> lines = fs_.log_lines(
      {Op::kCreateFileAt, Op::kSync, Op::kDropCache, Op::kOpenFileAt});
  // The manifest first (written aside, held once flushed, then the next
  // temporary file made), then per clip: create, flush, drop, reopen, and
  // the manifest's flush after its entry with the next temporary file; the
  // outcome last.
  const std::string temporary = "create_file_at " + std::string(kTemporary);
  const std::string held = "open_file_at " + std::string(kTemporary);
  std::vector<std::string> expected = {temporary, "sync", held, temporary};
  for (int n : {3, 1, 4, 2}) {
    for (const char* line : {"create_file_at ", "sync", "drop_cache", "open_file_at ", "sync"}) {
      std::string text = line;
      // Entries ending in a space are the calls logged with a file name; "sync" and "drop_cache"
      // are logged bare. The second "sync" in the list belongs to the manifest version that
      // records the clip.
      if (text.back() == ' ') text += root_name(n);
      expected.push_back(text);
    }
    expected.push_back(held);
    expected.push_back(temporary);
  }
  // The outcome is the last version, so no further temporary follows it. In all that makes 4 + 4 ×
  // 7 + 2 = 34 lines.
  expected.push_back("sync");
  expected.push_back(held);
  EXPECT_EQ(lines, expected);
}

TEST_F(RootDiagnostic, SendsFiveProgressEventsPerClip) {
  ASSERT_TRUE(run());
  std::vector<std::string> expected;
  std::uint64_t copied = 0;
  std::uint64_t done = 0;
  // Captures `copied` by reference, so each call prints the running total at that moment; the
  // completed count is passed in because it changes within a clip's five events.
  auto event = [&](std::string_view phase, std::uint64_t completed, int n) {
    return fmt::format(
        R"({{"phase":"{}","completedFiles":{},"totalFiles":4,"copiedBytes":{},"totalBytes":294003,"currentFile":"{}"}})",
        phase, completed, copied, root_name(n));
  };
  for (int n : {3, 1, 4, 2}) {
    expected.push_back(event("copying", done, n));
    // Each clip is longer than one piece and fits in two: a full 65,536 bytes, then the remainder.
    // That is why there are three "copying" events: after the create and after each of the two
    // pieces.
    copied += 65'536;
    expected.push_back(event("copying", done, n));
    copied += test_clip(n).bytes.size() - 65'536;
    expected.push_back(event("copying", done, n));
    expected.push_back(event("verifying", done, n));
    // The count rises before the last event, because that event is sent after the clip's manifest
    // entry is written. The "verifying" event before the read-back still carries the old count.
    ++done;
    expected.push_back(event("verifying", done, n));
  }
  std::vector<std::string> got;
  for (const auto& e : events_.events()) {
    EXPECT_EQ(e.name, "prepare-progress");
    got.push_back(e.payload);
  }
  // Four clips with five events each. It must stop the test on a mismatch, since got.back() below
  // is undefined on an empty vector.
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got, expected);
  // Spelled out in full as a check on the `event` helper: a mistake in building the expected texts
  // would otherwise be hidden if it matched the output.
  EXPECT_EQ(got.back(),
            R"({"phase":"verifying","completedFiles":4,"totalFiles":4,"copiedBytes":294003,)"
            R"("totalBytes":294003,"currentFile":"USB-Velmarine-Test-02-tone.mp3"})");
}

TEST_F(RootDiagnostic, SecondRunInTheSameFolderIsRefusedAndTouchesNothing) {
  ASSERT_TRUE(run());
  const std::string manifest = temp_.read_file(kTestManifestName);
  const std::uint64_t creates = fs_.calls(Op::kCreateFileAt);

  Result<copy::CopyResult> again = run();
  ASSERT_FALSE(again);
  // Just the start is compared, because all five names are taken and the order of the directory
  // listing decides which one is reported.
  EXPECT_THAT(again.error().message,
              StartsWith("目标中已有同名诊断文件或目录（忽略大小写），不会覆盖：USB-Velmarine-Test-"));
  EXPECT_EQ(fs_.calls(Op::kCreateFileAt), creates);
  EXPECT_EQ(temp_.read_file(kTestManifestName), manifest);
  for (int n = 1; n <= 4; ++n) EXPECT_EQ(temp_.read_file(root_name(n)), clip_bytes(n));
}

TEST_F(RootDiagnostic, CancelDuringTheSecondClipKeepsTheFirstListedAndTheSecondPartial) {
  // Events 1-5 belong to clip 3; event 7 follows clip 1's first piece, and
  // the cancel is seen before its second piece.
  CancellingSink sink(cancel_, 7);
  copy::CopyOutcome<copy::CopyResult> result = run(sink);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, partial_text(kDiagnosticCancelledText));
  EXPECT_EQ(result.error().folder, temp_.path()) << "the folder that keeps the partial files";

  EXPECT_EQ(temp_.read_file(root_name(3)), clip_bytes(3));
  // Event 6 is clip 1's create and event 7 its first full piece, so exactly 65,536 bytes are on
  // disk when the cancel is seen.
  EXPECT_EQ(temp_.read_file(root_name(1)), clip_bytes(1).substr(0, 65'536));
  EXPECT_FALSE(temp_.exists(root_name(4)));
  EXPECT_FALSE(temp_.exists(root_name(2)));

  const Json manifest = manifest_json();
  EXPECT_EQ(manifest["status"], "cancelled");
  EXPECT_EQ(manifest["verified"], false);
  EXPECT_EQ(manifest["error"], kDiagnosticCancelledText);
  // The half-written clip is left out, as an entry is added after verification. `sequence` is the
  // place in the write order and `audibleIdentity` the clip number, hence 1 and 3 for the same
  // file.
  ASSERT_EQ(manifest["files"].size(), 1u);
  EXPECT_EQ(manifest["files"][0]["sequence"], 1);
  EXPECT_EQ(manifest["files"][0]["audibleIdentity"], 3);
  EXPECT_EQ(manifest["files"][0]["outputFile"], root_name(3));
}

TEST_F(RootDiagnostic, CancelRightAfterTheCompleteManifestTurnsItIntoCancelled) {
  // Syncs: the first manifest, then per clip its own and the manifest's;
  // the tenth flushes the "complete" manifest, and the flag is set just
  // before it.
  fs_.cancel_at(cancel_, Op::kSync, 10);
  Result<copy::CopyResult> result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, partial_text(kDiagnosticCancelledText));
  // The "complete" version was still written after the flag was set; the last cancel check then
  // fails the run, and its outcome replaces that version. The four verified entries remain
  // although `verified` goes back to false.
  const Json manifest = manifest_json();
  EXPECT_EQ(manifest["status"], "cancelled");
  EXPECT_EQ(manifest["verified"], false);
  EXPECT_EQ(manifest["error"], kDiagnosticCancelledText);
  EXPECT_EQ(manifest["files"].size(), 4u);
  for (int n = 1; n <= 4; ++n) EXPECT_EQ(temp_.read_file(root_name(n)), clip_bytes(n));
}

// One way for a clip's write to fail. `label` becomes part of the test's name, so it may hold
// letters, digits and underscores only.
struct WriteFailureCase {
  std::string label;
  bool cancel_set;
  std::string status;
};

// GoogleTest finds this through the parameter's namespace and prints the label in its messages;
// without it the struct would be shown as raw bytes.
void PrintTo(const WriteFailureCase& c, std::ostream* os) { *os << c.label; }

class RootDiagnosticWriteFailure : public RootDiagnostic,
                                   public testing::WithParamInterface<WriteFailureCase> {};

// The second write is clip 3's first piece (the manifest's first version
// took one).
TEST_P(RootDiagnosticWriteFailure, StatusFollowsTheCancelFlagAtTheMomentOfFailure) {
  fs_.fail_call(Op::kWriteAll, 2, EIO);
  // Sets the flag at the very call that fails. The write error remains the reported cause, and the
  // flag decides between "cancelled" and "failed" in the manifest.
  if (GetParam().cancel_set) fs_.cancel_at(cancel_, Op::kWriteAll, 2);
  Result<copy::CopyResult> result = run();
  ASSERT_FALSE(result);
  const std::string cause = "无法写入诊断样本 " + root_name(3) + "：" + eio();
  EXPECT_EQ(result.error().message, partial_text(cause));
  const Json manifest = manifest_json();
  EXPECT_EQ(manifest["status"], GetParam().status);
  EXPECT_EQ(manifest["verified"], false);
  // The manifest stores the bare cause; the sentence about the kept files is added to the returned
  // error alone.
  EXPECT_EQ(manifest["error"], cause);
  EXPECT_EQ(manifest["files"].size(), 0u);
  EXPECT_EQ(temp_.read_file(root_name(3)), "") << "the created clip stays, empty";
}

INSTANTIATE_TEST_SUITE_P(Cases, RootDiagnosticWriteFailure,
                         testing::Values(WriteFailureCase{"plain", false, "failed"},
                                         WriteFailureCase{"while_cancelled", true, "cancelled"}),
                         [](const auto& info) { return info.param.label; });

TEST_F(RootDiagnostic, FailedOutcomeRewriteIsAddedToTheError) {
  // Write 2 is clip 3's first piece. Its failure keeps the clip from reaching its own flush, which
  // is why the next sync already belongs to the manifest's outcome.
  fs_.fail_call(Op::kWriteAll, 2, EIO);
  // Sync 1 is the first manifest write; sync 2 the outcome's rewrite.
  fs_.fail_call(Op::kSync, 2, EIO);
  Result<copy::CopyResult> result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            partial_text("无法写入诊断样本 " + root_name(3) + "：" + eio()) +
                "状态清单也未能保存：无法完整保存诊断状态清单：" + eio());
}

// A drive chosen as the destination is written to only while it is the
// volume under the folder: another one there gets nothing, not even the
// manifest.
TEST_F(RootDiagnostic, AFolderThatIsNotOnTheChosenDriveGetsNothing) {
  temp_.write_file("song.mp3", "the person's song");
  copy::test_support::FakeVolumes volumes;
  // The fake volume under the folder is exFAT, while `stick` below describes a FAT32 one with an
  // identifier and a label, so the two cannot be the same drive.
  volumes.mount(temp_.path(), "exFAT");
  const drives::ChosenVolume stick{std::nullopt, "6FE1-BF97", "STICK", "FAT32", 16'000'000'000};
  copy::CopyOutcome<copy::CopyResult> refused =
      create_diagnostic_at_root_core(fs_, volumes, temp_.path(), stick, cancel_, events_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "目标位置已不在所选设备上，未写入任何内容：" + temp_.path());
  EXPECT_EQ(refused.error().folder, std::nullopt);
  EXPECT_THAT(temp_.list(), ElementsAre("song.mp3"));
  EXPECT_EQ(fs_.calls(Op::kCreateFileAt), 0u);

  // Carries no identifier or label, and its file system matches the mounted one, so the folder is
  // accepted. Using the same folder again also shows that the refusal left none of the test names
  // behind, as one would stop this run.
  const drives::ChosenVolume listed{std::nullopt, std::nullopt, "", "exFAT", 0};
  copy::CopyOutcome<copy::CopyResult> written =
      create_diagnostic_at_root_core(fs_, volumes, temp_.path(), listed, cancel_, events_);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_TRUE(temp_.exists(kTestManifestName));
}

// The manifest is the first file written: when it cannot be, the text
// names it and the folder, and says that nothing was kept, which is so.
TEST_F(RootDiagnostic, AManifestThatCannotBeWrittenIsNamedAndNothingIsKept) {
  temp_.write_file("song.mp3", "the person's song");
  // Write 1 is the manifest's first version. Its temporary file already exists at that point, so
  // the listing below also proves that this file is removed again.
  fs_.fail_call(Op::kWriteAll, 1, ENOSPC);
  copy::CopyOutcome<copy::CopyResult> result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "写入 " + std::string(kTestManifestName) + " 失败：磁盘已满：" +
                                        platform::system_error_text(ENOSPC) + "；未在 " + temp_.path() +
                                        " 保留任何诊断文件，已有文件未被覆盖或删除。");
  EXPECT_EQ(result.error().folder, std::nullopt) << "nothing was left there";
  EXPECT_THAT(temp_.list(), ElementsAre("song.mp3"));
  EXPECT_EQ(temp_.read_file("song.mp3"), "the person's song");
}

TEST_F(RootDiagnostic, FlushFailureOfAClipIsNamed) {
  // Unlike in FailedOutcomeRewriteIsAddedToTheError, the clip's writes succeed here, so sync 2 is
  // reached by the clip itself and the outcome is saved normally.
  fs_.fail_call(Op::kSync, 2, EIO);  // clip 3's flush
  Result<copy::CopyResult> result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            partial_text("无法将诊断样本 " + root_name(3) + " 完整写入磁盘：" + eio()));
  EXPECT_EQ(manifest_json()["status"], "failed");
}

TEST_F(RootDiagnostic, ReadBackFailureIsNamed) {
  // Writing the clips and the manifest makes no read through this layer, so read 1 is the start of
  // clip 3's read-back.
  fs_.fail_call(Op::kRead, 1, EIO);
  Result<copy::CopyResult> result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, partial_text("无法校验 " + root_name(3) + "：" + eio()));
}

// What a hook does to clip 3 between its flush and its read-back.
struct TamperCase {
  std::string label;
  std::function<void(const TempDir&)> tamper;
};

void PrintTo(const TamperCase& c, std::ostream* os) { *os << c.label; }

class RootDiagnosticTamper : public RootDiagnostic,
                             public testing::WithParamInterface<TamperCase> {};

TEST_P(RootDiagnosticTamper, ReadBackOfAnotherOrAlteredFileFailsTheCheck) {
  // Clip 3 is opened by its name once: for its read-back.
  fs_.before_call(Op::kOpenFileAt, platform::test_support::kEveryCall, [this](const Call& call) {
    // The manifest's temporary file is opened through the same operation, so the hook has to pick
    // out clip 3 by name.
    if (call.name == root_name(3)) GetParam().tamper(temp_);
  });
  Result<copy::CopyResult> result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            partial_text("诊断样本 " + root_name(3) + " 的 SHA-256 校验失败。"));
  // Clip 3 is first in the write order, so a failed check leaves the list empty: an entry is added
  // after the check has passed.
  EXPECT_EQ(manifest_json()["files"].size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RootDiagnosticTamper,
    testing::Values(
        // Same bytes, but not the file this run wrote: only the identity
        // check can tell.
        TamperCase{"replaced_by_identical_copy",
                   [](const TempDir& temp) {
                     const std::string name = root_name(3);
                     // Renaming instead of deleting keeps the original's inode in use. After a
                     // deletion the file system could give the same inode number to the copy, and
                     // the identity check would then have nothing to notice.
                     ASSERT_EQ(std::rename(temp.path(name).c_str(), temp.path("moved").c_str()), 0);
                     temp.write_file(name, clip_bytes(3));
                   }},
        TamperCase{"altered_in_place",
                   [](const TempDir& temp) {
                     // Opening for both reading and writing does not truncate the file, so its
                     // size and inode stay the same and the SHA-256 comparison is what must catch
                     // the change.
                     std::fstream file(temp.path(root_name(3)),
                                       std::ios::in | std::ios::out | std::ios::binary);
                     ASSERT_TRUE(file);
                     file.seekg(1000);
                     const char old_byte = static_cast<char>(file.get());
                     // Reading moved the position to 1001, so it has to be set back. The inverted
                     // byte differs from the old one whatever its value, which guarantees changed
                     // content.
                     file.seekp(1000);
                     file.put(static_cast<char>(~old_byte));
                   }}),
    [](const auto& info) { return info.param.label; });

// Refusals before anything is written: each leaves the folder as it was and
// creates no file.
struct RefusalCase {
  // `setup` prepares the folder, the fault layer or the flag before the run. Hooks it installs
  // fire later, so what they capture must outlive the call to `setup`.
  std::string label;
  std::function<void(TempDir&, FaultInjectingFileSystem&, CancelFlag&)> setup;
  // "{dir}" stands for the target folder.
  std::string message;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.label; }

class RootDiagnosticRefusal : public RootDiagnostic,
                              public testing::WithParamInterface<RefusalCase> {};

TEST_P(RootDiagnosticRefusal, RefusesBeforeWritingAnything) {
  GetParam().setup(temp_, fs_, cancel_);
  // Taken after the setup, so the entries planted there count as existing content that must
  // survive.
  const std::vector<std::string> before = temp_.list();
  Result<copy::CopyResult> result = run();
  ASSERT_FALSE(result);
  std::string message = GetParam().message;
  if (auto at = message.find("{dir}"); at != std::string::npos) message.replace(at, 5, temp_.path());
  EXPECT_EQ(result.error().message, message);
  // Creates and writes are counted as well as the folder compared, because a file that was created
  // and removed again would not show in the listing.
  EXPECT_EQ(fs_.calls(Op::kCreateFileAt), 0u);
  EXPECT_EQ(fs_.calls(Op::kWriteAll), 0u);
  EXPECT_EQ(temp_.list(), before);
  EXPECT_TRUE(events_.events().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RootDiagnosticRefusal,
    testing::Values(
        RefusalCase{"cancelled_before_start",
                    [](TempDir&, FaultInjectingFileSystem&, CancelFlag& cancel) { cancel = true; },
                    "诊断写入已取消。"},
        RefusalCase{"first_clip_name_in_lower_case",
                    [](TempDir& temp, FaultInjectingFileSystem&, CancelFlag&) {
                      // The message repeats the name as found on disk, in lower case, so the
                      // person can recognise the entry.
                      temp.write_file("usb-velmarine-test-01-tone.mp3", "mine");
                    },
                    "目标中已有同名诊断文件或目录（忽略大小写），不会覆盖：usb-velmarine-test-01-tone."
                    "mp3。请先手动确认并移走旧测试文件。"},
        RefusalCase{"folder_with_a_clip_name_in_upper_case",
                    [](TempDir& temp, FaultInjectingFileSystem&, CancelFlag&) {
                      // A folder blocks the name just as a file does.
                      temp.make_dir("USB-VELMARINE-TEST-03-TONE.MP3");
                    },
                    "目标中已有同名诊断文件或目录（忽略大小写），不会覆盖：USB-VELMARINE-TEST-03-TONE."
                    "MP3。请先手动确认并移走旧测试文件。"},
        RefusalCase{"dangling_link_as_manifest",
                    [](TempDir& temp, FaultInjectingFileSystem&, CancelFlag&) {
                      // The target does not exist, so a lookup that followed the link would report
                      // the name as free.
                      temp.make_symlink("nowhere", "USB-Velmarine-Test-manifest.json");
                    },
                    "目标中已有同名诊断文件或目录（忽略大小写），不会覆盖：USB-Velmarine-Test-manifest."
                    "json。请先手动确认并移走旧测试文件。"},
        RefusalCase{"one_byte_short_of_free_space",
                    [](TempDir&, FaultInjectingFileSystem& fs, CancelFlag&) {
                      // One less than 294,003 + 1,376,256 = 1,670,259; the test after this suite
                      // shows that the exact amount passes.
                      fs.set_available_bytes(1'670'258);
                    },
                    "诊断写入空间不足：需要至少 1670259 字节（含保留空间），当前 1670258 字节。"},
        RefusalCase{"free_space_unreadable",
                    [](TempDir&, FaultInjectingFileSystem& fs, CancelFlag&) {
                      fs.fail_call(Op::kAvailableBytes, 1, EIO);
                    },
                    "无法确认目标可用空间：" + platform::system_error_text(EIO)},
        RefusalCase{"cancelled_after_the_space_check",
                    [](TempDir&, FaultInjectingFileSystem& fs, CancelFlag& cancel) {
                      // The flag is set when the free space is asked for, after the earlier checks
                      // have passed. The refusal therefore shows that it is looked at once more
                      // before the manifest is created.
                      fs.before_call(Op::kAvailableBytes, 1, [&cancel](const auto&) { cancel = true; });
                    },
                    "诊断写入已取消。"}),
    [](const auto& info) { return info.param.label; });

TEST_F(RootDiagnostic, FreeSpaceOfExactlyTheRequiredAmountOrOfUnknownAmountPasses) {
  fs_.set_available_bytes(1'670'259);
  Result<copy::CopyResult> result = run();
  EXPECT_TRUE(result) << result.error().message;

  // A volume that reports no size (fusefat) is not refused as full.
  TempDir other;
  fs_.set_available_bytes(platform::kUnknownAvailableBytes);
  Result<copy::CopyResult> unknown = create_diagnostic_at_root_core(fs_, other.path(), cancel_, events_);
  EXPECT_TRUE(unknown) << unknown.error().message;
}

TEST_F(RootDiagnostic, ALinkOnTheWayToTheTargetIsRefused) {
  // The link leads to an existing, empty folder, so the link itself is the one reason left for
  // refusing; the last check shows that nothing was written through it.
  temp_.make_dir("real");
  temp_.make_symlink(temp_.path("real"), "link");
  Result<copy::CopyResult> result =
      create_diagnostic_at_root_core(fs_, temp_.path("link"), cancel_, events_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "为保护文件，不使用符号链接：" + temp_.path("link"));
  EXPECT_TRUE(temp_.list("real").empty());
}

// ---- name check --------------------------------------------------------------

class DiagnosticNames : public testing::Test {
 protected:
  void SetUp() override {
    // Opened through the real file system instead of fs_, so that setting up does not use up calls
    // that the numbered faults count.
    Result<platform::Handle> dir =
        platform::test_support::open_directory_path(platform::real_file_system(), temp_.path());
    ASSERT_TRUE(dir) << dir.error().message;
    dir_ = std::move(*dir);
  }
  Result<void> check() {
    // The order matters: the individual lookups follow it, so a failure of the first one names
    // clip 1.
    const std::string_view names[] = {kRootClipNames[0], kTestManifestName};
    return check_diagnostic_names(fs_, dir_, names);
  }

  TempDir temp_;
  FaultInjectingFileSystem fs_{platform::real_file_system()};
  platform::Handle dir_;
};

TEST_F(DiagnosticNames, OtherEntriesAndNamesThatAreNotUnicodePass) {
  temp_.write_file("USB-Velmarine-Test-05-tone.mp3", "");
  temp_.write_file("USB-Velmarine-Test-01-tone.mp3.bak", "");
  // These bytes are not valid UTF-8, so the entry is skipped in the comparison that ignores case
  // instead of making the check fail.
  temp_.write_file("\xff\xfe.mp3", "");
  Result<void> result = check();
  EXPECT_TRUE(result) << result.error().message;
}

struct NameFaultCase {
  std::string label;
  Op op;
  std::string message;
};

void PrintTo(const NameFaultCase& c, std::ostream* os) { *os << c.label; }

class DiagnosticNameFaults : public DiagnosticNames,
                             public testing::WithParamInterface<NameFaultCase> {};

TEST_P(DiagnosticNameFaults, SystemFailuresAreReportedWithTheirText) {
  // EACCES is used because a not-found error in the individual lookup would mean that the name is
  // free. The folder is empty, so the listing finds no match and the lookup is reached.
  fs_.fail_call(GetParam().op, 1, EACCES);
  Result<void> result = check();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, GetParam().message + platform::system_error_text(EACCES));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiagnosticNameFaults,
    testing::Values(
        NameFaultCase{"listing_cannot_start", Op::kListDirectory, "无法检查目标已有文件："},
        NameFaultCase{"entry_cannot_be_read", Op::kListNext, "无法完整检查目标已有文件："},
        NameFaultCase{"exact_query_fails", Op::kStatAt,
                      "无法确认 USB-Velmarine-Test-01-tone.mp3 是否已存在："}),
    [](const auto& info) { return info.param.label; });

// ---- manifest writer ---------------------------------------------------------

class DiagnosticManifestFileTest : public DiagnosticNames {
 protected:
  void SetUp() override {
    DiagnosticNames::SetUp();
    DiagnosticManifest first;
    // The first version is deliberately long, with a 500-character error, so the shorter one
    // written by the tests would expose leftover bytes if the file were overwritten in place.
    first.status = copy::ManifestStatus::kFailed;
    first.error = std::string(500, 'x');
    auto file = copy::ManifestFile::create(fs_, dir_, temp_.path(), "m.json",
                                           diagnostic_manifest_to_json(first), 0, kManifestFlushFailed);
    ASSERT_TRUE(file) << file.error().message;
    file_.emplace(std::move(*file));
  }
  // Optional because it can be created only once SetUp has opened the folder. As a member of the
  // derived class it is destroyed before the handle and the fault layer it was created with.
  std::optional<copy::ManifestFile> file_;
};

TEST_F(DiagnosticManifestFileTest, AShorterVersionMatchesTheGoldenBytesWithNoOldTail) {
  ASSERT_TRUE(write_diagnostic_manifest(*file_, DiagnosticManifest{}));
  EXPECT_EQ(temp_.read_file("m.json"), golden("incomplete.json"));
  EXPECT_THAT(temp_.list(), testing::ElementsAre("m.json", "m.temp")) << "more versions follow";
}

struct ManifestFaultCase {
  std::string label;
  Op op;
  std::string lead_in;
};

void PrintTo(const ManifestFaultCase& c, std::ostream* os) { *os << c.label; }

class DiagnosticManifestFaults : public DiagnosticManifestFileTest,
                                 public testing::WithParamInterface<ManifestFaultCase> {};

TEST_P(DiagnosticManifestFaults, FailuresGiveTheirTextAndKeepTheLastVersion) {
  const std::string before = temp_.read_file("m.json");
  // SetUp has already used these operations, so the fault is aimed at the next call from here; a
  // fixed number would have to follow each change in how the manifest is created.
  fs_.fail_call(GetParam().op, fs_.calls(GetParam().op) + 1, EIO);
  Result<void> result = write_diagnostic_manifest(*file_, DiagnosticManifest{});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, GetParam().lead_in + eio());
  EXPECT_EQ(temp_.read_file("m.json"), before);
}

// The lead-in is empty for a failed replace because that error is returned as the system's text
// alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiagnosticManifestFaults,
    testing::Values(ManifestFaultCase{"write", Op::kWriteAll, "写入 m.json 失败："},
                    ManifestFaultCase{"flush", Op::kSync, "无法完整保存诊断状态清单："},
                    ManifestFaultCase{"replace", Op::kReplaceFileAt, ""}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace vm::diagnostic
