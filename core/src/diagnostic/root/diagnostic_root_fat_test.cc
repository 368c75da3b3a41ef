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
#include "platform/testing/temp_dir.h"
#include "platform/testing/test_mount.h"

namespace vm::diagnostic {
namespace {

using platform::test_support::MountKind;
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

// A full drive (fusefat answers EPERM then): the manifest, the first file
// the run writes, cannot be, and the answer says which file, where, and
// that nothing was kept; the drive holds what it held.
TEST(FatRootDiagnostic, OnAFullDriveTheAnswerNamesTheManifestAndKeepsNothing) {
  TempDir temp;
  TestMount fat(temp, MountKind::kFusefat, 34'000 * 1024);
  if (!fat.unavailable().empty()) GTEST_SKIP() << fat.unavailable();
  ASSERT_TRUE(platform::test_support::fill_device(fat.path()));
  CancelFlag cancel{false};
  NullEventSink events;
  Result<copy::CopyResult> result =
      create_diagnostic_at_root_core(platform::real_file_system(), fat.path(), cancel, events);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "写入 " + std::string(kTestManifestName) + " 失败：" +
                                        platform::system_error_text(EPERM) + "；未在 " + fat.path() +
                                        " 保留任何诊断文件，已有文件未被覆盖或删除。");
  EXPECT_THAT(temp.list("mnt"), ElementsAre("filler"));
  ASSERT_TRUE(fat.unmount()) << "the image could not be unmounted";
  EXPECT_TRUE(platform::test_support::fat_image_checks_clean(fat.image())) << "the image does not check clean";
}

}  // namespace
}  // namespace vm::diagnostic
