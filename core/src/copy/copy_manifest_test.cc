#include "copy/copy_manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <vector>

#include "copy/copy_messages.h"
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

constexpr std::string_view kName = kNewFolderManifestName;
constexpr std::string_view kTemporary = "USB-Velmarine-manifest.temp";
// Room asked for in each spare beyond the version in place.
constexpr std::uint64_t kRoom = 4096;

// What a write that ran out of room says (the faults here are ENOSPC).
std::string drive_full() { return "磁盘已满：" + platform::system_error_text(ENOSPC); }

CopyManifest created_manifest(std::uint64_t intended) {
  CopyManifest manifest;
  manifest.intended_files = intended;
  return manifest;
}

// A manifest made in a temporary folder, through the real layer or the fault
// layer wrapped around it.
class ManifestFileTest : public testing::Test {
 protected:
  void SetUp() override {
    Result<platform::Handle> dir = platform::test_support::open_directory_path(real_, temp_.path());
    ASSERT_TRUE(dir) << dir.error().message;
    dir_ = std::move(*dir);
  }

  Result<ManifestFile> create(platform::FileSystem& fs, const CopyManifest& manifest) {
    return ManifestFile::create(fs, dir_, temp_.path(), std::string(kName),
                                copy_manifest_to_json(manifest), kRoom, kManifestWriteFailed);
  }

  std::string content() const { return temp_.read_file(kName); }

  // Rewrites (the last version, or one with more to come) and checks that
  // the manifest holds exactly that text afterwards.
  void rewrite_and_check(ManifestFile& file, const CopyManifest& manifest, bool last = false) {
    const Json document = copy_manifest_to_json(manifest);
    Result<void> written = last ? file.rewrite_last(document) : file.rewrite(document, kRoom);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(content(), copy_manifest_text(manifest));
    EXPECT_EQ(file.current_bytes(), copy_manifest_text(manifest).size());
  }

  platform::FileSystem& real_ = platform::real_file_system();
  FaultInjectingFileSystem fs_{real_};
  TempDir temp_;
  platform::Handle dir_;
};

struct OutcomeCase {
  const char* label;
  ManifestStatus status;
  bool verified;
  std::uint64_t intended;
  std::optional<std::string> error;
  const char* golden;
};

class ManifestOutcome : public ManifestFileTest, public testing::WithParamInterface<OutcomeCase> {};

