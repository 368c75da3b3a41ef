/*
 * Checks the write-slot registry through its public calls alone: starts, cancels, closes and
 * releases, told apart by the error text a refused start gives. Each fixture test works on a
 * registry of its own, because closing and poisoning cannot be undone. Guard lifetime steers the
 * tests: a start kept in a named variable holds the slot until release or the end of its scope,
 * while an unnamed one frees it as soon as its statement ends. The last suite runs the request id
 * rule over boundary and bad ids.
 */
#include "operations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vm::app {
namespace {

// A start that should have been refused yields "<started>", which equals none of the refusal
// texts, so the comparison fails with a readable message.
std::string error_of(const vm::Result<OperationGuard>& result) {
  return result ? std::string("<started>") : result.error().message;
}

class OperationsTest : public ::testing::Test {
 protected:
  std::shared_ptr<Operations> ops_ = Operations::create();
};

TEST_F(OperationsTest, OneWriterAtATimeUntilTheGuardIsDropped) {
  auto first = ops_->begin_operation();
  ASSERT_TRUE(first);
  EXPECT_EQ(error_of(ops_->begin_operation()), kBusyText);
  EXPECT_EQ(error_of(ops_->begin_requested_operation("req-1")), kBusyText);

  // Moving the guard into the work keeps the slot taken.
  OperationGuard moved = std::move(*first);
  // The move left the guard inside `first` without a registry, so only `moved` can free the slot,
  // and the destructor of `first` later does nothing.
  EXPECT_EQ(error_of(ops_->begin_operation()), kBusyText);
  moved.release();
  EXPECT_FALSE(moved.holds_slot());
  {
    // No release call here: the closing brace drops the guard, so the start after the block
    // succeeds only if the destructor frees the slot.
    auto second = ops_->begin_operation();
    EXPECT_TRUE(second);
  }
  EXPECT_TRUE(ops_->begin_operation());
}

TEST_F(OperationsTest, EveryStartGetsAFreshFlagAndCancelReachesOnlyTheRunningOne) {
  EXPECT_TRUE(ops_->cancel_operation());  // idle: nothing to do, still a success
  auto first = ops_->begin_requested_operation("op-a");
  ASSERT_TRUE(first);
  EXPECT_FALSE(vm::is_cancelled(first->cancel_flag()));
  // Without an id the running operation is cancelled whatever its id.
  ASSERT_TRUE(ops_->cancel_operation());
  EXPECT_TRUE(vm::is_cancelled(first->cancel_flag()));
  first->release();

  // Released: a cancel now reaches nothing, and the next start is clean.
  ASSERT_TRUE(ops_->cancel_operation());
  auto second = ops_->begin_operation();
  ASSERT_TRUE(second);
  EXPECT_FALSE(vm::is_cancelled(second->cancel_flag()));
}

TEST_F(OperationsTest, CancelWithIdTouchesOnlyTheOperationWithThatId) {
  auto running = ops_->begin_requested_operation("op-a");
  ASSERT_TRUE(running);
  ASSERT_TRUE(ops_->cancel_operation("op-b"));
  // The ids differ, so op-b goes to the remembered ids and the flag of op-a stays false.
  EXPECT_FALSE(vm::is_cancelled(running->cancel_flag()));
  ASSERT_TRUE(ops_->cancel_operation("op-a"));
  EXPECT_TRUE(vm::is_cancelled(running->cancel_flag()));
  running->release();
  // op-b was remembered while op-a ran.
  EXPECT_EQ(error_of(ops_->begin_requested_operation("op-b")), kRequestCancelledText);
}

TEST_F(OperationsTest, CancelWithIdDoesNotReachAnOperationStartedWithoutOne) {
  auto running = ops_->begin_operation();
  ASSERT_TRUE(running);
  // The running operation has no id to match, so op-a is merely remembered for a later start.
  ASSERT_TRUE(ops_->cancel_operation("op-a"));
  EXPECT_FALSE(vm::is_cancelled(running->cancel_flag()));
}

TEST_F(OperationsTest, AnIdCancelledAheadIsUsedUpByTheStartItRefuses) {
  ASSERT_TRUE(ops_->cancel_operation("op-a"));
  ASSERT_TRUE(ops_->cancel_operation("op-a"));  // stored once
  EXPECT_EQ(error_of(ops_->begin_requested_operation("op-a")), kRequestCancelledText);
  EXPECT_FALSE(ops_->is_busy());
  // The refusal above removed the id. Had the second cancel stored it again, this start would be
  // refused too.
  EXPECT_TRUE(ops_->begin_requested_operation("op-a"));
}

TEST_F(OperationsTest, AnIdCancelledAheadIsRefusedAsCancelledEvenWhileAnotherWriteRuns) {
  auto copy = ops_->begin_operation();
  ASSERT_TRUE(copy);
  ASSERT_TRUE(ops_->cancel_operation("op-a"));
  EXPECT_EQ(error_of(ops_->begin_requested_operation("op-a")), kRequestCancelledText);
  // Used up: the same id now meets the busy test like any other.
  EXPECT_EQ(error_of(ops_->begin_requested_operation("op-a")), kBusyText);
  EXPECT_FALSE(vm::is_cancelled(copy->cancel_flag()));
}

TEST_F(OperationsTest, CaseMattersInRequestIds) {
  ASSERT_TRUE(ops_->cancel_operation("op-a"));
  EXPECT_TRUE(ops_->begin_requested_operation("OP-A"));
}

TEST_F(OperationsTest, At64RememberedIdsTheOldestIsDroppedFirst) {
  // Counts 0 to 64, which makes 65 ids: id-0 to id-63 fill the list, and id-64 pushes out id-0.
  for (int i = 0; i <= 64; ++i) ASSERT_TRUE(ops_->cancel_operation("id-" + std::to_string(i)));
  {
    auto oldest = ops_->begin_requested_operation("id-0");
    EXPECT_TRUE(oldest) << "the 65th id should have pushed id-0 out";
  }
  EXPECT_EQ(error_of(ops_->begin_requested_operation("id-1")), kRequestCancelledText);
  // With id-1 and id-64 both still remembered, the overflow dropped one id from the old end and
  // kept the newcomer.
  EXPECT_EQ(error_of(ops_->begin_requested_operation("id-64")), kRequestCancelledText);
}

TEST_F(OperationsTest, ARepeatedCancelDoesNotRefreshAnIdsAge) {
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(ops_->cancel_operation("id-" + std::to_string(i)));
  ASSERT_TRUE(ops_->cancel_operation("id-0"));  // already there: no change
  // The list was full with id-0 still the oldest, so id-64 displaces it. Had the repeated cancel
  // moved id-0 to the back, id-1 would have gone instead and the start below would be refused.
  ASSERT_TRUE(ops_->cancel_operation("id-64"));
  EXPECT_TRUE(ops_->begin_requested_operation("id-0"));
}

TEST_F(OperationsTest, ACloseIsAllowedOnlyWhenIdleAndThenEveryStartIsRefused) {
  {
    auto running = ops_->begin_operation();
    ASSERT_TRUE(running);
    EXPECT_FALSE(ops_->close_if_idle());
  }
  // The refused close left the registry open.
  {
    auto next = ops_->begin_operation();
    EXPECT_TRUE(next);
  }
  EXPECT_TRUE(ops_->close_if_idle());
  EXPECT_EQ(error_of(ops_->begin_operation()), kBusyText);
  // This id was never cancelled, so the start gets the busy text that closing shares with a taken
  // slot.
  EXPECT_EQ(error_of(ops_->begin_requested_operation("op-a")), kBusyText);
  EXPECT_TRUE(ops_->cancel_operation());
  EXPECT_TRUE(ops_->cancel_operation("op-b"));
  // A remembered id is still used up by its start while closing.
  EXPECT_EQ(error_of(ops_->begin_requested_operation("op-b")), kRequestCancelledText);
}

TEST_F(OperationsTest, APoisonedRegistryRefusesWithoutCrashing) {
  auto running = ops_->begin_operation();
  ASSERT_TRUE(running);
  // Poisoned while a guard is out, so that the release further down meets the poisoned lock as
  // well.
  ops_->poison_for_testing();

  EXPECT_EQ(error_of(ops_->begin_operation()), kRegistryUnavailableText);
  EXPECT_EQ(error_of(ops_->begin_requested_operation("op-a")), kRegistryUnavailableText);
  auto cancelled = ops_->cancel_operation();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, kRegistryUnavailableText);
  // The failed cancel never reached the flag, so the operation goes on uncancelled.
  EXPECT_FALSE(vm::is_cancelled(running->cancel_flag()));
  EXPECT_FALSE(ops_->close_if_idle());
  // The id rule is tested before the lock.
  EXPECT_EQ(error_of(ops_->begin_requested_operation("bad id")), kRequestIdInvalidText);
  EXPECT_EQ(ops_->cancel_operation("bad id").error().message, kRequestIdInvalidText);
  // Dropping the guard changes nothing, and nothing crashes.
  running->release();
  EXPECT_EQ(error_of(ops_->begin_operation()), kRegistryUnavailableText);
}

