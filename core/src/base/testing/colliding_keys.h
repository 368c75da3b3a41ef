#pragma once
// Keys built to collide under the C++ library's unkeyed string hash
// (std::hash of a string in libstdc++, a 64-bit Murmur hash with a fixed
// seed), for tests and benchmarks of whatever indexes keys from outside.
//
// Each block of 8 bytes enters that hash as data(block) = mix(block * m) *
// m, a bijection, xored into the state, which is then multiplied by the odd
// m. Two pairs of blocks whose data differ in the top bit alone leave the
// state the same after the second block whatever the state was before (the
// top bit's difference survives the multiplication unchanged and is then
// xored away), so each 16-byte chunk can be written two ways, and keys of
// k chunks give 2^k texts of one hash, whatever the seed (blocks are read
// as the hash reads them on a little-endian machine). Each is UTF-8 that a
// JSON string holds as it is, without an escape.

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace vm::testing {

class CollidingKeys {
 public:
  // Keys of `chunks` chunks (16 bytes each): up to 2^chunks of them.
  explicit CollidingKeys(std::size_t chunks) {
    std::uint64_t seed = 0x9E3779B97F4A7C15u;
    for (std::size_t i = 0; i < chunks; ++i) {
      Chunk chunk;
      for (std::size_t half = 0; half < 2; ++half) {
        const auto [plain, flipped] = block_pair(seed);
        std::memcpy(chunk[0].data() + 8 * half, &plain, 8);
        std::memcpy(chunk[1].data() + 8 * half, &flipped, 8);
      }
      chunks_.push_back(chunk);
    }
  }

  // The key numbered `index`, which picks each chunk's way by one bit.
  std::string key(std::uint64_t index) const {
    std::string key;
    key.reserve(16 * chunks_.size());
    for (std::size_t i = 0; i < chunks_.size(); ++i) {
      const auto& way = chunks_[i][(index >> i) & 1];
      key.append(way.data(), way.size());
    }
    return key;
  }

 private:
  using Chunk = std::array<std::array<char, 16>, 2>;
  static constexpr std::uint64_t kMul = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;

  static std::uint64_t mix(std::uint64_t v) { return v ^ (v >> 47); }  // its own inverse
  static std::uint64_t data(std::uint64_t block) { return mix(block * kMul) * kMul; }
  static std::uint64_t inverse_of_mul() {
    std::uint64_t inverse = kMul;
    for (int i = 0; i < 6; ++i) inverse *= 2 - kMul * inverse;
    return inverse;
  }
  static std::uint64_t block_of(std::uint64_t value) {
    const std::uint64_t inverse = inverse_of_mul();
    return mix(value * inverse) * inverse;
  }
  // Whether the 8 bytes of `block` are characters that a JSON string holds
  // as they are: printable ASCII but the quotation mark and the backslash,
  // or whole UTF-8 sequences of two to four bytes.
  static bool json_safe(std::uint64_t block) {
    unsigned char bytes[8];
    std::memcpy(bytes, &block, 8);
    for (int at = 0; at < 8;) {
      const unsigned char lead = bytes[at];
      int length = 0;
      if (lead >= 0x20 && lead <= 0x7E) {
        if (lead == '"' || lead == '\\') return false;
        length = 1;
      } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
      } else if (lead >= 0xE1 && lead <= 0xEC) {
        length = 3;  // no overlong form, no surrogate
      } else if (lead >= 0xF1 && lead <= 0xF3) {
        length = 4;  // neither overlong nor past U+10FFFF
      } else {
        return false;
      }
      if (at + length > 8) return false;
      for (int i = 1; i < length; ++i) {
        if ((bytes[at + i] & 0xC0) != 0x80) return false;
      }
      at += length;
    }
    return true;
  }
  static std::uint64_t next(std::uint64_t& state) {  // splitmix64
    std::uint64_t z = (state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }
  // Two JSON-safe blocks whose data differ in the top bit alone. The
  // second is the first plus 2^63 and a fixed amount, so the last bytes of
  // the two are never both ASCII: the first ends in a character of two or
  // three bytes, whose last byte (a continuation byte) may come out ASCII
  // in the second, and the search looks for a second sound throughout.
  static std::pair<std::uint64_t, std::uint64_t> block_pair(std::uint64_t& state) {
    for (;;) {
      const std::uint64_t random = next(state);
      const int tail = random & 1 ? 2 : 3;
      std::uint64_t plain = 0;
      for (int i = 0; i < 8 - tail; ++i) plain |= std::uint64_t{0x23 + (next(state) % 0x5A)} << (8 * i);
      const std::uint64_t lead = tail == 2 ? 0xC2 + next(state) % 30 : 0xE1 + next(state) % 12;
      plain |= lead << (8 * (8 - tail));
      for (int i = 9 - tail; i < 8; ++i) plain |= std::uint64_t{0x80 + (next(state) % 0x40)} << (8 * i);
      if (!json_safe(plain)) continue;
      const std::uint64_t flipped = block_of(data(plain) ^ (std::uint64_t{1} << 63));
      if (json_safe(flipped)) return {plain, flipped};
    }
  }

  std::vector<Chunk> chunks_;
};

}  // namespace vm::testing