// The run's life: created before the first track, rewritten as tracks are
// verified, closed with its outcome. Every version is exactly its own text
// (never a longer file), the next temporary file waits beside it until the
// last one, and the last one matches the golden bytes.
TEST_P(ManifestOutcome, EveryVersionIsExactlyItsTextAndTheLastMatchesTheGoldenFile) {
  const OutcomeCase& c = GetParam();
  CopyManifest manifest = created_manifest(c.intended);
  auto file = create(real_, manifest);
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(content(), copy_manifest_text(manifest));
  manifest.files.push_back(first_file());
  rewrite_and_check(*file, manifest);
  manifest.files.push_back(second_file());
  rewrite_and_check(*file, manifest);
  EXPECT_THAT(temp_.list(), testing::ElementsAre(kName, kTemporary));
  EXPECT_EQ(temp_.read_file(kTemporary), "");

  manifest.status = c.status;
  manifest.verified = c.verified;
  manifest.error = c.error;
  rewrite_and_check(*file, manifest, /*last=*/true);
  EXPECT_EQ(content(), golden(c.golden));
  EXPECT_THAT(temp_.list(), testing::ElementsAre(kName));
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

TEST_F(ManifestFileTest, RightAfterCreationReadsIncompleteWithNoFiles) {
  auto file = create(real_, created_manifest(3));
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(content(), golden("created.json"));
  EXPECT_EQ(file->bytes_written(), golden("created.json").size());
}

TEST_F(ManifestFileTest, AShorterVersionLeavesNoTraceOfTheOldTail) {
  CopyManifest manifest = created_manifest(3);
  manifest.files = {first_file(), second_file()};
  manifest.status = ManifestStatus::kFailed;
  manifest.error = std::string(500, 'x');
  auto file = create(real_, manifest);
  ASSERT_TRUE(file) << file.error().message;

  rewrite_and_check(*file, created_manifest(3));
  EXPECT_EQ(content(), golden("created.json"));
}

// Each version is written whole and flushed under the temporary name before
// it takes the manifest's name: the first without replacing anything, every
// later one over this run's own previous file. Once flushed, a version is
// only held. Until the last version the next temporary file is made at once,
// to take the room the rename freed, with room set aside for the next
// version; the last version gives back what it did not use.
TEST_F(ManifestFileTest, WritesEachVersionAsideThenMovesItIntoPlace) {
  const CopyManifest manifest = created_manifest(3);
  auto file = create(fs_, manifest);
  ASSERT_TRUE(file) << file.error().message;
  rewrite_and_check(*file, manifest);
  rewrite_and_check(*file, manifest, /*last=*/true);
  const std::uint64_t size = copy_manifest_text(manifest).size();
  const std::string spare = "create_file_at " + std::string(kTemporary);
  const std::string room = "reserve_space " + std::to_string(size + kRoom);
  const std::string fill[] = {"write_all " + std::to_string(size), "sync",
                              "open_file_at " + std::string(kTemporary)};
  const std::string replace = "replace_file_at " + std::string(kTemporary) + " -> " + std::string(kName);
  EXPECT_THAT(fs_.log_lines({Op::kCreateFileAt, Op::kReserveSpace, Op::kWriteAll, Op::kTruncate, Op::kSync,
                             Op::kOpenFileAt, Op::kRenameAt, Op::kReplaceFileAt, Op::kSeek}),
              testing::ElementsAre(spare, fill[0], fill[1], fill[2],
                                   "rename_at " + std::string(kTemporary) + " -> " + std::string(kName),
                                   spare, room, fill[0], fill[1], fill[2], replace, spare, room, fill[0],
                                   "truncate " + std::to_string(size), fill[1], fill[2], replace));
}

// Where the file system cannot rename without replacing, the name is claimed
// as a new file holding the first version, and the temporary file that held
// it goes: nothing was ever renamed over an open file.
TEST_F(ManifestFileTest, WithoutANoReplaceRenameTheNameIsClaimedFirst) {
  fs_.fail_call(Op::kRenameAt, 1, EINVAL, platform::test_support::Repeat::kFromThenOn);
  const CopyManifest manifest = created_manifest(3);
  auto file = create(fs_, manifest);
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(content(), copy_manifest_text(manifest));
  const std::string temporary(kTemporary);
  const std::string name(kName);
  EXPECT_THAT(fs_.log_lines({Op::kCreateFileAt, Op::kRenameAt, Op::kReplaceFileAt, Op::kRemoveFileAt}),
              testing::ElementsAre("create_file_at " + temporary,
                                   "rename_at " + temporary + " -> " + name + " (EINVAL, injected)",
                                   "create_file_at " + name, "remove_file_at " + temporary,
                                   "create_file_at " + temporary));
  EXPECT_THAT(temp_.list(), testing::ElementsAre(kName, kTemporary));
  EXPECT_EQ(temp_.read_file(kTemporary), "");

  CopyManifest more = manifest;
  more.files.push_back(first_file());
  rewrite_and_check(*file, more, /*last=*/true);
  EXPECT_THAT(temp_.list(), testing::ElementsAre(kName));
}

// The descriptors of this process that reach the file `path`: for each,
// whether it is open for reading or writing (not only held with O_PATH).
std::vector<bool> descriptors_open_for_io(const std::string& path) {
  std::vector<bool> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    if (error || target != path) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string line;
    while (std::getline(info, line)) {
      if (line.starts_with("flags:")) {
        const unsigned long flags = std::stoul(line.substr(6), nullptr, 8);
        found.push_back((flags & O_PATH) == 0);
      }
    }
  }
  return found;
}

