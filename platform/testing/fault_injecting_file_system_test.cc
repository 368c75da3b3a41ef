/*
 * Runs the fault-injecting layer over the real file system in a temporary directory. The tests
 * plan a fault, make a few calls and compare the returned results with the disk as TempDir sees it
 * and with the layer's counters and log. The fixture opens its directory through inner(), so a
 * test's first call on fs_ has number 1. Files written through tmp_ also bypass the layer and can
 * stand for changes made by someone else.
 */
#include "platform/testing/fault_injecting_file_system.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"

namespace platform::test_support {
namespace {

using ::testing::ElementsAre;

// A view, not a copy: the text must outlive the span, as the string literals used here do.
std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span<const char>(text.data(), text.size()));
}

class FaultLayer : public ::testing::Test {
 protected:
  FaultLayer() : fs_(real_file_system()) {
    // Opened through the wrapped layer: set-up is neither counted nor logged.
    auto dir = open_directory_path(fs_.inner(), tmp_.path());
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow. If the open fails, dir_ keeps its default value and the test body still runs.
    EXPECT_TRUE(dir.has_value());
    if (dir) dir_ = std::move(*dir);
  }

  // Members are destroyed in reverse order, so dir_ and fs_ go before the temporary directory they
  // work on.
  TempDir tmp_;
  FaultInjectingFileSystem fs_;
  Handle dir_;
};

