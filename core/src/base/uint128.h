#pragma once
// An unsigned 128-bit integer (nanoseconds since 1970 do not fit 64 bits in
// the formats that carry them) and its lower-case hexadecimal form.

#include <string>

namespace vm {

__extension__ typedef unsigned __int128 Uint128;

inline std::string to_hex_string(Uint128 value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  if (value == 0) return "0";
  std::string out;
  while (value != 0) {
    out.insert(out.begin(), kDigits[static_cast<unsigned>(value & 0xf)]);
    value >>= 4;
  }
  return out;
}

}  // namespace vm
