#include "base/sip_hash.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdint>
#include <string>

namespace vm {
namespace {

// The key of the reference's vectors: the bytes 0 to 15.
constexpr SipHashKey kReferenceKey{0x0706050403020100u, 0x0f0e0d0c0b0a0908u};

// The bytes 0, 1, ..., `length` - 1: the reference's messages.
std::string counting_bytes(std::size_t length) {
  std::string bytes;
  for (std::size_t i = 0; i < length; ++i) bytes += static_cast<char>(i);
  return bytes;
}

// OpenSSL's own SipHash-2-4 with 8 bytes of output, read little-endian.
std::uint64_t openssl_sip_hash(std::string_view bytes) {
  std::array<unsigned char, 16> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i);
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
  std::size_t size = 8;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  std::array<unsigned char, 8> out{};
  std::size_t written = 0;
  const bool done = EVP_MAC_init(context, key.data(), key.size(), params) == 1 &&
                    EVP_MAC_update(context, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1 &&
                    EVP_MAC_final(context, out.data(), &written, out.size()) == 1;
  EVP_MAC_CTX_free(context);
  EVP_MAC_free(mac);
  EXPECT_TRUE(done && written == 8);
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value |= std::uint64_t{out[i]} << (8 * i);
  return value;
}

// The reference's figures, and OpenSSL's for every length of a whole word
// and of each part of one, so that no leftover byte is dropped or read
// twice (a dropped one would make keys that differ there collide).
TEST(SipHash, IsTheReferenceSipHash24) {
  EXPECT_EQ(sip_hash(kReferenceKey, ""), 0x726fdb47dd0e0e31u);
  EXPECT_EQ(sip_hash(kReferenceKey, counting_bytes(15)), 0xa129ca6149be45e5u);
  for (std::size_t length = 0; length <= 64; ++length) {
    EXPECT_EQ(sip_hash(kReferenceKey, counting_bytes(length)), openssl_sip_hash(counting_bytes(length))) << length;
  }
  // The length counts: a key that ends in NULs is not the shorter key.
  EXPECT_NE(sip_hash(kReferenceKey, std::string(3, '\0')), sip_hash(kReferenceKey, std::string(2, '\0')));
}

}  // namespace
}  // namespace vm
