/*
 * Runs the folder test end to end on real directories and checks both what it leaves in the target
 * and what it leaves in the temporary area. The fixture points TMPDIR at a private folder and
 * sends file calls through a wrapper that logs them, counts them per operation and can fail, delay
 * into a hook or cancel at a chosen one. Parameterised suites reuse the fixture with a table of
 * cases for linked temporary paths, early refusals, failures while the clips are written, and
 * entries planted before clean-up. Expected failures are tied to call numbers, so they depend on
 * the write order 3, 1, 4, 2.
 */
#include "diagnostic/diagnostic_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/sha256.h"
#include "copy/engine_test_support.h"
#include "copy/prepare_copy.h"
#include "diagnostic/clips/test_clips.h"
#include "platform/testing/fault_injecting_file_system.h"
#include "platform/testing/fixed_clock.h"
#include "platform/testing/temp_dir.h"

namespace vm::diagnostic {
namespace {

using platform::test_support::FaultInjectingFileSystem;
using platform::test_support::FixedClock;
using platform::test_support::Op;
using platform::test_support::TempDir;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::StartsWith;

constexpr std::string_view kFolder = "Playback test";

// The length is passed explicitly because the clip is binary data: building the string from a bare
// pointer would stop at the first zero byte.
std::string clip_bytes(int n) {
  const TestClip& clip = test_clip(n);
  return std::string(reinterpret_cast<const char*>(clip.bytes.data()), clip.bytes.size());
}

std::string clip_name(int n) { return std::string(test_clip(n).file_name); }

// Expected messages take the error wording from the platform layer instead of spelling it out,
// because the system's text for an error number differs between platforms.
std::string eio() { return platform::system_error_text(EIO); }

// Sets the cancel flag when the sink receives its first event.
class CancelOnFirstEvent final : public EventSink {
 public:
  explicit CancelOnFirstEvent(CancelFlag& flag) : flag_(flag) {}
  // Returning true reports the event as delivered, so the flag is what stops the run, at the
  // copy's next cancel check.
  bool emit(std::string_view, std::string) override {
    flag_.store(true);
    return true;
  }

