#pragma once
// Time and process identity, behind an interface so tests can fix them.

#include <cstdint>

#include "base/result.h"
#include "base/uint128.h"

namespace platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Nanoseconds since 1970-01-01 00:00:00 UTC; an error when the system
  // clock lies before 1970.
  virtual vm::Result<vm::Uint128> unix_time_ns() = 0;
};

Clock& system_clock();

// The calling process's id.
std::uint32_t current_process_id();

}  // namespace platform