struct NthCase {
  const char* label;
  Repeat repeat;
  // Outcome of creating f1 ... f4 (0 = created).
  std::vector<int> outcomes;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of NthCase.
// Without it, failure messages would show the parameter as raw bytes.
void PrintTo(const NthCase& c, std::ostream* os) { *os << c.label; }

class NthCallFailure : public FaultLayer, public ::testing::WithParamInterface<NthCase> {};

TEST_P(NthCallFailure, FailsTheChosenCallsOfTheChosenOperationOnly) {
  fs_.fail_call(Op::kCreateFileAt, 2, ENOSPC, GetParam().repeat);
  std::vector<int> outcomes;
  for (int i = 1; i <= 4; ++i) {
    // Calls of other operations in between neither fail nor move the count.
    ASSERT_TRUE(fs_.stat_at(dir_, "").has_value());
    const std::string name = fmt::format("f{}", i);
    auto file = fs_.create_file_at(dir_, name);
    outcomes.push_back(file ? 0 : file.error().os_code);
    if (!file) {
      EXPECT_EQ(file.error().message, system_error_text(ENOSPC));
      EXPECT_FALSE(tmp_.exists(name)) << "an injected failure must not reach the disk";
    }
  }
  EXPECT_EQ(outcomes, GetParam().outcomes);
  EXPECT_EQ(fs_.calls(Op::kCreateFileAt), 4u);
  EXPECT_EQ(fs_.calls(Op::kStatAt), 4u);
  // Four stats and four creates; the creates that failed by injection are counted as well.
  EXPECT_EQ(fs_.total_calls(), 8u);
}

// The rule names the second create. kOnce matches call 2 alone, so f3 and f4 succeed; kFromThenOn
// matches calls 2, 3 and 4.
INSTANTIATE_TEST_SUITE_P(
    Repeats, NthCallFailure,
    ::testing::Values(NthCase{"once", Repeat::kOnce, {0, ENOSPC, 0, 0}},
                      NthCase{"from_then_on", Repeat::kFromThenOn, {0, ENOSPC, ENOSPC, ENOSPC}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(FaultLayer, CrashFailsEveryCallAfterTheNthMutatingOne) {
  tmp_.write_file("old", "x");
  fs_.crash_after(2);
  ASSERT_TRUE(fs_.stat_at(dir_, "old").has_value());  // not mutating: not counted
  ASSERT_TRUE(fs_.make_directory_at(dir_, "d").has_value());
  EXPECT_FALSE(fs_.crashed());
  auto file = fs_.create_file_at(dir_, "f");  // the second: still made
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(fs_.crashed());

  EXPECT_EQ(fs_.stat_at(dir_, "old").error().os_code, EIO);
  EXPECT_EQ(fs_.write_all(*file, bytes_of("lost")).error().os_code, EIO);
  EXPECT_EQ(fs_.rename_at(dir_, "old", dir_, "new").error().os_code, EIO);
  EXPECT_EQ(fs_.open_root().error().os_code, EIO);
  // These return void, so the refusal cannot be seen by the caller; the layer drops their EIO.
  fs_.drop_cache(*file);
  fs_.start_writeback(*file, 0, 4);
  // "old" is still there and "new" is not: the refused rename did not reach the disk, nor did the
  // write to "f".
  EXPECT_THAT(tmp_.list(), ElementsAre("d", "f", "old"));
  EXPECT_EQ(tmp_.read_file("f"), "");

  fs_.clear_faults();
  EXPECT_FALSE(fs_.crashed());
  EXPECT_TRUE(fs_.rename_at(dir_, "old", dir_, "new").has_value());
}

TEST_F(FaultLayer, TornWriteKeepsOnlyTheFirstBytesOfTheCrashingWrite) {
  // Created through inner(), so the two writes below are mutating calls 1 and 2 and the crash
  // falls on the second.
  auto file = fs_.inner().create_file_at(dir_, "journal");
  ASSERT_TRUE(file.has_value());
  fs_.crash_after(2);
  fs_.tear_crashing_write(3);
  ASSERT_TRUE(fs_.write_all(*file, bytes_of("whole\n")).has_value());  // before the crash point: whole
  auto torn = fs_.write_all(*file, bytes_of("second\n"));
  EXPECT_EQ(torn.error().os_code, EIO);
  EXPECT_TRUE(fs_.crashed());
  EXPECT_EQ(tmp_.read_file("journal"), "whole\nsec");
  std::vector<std::string> asked;
  for (const Call& call : fs_.log()) asked.push_back(call.written);
  EXPECT_THAT(asked, ElementsAre("whole\n", "second\n")) << "the log keeps what each write was asked to write";

  // A crash point on another kind of call tears nothing.
  fs_.clear_faults();
  // clear_faults() keeps the count, which stands at 2 after the two writes. The crash point is
  // therefore 3, and the sync below reaches it.
  fs_.crash_after(fs_.mutating_calls() + 1);
  fs_.tear_crashing_write(0);
  ASSERT_TRUE(fs_.sync(*file).has_value());
  // This write comes after the crash, so enter() refuses it before the tearing code runs; the file
  // stays as it was.
  EXPECT_EQ(fs_.write_all(*file, bytes_of("late")).error().os_code, EIO);
  EXPECT_EQ(tmp_.read_file("journal"), "whole\nsec");
}

// The shape of a crash loop: move the crash point forward until the work
// finishes before it; after each run exactly the first k steps took effect.
TEST(FaultLayerCrashLoop, EachCrashPointKeepsExactlyTheStepsBeforeIt) {
  const std::vector<std::string> steps = {"d1", "d2", "d3"};
  for (std::uint64_t k = 1;; ++k) {
    SCOPED_TRACE(fmt::format("crash point {}", k));
    TempDir tmp;
    FaultInjectingFileSystem fs(real_file_system());
    auto dir = open_directory_path(fs.inner(), tmp.path());
    ASSERT_TRUE(dir.has_value());
    fs.crash_after(k);

    int failed_at = 0;
    for (std::size_t i = 0; i < steps.size() && failed_at == 0; ++i) {
      if (!fs.make_directory_at(*dir, steps[i])) failed_at = static_cast<int>(i) + 1;
    }
    const std::size_t made = std::min<std::size_t>(k, steps.size());
    EXPECT_EQ(tmp.list(), std::vector<std::string>(steps.begin(), steps.begin() + made));
    // With k = 1, d1 is made and d2 fails, so failed_at is 2. With k = 3, the crash falls on d3,
    // which is still made, so nothing fails although crashed() is true. With k = 4, the crash
    // point is not reached and the loop ends.
    EXPECT_EQ(failed_at, k < steps.size() ? static_cast<int>(k) + 1 : 0);
    EXPECT_EQ(fs.crashed(), k <= steps.size());
    if (!fs.crashed()) break;
    // Bounds the loop: if crashed() stayed true by mistake, the test would fail here instead of
    // running on.
    ASSERT_LT(k, 10u);
  }
}

TEST_F(FaultLayer, CancelFlagIsSetAtTheChosenCall) {
  vm::CancelFlag overall{false};
  vm::CancelFlag second_read{false};
  // The first flag counts calls of every kind, the second only reads. One open followed by two
  // reads makes the second read call 3, so both trip on the same call.
  fs_.cancel_at(overall, 3);
  fs_.cancel_at(second_read, Op::kRead, 2);
  tmp_.write_file("song", "abc");
  auto file = fs_.open_file_at(dir_, "song", Access::kRead);  // call 1
  ASSERT_TRUE(file.has_value());
  std::byte one[1];
  ASSERT_TRUE(fs_.read(*file, one).has_value());  // call 2, read 1
  EXPECT_FALSE(overall.load());
  EXPECT_FALSE(second_read.load());

  auto n = fs_.read(*file, one);  // call 3, read 2: both trip, the call goes ahead
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 1u);
  EXPECT_TRUE(overall.load());
  EXPECT_TRUE(second_read.load());
}

TEST_F(FaultLayer, CallbackGrowsASourceBetweenTwoReads) {
  tmp_.write_file("source", "abc");
  std::vector<Call> seen;
  // The first read takes "abc" and leaves the handle at the end of the file. The hook appends
  // before the second read reaches the disk, so that read returns "XYZ" instead of 0, and the
  // third ends the loop.
  fs_.before_call(Op::kRead, 2, [&](const Call& call) {
    seen.push_back(call);
    tmp_.write_file("source", "abcXYZ");
  });
  auto file = fs_.open_file_at(dir_, "source", Access::kRead);
  ASSERT_TRUE(file.has_value());
  std::byte buffer[3];
  std::string content;
  for (;;) {
    auto n = fs_.read(*file, buffer);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    content.append(reinterpret_cast<const char*>(buffer), *n);
  }
  EXPECT_EQ(content, "abcXYZ");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].op, Op::kRead);
  EXPECT_EQ(seen[0].op_number, 2u);
  EXPECT_EQ(seen[0].number, 3u);
}

TEST_F(FaultLayer, CallbackTakesARenameTargetFirst) {
  tmp_.write_file("a", "mine");
  // The target appears after the call has entered the layer but before the inner rename, the gap
  // that a check made by the caller beforehand could not cover.
  fs_.before_call(Op::kRenameAt, kEveryCall, [&](const Call& call) {
    EXPECT_EQ(call.name, "a");
    tmp_.write_file(call.to, "someone else's");
  });
  auto renamed = fs_.rename_at(dir_, "a", dir_, "b");
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error().os_code, EEXIST);
  EXPECT_EQ(tmp_.read_file("a"), "mine");
  EXPECT_EQ(tmp_.read_file("b"), "someone else's");
  // No ", injected" here: the EEXIST came from the real rename meeting the file that the hook
  // wrote.
  EXPECT_THAT(fs_.log_lines(), ElementsAre("rename_at a -> b (EEXIST)"));
}

