// The per-file copy loop on real temporary folders, through the fault layer:
// progress events, a source that changes, injected I/O failures, a copy
// tampered with before it is read back, and cancel points.

#include "copy/copy_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "copy/copy_messages.h"
#include "copy/engine_test_support.h"
#include "paths/path_rules.h"
#include "platform/testing/fault_injecting_file_system.h"
#include "platform/testing/fixed_clock.h"
#include "platform/testing/temp_dir.h"

namespace vm::copy {
namespace {

namespace stdfs = std::filesystem;
using platform::test_support::Call;
using platform::test_support::FaultInjectingFileSystem;
using platform::test_support::FixedClock;
using platform::test_support::Op;
using platform::test_support::TempDir;
using test_support::file_bytes;
using test_support::progress_events;
using test_support::read_manifest;
using testing::ElementsAre;

// Deterministic bytes that differ from block to block.
std::string pattern_bytes(std::size_t n, char seed = 'a') {
  std::string out(n, '\0');
  // Seven shares no factor with 26, so each run of 26 bytes holds 26 different values, and the i /
  // 4093 term shifts the sequence by one every 4093 bytes. Blocks therefore differ: with seed 'a',
  // byte 0 is 'a', while byte 262,144, the first of the second block, is 'a' + (1,835,008 + 64) %
  // 26, which is 's'. A block written twice, dropped or swapped with another changes the content.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + (i * 7 + i / 4093) % 26);
  return out;
}

// Append mode writes at the current end whatever the file holds. The stream closes when the
// function returns, so the read that follows a hook calling this sees the longer file.
void append_bytes(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Files are prepared and inspected through temp_ and real_, and only the code under test goes
// through fs_. The call numbers used by fail_call, before_call and cancel_at depend on that: an
// extra call through fs_ in a helper would shift them. Members are destroyed in reverse order, so
// writer_ goes before the folder, clock and file system it was created with.
class CopyFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    temp_.make_dir("src/Album");
    temp_.make_dir("out");
  }

  // A plan item for `relative` under src/, size and time read as the plan
  // reads them.
  CopyPlanItem plan_item(const std::string& relative, const std::string& output) {
    const std::string source = temp_.path("src/" + relative);
    // Opened through real_, so that planning neither counts as a call nor shows up in the log of
    // fs_.
    auto file = paths::open_regular_file_read(real_, source);
    EXPECT_TRUE(file) << file.error().message;
    auto info = real_.stat(*file);
    EXPECT_TRUE(info);
    std::string stored = relative;
    // The stored form joins components with a backslash, so "Album/b.mp3" becomes "Album\b.mp3".
    // This is the form the error texts and the manifest entries are compared with, while `source`
    // keeps the path that is really opened.
    std::replace(stored.begin(), stored.end(), '/', '\\');
    return CopyPlanItem{source, stored, output, info->size, info->modified_ns};
  }

  // Runs the loop into out/ with a manifest out/m.json made beforehand
  // through the fault layer (so its first version is the layer's first
  // create_file_at, write_all and sync).
  Result<void> run(const std::vector<CopyPlanItem>& plan) {
    // The pinned folder is kept in a member because both the writer and the copy loop are given
    // it, and the writer outlives this call. Pinning through real_ keeps these opens out of the
    // log.
    out_ = paths::pin_directory_chain(real_, temp_.path("out"));
    EXPECT_TRUE(out_) << out_.error().message;
    CopyManifest first;
    first.intended_files = plan.size();
    std::vector<std::uint64_t> entry_bytes;
    for (const CopyPlanItem& item : plan) entry_bytes.push_back(manifest_entry_bytes(item.relative, item.output));
    auto writer = CopyManifestWriter::create(fs_, out_->folder(), out_->path(), "m.json", std::move(first),
                                             std::move(entry_bytes), clock_, kManifestWriteFailed);
    EXPECT_TRUE(writer) << writer.error().message;
    // The writer moves into the fixture so that a test can still look at its manifest after a run
    // that failed.
    writer_.emplace(std::move(*writer));
    std::uint64_t total = 0;
    for (const CopyPlanItem& item : plan) total += item.size;
    return copy_planned_files(fs_, plan, temp_.path("src"), *out_, total, cancel_, events_,
                              *writer_);
  }

  // Holds the entries in memory; recorded_outputs() reads the file on disk instead. Call it only
  // after run(), since writer_ is empty until then.
  const CopyManifest& manifest() const { return writer_->manifest(); }

