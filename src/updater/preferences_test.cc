#include "preferences.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>

#include "platform/testing/fault_injecting_file_system.h"
#include "platform/testing/temp_dir.h"

namespace vm::updater {
namespace {

using platform::test_support::FaultInjectingFileSystem;
using platform::test_support::Op;
using platform::test_support::TempDir;
using ::testing::ElementsAre;

constexpr std::string_view kFolder = "com.raduvozuvuvo.desktop";
constexpr std::string_view kFile = "com.raduvozuvuvo.desktop/update-preferences.json";

std::string padded(std::string text, std::size_t size) {
  text.resize(size, ' ');
  return text;
}

struct ReadCase {
  const char* label;
  std::string bytes;
  std::optional<std::string> skipped;
};

class PreferencesReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(PreferencesReading, TakesOnlyAWellFormedVersion) {
  TempDir data;
  data.make_dir(kFolder);
  data.write_file(kFile, GetParam().bytes);
  EXPECT_EQ(load_skipped_version(platform::real_file_system(), data.path(kFile)), GetParam().skipped);
}

const std::string kValid = R"({"skippedVersion":"1.2.3"})";

INSTANTIATE_TEST_SUITE_P(
    Files, PreferencesReading,
    ::testing::Values(
        ReadCase{"Plain", kValid, "1.2.3"},
        ReadCase{"Exactly1024Bytes", padded(kValid, 1024), "1.2.3"},
        ReadCase{"Exactly1025BytesIsTooLarge", padded(kValid, 1025), std::nullopt},
        ReadCase{"WhiteSpaceAround", " \t\r\n" + kValid + " \n", "1.2.3"},
        ReadCase{"EmptyObject", "{}", std::nullopt},
        ReadCase{"Null", R"({"skippedVersion":null})", std::nullopt},
        ReadCase{"ExtraKey", R"({"skippedVersion":"1.2.3","x":1})", std::nullopt},
        ReadCase{"RepeatedKey", R"({"skippedVersion":"1.2.3","skippedVersion":"1.2.4"})", std::nullopt},
        ReadCase{"TrailingJunk", kValid + "x", std::nullopt},
        ReadCase{"SecondObject", kValid + "{}", std::nullopt},
        ReadCase{"ByteOrderMark", "\xEF\xBB\xBF" + kValid, std::nullopt},
        ReadCase{"NotJson", "skippedVersion=1.2.3", std::nullopt},
        ReadCase{"Empty", "", std::nullopt},
        ReadCase{"ArrayRoot", R"(["1.2.3"])", std::nullopt},
        ReadCase{"NumberValue", R"({"skippedVersion":123})", std::nullopt},
        ReadCase{"NestedValue", R"({"skippedVersion":{"v":"1.2.3"}})", std::nullopt},
        ReadCase{"EmptyVersion", R"({"skippedVersion":""})", std::nullopt},
        ReadCase{"Version100Bytes", R"({"skippedVersion":")" + std::string(100, '9') + R"("})",
                 std::string(100, '9')},
        ReadCase{"Version101Bytes", R"({"skippedVersion":")" + std::string(101, '9') + R"("})", std::nullopt},
        ReadCase{"EscapedTab", R"({"skippedVersion":"1.2\t3"})", std::nullopt},
        ReadCase{"RawTab", "{\"skippedVersion\":\"1.2\t3\"}", std::nullopt},
        ReadCase{"Delete", "{\"skippedVersion\":\"1.2\x7f\"}", std::nullopt},
        ReadCase{"C1Character", R"({"skippedVersion":"1.2\u0085"})", std::nullopt},
        ReadCase{"LastC1Character", "{\"skippedVersion\":\"1.2\xC2\x9F\"}", std::nullopt},
        ReadCase{"NoBreakSpaceIsNoControl", "{\"skippedVersion\":\"1.2\xC2\xA0\"}", "1.2\u00a0"},
        ReadCase{"EscapedText", R"({"skippedVersion":"1.\"2\"\\3"})", "1.\"2\"\\3"},
        ReadCase{"InvalidUtf8", "{\"skippedVersion\":\"1.2\xff\"}", std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(PreferencesReading, NothingToReadGivesNoVersion) {
  TempDir data;
  auto& fs = platform::real_file_system();
  EXPECT_EQ(load_skipped_version(fs, data.path(kFile)), std::nullopt);
  data.make_dir(kFolder);
  data.make_fifo(kFile);  // never opened for reading, so nothing blocks
  EXPECT_EQ(load_skipped_version(fs, data.path(kFile)), std::nullopt);
}

TEST(PreferencesPath, IsNamedAfterTheIdentifier) {
  EXPECT_EQ(preferences_path(std::string("/home/u/.local/share"), "com.raduvozuvuvo.desktop"),
            "/home/u/.local/share/com.raduvozuvuvo.desktop/update-preferences.json");
  EXPECT_EQ(preferences_path(std::nullopt, "com.raduvozuvuvo.desktop"), std::nullopt);
}

TEST(StoragePath, RefusesLinksAndAcceptsMissingEntries) {
  TempDir data;
  auto& fs = platform::real_file_system();
  EXPECT_TRUE(check_storage_path(fs, data.path("missing/deeper/update-preferences.json")).has_value());
  data.make_dir("real");
  data.make_symlink(data.path("real"), "link");
  EXPECT_EQ(check_storage_path(fs, data.path("link/update-preferences.json")).error().message, "storageFailed");
  data.write_file("real/target", "x");
  data.make_symlink(data.path("real/target"), "real/file-link");
  EXPECT_FALSE(check_storage_path(fs, data.path("real/file-link")).has_value());
  EXPECT_FALSE(check_storage_path(fs, "relative/update-preferences.json").has_value());

  // An ancestor whose attributes cannot be read is no missing entry.
  FaultInjectingFileSystem faulty(fs);
  faulty.fail_call(Op::kStatAt, 2, EACCES);
  EXPECT_FALSE(check_storage_path(faulty, data.path("real/update-preferences.json")).has_value());
}

TEST(PreferencesWriting, WritesExactBytesAndLeavesOnlyTheFile) {
  TempDir data;
  auto& fs = platform::real_file_system();
  // The data folder itself does not exist yet either.
  const std::string path = data.path("share/com.raduvozuvuvo.desktop/update-preferences.json");
  ASSERT_TRUE(write_update_preferences(fs, path, std::nullopt).has_value());
  EXPECT_EQ(data.read_file("share/com.raduvozuvuvo.desktop/update-preferences.json"), R"({"skippedVersion":null})");
  ASSERT_TRUE(write_update_preferences(fs, path, "1.2.3").has_value());
  const std::string bytes = data.read_file("share/com.raduvozuvuvo.desktop/update-preferences.json");
  EXPECT_EQ(bytes, R"({"skippedVersion":"1.2.3"})");
  EXPECT_EQ(bytes.size(), 26u);
  EXPECT_THAT(data.list("share/com.raduvozuvuvo.desktop"), ElementsAre("update-preferences.json"));
  // Standard string escaping, read back as written.
  ASSERT_TRUE(write_update_preferences(fs, path, "1.\"2\"\\3").has_value());
  EXPECT_EQ(data.read_file("share/com.raduvozuvuvo.desktop/update-preferences.json"),
            R"({"skippedVersion":"1.\"2\"\\3"})");
  EXPECT_EQ(load_skipped_version(fs, path), "1.\"2\"\\3");
}

TEST(PreferencesWriting, NoPathIsAFailure) {
  EXPECT_EQ(write_update_preferences(platform::real_file_system(), std::nullopt, "1.2.3").error().message,
            "storageFailed");
}

// A link where the identifier's folder should be: the start reads nothing
// through it and a write is refused with nothing written on either side.
TEST(PreferencesWriting, SymlinkedFolderIsRefusedWithNothingWritten) {
  TempDir data;
  auto& fs = platform::real_file_system();
  data.make_dir("elsewhere");
  data.write_file("elsewhere/update-preferences.json", R"({"skippedVersion":"9.9.9"})");
  data.make_symlink(data.path("elsewhere"), kFolder);
  EXPECT_EQ(load_skipped_version(fs, data.path(kFile)), std::nullopt);
  EXPECT_EQ(write_update_preferences(fs, data.path(kFile), "1.2.3").error().message, "storageFailed");
  EXPECT_EQ(data.read_file("elsewhere/update-preferences.json"), R"({"skippedVersion":"9.9.9"})");
  EXPECT_THAT(data.list("elsewhere"), ElementsAre("update-preferences.json"));
  EXPECT_THAT(data.list(), ElementsAre("com.raduvozuvuvo.desktop", "elsewhere"));
}

TEST(PreferencesWriting, SymlinkedFileIsRefused) {
  TempDir data;
  auto& fs = platform::real_file_system();
  data.make_dir(kFolder);
  data.write_file("kept.json", R"({"skippedVersion":"9.9.9"})");
  data.make_symlink(data.path("kept.json"), kFile);
  EXPECT_EQ(load_skipped_version(fs, data.path(kFile)), std::nullopt);
  EXPECT_FALSE(write_update_preferences(fs, data.path(kFile), "1.2.3").has_value());
  EXPECT_EQ(data.read_file("kept.json"), R"({"skippedVersion":"9.9.9"})");
  EXPECT_THAT(data.list(kFolder), ElementsAre("update-preferences.json"));
}

struct WriteFault {
  const char* label;
  Op op;
};

class PreferencesWriteFaults : public ::testing::TestWithParam<WriteFault> {};

// Whichever step fails, the old file stays as it was and no temporary file
// is left beside it.
TEST_P(PreferencesWriteFaults, KeepTheOldFileAndLeaveNoTemporaryFile) {
  TempDir data;
  data.make_dir(kFolder);
  data.write_file(kFile, kValid);
  FaultInjectingFileSystem fs(platform::real_file_system());
  fs.fail_call(GetParam().op, 1, EIO);
  EXPECT_EQ(write_update_preferences(fs, data.path(kFile), "2.0.0").error().message, "storageFailed");
  EXPECT_EQ(data.read_file(kFile), kValid);
  EXPECT_THAT(data.list(kFolder), ElementsAre("update-preferences.json"));
}

INSTANTIATE_TEST_SUITE_P(Steps, PreferencesWriteFaults,
                         ::testing::Values(WriteFault{"OpenFolder", Op::kOpenDirectoryAt},
                                           WriteFault{"CreateTemporary", Op::kCreateFileAt},
                                           WriteFault{"Write", Op::kWriteAll}, WriteFault{"Flush", Op::kSync},
                                           WriteFault{"Rename", Op::kReplaceFileAt}),
                         [](const auto& info) { return std::string(info.param.label); });

// The folder is swapped for a link while the temporary file is being
// written: the last look at the path before the rename sees the link, the
// write fails, and the temporary file is taken away again.
TEST(PreferencesWriting, AFolderSwappedForALinkMidWayLeavesNothingBehind) {
  TempDir data;
  data.make_dir(kFolder);
  data.write_file(kFile, kValid);
  FaultInjectingFileSystem fs(platform::real_file_system());
  fs.before_call(Op::kSync, 1, [&](const auto&) {
    ASSERT_EQ(::rename(data.path(kFolder).c_str(), data.path("moved").c_str()), 0);
    data.make_symlink(data.path("moved"), kFolder);
  });
  EXPECT_EQ(write_update_preferences(fs, data.path(kFile), "2.0.0").error().message, "storageFailed");
  EXPECT_EQ(data.read_file("moved/update-preferences.json"), kValid);
  EXPECT_THAT(data.list("moved"), ElementsAre("update-preferences.json"));
}

}  // namespace
}  // namespace vm::updater
