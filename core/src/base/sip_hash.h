#pragma once
// SipHash-2-4 (Aumasson and Bernstein), a hash keyed with 128 secret bits,
// for tables whose keys come from outside the program: whoever does not
// know the key cannot choose keys that collide, or that crowd into one part
// of a table, any better than by chance, so a table of them stays as fast
// as a table of random keys. (An unkeyed hash, or a seeded one of the
// Murmur kind, has collisions that hold whatever the seed: keys built for
// them make every lookup look through every key.)

#include <array>
#include <cstdint>
#include <string_view>

namespace vm {

using SipHashKey = std::array<std::uint64_t, 2>;

// The SipHash-2-4 of `bytes` under `key` (its first 8 bytes k0 and the
// next k1, each read little-endian, as the reference has them). Any thread.
std::uint64_t sip_hash(const SipHashKey& key, std::string_view bytes);

// This process's own key, drawn once from a cryptographic random source
// at the first call and never told. Any thread.
const SipHashKey& process_sip_hash_key();

}  // namespace vm
