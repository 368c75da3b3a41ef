// The root test on a real FAT32 volume (an image mounted through fusefat):
// what a player reads is the raw directory, so the order in which the clips
// were created must be the order of their directory entries on the image.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vm::diagnostic
