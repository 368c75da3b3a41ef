#pragma once
// The program's window icon, compiled in from icons/32x32.rgba: 32 × 32
// pixels, RGBA, rows from the top (4,096 bytes). Part of vm_config.

#include <cstdint>
#include <span>

namespace vm::embedded {
extern const std::span<const std::uint8_t> kDefaultWindowIcon;
}
