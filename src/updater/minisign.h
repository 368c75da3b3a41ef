#pragma once
// The minisign text forms that the updater reads, and the strict base64
// they travel in.
//
// Public-key file (two lines, each ending in a line feed, the last one
// optional; a carriage return before a line feed is tolerated):
//   untrusted comment: <free text>
//   base64 of 42 bytes: "Ed" (the signature algorithm), the 8-byte key id,
//   the 32-byte Ed25519 public key
//
// Signature file (four lines, under the same line rules):
//   untrusted comment: <free text>
//   base64 of 74 bytes: the algorithm ("ED": the signature is made over the
//   BLAKE2b-512 digest of the file; "Ed", legacy: over the file itself),
//   the 8-byte key id, the 64-byte Ed25519 signature
//   trusted comment: <text>
//   base64 of 64 bytes: the global signature, Ed25519 over the 64 signature
//   bytes followed by the trusted comment's text
//
// The configured public key and a release's signature are each the base64
// of such a file. The verifier goes through OpenSSL (Ed25519, BLAKE2b-512).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vm::updater {

inline constexpr std::string_view kUntrustedCommentPrefix = "untrusted comment: ";
inline constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";

// Standard alphabet (A-Z, a-z, 0-9, "+", "/") with canonical "=" padding:
// the length is a multiple of four, at most two "=" and only at the end,
// and the unused bits of the last character are zero. Nothing else, not
// even white space, is accepted. nullopt on any deviation.
std::optional<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text);
std::string encode_base64(const std::vector<std::uint8_t>& bytes);

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Reads the text form above. nullopt when the comment line is missing or
// does not begin with kUntrustedCommentPrefix, when the key line is not
// strict base64 of 42 bytes beginning "Ed", or when more lines follow.
std::optional<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// The configured update key: white space (Unicode's) removed at both ends,
// strict base64, valid UTF-8, then a minisign public key. Fails with
// "configInvalid" otherwise.
vm::Result<MinisignPublicKey> check_update_key(std::string_view text);

struct MinisignSignature {
  // "ED": made over the BLAKE2b-512 digest; "Ed": over the bytes themselves.
  bool prehashed = true;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  // The text after "trusted comment: ".
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Reads the signature file above. nullopt when a comment line is missing
// or lacks its prefix, when a signature line is not strict base64 of the
// right length, when the algorithm is neither "ED" nor "Ed", or when more
// lines follow.
std::optional<MinisignSignature> parse_minisign_signature(std::string_view text);

// True when `signature` was made with `key` over `message`: the key ids
// are equal, the signature verifies over the message (or its digest), and
// the global signature verifies over the signature and the trusted comment.
bool verify_minisign(std::span<const std::byte> message, const MinisignSignature& signature,
                     const MinisignPublicKey& key);

// The one check of a downloaded installer package, made when the download
// ends and again before every install. `key_text` is read by
// check_update_key; `signature_text` likewise has white space removed at
// both ends, then is strict base64 of valid UTF-8 holding a minisign
// signature. Fails with "verifyFailed" when either text is unreadable or
// the signature does not verify.
vm::Result<void> verify_update_package(std::span<const std::byte> package, std::string_view signature_text,
                                       std::string_view key_text);

}  // namespace vm::updater