TEST_F(FaultLayer, LogNamesEveryCallAndHowItEnded) {
  fs_.fail_call(Op::kSync, 1, EIO);
  auto file = fs_.create_file_at(dir_, "x.mp3");
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(fs_.write_all(*file, bytes_of("hello")).has_value());
  ASSERT_TRUE(fs_.seek(*file, 1).has_value());
  std::byte buffer[16];
  // The seek to 1 leaves four of the five bytes of "hello", so the log shows 4 and not the
  // buffer's 16.
  ASSERT_TRUE(fs_.read(*file, buffer).has_value());
  EXPECT_FALSE(fs_.sync(*file).has_value());
  ASSERT_TRUE(fs_.rename_at(dir_, "x.mp3", dir_, "y.mp3").has_value());
  EXPECT_FALSE(fs_.remove_file_at(dir_, "z").has_value());

  EXPECT_THAT(fs_.log_lines(),
              ElementsAre("create_file_at x.mp3", "write_all 5", "seek 1", "read 4",
                          "sync (EIO, injected)", "rename_at x.mp3 -> y.mp3",
                          "remove_file_at z (ENOENT)"));
  EXPECT_THAT(fs_.log_lines({Op::kCreateFileAt, Op::kRenameAt}),
              ElementsAre("create_file_at x.mp3", "rename_at x.mp3 -> y.mp3"));
  // Failed calls count too: the sync that failed by rule and the removal of a file that does not
  // exist. The seek and the read do not.
  EXPECT_EQ(fs_.mutating_calls(), 5u);  // create, write, sync, rename, remove
  const std::vector<Call> log = fs_.log();
  // Entry 4 is the sync stopped by the rule, entry 6 the removal that the real file system
  // refused.
  EXPECT_TRUE(log[4].injected);
  EXPECT_FALSE(log[6].injected);
}

TEST_F(FaultLayer, ListingReadsGoThroughTheLayer) {
  tmp_.write_file("one", "");
  tmp_.write_file("two", "");
  fs_.fail_call(Op::kListNext, 2, EIO);
  auto listing = fs_.list_directory(dir_);
  ASSERT_TRUE(listing.has_value());
  auto first = (*listing)->next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  auto second = (*listing)->next();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().os_code, EIO);
  // The order of a directory listing is not fixed, so the expected name is taken from the entry
  // that came first. The injected failure has no name, as no entry was read.
  EXPECT_THAT(fs_.log_lines(), ElementsAre("list_directory", "list_next " + (*first)->name,
                                           "list_next (EIO, injected)"));
}

TEST_F(FaultLayer, AvailableBytesCanBeFixed) {
  auto real = fs_.inner().available_bytes(dir_);
  ASSERT_TRUE(real.has_value());
  fs_.set_available_bytes(1000);
  EXPECT_EQ(fs_.available_bytes(dir_).value_or(0), 1000u);
  // The rule uses 2 because the fixed answer above was already call 1; the query through inner()
  // was not counted.
  fs_.fail_call(Op::kAvailableBytes, 2, EACCES);
  EXPECT_EQ(fs_.available_bytes(dir_).error().os_code, EACCES);
  fs_.set_available_bytes(std::nullopt);
  // Back to the real figure, so this relies on the disk having more than 1000 bytes free.
  EXPECT_GT(fs_.available_bytes(dir_).value_or(0), 1000u);
}

TEST(FaultLayerOps, EveryOperationHasItsOwnName) {
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < kOpCount; ++i) names.push_back(op_name(static_cast<Op>(i)));
  std::sort(names.begin(), names.end());
  // Sorting puts equal names side by side, so adjacent_find() reaching the end means that no name
  // repeats.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  // The table of names lines up with the enum to its end.
  EXPECT_EQ(op_name(Op::kReplaceFileAt), "replace_file_at");
}

}  // namespace
}  // namespace platform::test_support