TEST_F(OperationsTest, ConcurrentStartsLetExactlyOneThrough) {
  constexpr int kThreads = 16;
  std::atomic<int> started{0};
  std::atomic<bool> go{false};
  // Keeps the winner's guard alive until every thread has tried; if it were dropped in the thread,
  // the slot would free up and a second start could succeed. Each thread writes only its own
  // element and the vector never grows, so the elements need no lock.
  std::vector<std::optional<OperationGuard>> guards(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      auto guard = ops_->begin_operation();
      if (guard) {
        ++started;
        guards[i].emplace(std::move(*guard));
      }
    });
  }
  // The threads spin until this is set, so that their starts overlap instead of following thread
  // creation one by one.
  go = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(started.load(), 1);
}

struct RequestIdCase {
  std::string label;
  std::string id;
  bool valid;
};

class RequestIdRuleTest : public ::testing::TestWithParam<RequestIdCase> {};

TEST_P(RequestIdRuleTest, StartAndCancelApplyTheSameRule) {
  const auto& param = GetParam();
  EXPECT_EQ(is_valid_request_id(param.id), param.valid);
  auto ops = Operations::create();
  auto cancelled = ops->cancel_operation(param.id);
  auto started = ops->begin_requested_operation(param.id);
  if (param.valid) {
    EXPECT_TRUE(cancelled);
    // The cancel stored the id and the start used it up, so this one text shows that both calls
    // accepted it.
    EXPECT_EQ(error_of(started), kRequestCancelledText);
  } else {
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message, kRequestIdInvalidText);
    EXPECT_EQ(error_of(started), kRequestIdInvalidText);
    EXPECT_FALSE(ops->is_busy());
  }
}

// The labels become part of the test names, hence letters, digits and underscores only. Lengths 80
// and 81 sit on either side of the limit. The nul case passes its length, 4, since a plain literal
// would end at "op", a valid id.
INSTANTIATE_TEST_SUITE_P(
    Ids, RequestIdRuleTest,
    ::testing::Values(RequestIdCase{"uuid", "3f2504e0-4f89-41d3-9a0c-0305e82c3301", true},
                      RequestIdCase{"one_byte", "7", true},
                      RequestIdCase{"eighty_letters", std::string(80, 'Z'), true},
                      RequestIdCase{"eighty_one_bytes", std::string(81, 'a'), false},
                      RequestIdCase{"empty", "", false},
                      RequestIdCase{"underscore", "op_a", false},
                      RequestIdCase{"space", "op a", false},
                      RequestIdCase{"dot", "op.a", false},
                      RequestIdCase{"non_ascii_letter", "op-\xC3\xA9", false},
                      RequestIdCase{"nul_byte", std::string("op\0a", 4), false}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace vm::app
