// The signature text of a release, as the manifest gives it: the reader of
// the minisign signature file, parse_minisign_signature, and the package
// check, verify_update_package, over a fixed package and the public key of
// the seeds (made with minisign; the secret key is not kept).
//
// Properties: an accepted signature file, written again from what was read,
// reads as the same signature, whether given as it stands or inside its
// base64; the package check passes only for a text that trims, decodes and
// parses to a signature that verifies with the key, and then fails for the
// package with any one byte changed, and for the signature with another
// trusted comment; every refusal is verifyFailed.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "fuzz_support.h"
#include "minisign.h"

namespace {

using vm::fuzz::require;
using namespace vm::updater;

// The public-key file of the seeds' key pair, base64 as the configuration
// holds it, and the package the seeds sign.
constexpr std::string_view kKeyText =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMjcyRkNEODlFNDc5RjFCQwpSV1M4OFhua2ljMHZKMExxS3lYVnJpUW1q"
    "ZzI5QXJIU284cFhGOTdpR202bjJtWlNoRWRTd0RjZQo=";
constexpr std::string_view kPackage = "USB Velmarine fuzz package\n";

std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text)); }

std::vector<std::uint8_t> concat(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  std::vector<std::uint8_t> out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The signature file of `signature`, with a comment of its own.
std::string file_of(const MinisignSignature& signature) {
  const std::vector<std::uint8_t> algorithm{'E', static_cast<std::uint8_t>(signature.prehashed ? 'D' : 'd')};
  const std::vector<std::uint8_t> line = concat(concat(algorithm, signature.key_id), signature.signature);
  return std::string(kUntrustedCommentPrefix) + "written again\n" + encode_base64(line) + "\n" +
         std::string(kTrustedCommentPrefix) + signature.trusted_comment + "\n" +
         encode_base64({signature.global_signature.begin(), signature.global_signature.end()}) + "\n";
}

bool same(const MinisignSignature& a, const MinisignSignature& b) {
  return a.prehashed == b.prehashed && a.key_id == b.key_id && a.signature == b.signature &&
         a.trusted_comment == b.trusted_comment && a.global_signature == b.global_signature;
}

// The signature file inside a signature text: trimmed, strict base64, UTF-8.
std::optional<std::string> file_in(std::string_view text) {
  auto decoded = decode_base64_strict(vm::trim_unicode_white_space(text));
  if (!decoded) return std::nullopt;
  std::string file(decoded->begin(), decoded->end());
  if (!vm::is_valid_utf8(file)) return std::nullopt;
  return file;
}

void check_file(std::string_view file) {
  auto signature = parse_minisign_signature(file);
  if (!signature) return;
  const std::string again = file_of(*signature);
  auto reread = parse_minisign_signature(again);
  require(reread && same(*reread, *signature), "the signature written again reads as the same signature", again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vm::fuzz::text_of(data, size);
  check_file(text);
  const std::optional<std::string> file = file_in(text);
  if (file) check_file(*file);

  const auto verified = verify_update_package(bytes_of(kPackage), text, kKeyText);
  if (!verified) {
    require(verified.error().message == "verifyFailed", "a refused package is verifyFailed", verified.error().message);
    return 0;
  }
  const auto signature = file ? parse_minisign_signature(*file) : std::nullopt;
  const auto key = check_update_key(kKeyText);
  require(signature && key && verify_minisign(bytes_of(kPackage), *signature, *key),
          "only a readable signature that verifies passes");
  std::string changed(kPackage);
  for (std::size_t i = 0; i < changed.size(); ++i) {
    changed[i] ^= 0x01;
    require(!verify_minisign(bytes_of(changed), *signature, *key), "a changed package fails");
    changed[i] ^= 0x01;
  }
  MinisignSignature other_comment = *signature;
  other_comment.trusted_comment += "x";
  require(!verify_minisign(bytes_of(kPackage), other_comment, *key), "another trusted comment fails");
  return 0;
}
