#pragma once
// The clips' bytes, defined in the source file that clip_generator writes at
// build time. Clip n is kClipData[n - 1]. Only test_clips.cc reads this.

#include <array>
#include <span>

namespace vm::diagnostic::detail {

extern const std::array<std::span<const unsigned char>, 4> kClipData;

}  // namespace vm::diagnostic::detail