 private:
  // Held by reference, so the flag must outlive the sink; the code under test has to see the same
  // object change.
  CancelFlag& flag_;
};

// A target folder, and a private folder standing in for the system's
// temporary folder (TMPDIR), so the test sees every temporary folder the
// call makes and whether it is gone afterwards.
class DiagnosticFolder : public testing::Test {
 protected:
  void SetUp() override {
    // The value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid once the environment is changed.
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    ASSERT_EQ(::setenv("TMPDIR", system_tmp_.path().c_str(), 1), 0);
  }
  void TearDown() override {
    // An unset variable and an empty one are different states, so a variable that was absent is
    // removed again instead of being set to an empty text. The environment belongs to the whole
    // process, and later tests would otherwise inherit a folder that is gone.
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // Uses the overload with the real volume enumeration and no chosen drive; the test about the
  // chosen drive calls the longer overload itself.
  copy::CopyOutcome<copy::CopyResult> run(std::string_view folder_name, EventSink& events) {
    return create_diagnostic_folder(fs_, clock_, target_.path(), folder_name, cancel_, events);
  }
  copy::CopyOutcome<copy::CopyResult> run(std::string_view folder_name = kFolder) {
    return run(folder_name, events_);
  }

  // The one temporary folder the call made (relative to system_tmp_).
  std::string temporary_folder() const {
    // These checks are EXPECT and not ASSERT because ASSERT needs a function returning void. The
    // explicit empty check below therefore has to guard names[0].
    const std::vector<std::string> names = system_tmp_.list();
    EXPECT_EQ(names.size(), 1u);
    if (names.empty()) return "";
    EXPECT_THAT(names[0], StartsWith(std::string(kDiagnosticTemporaryPrefix)));
    EXPECT_EQ(names[0].size(), kDiagnosticTemporaryPrefix.size() + 6);
    return names[0];
  }

  // The files created, in order; the manifest's temporary file (through
  // which every version is written) only the first time.
  std::vector<std::string> created_names() const {
    std::vector<std::string> names;
    // Clip names are kept each time they occur: a full run creates "03-tone.mp3" once in the
    // temporary folder and once in the target, and both belong in the result. Repeats are dropped
    // for ".temp" names alone, since the number of manifest rewrites is not what the caller
    // checks.
    for (const auto& call : fs_.log()) {
      if (call.op != Op::kCreateFileAt) continue;
      if (call.name.ends_with(".temp") && std::find(names.begin(), names.end(), call.name) != names.end()) {
        continue;
      }
      names.push_back(call.name);
    }
    return names;
  }

  TempDir system_tmp_;
  TempDir target_;
  TempDir outside_;
  // Empty means TMPDIR was not set before the test, which tells TearDown to unset it.
  std::optional<std::string> old_tmpdir_;
  // Calls reach the real file system unless a test arranges otherwise. Each test gets a new
  // fixture, so call numbers start at 1 in every case.
  FaultInjectingFileSystem fs_{platform::real_file_system()};
  FixedClock clock_{1'700'000'000'000'000'000};
  CancelFlag cancel_{false};
  RecordingEventSink events_;
};

TEST_F(DiagnosticFolder, CopiesTheClipsInWriteOrderIntoTheNewFolderAndRemovesTheTemporaryOne) {
  // Held as a plain Result because the message is enough here; the test for an existing folder
  // keeps the CopyOutcome type, as it also reads the folder named by the error.
  Result<copy::CopyResult> result = run();
  ASSERT_TRUE(result) << result.error().message;

  const std::string folder = target_.path(kFolder);
  EXPECT_EQ(result->output_path, folder);
  EXPECT_EQ(result->files_copied, 4u);
  // The summed size of the four clips; the last progress event below must report the same number
  // as both copied and total bytes.
  EXPECT_EQ(result->bytes_copied, 294'003u);
  EXPECT_TRUE(result->verified);
  EXPECT_EQ(result->manifest_path, folder + "/USB-Velmarine-manifest.json");
  ASSERT_FALSE(result->warnings.empty());
  EXPECT_EQ(result->warnings[0], copy::kOrderWarning);

  // The expected listing is in name order, so it shows which files exist but not when they were
  // written. The manifest's sequence and the creation log below cover the order.
  EXPECT_THAT(target_.list(kFolder), ElementsAre("01-tone.mp3", "02-tone.mp3", "03-tone.mp3",
                                                 "04-tone.mp3", "USB-Velmarine-manifest.json"));
  for (int n = 1; n <= 4; ++n) {
    EXPECT_EQ(target_.read_file(std::string(kFolder) + "/" + clip_name(n)), clip_bytes(n));
  }

  const Json manifest =
      Json::parse(target_.read_file(std::string(kFolder) + "/USB-Velmarine-manifest.json"));
  EXPECT_EQ(manifest["status"], "complete");
  EXPECT_EQ(manifest["verified"], true);
  EXPECT_EQ(manifest["intendedFiles"], 4);
  // Must stop the test on a mismatch, because the loop below indexes four entries.
  ASSERT_EQ(manifest["files"].size(), 4u);
  const int order[] = {3, 1, 4, 2};
  for (std::size_t i = 0; i < 4; ++i) {
    const Json& file = manifest["files"][i];
    const TestClip& clip = test_clip(order[i]);
    // Sequence counts from 1 and follows the write order, not the clip number: i = 0 is clip 3
    // with sequence 1, and i = 3 is clip 2 with sequence 4.
    EXPECT_EQ(file["sequence"], i + 1);
    EXPECT_EQ(file["originalRelativePath"], clip.file_name);
    EXPECT_EQ(file["outputFile"], clip.file_name) << "numbering is off";
    EXPECT_EQ(file["sizeBytes"], clip.bytes.size());
    // The hash is computed afresh from the built-in clip, so the manifest's value is compared with
    // the source bytes and not with another value the copy reported.
    EXPECT_EQ(file["sha256"], sha256_hex(clip_bytes(order[i])));
  }

  // The temporary clips, then the manifest and the copies, each in the
  // write order.
  EXPECT_THAT(created_names(),
              ElementsAre("03-tone.mp3", "01-tone.mp3", "04-tone.mp3", "02-tone.mp3",
                          "USB-Velmarine-manifest.temp", "03-tone.mp3", "01-tone.mp3",
                          "04-tone.mp3", "02-tone.mp3"));
  EXPECT_THAT(system_tmp_.list(), IsEmpty()) << "the temporary folder is gone";
  ASSERT_FALSE(events_.events().empty());
  // Clip 2 is the last in the write order, so its name goes with the final count of 4 out of 4.
  EXPECT_EQ(events_.events().back().payload,
            R"({"phase":"verifying","completedFiles":4,"totalFiles":4,"copiedBytes":294003,)"
            R"("totalBytes":294003,"currentFile":"02-tone.mp3"})");
}

// Per-user temporary folders are often reached through a link: the setting
// is the person's own, so the test runs there and leaves nothing behind.
struct LinkedTemporaryCase {
  std::string label;
  // The TMPDIR text, given the link made in `outside_` ("linked" names
  // system_tmp_'s parent folder).
  std::function<std::string(const TempDir& system_tmp, const TempDir& outside)> tmpdir;
};

// GoogleTest finds this by argument-dependent lookup and prints the label when a case fails; a
// struct holding a std::function would otherwise appear as raw bytes.
void PrintTo(const LinkedTemporaryCase& c, std::ostream* os) { *os << c.label; }

class DiagnosticFolderLinkedTemporary
    : public DiagnosticFolder,
      public testing::WithParamInterface<LinkedTemporaryCase> {};

TEST_P(DiagnosticFolderLinkedTemporary, RunsAndLeavesNothingBehind) {
  // Everything before the last separator: "/a/b" gives "/a".
  const std::string parent = system_tmp_.path().substr(0, system_tmp_.path().rfind('/'));
  ASSERT_EQ(::symlink(system_tmp_.path().c_str(), outside_.path("tmp").c_str()), 0);
  ASSERT_EQ(::symlink(parent.c_str(), outside_.path("linked").c_str()), 0);
  // Replaces the value SetUp put in place. TearDown still restores the right one, because the
  // original was saved before either change.
  ASSERT_EQ(::setenv("TMPDIR", GetParam().tmpdir(system_tmp_, outside_).c_str(), 1), 0);

  Result<copy::CopyResult> result = run();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_THAT(target_.list(kFolder), ElementsAre("01-tone.mp3", "02-tone.mp3", "03-tone.mp3",
                                                 "04-tone.mp3", "USB-Velmarine-manifest.json"));
  EXPECT_THAT(system_tmp_.list(), IsEmpty()) << "the temporary folder is gone";

  // A failure after the folder was made removes it too.
  fs_.fail_call(Op::kCreateFileAt, fs_.calls(Op::kCreateFileAt) + 2, ENOSPC);
  // The failing call is counted from the creations already made by the first run: plus 1 is clip 3
  // and plus 2 is clip 1, hence "01-tone.mp3" in the message. A new folder name is needed because
  // the first run's folder is still in the target.
  Result<copy::CopyResult> failed = run("Second");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "无法创建诊断样本 01-tone.mp3：磁盘已满：" + platform::system_error_text(ENOSPC));
  EXPECT_THAT(system_tmp_.list(), IsEmpty());
  // Both links survive, so clean-up removed the folder it made behind them and not the links that
  // led there.
  EXPECT_THAT(outside_.list(), ElementsAre("linked", "tmp"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiagnosticFolderLinkedTemporary,
    testing::Values(LinkedTemporaryCase{"folder_is_a_link",
                                        [](const TempDir&, const TempDir& outside) {
                                          return outside.path("tmp");
                                        }},
                    LinkedTemporaryCase{"a_folder_above_is_a_link",
                                        [](const TempDir& system_tmp, const TempDir& outside) {
                                          const std::string& p = system_tmp.path();
                                          // The substring keeps its leading separator: with a
                                          // system_tmp path of "/a/b" this yields the "linked"
                                          // path followed by "/b", so the link is a middle
                                          // component and the last one is a real folder.
                                          return outside.path("linked") + p.substr(p.rfind('/'));
                                        }},
                    LinkedTemporaryCase{"trailing_separator",
                                        [](const TempDir&, const TempDir& outside) {
                                          return outside.path("tmp") + "/";
                                        }}),
    [](const auto& info) { return info.param.label; });

// Refused before any temporary folder exists.
struct EarlyCase {
  std::string label;
  std::string folder_name;
  // Value of the cancel flag before the call starts.
  bool cancelled;
  std::string message;
};

void PrintTo(const EarlyCase& c, std::ostream* os) { *os << c.label; }

class DiagnosticFolderEarly : public DiagnosticFolder,
                              public testing::WithParamInterface<EarlyCase> {};

TEST_P(DiagnosticFolderEarly, RefusesWithoutMakingATemporaryFolder) {
  cancel_ = GetParam().cancelled;
  Result<copy::CopyResult> result = run(GetParam().folder_name);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, GetParam().message);
  EXPECT_EQ(fs_.calls(Op::kMakeTemporaryDirectory), 0u);
  // Stronger than the line above: neither the name check nor the first cancel check may touch the
  // file system at all. The separate count for the temporary folder makes that particular failure
  // easy to recognise.
  EXPECT_EQ(fs_.total_calls(), 0u);
  EXPECT_THAT(system_tmp_.list(), IsEmpty());
  EXPECT_THAT(target_.list(), IsEmpty());
}

const std::string kBadFolderName =
    "新文件夹名称无效：请使用 1–100 个字符，不含路径分隔符、Windows 保留名称或结尾空格/句点。";

// The case "name_checked_before_cancel" has both an invalid name and a set flag, and the name's
// message must win. The last case pairs a valid name with a set flag, so the cancel text can
// appear.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiagnosticFolderEarly,
    testing::Values(EarlyCase{"empty_name", "", false, kBadFolderName},
                    EarlyCase{"separator", "a/b", false, kBadFolderName},
                    EarlyCase{"reserved_name", "NUL", false, kBadFolderName},
                    EarlyCase{"trailing_dot", "Music.", false, kBadFolderName},
                    EarlyCase{"name_checked_before_cancel", "", true, kBadFolderName},
                    EarlyCase{"cancelled", "Test", true, "诊断已取消，未创建诊断文件夹。"}),
    [](const auto& info) { return info.param.label; });

// Failures after the temporary folder was made and before the copy: the
// target stays untouched and the temporary folder is removed.
struct TemporaryFailureCase {
  std::string label;
  // Runs once before the call and arms a fault or a cancellation at a numbered file operation.
  std::function<void(FaultInjectingFileSystem&, CancelFlag&)> setup;
  std::string message;
};

void PrintTo(const TemporaryFailureCase& c, std::ostream* os) { *os << c.label; }

class DiagnosticFolderTemporaryFailure
    : public DiagnosticFolder,
      public testing::WithParamInterface<TemporaryFailureCase> {};

TEST_P(DiagnosticFolderTemporaryFailure, LeavesTheTargetUntouchedAndNoTemporaryFolder) {
  GetParam().setup(fs_, cancel_);
  Result<copy::CopyResult> result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, GetParam().message);
  EXPECT_THAT(target_.list(), IsEmpty());
  EXPECT_THAT(system_tmp_.list(), IsEmpty());
}

// Call numbers map to clips through the write order: creation 2 is clip 1, write 1 is clip 3 and
// flush 3 is clip 4. The mapping relies on one creation, one write and one flush per clip, so
// splitting a write or adding a flush would shift the numbers.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiagnosticFolderTemporaryFailure,
    testing::Values(
        TemporaryFailureCase{"temporary_folder_not_made",
                             [](FaultInjectingFileSystem& fs, CancelFlag&) {
                               fs.fail_call(Op::kMakeTemporaryDirectory, 1, EACCES);
                             },
                             "无法创建诊断临时目录：" + platform::system_error_text(EACCES)},
        TemporaryFailureCase{"temporary_path_not_readable",
                             [](FaultInjectingFileSystem& fs, CancelFlag&) {
                               // The folder already exists when its path cannot be read, so
                               // clean-up has to work without that path.
                               fs.fail_call(Op::kPathOf, 1, EIO);
                             },
                             "无法读取诊断临时目录：" + eio()},
        TemporaryFailureCase{"second_clip_not_created",
                             [](FaultInjectingFileSystem& fs, CancelFlag&) {
                               fs.fail_call(Op::kCreateFileAt, 2, ENOSPC);
                             },
                             "无法创建诊断样本 01-tone.mp3：磁盘已满：" + platform::system_error_text(ENOSPC)},
        TemporaryFailureCase{"first_clip_not_written",
                             [](FaultInjectingFileSystem& fs, CancelFlag&) {
                               // The clip's file has been created by the time its write fails, so
                               // the empty temporary area also proves that a clip without complete
                               // contents is removed.
                               fs.fail_call(Op::kWriteAll, 1, EIO);
                             },
                             "无法写入诊断样本 03-tone.mp3：" + eio()},
        TemporaryFailureCase{"third_clip_not_flushed",
                             [](FaultInjectingFileSystem& fs, CancelFlag&) {
                               fs.fail_call(Op::kSync, 3, EIO);
                             },
                             "无法写入诊断样本 04-tone.mp3：" + eio()},
        TemporaryFailureCase{"cancelled_between_clips",
                             [](FaultInjectingFileSystem& fs, CancelFlag& cancel) {
                               // Set as clip 1 is created; seen before clip 4.
                               fs.cancel_at(cancel, Op::kCreateFileAt, 2);
                             },
                             "诊断已取消，未创建诊断文件夹。"}),
    [](const auto& info) { return info.param.label; });

TEST_F(DiagnosticFolder, ExistingFolderNameIsRefusedByTheCopyAndTheTemporaryFolderRemoved) {
  target_.make_dir(kFolder);
  // A file with its own contents shows that the refusal neither replaces the folder nor adds to
  // it.
  target_.write_file(std::string(kFolder) + "/mine.mp3", "mine");
  copy::CopyOutcome<copy::CopyResult> result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "目标已存在，不会覆盖：" + target_.path(kFolder) + "。请换一个新文件夹名称。");
  EXPECT_EQ(result.error().folder, target_.path(kFolder));
  EXPECT_THAT(target_.list(kFolder), ElementsAre("mine.mp3"));
  EXPECT_EQ(target_.read_file(std::string(kFolder) + "/mine.mp3"), "mine");
  EXPECT_THAT(system_tmp_.list(), IsEmpty());
}