// A FUSE driver turns a rename over an open file into hiding that file
// under a new entry, which later leaves a gap in the directory: neither the
// manifest nor its temporary file is open for reading or writing when a
// version replaces the one before.
TEST_F(ManifestFileTest, AtEveryReplaceNeitherNameIsOpenForReadingOrWriting) {
  std::vector<std::string> seen;
  fs_.before_call(Op::kReplaceFileAt, platform::test_support::kEveryCall, [&](const auto&) {
    for (std::string_view name : {kName, kTemporary}) {
      for (bool io : descriptors_open_for_io(temp_.path(name))) {
        seen.push_back(std::string(name) + (io ? " open for reading or writing" : " held"));
      }
    }
  });
  CopyManifest manifest = created_manifest(3);
  auto file = create(fs_, manifest);
  ASSERT_TRUE(file) << file.error().message;
  manifest.files.push_back(first_file());
  rewrite_and_check(*file, manifest);
  manifest.status = ManifestStatus::kComplete;
  rewrite_and_check(*file, manifest, /*last=*/true);
  EXPECT_EQ(fs_.calls(Op::kReplaceFileAt), 2u);
  EXPECT_THAT(seen, testing::Each(testing::EndsWith(" held")));
  EXPECT_EQ(seen.size(), 4u) << "the manifest and its temporary file are held at each replace";
}

// The spare waits with room for the next version and the given room beyond
// it; the outcome keeps only what it needs.
TEST_F(ManifestFileTest, TheSpareKeepsRoomAsideAndTheOutcomeGivesItBack) {
  const auto allocated = [&](std::string_view name) {
    struct stat st {};
    EXPECT_EQ(::stat(temp_.path(name).c_str(), &st), 0);
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
  };
  CopyManifest manifest = created_manifest(3);
  auto file = ManifestFile::create(real_, dir_, temp_.path(), std::string(kName),
                                   copy_manifest_to_json(manifest), 200'000, kManifestWriteFailed);
  ASSERT_TRUE(file) << file.error().message;
  if (allocated(kTemporary) == 0) GTEST_SKIP() << "the temporary folder's file system sets no room aside";
  EXPECT_GE(allocated(kTemporary), 200'000 + copy_manifest_text(manifest).size());
  EXPECT_EQ(temp_.read_file(kTemporary), "");
  manifest.status = ManifestStatus::kComplete;
  rewrite_and_check(*file, manifest, /*last=*/true);
  EXPECT_LT(allocated(kName), 64u * 1024);
}

// An entry that takes the manifest's name after the names were checked is
// never replaced, by the first version or by a later one.
TEST_F(ManifestFileTest, ANameTakenByAnotherFileIsNeverReplaced) {
  fs_.before_call(Op::kRenameAt, 1, [&](const auto&) { temp_.write_file(kName, "theirs"); });
  auto refused = create(fs_, created_manifest(3));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "无法新建文件 " + temp_.path(kName) + "（不会覆盖已有文件）：" +
                                         platform::system_error_text(EEXIST));
  EXPECT_EQ(content(), "theirs");

  TempDir other;
  auto dir = platform::test_support::open_directory_path(real_, other.path());
  ASSERT_TRUE(dir);
  auto file = ManifestFile::create(real_, *dir, other.path(), std::string(kName),
                                   copy_manifest_to_json(created_manifest(1)), kRoom, kManifestWriteFailed);
  ASSERT_TRUE(file) << file.error().message;
  ASSERT_EQ(::unlink(other.path(kName).c_str()), 0);
  other.write_file(kName, "theirs too");
  Result<void> rewritten = file->rewrite(copy_manifest_to_json(created_manifest(2)), kRoom);
  ASSERT_FALSE(rewritten);
  EXPECT_EQ(rewritten.error().message, platform::system_error_text(EEXIST));
  EXPECT_EQ(other.read_file(kName), "theirs too");
}

struct FaultCase {
  const char* label;
  Op op;
  std::function<std::string(const TempDir&)> message;
  // Making the next temporary file comes after the version is in place.
  bool published = false;
};

class ManifestFault : public ManifestFileTest, public testing::WithParamInterface<FaultCase> {};

// A failed rewrite leaves a whole version under the manifest's name (the
// previous one, unless only making the next temporary file failed); the
// next rewrite goes on from where it stopped.
TEST_P(ManifestFault, LeavesAWholeVersionAndTheNextRewriteRepairs) {
  const FaultCase& c = GetParam();
  CopyManifest manifest = created_manifest(1);
  auto file = create(fs_, manifest);
  ASSERT_TRUE(file) << file.error().message;
  const std::string before = content();

  fs_.fail_call(c.op, fs_.calls(c.op) + 1, ENOSPC);
  manifest.files = {first_file()};
  manifest.status = ManifestStatus::kComplete;
  manifest.verified = true;
  Result<void> written = file->rewrite(copy_manifest_to_json(manifest), kRoom);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, c.message(temp_));
  EXPECT_EQ(written.error().os_code, ENOSPC);
  EXPECT_EQ(content(), c.published ? copy_manifest_text(manifest) : before);
  EXPECT_THAT(temp_.list(), testing::ElementsAre(kName)) << "a spare that failed is not kept";

  manifest.files.push_back(second_file());
  rewrite_and_check(*file, manifest, /*last=*/true);
  EXPECT_THAT(temp_.list(), testing::ElementsAre(kName));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ManifestFault,
    testing::Values(
        FaultCase{"next_temporary_file", Op::kCreateFileAt,
                  [](const TempDir& t) {
                    return "无法新建文件 " + t.path(kTemporary) + "（不会覆盖已有文件）：" +
                           drive_full();
                  },
                  true},
        FaultCase{"write", Op::kWriteAll,
                  [](const TempDir&) {
                    return "写入 " + std::string(kName) + " 失败：" + drive_full();
                  }},
        FaultCase{"flush", Op::kSync,
                  [](const TempDir&) { return "无法将清单写入磁盘：" + drive_full(); }},
        FaultCase{"replace", Op::kReplaceFileAt,
                  [](const TempDir&) { return platform::system_error_text(ENOSPC); }}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.label); });

