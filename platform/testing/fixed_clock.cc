/*
 * Each reading hands out the stored time and then moves it on by the step, both under one mutex,
 * so concurrent readers cannot share a step.
 */
#include "platform/testing/fixed_clock.h"

#include <utility>

namespace platform::test_support {

FixedClock::FixedClock(vm::Uint128 now_ns, vm::Uint128 step_ns) : now_ns_(now_ns), step_ns_(step_ns) {}

vm::Result<vm::Uint128> FixedClock::unix_time_ns() {
  std::lock_guard lock(mutex_);
  ++readings_;
  // The reading is already counted here, but the time stays where it was.
  if (failure_) return vm::fail(*failure_);
  const vm::Uint128 now = now_ns_;
  now_ns_ += step_ns_;
  return now;
}

void FixedClock::set(vm::Uint128 now_ns) {
  std::lock_guard lock(mutex_);
  now_ns_ = now_ns;
  failure_.reset();
}

void FixedClock::fail_with(std::string message) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(message);
}

std::uint64_t FixedClock::readings() const {
  std::lock_guard lock(mutex_);
  return readings_;
}

}  // namespace platform::test_support