// The drive chosen as the destination goes into the copy's request: a
// target on another volume gets no folder, and the clips are cleaned up.
TEST_F(DiagnosticFolder, ATargetThatIsNotOnTheChosenDriveGetsNothing) {
  // A fake volume source reports the target as exFAT, so the result does not depend on the disk
  // the test happens to run on.
  copy::test_support::FakeVolumes volumes;
  volumes.mount(target_.path(), "exFAT");
  const drives::ChosenVolume stick{std::nullopt, "6FE1-BF97", "STICK", "FAT32", 16'000'000'000};
  copy::CopyOutcome<copy::CopyResult> refused =
      create_diagnostic_folder(fs_, volumes, clock_, target_.path(), kFolder, cancel_, events_, stick);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "目标位置已不在所选设备上，未写入任何内容：" + target_.path());
  EXPECT_THAT(target_.list(), IsEmpty());
  EXPECT_THAT(system_tmp_.list(), IsEmpty());

  // This choice has no identifiers, an empty label and a size of 0, yet it is accepted: its file
  // system name agrees with the mounted volume, and the missing details must not count as a
  // mismatch.
  const drives::ChosenVolume listed{std::nullopt, std::nullopt, "", "exFAT", 0};
  // Uses the same target and folder name as the refused call, which works because that call
  // created nothing.
  copy::CopyOutcome<copy::CopyResult> written =
      create_diagnostic_folder(fs_, volumes, clock_, target_.path(), kFolder, cancel_, events_, listed);
  ASSERT_TRUE(written) << written.error().message;
  // Four clips and the manifest.
  EXPECT_EQ(target_.list(kFolder).size(), 5u);
}

