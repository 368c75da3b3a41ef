#pragma once
// A Clock for tests: it reports a time the test chooses, optionally moving
// on by a fixed step after each reading, or fails as a clock set before 1970
// does.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/uint128.h"
#include "platform/clock.h"

namespace platform::test_support {

class FixedClock final : public Clock {
 public:
  // Starts at `now_ns` nanoseconds since 1970; every reading advances the
  // time by `step_ns` afterwards (0 keeps it still).
  explicit FixedClock(vm::Uint128 now_ns, vm::Uint128 step_ns = 0);

  // The current time, then advanced by the step; or the error set by
  // fail_with(). Thread-safe.
  vm::Result<vm::Uint128> unix_time_ns() override;

  void set(vm::Uint128 now_ns);
  // Every later reading fails with `message` until set() is called.
  void fail_with(std::string message);
  // Number of readings so far, failed ones included.
  std::uint64_t readings() const;

 private:
  mutable std::mutex mutex_;
  vm::Uint128 now_ns_;
  vm::Uint128 step_ns_;
  std::optional<std::string> failure_;
  std::uint64_t readings_ = 0;
};

}  // namespace platform::test_support
