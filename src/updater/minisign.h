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
// The configured public key and a release's signature are each the base64
// of such a file. Signatures are read and verified by the download step.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vm::updater {

inline constexpr std::string_view kUntrustedCommentPrefix = "untrusted comment: ";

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

}  // namespace vm::updater
