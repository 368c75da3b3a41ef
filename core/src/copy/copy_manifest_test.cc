#include "copy/copy_manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <vector>

#include "platform/testing/fault_injecting_file_system.h"
#include "platform/testing/fixed_clock.h"
#include "platform/testing/temp_dir.h"

namespace vm::copy {
namespace {

using platform::test_support::FaultInjectingFileSystem;
using platform::test_support::FixedClock;
using platform::test_support::Op;
using platform::test_support::TempDir;

std::string golden(std::string_view name) {
  const char* root = std::getenv("VM_SOURCE_DIR");
  const std::string path =
      std::string(root != nullptr ? root : ".") + "/core/src/copy/testdata/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

CopyManifestFile first_file() {
  return {1, "Disc 1\\01 Intro.mp3", "000001_JVX_01 Intro.mp3", 4,
          "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"};
}
CopyManifestFile second_file() {
  return {2, "海边\\夜曲.flac", "000002_JVX_夜曲.flac", 0,
          "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"};
}

// A manifest file created new in a temporary folder, written through the
// real layer (or a faulty wrapper of it).
class ManifestFile : public testing::Test {
 protected:
  void SetUp() override {
    Result<platform::Handle> dir = platform::test_support::open_directory_path(real_, temp_.path());
    ASSERT_TRUE(dir) << dir.error().message;
    dir_ = std::move(*dir);
    Result<platform::Handle> file = real_.create_file_at(dir_, kNewFolderManifestName);
    ASSERT_TRUE(file) << file.error().message;
    file_ = std::move(*file);
  }

  std::string content() const { return temp_.read_file(kNewFolderManifestName); }

  // Writes and checks that the file holds exactly that text afterwards.
  void write_and_check(platform::FileSystem& fs, const CopyManifest& manifest) {
    Result<void> written = write_copy_manifest(fs, file_, manifest);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(content(), copy_manifest_text(manifest));
  }

  platform::FileSystem& real_ = platform::real_file_system();
  TempDir temp_;
  platform::Handle dir_;
  platform::Handle file_;
};

struct OutcomeCase {
  const char* label;
  ManifestStatus status;
  bool verified;
  std::uint64_t intended;
  std::optional<std::string> error;
  const char* golden;
};

class ManifestOutcome : public ManifestFile, public testing::WithParamInterface<OutcomeCase> {};

// The run's life: created before the first track, rewritten after each
// verified track, closed with its outcome. Every rewrite leaves exactly its
// own text (never a longer file), and the last one matches the golden bytes.
TEST_P(ManifestOutcome, EveryRewriteLeavesExactlyItsTextAndTheLastMatchesTheGoldenFile) {
  const OutcomeCase& c = GetParam();
  CopyManifest manifest;
  manifest.intended_files = c.intended;
  write_and_check(real_, manifest);
  manifest.files.push_back(first_file());
  write_and_check(real_, manifest);
  manifest.files.push_back(second_file());
  write_and_check(real_, manifest);

  manifest.status = c.status;
  manifest.verified = c.verified;
  manifest.error = c.error;
  write_and_check(real_, manifest);
  EXPECT_EQ(content(), golden(c.golden));
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, ManifestOutcome,
    testing::Values(
        OutcomeCase{"incomplete", ManifestStatus::kIncomplete, false, 3, std::nullopt,
                    "incomplete.json"},
        OutcomeCase{"complete", ManifestStatus::kComplete, true, 2, std::nullopt, "complete.json"},
        OutcomeCase{"failed", ManifestStatus::kFailed, false, 3,
                    "来源文件在复制期间变大：Disc 1\\03 \"Live\"\t.mp3", "failed.json"},
        OutcomeCase{"cancelled", ManifestStatus::kCancelled, false, 3, "操作已取消。",
                    "cancelled.json"}),
    [](const testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.label); });

TEST_F(ManifestFile, RightAfterCreationReadsIncompleteWithNoFiles) {
  CopyManifest manifest;
  manifest.intended_files = 3;
  write_and_check(real_, manifest);
  EXPECT_EQ(content(), golden("created.json"));
}

TEST_F(ManifestFile, AShorterRewriteLeavesNoTraceOfTheOldTail) {
  CopyManifest manifest;
  manifest.intended_files = 3;
  manifest.files = {first_file(), second_file()};
  manifest.status = ManifestStatus::kFailed;
  manifest.error = std::string(500, 'x');
  write_and_check(real_, manifest);

  manifest.files.clear();
  manifest.status = ManifestStatus::kIncomplete;
  manifest.error.reset();
  write_and_check(real_, manifest);
  EXPECT_EQ(content(), golden("created.json"));
}

TEST_F(ManifestFile, WritesInPlaceThroughTheOneHandleInTheStatedOrder) {
  FaultInjectingFileSystem fs(real_);
  CopyManifest manifest;
  manifest.intended_files = 3;
  write_and_check(fs, manifest);
  const std::string json_size = std::to_string(copy_manifest_text(manifest).size() - 1);
  EXPECT_THAT(fs.log_lines(), testing::ElementsAre("seek 0", "truncate 0", "write_all " + json_size,
                                                   "write_all 1", "sync"));
}

struct FaultCase {
  const char* label;
  Op op;
  bool flush_wording;
};

class ManifestFault : public ManifestFile, public testing::WithParamInterface<FaultCase> {};

TEST_P(ManifestFault, ReportsTheSystemTextAndTheNextRewriteRepairsTheFile) {
  const FaultCase& c = GetParam();
  CopyManifest manifest;
  manifest.intended_files = 1;
  manifest.files = {first_file()};
  write_and_check(real_, manifest);

  FaultInjectingFileSystem fs(real_);
  fs.fail_call(c.op, 1, ENOSPC);
  manifest.status = ManifestStatus::kComplete;
  manifest.verified = true;
  Result<void> written = write_copy_manifest(fs, file_, manifest);
  ASSERT_FALSE(written);
  const std::string system_text = platform::system_error_text(ENOSPC);
  EXPECT_EQ(written.error().message,
            c.flush_wording ? "无法将清单写入磁盘：" + system_text : system_text);
  EXPECT_EQ(written.error().os_code, ENOSPC);

  write_and_check(fs, manifest);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ManifestFault,
    testing::Values(FaultCase{"seek", Op::kSeek, false},
                    FaultCase{"truncate", Op::kTruncate, false},
                    FaultCase{"write", Op::kWriteAll, false},
                    FaultCase{"flush", Op::kSync, true}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.label); });

TEST(CopyManifestName, ANewFolderGetsTheFixedNameWithoutReadingTheClock) {
  FixedClock clock(5);
  clock.fail_with("clock before 1970");
  Result<std::string> name = copy_manifest_name(true, clock);
  ASSERT_TRUE(name) << name.error().message;
  EXPECT_EQ(*name, "USB-Velmarine-manifest.json");
}

TEST(CopyManifestName, AChosenFolderGetsTimeProcessAndCounterInLowerCaseHex) {
  const Uint128 ns = (static_cast<Uint128>(0x1) << 64) | 0xABCDEF0123456789u;
  FixedClock clock(ns);
  const std::string prefix =
      "USB-Velmarine-manifest-1abcdef0123456789-" + fmt::format("{:x}", platform::current_process_id()) + "-";
  Result<std::string> first = copy_manifest_name(false, clock);
  Result<std::string> second = copy_manifest_name(false, clock);
  ASSERT_TRUE(first && second);
  ASSERT_THAT(*first, testing::StartsWith(prefix));
  ASSERT_THAT(*first, testing::EndsWith(".json"));
  const auto counter = [&](const std::string& name) {
    return std::stoull(name.substr(prefix.size(), name.size() - prefix.size() - 5), nullptr, 16);
  };
  // Same clock reading, same process: only the counter tells them apart.
  EXPECT_EQ(counter(*second), counter(*first) + 1);
  EXPECT_EQ(first->substr(prefix.size(), first->size() - prefix.size() - 5),
            to_hex_string(counter(*first)));

  clock.fail_with("clock before 1970");
  Result<std::string> refused = copy_manifest_name(false, clock);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "clock before 1970");
  clock.set(ns);
  Result<std::string> third = copy_manifest_name(false, clock);
  ASSERT_TRUE(third);
  EXPECT_EQ(counter(*third), counter(*second) + 1) << "a refused name must not use up a value";
}

TEST(CopyManifestName, NamesMadeAtOnceNeverShareACounterValue) {
  FixedClock clock(1);
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::vector<std::vector<std::string>> names(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) names[t].push_back(copy_manifest_name(false, clock).value());
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> distinct;
  for (const auto& list : names) distinct.insert(list.begin(), list.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace vm::copy