TEST_F(DiagnosticFolder, CancelDuringTheCopyGivesTheCopysTextAndRemovesTheTemporaryFolder) {
  CancelOnFirstEvent events(cancel_);
  Result<copy::CopyResult> result = run(kFolder, events);
  ASSERT_FALSE(result);
  // Compared by its beginning because the copy's cancel message continues after this text.
  EXPECT_THAT(result.error().message, StartsWith(std::string(copy::kCancelledText)));
  EXPECT_THAT(system_tmp_.list(), IsEmpty());
}

// Entries that are not the clips this call wrote stay in the temporary
// folder, and so does the folder; what a link points at is never touched.
struct PlantedCase {
  std::string label;
  // The operation whose first call triggers the planting, which happens just before that call is
  // carried out.
  Op when;
  // Plants something into the temporary folder `dir`; `outside` holds
  // "victim/keep.txt" and "victim.txt".
  std::function<void(const std::string& dir, const TempDir& outside)> plant;
  // Exact contents expected in the temporary folder after the call; clips still in their original
  // state must be gone.
  std::vector<std::string> left_behind;
};

void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.label; }

class DiagnosticFolderPlanted : public DiagnosticFolder,
                                public testing::WithParamInterface<PlantedCase> {};

TEST_P(DiagnosticFolderPlanted, CleanUpRemovesOnlyTheClipsItWrote) {
  outside_.make_dir("victim");
  outside_.write_file("victim/keep.txt", "keep");
  outside_.write_file("victim.txt", "victim");
  // The folder's name is looked up inside the hook because its random part does not exist until
  // the call under test has made it.
  fs_.before_call(GetParam().when, 1, [this](const auto&) {
    GetParam().plant(system_tmp_.path(temporary_folder()), outside_);
  });

  Result<copy::CopyResult> result = run();
  // Entries that block clean-up must not turn a finished copy into a failure.
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_THAT(target_.list(kFolder), ElementsAre("01-tone.mp3", "02-tone.mp3", "03-tone.mp3",
                                                 "04-tone.mp3", "USB-Velmarine-manifest.json"));

  // Also asserts that exactly one temporary folder is still there, since it cannot be removed
  // while something is left in it.
  const std::string left = temporary_folder();
  EXPECT_EQ(system_tmp_.list(left), GetParam().left_behind);
  EXPECT_EQ(outside_.read_file("victim/keep.txt"), "keep");
  EXPECT_EQ(outside_.read_file("victim.txt"), "victim");
  EXPECT_THAT(outside_.list(), ElementsAre("victim", "victim.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiagnosticFolderPlanted,
    testing::Values(
        // Planted while the copy makes its output folder.
        PlantedCase{"link_to_a_folder_planted_mid_run", Op::kMakeDirectoryAt,
                    [](const std::string& dir, const TempDir& outside) {
                      // A failed ASSERT here leaves the lambda alone: the failure is recorded, but
                      // the run under test continues.
                      ASSERT_EQ(::symlink(outside.path("victim").c_str(),
                                          (dir + "/planted").c_str()),
                                0);
                    },
                    {"planted"}},
        // Swapped in after the copy, as the clean-up begins (clip 3 is
        // removed first).
        PlantedCase{"clip_swapped_for_a_link", Op::kRemoveFileAt,
                    [](const std::string& dir, const TempDir& outside) {
                      const std::string clip = dir + "/01-tone.mp3";
                      // symlink refuses a name that already exists, so the real clip has to go
                      // first. Clip 1 is still waiting for its own check at this moment, because
                      // the hook fires before clip 3 is removed.
                      ASSERT_EQ(::unlink(clip.c_str()), 0);
                      ASSERT_EQ(::symlink(outside.path("victim.txt").c_str(), clip.c_str()), 0);
                    },
                    {"01-tone.mp3"}},
        PlantedCase{"clip_replaced_by_another_file", Op::kRemoveFileAt,
                    [](const std::string& dir, const TempDir&) {
                      const std::string clip = dir + "/04-tone.mp3";
                      // The replacement is made under a second name while the clip still exists,
                      // so the two must have different inodes. Overwriting the clip in place would
                      // keep its inode, and deleting it first could let the new file receive the
                      // same number; either way clean-up could take it for the original.
                      const std::string other = dir + "/other";
                      FILE* file = std::fopen(other.c_str(), "wb");
                      ASSERT_NE(file, nullptr);
                      std::fputs("mine", file);
                      std::fclose(file);
                      // rename puts the other file over the clip in one step and removes the name
                      // "other", which is why a single entry is expected to remain.
                      ASSERT_EQ(::rename(other.c_str(), clip.c_str()), 0);
                    },
                    {"04-tone.mp3"}}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace vm::diagnostic