// The outcome is the last version: when it cannot be written, the version
// before stays and no temporary file is left beside it.
TEST_F(ManifestFileTest, AnOutcomeThatFailsLeavesTheVersionBeforeAndNoTemporaryFile) {
  CopyManifest manifest = created_manifest(1);
  auto file = create(fs_, manifest);
  ASSERT_TRUE(file) << file.error().message;
  const std::string before = content();
  fs_.fail_call(Op::kWriteAll, fs_.calls(Op::kWriteAll) + 1, ENOSPC);
  manifest.status = ManifestStatus::kFailed;
  manifest.error = "写入 a.mp3 失败：" + platform::system_error_text(ENOSPC);
  Result<void> written = file->rewrite_last(copy_manifest_to_json(manifest));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "写入 " + std::string(kName) + " 失败：" + drive_full());
  EXPECT_EQ(content(), before);
  EXPECT_THAT(temp_.list(), testing::ElementsAre(kName));
}

// Where the file system sets no room aside (FUSE drivers), the spare's room
// is written as spaces, and each version is written over them, grown to
// their length with spaces before its closing brace: the same document, the
// same layout, one line feed at the end, and no truncate anywhere.
TEST_F(ManifestFileTest, WithoutRoomSetAsideTheRoomIsWrittenAndEachVersionPaddedToIt) {
  fs_.fail_call(Op::kReserveSpace, 1, EOPNOTSUPP, platform::test_support::Repeat::kFromThenOn);
  CopyManifest manifest = created_manifest(3);
  auto file = create(fs_, manifest);
  ASSERT_TRUE(file) << file.error().message;
  const std::uint64_t room = copy_manifest_text(manifest).size() + kRoom;
  EXPECT_EQ(temp_.read_file(kTemporary), std::string(room, ' '));

  const auto expect_padded = [&](const CopyManifest& version, std::uint64_t length) {
    const std::string text = copy_manifest_text(version);
    const std::string written = content();
    ASSERT_EQ(written.size(), length);
    EXPECT_EQ(Json::parse(written), copy_manifest_to_json(version));
    EXPECT_TRUE(written.ends_with("\"" + std::string(kManifestNote) + "\"" + std::string(length - text.size(), ' ') +
                                  "\n}\n"));
    EXPECT_EQ(written.substr(0, text.size() - 3), text.substr(0, text.size() - 3));
  };
  manifest.files.push_back(first_file());
  ASSERT_TRUE(file->rewrite(copy_manifest_to_json(manifest), kRoom));
  expect_padded(manifest, room);
  const std::uint64_t next_room = copy_manifest_text(manifest).size() + kRoom;
  EXPECT_EQ(temp_.read_file(kTemporary), std::string(next_room, ' '));

  // An outcome longer than the room is written whole, as it is.
  manifest.status = ManifestStatus::kFailed;
  manifest.error = std::string(kRoom + 500, 'x');
  ASSERT_TRUE(file->rewrite_last(copy_manifest_to_json(manifest)));
  EXPECT_EQ(content(), copy_manifest_text(manifest));
  EXPECT_THAT(temp_.list(), testing::ElementsAre(kName));
  EXPECT_EQ(fs_.calls(Op::kTruncate), 0u);

  // A shorter one keeps the length of the room.
  TempDir other;
  auto dir = platform::test_support::open_directory_path(real_, other.path());
  ASSERT_TRUE(dir);
  CopyManifest short_outcome = created_manifest(1);
  auto second = ManifestFile::create(fs_, *dir, other.path(), std::string(kName), copy_manifest_to_json(short_outcome),
                                     kRoom, kManifestWriteFailed);
  ASSERT_TRUE(second) << second.error().message;
  const std::uint64_t second_room = copy_manifest_text(short_outcome).size() + kRoom;
  short_outcome.status = ManifestStatus::kCancelled;
  short_outcome.error = "操作已取消。";
  ASSERT_TRUE(second->rewrite_last(copy_manifest_to_json(short_outcome)));
  const std::string outcome = other.read_file(kName);
  EXPECT_EQ(outcome.size(), second_room);
  EXPECT_EQ(Json::parse(outcome), copy_manifest_to_json(short_outcome));
  EXPECT_EQ(second->current_bytes(), second_room);
}