  std::vector<std::string> recorded_outputs() {
    std::vector<std::string> names;
    auto json = read_manifest(temp_.path("out/m.json"));
    // The marker entry keeps an unreadable manifest from looking like an empty one: a test that
    // expects no recorded files would otherwise pass for the wrong reason.
    if (!json) return {"(manifest not readable)"};
    for (const Json& file : (*json)["files"]) names.push_back(file["outputFile"]);
    return names;
  }

  TempDir temp_;
  platform::FileSystem& real_ = platform::real_file_system();
  FaultInjectingFileSystem fs_{real_};
  CancelFlag cancel_{false};
  RecordingEventSink events_;
  FixedClock clock_{vm::Uint128(1)};
  Result<paths::PinnedChain> out_;
  std::optional<CopyManifestWriter> writer_;
};

// The stream operator lets GoogleTest print the label of a failing case instead of the raw bytes
// of the struct. As a friend function it is no member, so the braces of a case still fill label
// and size in order.
struct BlockCase {
  const char* label;
  friend std::ostream& operator<<(std::ostream& os, const BlockCase& c) { return os << c.label; }
  std::size_t size;
};

class CopyFilesBlocks : public CopyFilesTest, public testing::WithParamInterface<BlockCase> {};

// The second file of two, so that its events carry the first file's count
// and bytes.
TEST_P(CopyFilesBlocks, SendsOneCopyingEventPerBlockAndTwoVerifying) {
  const std::size_t size = GetParam().size;
  const std::string first = "abc";
  const std::string second = pattern_bytes(size);
  temp_.write_file("src/first.mp3", first);
  temp_.write_file("src/Album/second.flac", second);

  ASSERT_TRUE(run({plan_item("first.mp3", "000001_JVX_first.mp3"),
                   plan_item("Album/second.flac", "000002_JVX_second.flac")}));

  EXPECT_EQ(temp_.read_file("out/000002_JVX_second.flac"), second);
  const std::vector<Json> events = progress_events(events_);
  // Division rounded up: 0 bytes give 0 blocks, 262,144 give 1, 262,145 give 2 and 786,437 give 4.
  const std::size_t blocks = (size + kCopyBlockBytes - 1) / kCopyBlockBytes;
  // The three-byte first file sends two copying and two verifying events. The second sends one
  // copying event before its first block, one after each block, and two verifying events. The
  // empty case thus expects 4 + 3 = 7 events, and the four-block case 4 + 7 = 11.
  ASSERT_EQ(events.size(), (2u + 2u) + (1u + blocks + 2u));
  const std::uint64_t total = first.size() + size;
  std::uint64_t copied = first.size();
  // Index 4 is the first event of the second file, so k counts from its opening event: k = 0
  // precedes the first block, k = 1 to blocks follow one block each, and the last two are the
  // verifying events.
  for (std::size_t i = 4; i < events.size(); ++i) {
    const Json& e = events[i];
    SCOPED_TRACE(e.dump());
    EXPECT_EQ(e["totalFiles"], 2);
    EXPECT_EQ(e["totalBytes"], total);
    EXPECT_EQ(e["currentFile"], "000002_JVX_second.flac");
    const std::size_t k = i - 4;
    if (k <= blocks) {
      // The cap matters for a partial last block: with 262,145 bytes, k = 2 would give 524,288 but
      // only 262,145 were copied. At k = 0 the sum is the 3 bytes of the first file. The verifying
      // events leave the value as it is, since the read back adds nothing to the copied bytes.
      copied = first.size() + std::min<std::uint64_t>(k * kCopyBlockBytes, size);
      EXPECT_EQ(e["phase"], "copying");
      EXPECT_EQ(e["completedFiles"], 1);
    } else {
      EXPECT_EQ(e["phase"], "verifying");
      // The first verifying event follows the flush, when only the first file counts as complete;
      // the second is sent after the manifest entry and counts this file too.
      EXPECT_EQ(e["completedFiles"], k == blocks + 1 ? 1 : 2);
    }
    EXPECT_EQ(e["copiedBytes"], copied);
  }
  EXPECT_EQ(events.back()["copiedBytes"], total);

  ASSERT_EQ(manifest().files.size(), 2u);
  const CopyManifestFile& entry = manifest().files[1];
  EXPECT_EQ(entry.sequence, 2u);
  EXPECT_EQ(entry.original_relative_path, "Album\\second.flac");
  EXPECT_EQ(entry.size_bytes, size);
  EXPECT_EQ(entry.sha256, sha256_hex(second));
  EXPECT_THAT(recorded_outputs(), ElementsAre("000001_JVX_first.mp3", "000002_JVX_second.flac"));
}

INSTANTIATE_TEST_SUITE_P(Sizes, CopyFilesBlocks,
                         testing::Values(BlockCase{"Empty", 0}, BlockCase{"OneByte", 1},
                                         BlockCase{"ExactlyOneBlock", 262'144},
                                         BlockCase{"OneBlockAndOneByte", 262'145},
                                         BlockCase{"ThreeBlocksAndSome", 3 * 262'144 + 5}),
                         [](const auto& info) { return std::string(info.param.label); });

// The first source read returns 0, so no block is written or fed and both digests finish without
// input. The read back then counts 0 bytes, which equals the planned size, and the track is
// recorded like any other.
TEST_F(CopyFilesTest, AnEmptyTrackIsRecordedWithTheDigestOfNoBytes) {
  temp_.write_file("src/silence.mp3", "");
  ASSERT_TRUE(run({plan_item("silence.mp3", "silence.mp3")}));
  ASSERT_EQ(manifest().files.size(), 1u);
  EXPECT_EQ(manifest().files[0].sha256,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(temp_.read_file("out/silence.mp3"), "");
}

// A change to the source made just before its second block is read.
struct SourceChange {
  const char* label;
  friend std::ostream& operator<<(std::ostream& os, const SourceChange& c) { return os << c.label; }
  std::function<void(const std::string& path)> change;
  const char* expected;
};

class CopyFilesSourceChange : public CopyFilesTest,
                              public testing::WithParamInterface<SourceChange> {};

TEST_P(CopyFilesSourceChange, FailsNamingTheTrackAndNeverPassesThePlannedSize) {
  const std::string path = temp_.path("src/Album/b.mp3");
  // 300,000 bytes make one full block of 262,144 and one of 37,856, so there is a second read for
  // the change to come before.
  const std::string original = pattern_bytes(300'000);
  temp_.write_file("src/Album/b.mp3", original);
  const CopyPlanItem item = plan_item("Album/b.mp3", "b.mp3");
  // Grown: the second read returns 37,866 bytes, and the count of 300,010 passes the plan before
  // that block is written. Shrunk: it returns 7,856 bytes, which are written, and the total of
  // 270,000 is refused after the last read. With only the time changed, all 300,000 bytes are
  // copied and the second stat of the source finds the difference.
  fs_.before_call(Op::kRead, 2, [&](const Call&) { GetParam().change(path); });

  Result<void> copied = run({item});
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message, GetParam().expected);
  // The bound is not an equality because the cases stop at different lengths: 262,144 bytes when
  // the source grew, 270,000 when it shrank and 300,000 when only its time changed.
  EXPECT_LE(stdfs::file_size(temp_.path("out/b.mp3")), item.size);
  EXPECT_TRUE(manifest().files.empty());
  EXPECT_THAT(recorded_outputs(), ElementsAre());
}

INSTANTIATE_TEST_SUITE_P(
    Changes, CopyFilesSourceChange,
    testing::Values(
        SourceChange{"Grown", [](const std::string& p) { append_bytes(p, "0123456789"); },
                     "来源文件在复制期间变大：Album\\b.mp3"},
        SourceChange{"Shrunk", [](const std::string& p) { stdfs::resize_file(p, 270'000); },
                     "来源文件在复制期间发生变化：Album\\b.mp3"},
        SourceChange{"TimeChangedSameSize",
                     [](const std::string& p) {
                       // The new time is counted from the file's own time, so it differs from the
                       // planned one however quickly the test runs. Size and bytes stay equal,
                       // which leaves the time comparison as the one check that can fail.
                       stdfs::last_write_time(p, stdfs::last_write_time(p) +
                                                     std::chrono::seconds(5));
                     },
                     "来源文件在复制期间发生变化：Album\\b.mp3"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(CopyFilesTest, ASourceChangedSincePlanningIsRefusedBeforeTheCopyIsCreated) {
  temp_.write_file("src/Album/b.mp3", "planned");
  const CopyPlanItem item = plan_item("Album/b.mp3", "b.mp3");
  // The new text is longer, 22 bytes instead of 7, so the refusal does not depend on the file
  // system's clock being fine enough to show a second write.
  temp_.write_file("src/Album/b.mp3", "planned and then grown");

  Result<void> copied = run({item});
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message, "来源文件在准备期间发生变化：Album\\b.mp3");
  // Both names come from creating the manifest. The source is checked before the target is
  // created, so b.mp3 is absent.
  EXPECT_THAT(temp_.list("out"), ElementsAre("m.json", "m.temp"));
}

TEST_F(CopyFilesTest, ASourceThatLeftTheSourceFolderIsRefused) {
  temp_.make_dir("elsewhere");
  temp_.write_file("elsewhere/b.mp3", "x");
  // Built by hand because plan_item() only plans files under src/. The modification time of 0 need
  // not match: the check against the source folder comes before the comparison with the plan, so
  // the text about the moved source path is the one reported.
  Result<void> copied = run({CopyPlanItem{temp_.path("elsewhere/b.mp3"), "b.mp3", "b.mp3", 1, 0}});
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message, "来源路径在操作期间发生变化。");
}

struct IoFailure {
  const char* label;
  friend std::ostream& operator<<(std::ostream& os, const IoFailure& c) { return os << c.label; }
  Op op;
  std::uint64_t nth;
  int error;
  // {} stands for the system's text of `error`.
  const char* expected;
};

class CopyFilesIoFailure : public CopyFilesTest, public testing::WithParamInterface<IoFailure> {};

// One file of two blocks: source reads 1-3 (the third returns 0), check
// reads 4-6; the manifest's first version is write 1 and sync 1, then the
// copy writes 2-3 and syncs 2, then the manifest's write 4.
TEST_P(CopyFilesIoFailure, EndsWithTheStepsTextAndRecordsNothing) {
  const IoFailure& c = GetParam();
  const std::string original = pattern_bytes(300'000);
  temp_.write_file("src/Album/b.mp3", original);
  const CopyPlanItem item = plan_item("Album/b.mp3", "out.mp3");
  // The number counts calls of that kind from the manifest's creation on, so write 2 is the copy's
  // first block and sync 2 is the copy's flush. Adding a write or sync to the manifest's creation
  // would move every such number.
  fs_.fail_call(c.op, c.nth, c.error);

  Result<void> copied = run({item});
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message,
            fmt::format(fmt::runtime(c.expected), platform::system_error_text(c.error)));
  EXPECT_EQ(temp_.read_file("src/Album/b.mp3"), original) << "the source is never written";
  // True for each row: the earliest failures, source read 2 and write 2, already come after the
  // target was created.
  EXPECT_TRUE(temp_.exists("out/out.mp3")) << "the file in progress stays";
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CopyFilesIoFailure,
    testing::Values(IoFailure{"ReadingTheSource", Op::kRead, 2, EIO, "读取 Album\\b.mp3 失败：{}"},
                    IoFailure{"WritingTheCopy", Op::kWriteAll, 2, ENOSPC, "写入 out.mp3 失败：磁盘已满：{}"},
                    IoFailure{"FlushingTheCopy", Op::kSync, 2, EIO,
                              "无法将 out.mp3 完整写入磁盘：{}"},
                    IoFailure{"ReadingTheCopyBack", Op::kRead, 5, EIO, "校验 out.mp3 失败：{}"},
                    IoFailure{"RewritingTheManifest", Op::kWriteAll, 4, EIO, "写入 m.json 失败：{}"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(CopyFilesTest, AFilePlacedUnderAPlannedNameIsLeftAloneAndEndsTheRun) {
  // The first track must succeed for this test to say anything: it is recorded before the second
  // create is tried, and that create then meets the foreign file and refuses to replace it.
  temp_.write_file("src/a.mp3", "first");
  temp_.write_file("src/b.mp3", "second");
  const std::vector<CopyPlanItem> plan = {plan_item("a.mp3", "a.mp3"), plan_item("b.mp3", "b.mp3")};
  // Someone else's file appears after the checks, while the first track is
  // copied (creates 1 and 2 are the manifest's temporary files).
  fs_.before_call(Op::kCreateFileAt, 3, [&](const Call&) { temp_.write_file("out/b.mp3", "theirs"); });

  Result<void> copied = run(plan);
  ASSERT_FALSE(copied);
  EXPECT_THAT(copied.error().message,
              testing::StartsWith("无法新建文件 " + temp_.path("out/b.mp3") + "（不会覆盖已有文件）："));
  EXPECT_EQ(temp_.read_file("out/b.mp3"), "theirs");
  EXPECT_THAT(recorded_outputs(), ElementsAre("a.mp3")) << "the verified file stays recorded";
}

// The copy is changed after its flush, before it is read back: the check
// must see it, whoever did it.
struct Tampering {
  const char* label;
  friend std::ostream& operator<<(std::ostream& os, const Tampering& c) { return os << c.label; }
  std::function<void(const TempDir& temp)> tamper;
};

class CopyFilesTampering : public CopyFilesTest, public testing::WithParamInterface<Tampering> {};

TEST_P(CopyFilesTampering, FailsTheVerificationAndDeletesNothing) {
  temp_.write_file("src/b.mp3", pattern_bytes(5000));
  const CopyPlanItem item = plan_item("b.mp3", "out.mp3");
  // The drop of the cache lies between the flush and the reopening by name, so the change hits a
  // finished copy that has not been checked yet. The swapped name fails the comparison of file
  // identity, the changed byte fails the digest, and the truncated file fails the count, 4,000
  // against 5,000. All three give the same text.
  fs_.before_call(Op::kDropCache, 1, [&](const Call&) { GetParam().tamper(temp_); });

  Result<void> copied = run({item});
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message, "SHA-256 校验失败：out.mp3。来源文件未修改。");
  EXPECT_THAT(recorded_outputs(), ElementsAre());
  EXPECT_EQ(temp_.read_file("src/b.mp3"), pattern_bytes(5000));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, CopyFilesTampering,
    testing::Values(
        // Same bytes under the same name, but another file: a digest
        // alone would pass it.
        Tampering{"NameSwappedForAnIdenticalFile",
                  [](const TempDir& t) {
                    // The rename keeps the written file alive, and the loop's handle still refers
                    // to it. The file made next under the old name must therefore be a different
                    // one, which is what same_file() has to notice.
                    stdfs::rename(t.path("out/out.mp3"), t.path("out/written.mp3"));
                    t.write_file("out/out.mp3", pattern_bytes(5000));
                  }},
        Tampering{"BytesChangedSameSize",
                  [](const TempDir& t) {
                    // Opening for both input and output keeps the content; output alone would
                    // truncate the file and test something else.
                    std::fstream f(t.path("out/out.mp3"),
                                   std::ios::binary | std::ios::in | std::ios::out);
                    f.seekp(100);
                    // The pattern for seed 'a' holds only the letters a to z, so '#' is certain to
                    // change the byte.
                    f.put('#');
                  }},
        Tampering{"Truncated",
                  [](const TempDir& t) { stdfs::resize_file(t.path("out/out.mp3"), 4000); }}),
    [](const auto& info) { return std::string(info.param.label); });

// Three files of several blocks each: while one is read back the next one's
// source is opened and its first blocks read ahead, yet the events are those
// of one file after another, block by block.
TEST_F(CopyFilesTest, ReadingAheadLeavesTheEventsOfOneFileAfterAnother) {
  // The files have 4, 2 and 6 blocks. The four blocks of the first read back allow four steps
  // ahead: open the second source, read its two blocks, then meet its end. The two blocks of the
  // second read back allow only the opening and one block of the third, so both a source wholly in
  // memory and one partly in memory are covered.
  const std::vector<std::size_t> sizes = {3 * kCopyBlockBytes + 7, 2 * kCopyBlockBytes,
                                          5 * kCopyBlockBytes + 1};
  std::vector<std::string> contents;
  std::vector<CopyPlanItem> plan;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::string name = fmt::format("t{}.mp3", i + 1);
    // Each file gets its own seed, so a block read ahead but written to the wrong file would show
    // in the contents and digests.
    contents.push_back(pattern_bytes(sizes[i], static_cast<char>('a' + i)));
    temp_.write_file("src/" + name, contents.back());
    plan.push_back(plan_item(name, "out-" + name));
    total += sizes[i];
  }

  ASSERT_TRUE(run(plan));

  std::vector<std::string> expected, got;
  std::uint64_t copied = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::string out = plan[i].output;
    expected.push_back(fmt::format("copying {} {} {}", i, copied, out));
    // Builds the events of a copy without any reading ahead. For the second file they start at
    // 786,439 copied bytes, then show 1,048,583 and 1,310,727. A block read ahead must not be
    // counted until it is written.
    for (std::uint64_t done = 0; done < sizes[i];) {
      const std::uint64_t n = std::min<std::uint64_t>(kCopyBlockBytes, sizes[i] - done);
      done += n;
      copied += n;
      expected.push_back(fmt::format("copying {} {} {}", i, copied, out));
    }
    expected.push_back(fmt::format("verifying {} {} {}", i, copied, out));
    expected.push_back(fmt::format("verifying {} {} {}", i + 1, copied, out));
  }
  for (const Json& e : progress_events(events_)) {
    EXPECT_EQ(e["totalFiles"], 3);
    EXPECT_EQ(e["totalBytes"], total);
    got.push_back(fmt::format("{} {} {} {}", e["phase"].get<std::string>(),
                              e["completedFiles"].get<std::uint64_t>(),
                              e["copiedBytes"].get<std::uint64_t>(), e["currentFile"].get<std::string>()));
  }
  EXPECT_EQ(got, expected);
  ASSERT_EQ(manifest().files.size(), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(temp_.read_file("out/" + plan[i].output), contents[i]);
    EXPECT_EQ(manifest().files[i].sha256, sha256_hex(contents[i]));
  }
  // Each source was opened while the file before it was read back, and
  // only then created.
  const std::vector<std::string> opens = fs_.log_lines({Op::kCreateFileAt, Op::kOpenFileAt});
  const auto at = [&](const std::string& line) {
    // A line that was not logged gives the position past the end, so a source that was never
    // opened fails the second comparison below.
    return std::find(opens.begin(), opens.end(), line) - opens.begin();
  };
  for (int i = 1; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The open of the copy is its reopening for the read back, since its creation is logged under
    // another name. The source's open must fall between that and the creation of its own copy.
    EXPECT_LT(at(fmt::format("open_file_at out-t{}.mp3", i)), at(fmt::format("open_file_at t{}.mp3", i + 1)));
    EXPECT_LT(at(fmt::format("open_file_at t{}.mp3", i + 1)), at(fmt::format("create_file_at out-t{}.mp3", i + 1)));
  }
}

// A failure in the read back of the second of three files, while the third
// is being read ahead: the run stops there, the manifest lists the first
// file only, and nothing of the third is created.
struct ReadBackFailure {
  const char* label;
  friend std::ostream& operator<<(std::ostream& os, const ReadBackFailure& c) { return os << c.label; }
  std::function<void(FaultInjectingFileSystem& fs, const TempDir& temp)> arrange;
  // {} stands for the system's text of EIO.
  const char* expected;
};

class CopyFilesReadBackFailure : public CopyFilesTest,
                                 public testing::WithParamInterface<ReadBackFailure> {};

TEST_P(CopyFilesReadBackFailure, StopsBeforeTheManifestListsAnyLaterFile) {
  temp_.write_file("src/one.mp3", pattern_bytes(300'000, 'o'));
  temp_.write_file("src/two.mp3", pattern_bytes(3 * kCopyBlockBytes + 5, 't'));
  temp_.write_file("src/three.mp3", pattern_bytes(600'000, 'h'));
  const std::vector<CopyPlanItem> plan = {plan_item("one.mp3", "1.mp3"), plan_item("two.mp3", "2.mp3"),
                                          plan_item("three.mp3", "3.mp3")};
  GetParam().arrange(fs_, temp_);

  Result<void> copied = run(plan);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message,
            fmt::format(fmt::runtime(GetParam().expected), platform::system_error_text(EIO)));
  EXPECT_THAT(recorded_outputs(), ElementsAre("1.mp3"));
  ASSERT_EQ(manifest().files.size(), 1u);
  // Neither failure changes the length: one is a failed read, the other overwrites a single byte
  // in place.
  EXPECT_EQ(temp_.read_file("out/2.mp3").size(), 3 * kCopyBlockBytes + 5) << "the file in progress stays";
  EXPECT_FALSE(temp_.exists("out/3.mp3"));
  EXPECT_THAT(fs_.log_lines({Op::kOpenFileAt}), testing::Contains("open_file_at three.mp3"))
      << "the third source was read ahead";
  // The last event is the one sent after the flush of the second file. Reading the third source
  // ahead sends none, and the event that would count the second file as complete needs its
  // manifest entry.
  const Json last = progress_events(events_).back();
  EXPECT_EQ(last["currentFile"], "2.mp3");
  EXPECT_EQ(last["phase"], "verifying");
  EXPECT_EQ(last["completedFiles"], 1);
  EXPECT_EQ(temp_.read_file("src/three.mp3"), pattern_bytes(600'000, 'h'));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, CopyFilesReadBackFailure,
    testing::Values(
        // Reads: one 1-3, its check 4-7 with two's first block read ahead
        // as 6; two's other blocks 8-10 and its end 11; its check 12, 13,
        // 15, 17 with three's blocks read ahead as 14 and 16.
        ReadBackFailure{"TheLastReadOfTheCheckFails",
                        [](FaultInjectingFileSystem& fs, const TempDir&) { fs.fail_call(Op::kRead, 17, EIO); },
                        "校验 2.mp3 失败：{}"},
        ReadBackFailure{"TheCopyDiffersFromWhatWasWritten",
                        [](FaultInjectingFileSystem& fs, const TempDir& temp) {
                          // The cache is dropped once per file, so call 2 belongs to the second.
                          // The hook runs long after this function has returned; its reference
                          // stays valid because it refers to the fixture's folder.
                          fs.before_call(Op::kDropCache, 2, [&temp](const Call&) {
                            std::fstream f(temp.path("out/2.mp3"), std::ios::binary | std::ios::in | std::ios::out);
                            // Offset 786,432 is the first of the five bytes in the last block. The
                            // difference lies at the very end, and the digests are compared only
                            // after the whole read back, so the third source has been read ahead
                            // by then.
                            f.seekp(3 * kCopyBlockBytes);
                            f.put('#');
                          });
                        },
                        "SHA-256 校验失败：2.mp3。来源文件未修改。"}),
    [](const auto& info) { return std::string(info.param.label); });

// What goes wrong with the next source while it is read ahead waits until
// the file before it is verified and recorded, and then ends the run where
// a copy that read it only then would have ended.
struct ReadAheadFailure {
  const char* label;
  friend std::ostream& operator<<(std::ostream& os, const ReadAheadFailure& c) { return os << c.label; }
  std::function<void(FaultInjectingFileSystem& fs, const TempDir& temp)> arrange;
  const char* expected;
  // Whether the second file had been created when the run ended.
  bool second_created;
};

class CopyFilesReadAheadFailure : public CopyFilesTest,
                                  public testing::WithParamInterface<ReadAheadFailure> {};

TEST_P(CopyFilesReadAheadFailure, EndsTheRunOnlyAfterTheFileBeforeIsRecorded) {
  temp_.write_file("src/one.mp3", pattern_bytes(300'000, 'o'));
  temp_.write_file("src/two.mp3", pattern_bytes(1'000, 't'));
  const std::vector<CopyPlanItem> plan = {plan_item("one.mp3", "1.mp3"), plan_item("two.mp3", "2.mp3")};
  GetParam().arrange(fs_, temp_);

  Result<void> copied = run(plan);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message,
            fmt::format(fmt::runtime(GetParam().expected), platform::system_error_text(EIO)));
  EXPECT_THAT(recorded_outputs(), ElementsAre("1.mp3"));
  EXPECT_EQ(temp_.read_file("out/1.mp3"), pattern_bytes(300'000, 'o'));
  EXPECT_EQ(temp_.exists("out/2.mp3"), GetParam().second_created);
  // A source refused on opening ends the run before its target is created. A failed or oversized
  // read is kept by the reader and returned when the first block is asked for, which is after the
  // creation, so an empty file remains.
  if (GetParam().second_created) {
    EXPECT_EQ(temp_.read_file("out/2.mp3"), "") << "created, then the kept failure came";
  }
  const std::vector<Json> events = progress_events(events_);
  // When the second file was created, its opening copying event comes last and the first file's
  // final event is the one before it. When its source was refused, no event for it was sent.
  const Json& recorded = events[GetParam().second_created ? events.size() - 2 : events.size() - 1];
  EXPECT_EQ(recorded["currentFile"], "1.mp3");
  EXPECT_EQ(recorded["completedFiles"], 1);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, CopyFilesReadAheadFailure,
    testing::Values(
        ReadAheadFailure{"ChangedSincePlanning",
                         [](FaultInjectingFileSystem&, const TempDir& temp) {
                           // Runs after the plan was made and before the loop starts. The text has
                           // 24 bytes against the planned 1,000, so the size alone gives the
                           // change away.
                           temp.write_file("src/two.mp3", "rewritten after the plan");
                         },
                         "来源文件在准备期间发生变化：two.mp3", false},
        // Reads: one 1-3, its check 4, 5 and 7, with two's only block read
        // ahead as 6.
        ReadAheadFailure{"TheFirstReadFails",
                         [](FaultInjectingFileSystem& fs, const TempDir&) { fs.fail_call(Op::kRead, 6, EIO); },
                         "读取 two.mp3 失败：{}", true},
        ReadAheadFailure{"GrownBeforeItIsRead",
                         [](FaultInjectingFileSystem& fs, const TempDir& temp) {
                           // The source passed its check when it was opened, after read 4, so
                           // growing it only now reaches the later test: 1,004 bytes read against
                           // 1,000 planned.
                           fs.before_call(Op::kRead, 6, [&temp](const Call&) {
                             append_bytes(temp.path("src/two.mp3"), "more");
                           });
                         },
                         "来源文件在复制期间变大：two.mp3", true}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(CopyFilesTest, TheCopyIsFlushedAndItsCacheDroppedBeforeItIsReadBack) {
  temp_.write_file("src/b.mp3", "bytes");
  ASSERT_TRUE(run({plan_item("b.mp3", "out.mp3")}));
  // The exact list fixes the order of steps: source opened, copy created, flushed, cache dropped,
  // and only then reopened by name. The entries before and after it belong to the manifest, whose
  // second sync comes after the check. An extra create, sync, cache drop or open anywhere in the
  // run would fail the test.
  EXPECT_THAT(fs_.log_lines({Op::kCreateFileAt, Op::kSync, Op::kDropCache, Op::kOpenFileAt}),
              ElementsAre("create_file_at m.temp", "sync", "open_file_at m.temp", "create_file_at m.temp",
                          "open_file_at b.mp3", "create_file_at out.mp3", "sync", "drop_cache",
                          "open_file_at out.mp3", "sync", "open_file_at m.temp", "create_file_at m.temp"));
}

TEST_F(CopyFilesTest, ACancelWhileReadingBackLeavesTheCopyUnrecorded) {
  const std::string bytes = pattern_bytes(300'000);
  temp_.write_file("src/b.mp3", bytes);
  // Set just before the first read of the check; the next cancel point
  // sees it.
  fs_.cancel_at(cancel_, Op::kRead, 4);

  Result<void> copied = run({plan_item("b.mp3", "out.mp3")});
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message, "操作已取消。");
  // The copy was complete and flushed before the cancel, so all its bytes are there; only the
  // manifest entry is missing.
  EXPECT_EQ(temp_.read_file("out/out.mp3"), bytes);
  EXPECT_THAT(recorded_outputs(), ElementsAre());
  EXPECT_EQ(progress_events(events_).back()["phase"], "verifying");
  EXPECT_EQ(progress_events(events_).back()["completedFiles"], 0);
}

// The flag is set while the second file is read ahead during the first
// one's read back: the first file's next cancel point sees it.
TEST_F(CopyFilesTest, ACancelWhileTheNextFileIsReadAheadLeavesBothUnrecorded) {
  // Two blocks are needed here: the step ahead after the first check block only opens b.mp3, and
  // the one after the second makes read 6. That read still succeeds and its block is kept, but the
  // flag stops the first file at the top of its loop.
  temp_.write_file("src/a.mp3", pattern_bytes(300'000, 'a'));
  temp_.write_file("src/b.mp3", pattern_bytes(300'000, 'b'));
  // Reads: a 1-3, its check 4, 5 and 7, with b's first block read ahead as 6.
  fs_.cancel_at(cancel_, Op::kRead, 6);

  Result<void> copied = run({plan_item("a.mp3", "a.mp3"), plan_item("b.mp3", "b.mp3")});
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message, "操作已取消。");
  EXPECT_THAT(recorded_outputs(), ElementsAre());
  EXPECT_EQ(temp_.read_file("out/a.mp3"), pattern_bytes(300'000, 'a'));
  EXPECT_FALSE(temp_.exists("out/b.mp3"));
  EXPECT_EQ(progress_events(events_).back()["currentFile"], "a.mp3");
}

TEST_F(CopyFilesTest, ACancelSetBeforeTheLoopCopiesNothing) {
  temp_.write_file("src/b.mp3", "bytes");
  // The flag is set before run(), yet the manifest is still created, as the test does that before
  // calling the loop. The first cancel point comes before the source is opened, so there is no
  // target and not even an opening event.
  cancel_ = true;
  Result<void> copied = run({plan_item("b.mp3", "out.mp3")});
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message, "操作已取消。");
  EXPECT_THAT(temp_.list("out"), ElementsAre("m.json", "m.temp"));
  EXPECT_TRUE(events_.events().empty());
}

}  // namespace
}  // namespace vm::copy
