// The root test on a real FAT32 volume (an image mounted through fusefat):
// what a player reads is the raw directory, so the order in which the clips
// were created must be the order of their directory entries on the image.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include <optional>
#include <string>
#include <vector>

#include "diagnostic/root/diagnostic_root.h"
#include "platform/testing/fault_injecting_file_system.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/test_mount.h"

namespace vm::diagnostic {
namespace {

using platform::test_support::Call;
using platform::test_support::FaultInjectingFileSystem;
using platform::test_support::MountKind;
using platform::test_support::Op;
using platform::test_support::TempDir;
using platform::test_support::TestMount;
using testing::ElementsAre;

TEST(FatRootDiagnostic, RawDirectoryOrderIsTheWriteOrder) {
  TempDir temp;
  TestMount fat(temp, MountKind::kFusefat, 40'000 * 1024);
  if (!fat.unavailable().empty()) GTEST_SKIP() << fat.unavailable();
  CancelFlag cancel{false};
  NullEventSink events;
  // fusefat reports no size to statvfs: unknown free space, which passes.
  Result<copy::CopyResult> result =
      create_diagnostic_at_root_core(platform::real_file_system(), fat.path(), cancel, events);
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_TRUE(fat.unmount()) << "the image could not be unmounted";

  std::optional<std::vector<std::string>> entries =
      platform::test_support::fat_directory_order(fat.image(), "/");
  ASSERT_TRUE(entries) << "fatsort -l failed";
  EXPECT_THAT(*entries, ElementsAre(kTestManifestName, kRootClipNames[2], kRootClipNames[0],
                                    kRootClipNames[3], kRootClipNames[1]));
  EXPECT_TRUE(platform::test_support::fat_image_checks_clean(fat.image()))
      << "the image does not check clean";

  std::optional<std::string> manifest =
      platform::test_support::fat_file_bytes(fat.image(), "/" + std::string(kTestManifestName));
  ASSERT_TRUE(manifest) << "mtype could not read the manifest";
  const Json json = Json::parse(*manifest);
  EXPECT_EQ(json["status"], "complete");
  EXPECT_EQ(json["files"].size(), 4u);
}

// A full drive is refused before anything is written: fusefat reports no
// size, but no free clusters either, which leaves no room.
TEST(FatRootDiagnostic, AFullDriveIsRefusedBeforeAnythingIsWritten) {
  TempDir temp;
  TestMount fat(temp, MountKind::kFusefat, 34'000 * 1024);
  if (!fat.unavailable().empty()) GTEST_SKIP() << fat.unavailable();
  ASSERT_TRUE(platform::test_support::fill_device(fat.path()));
  CancelFlag cancel{false};
  NullEventSink events;
  Result<copy::CopyResult> result =
      create_diagnostic_at_root_core(platform::real_file_system(), fat.path(), cancel, events);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "诊断写入空间不足：需要至少 1670259 字节（含保留空间），当前 0 字节。");
  EXPECT_THAT(temp.list("mnt"), ElementsAre("filler"));
}

// A drive that fills up during the run (another file takes the room just
// before the first clip): fusefat answers EPERM, which is told as a full
// drive with the system's text after it; the drive checks clean.
TEST(FatRootDiagnostic, ADriveThatFillsUpIsSaidToBeFull) {
  TempDir temp;
  TestMount fat(temp, MountKind::kFusefat, 34'000 * 1024);
  if (!fat.unavailable().empty()) GTEST_SKIP() << fat.unavailable();
  FaultInjectingFileSystem fs(platform::real_file_system());
  fs.before_call(Op::kCreateFileAt, platform::test_support::kEveryCall, [&](const Call& call) {
    if (call.name == kRootClipNames[2]) ASSERT_TRUE(platform::test_support::fill_device(fat.path()));
  });
  CancelFlag cancel{false};
  NullEventSink events;
  Result<copy::CopyResult> result = create_diagnostic_at_root_core(fs, fat.path(), cancel, events);
  ASSERT_FALSE(result);
  // The clip's write, or the new entry for it, found no room.
  EXPECT_THAT(result.error().message,
              testing::MatchesRegex("(无法写入诊断样本 " + std::string(kRootClipNames[2]) + "|无法新建文件 .*" +
                                    std::string(kRootClipNames[2]) + "（不会覆盖已有文件）)：磁盘已满：" +
                                    "Operation not permitted \\(os error 1\\)；部分诊断文件已保留在 .*"));
  ASSERT_TRUE(fat.unmount()) << "the image could not be unmounted";
  EXPECT_TRUE(platform::test_support::fat_image_checks_clean(fat.image())) << "the image does not check clean";
}

}  // namespace
}  // namespace vm::diagnostic