struct CreateFaultCase {
  const char* label;
  // Faults set up before the creation.
  std::function<void(FaultInjectingFileSystem&)> inject;
  std::function<std::string(const TempDir&)> message;
};

class ManifestCreateFault : public ManifestFileTest, public testing::WithParamInterface<CreateFaultCase> {};

// A creation that fails at any step leaves nothing behind: neither the
// temporary file nor a manifest, whether the name was taken by a rename or
// claimed as a new file (file systems that cannot rename without
// replacing), and a failed write names the manifest.
TEST_P(ManifestCreateFault, LeavesNothing) {
  GetParam().inject(fs_);
  auto file = create(fs_, created_manifest(2));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message, GetParam().message(temp_));
  EXPECT_THAT(temp_.list(), testing::IsEmpty());
}

const auto kNoSpaceWrite = [](const TempDir&) {
  return "写入 " + std::string(kName) + " 失败：" + drive_full();
};
const auto kNoSpaceSpare = [](const TempDir& t) {
  return "无法新建文件 " + t.path(kTemporary) + "（不会覆盖已有文件）：" + drive_full();
};
void no_noreplace_rename(FaultInjectingFileSystem& fs) {
  fs.fail_call(Op::kRenameAt, 1, EINVAL, platform::test_support::Repeat::kFromThenOn);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ManifestCreateFault,
    testing::Values(
        CreateFaultCase{"first_version", [](FaultInjectingFileSystem& fs) { fs.fail_call(Op::kWriteAll, 1, ENOSPC); },
                        kNoSpaceWrite},
        CreateFaultCase{"spare_after_the_rename",
                        [](FaultInjectingFileSystem& fs) { fs.fail_call(Op::kCreateFileAt, 2, ENOSPC); },
                        kNoSpaceSpare},
        CreateFaultCase{"claimed_name_written",
                        [](FaultInjectingFileSystem& fs) {
                          no_noreplace_rename(fs);
                          fs.fail_call(Op::kWriteAll, 2, ENOSPC);
                        },
                        kNoSpaceWrite},
        CreateFaultCase{"spare_after_the_claim",
                        [](FaultInjectingFileSystem& fs) {
                          no_noreplace_rename(fs);
                          fs.fail_call(Op::kCreateFileAt, 3, ENOSPC);
                        },
                        kNoSpaceSpare}),
    [](const testing::TestParamInfo<CreateFaultCase>& info) { return std::string(info.param.label); });

