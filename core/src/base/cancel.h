#pragma once
// The cancel flag of one write operation. The operations registry owns it
// (shared, one per operation); engines receive a reference for the whole
// call and only ever read it at their cancel points.

#include <atomic>

namespace vm {

using CancelFlag = std::atomic<bool>;

// A plain relaxed load: the flag carries no data besides itself.
inline bool is_cancelled(const CancelFlag& flag) {
  return flag.load(std::memory_order_relaxed);
}

}  // namespace vm
