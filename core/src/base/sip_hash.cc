/*
 * Hashes a byte string under a 128-bit key by mixing it, eight bytes at a time, into four 64-bit
 * words of state. After the whole words comes one last word holding the leftover bytes and the
 * length, then four closing rounds. The process key is drawn on first use and kept until exit, so
 * hashes made with it mean nothing to another process.
 */
#include "base/sip_hash.h"

#include <openssl/rand.h>

#include <bit>
#include <cstring>
#include <random>

namespace vm {
namespace {

// The `length` (at most 8) bytes at `at` as a little-endian number.
std::uint64_t load_little_endian(const char* at, std::size_t length) {
  std::uint64_t value = 0;
  // Without the cast to unsigned char, a byte from 0x80 up could be sign-extended and set every
  // higher bit.
  for (std::size_t i = 0; i < length; ++i) value |= std::uint64_t{static_cast<unsigned char>(at[i])} << (8 * i);
  return value;
}

std::uint64_t load_word(const char* at) {
  std::uint64_t word = 0;
  // Copied rather than dereferenced, because the text may start at any alignment.
  std::memcpy(&word, at, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void absorb(std::uint64_t word) {
    v3 ^= word;
    round();
    round();
    v0 ^= word;
  }
};

SipHashKey draw_key() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // OpenSSL could not seed itself: the system's source, through the
    // library's own device.
    std::random_device device;
    for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(device());
  }
  const char* raw = reinterpret_cast<const char*>(bytes.data());
  return {load_little_endian(raw, 8), load_little_endian(raw + 8, 8)};
}

}  // namespace

std::uint64_t sip_hash(const SipHashKey& key, std::string_view bytes) {
  SipState state{key[0] ^ 0x736f6d6570736575u, key[1] ^ 0x646f72616e646f6du, key[0] ^ 0x6c7967656e657261u,
                 key[1] ^ 0x7465646279746573u};
  // With 15 bytes, whole is 8: one word is absorbed here, and the last word takes the other 7
  // bytes with 0x0F on top.
  const std::size_t whole = bytes.size() & ~std::size_t{7};
  for (std::size_t at = 0; at < whole; at += 8) state.absorb(load_word(bytes.data() + at));
  // The last word: the bytes left over, and the length's low byte on top.
  state.absorb(load_little_endian(bytes.data() + whole, bytes.size() - whole) |
               (std::uint64_t{bytes.size() & 0xFF} << 56));
  state.v2 ^= 0xFF;
  for (int i = 0; i < 4; ++i) state.round();
  return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

const SipHashKey& process_sip_hash_key() {
  // Initialization of a function-local static runs once, even when several threads make the first
  // call together.
  static const SipHashKey key = draw_key();
  return key;
}

}  // namespace vm