// A crash at every mutating call of the creation and of three rewrites:
// afterwards the manifest is absent (the first version had not taken the
// name yet) or exactly one complete version, old or new.
TEST(ManifestFileCrash, TheNameAlwaysHoldsOneCompleteVersion) {
  std::vector<CopyManifest> versions;
  for (std::size_t n = 0; n <= 3; ++n) {
    CopyManifest manifest = created_manifest(3);
    for (std::size_t i = 0; i < n; ++i) manifest.files.push_back(i % 2 == 0 ? first_file() : second_file());
    versions.push_back(manifest);
  }
  platform::FileSystem& real = platform::real_file_system();
  std::uint64_t k = 1;
  for (;; ++k) {
    SCOPED_TRACE("crash after mutating call " + std::to_string(k));
    TempDir temp;
    auto dir = platform::test_support::open_directory_path(real, temp.path());
    ASSERT_TRUE(dir);
    FaultInjectingFileSystem fs(real);
    fs.crash_after(k);
    std::size_t published = 0;
    auto file = ManifestFile::create(fs, *dir, temp.path(), std::string(kName),
                                     copy_manifest_to_json(versions[0]), kRoom, kManifestWriteFailed);
    if (file) {
      for (published = 1; published < versions.size(); ++published) {
        const Json document = copy_manifest_to_json(versions[published]);
        const bool last = published + 1 == versions.size();
        if (!(last ? file->rewrite_last(document) : file->rewrite(document, kRoom))) break;
      }
    }
    if (!temp.exists(kName)) {
      EXPECT_FALSE(file.has_value()) << "a created manifest is on disk";
    } else {
      const std::string text = temp.read_file(kName);
      const auto version = std::find_if(versions.begin(), versions.end(), [&](const CopyManifest& m) {
        return copy_manifest_text(m) == text;
      });
      ASSERT_NE(version, versions.end()) << "not one complete version: " << text;
      EXPECT_LE(static_cast<std::size_t>(version - versions.begin()), published);
    }
    if (!fs.crashed()) {
      EXPECT_EQ(published, versions.size());
      EXPECT_THAT(temp.list(), testing::ElementsAre(kName));
      break;
    }
  }
  EXPECT_GT(k, 12u) << "fewer mutating calls than four versions need";
}

struct ScheduleCase {
  const char* label;
  std::uint64_t recorded_at_rewrite;
  std::uint64_t recorded;
  std::uint64_t current_bytes;
  // Seconds on the clock since the last rewrite; a negative value makes the
  // clock fail.
  double seconds_later;
  bool due;
};

class Schedule : public testing::TestWithParam<ScheduleCase> {};

TEST_P(Schedule, RewritesBySixteenthsOrAfterTenSecondsBelowOneMebibyte) {
  const ScheduleCase& c = GetParam();
  FixedClock clock(vm::Uint128(1'000'000'000'000'000'000ULL));
  RewriteSchedule schedule(clock);
  schedule.rewritten(c.recorded_at_rewrite);
  if (c.seconds_later < 0) {
    clock.fail_with("clock before 1970");
  } else {
    clock.set(vm::Uint128(1'000'000'000'000'000'000ULL) +
              static_cast<vm::Uint128>(c.seconds_later * 1e9));
  }
  EXPECT_EQ(schedule.due(c.recorded, c.current_bytes), c.due);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Schedule,
    testing::Values(ScheduleCase{"every_file_while_sixteen_or_fewer", 15, 16, 100, 0, true},
                    ScheduleCase{"seventeenth_waits", 16, 17, 100, 0, false},
                    ScheduleCase{"two_added_to_eighteen", 16, 18, 100, 0, true},
                    ScheduleCase{"a_sixteenth_exactly", 1500, 1600, 100, 0, true},
                    ScheduleCase{"just_under_a_sixteenth", 1500, 1599, 100, 0, false},
                    ScheduleCase{"ten_seconds_below_one_mebibyte", 1600, 1601, (1u << 20) - 1, 10, true},
                    ScheduleCase{"nine_seconds", 1600, 1601, 100, 9.9, false},
                    ScheduleCase{"ten_seconds_at_one_mebibyte", 1600, 1601, 1u << 20, 60, false},
                    ScheduleCase{"clock_fails", 1600, 1601, 100, -1, false}),
    [](const testing::TestParamInfo<ScheduleCase>& info) { return std::string(info.param.label); });

// The cost of a run: over N verified files the manifest is written about
// 16 × ln N times, and all versions together stay within a small multiple
// of the final manifest, where a rewrite after every file would write about
// N / 2 times its size. Every file is in the final manifest, and no version
// lacks more than the last interval.
TEST(CopyManifestWriterCost, TotalBytesStayWithinASmallMultipleOfTheFinalManifest) {
  constexpr std::uint64_t kFiles = 2'000;
  TempDir temp;
  platform::FileSystem& real = platform::real_file_system();
  auto dir = platform::test_support::open_directory_path(real, temp.path());
  ASSERT_TRUE(dir);
  FaultInjectingFileSystem fs(real);
  FixedClock clock(vm::Uint128(1));
  CopyManifest manifest = created_manifest(kFiles);
  std::vector<std::uint64_t> entry_bytes(kFiles);
  auto created = CopyManifestWriter::create(fs, *dir, temp.path(), std::string(kName), std::move(manifest),
                                            std::move(entry_bytes), clock, kManifestWriteFailed);
  ASSERT_TRUE(created) << created.error().message;
  CopyManifestWriter& writer = *created;

  for (std::uint64_t n = 1; n <= kFiles; ++n) {
    CopyManifestFile entry = first_file();
    entry.sequence = n;
    entry.output_file = fmt::format("{:06}_JVX_track {}.mp3", n, n);
    ASSERT_TRUE(writer.record(entry));
    if (n % 211 == 0) {
      auto listed = Json::parse(temp.read_file(kName))["files"].size();
      EXPECT_LE(n - listed, n / RewriteSchedule::kCountDivisor + 1) << "after file " << n;
    }
  }
  writer.manifest().status = ManifestStatus::kComplete;
  writer.manifest().verified = true;
  ASSERT_TRUE(writer.write());

  const std::string final_text = temp.read_file(kName);
  EXPECT_EQ(Json::parse(final_text)["files"].size(), kFiles);
  const double ratio = static_cast<double>(writer.file().bytes_written()) / final_text.size();
  const std::uint64_t rewrites = fs.calls(Op::kReplaceFileAt);
  std::printf("manifest of %llu files: %llu bytes, %llu bytes written in %llu versions (%.1f times)\n",
              static_cast<unsigned long long>(kFiles), static_cast<unsigned long long>(final_text.size()),
              static_cast<unsigned long long>(writer.file().bytes_written()),
              static_cast<unsigned long long>(rewrites + 1), ratio);
  EXPECT_LT(ratio, 20.0);
  EXPECT_LT(rewrites, 16 * 10u) << "about 16 × ln(files / 16) + 16 rewrites";
}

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
