#include "minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "base/unicode.h"
#include "update_state.h"

namespace vm::updater {
namespace {

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kPublicKeyBytes = 42;
constexpr std::size_t kSignatureLineBytes = 74;
constexpr std::size_t kGlobalSignatureBytes = 64;

int base64_value(char c) {
  const std::size_t at = kBase64Alphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Splits off the first line (without its line feed and the carriage
// returns before it, as minisign itself reads its files); `rest` is what
// follows the line feed.
std::string_view take_line(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  while (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The bytes of a base64 text in a minisign file: strict base64, then valid
// UTF-8 (both files are texts).
std::optional<std::string> decode_text(std::string_view base64) {
  auto decoded = decode_base64_strict(vm::trim_unicode_white_space(base64));
  if (!decoded) return std::nullopt;
  std::string text(decoded->begin(), decoded->end());
  if (!vm::is_valid_utf8(text)) return std::nullopt;
  return text;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

bool ed25519_verifies(const MinisignPublicKey& key, std::span<const std::uint8_t> signature,
                      std::span<const std::byte> message) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  std::unique_ptr<EVP_MD_CTX, MdContextDeleter> context(EVP_MD_CTX_new());
  if (pkey == nullptr || context == nullptr) return false;
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::optional<std::array<std::uint8_t, 64>> blake2b_512(std::span<const std::byte> message) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int length = 0;
  if (EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_blake2b512(), nullptr) != 1 ||
      length != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with('=')) {
    padding = 1;
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int held = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const int value = base64_value(text[i]);
    if (value < 0) return std::nullopt;  // "=" inside, white space, another alphabet
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> held));
      bits &= (1u << held) - 1;
    }
  }
  // Canonical: the bits left over after the last whole byte are zero.
  if (bits != 0) return std::nullopt;
  return out;
}

std::string encode_base64(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16;
    if (n > 1) group |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
    if (n > 2) group |= bytes[i + 2];
    for (std::size_t k = 0; k < 4; ++k) {
      out.push_back(k <= n ? kBase64Alphabet[(group >> (18 - 6 * k)) & 0x3F] : '=');
    }
  }
  return out;
}

std::optional<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  std::string_view rest = text;
  const std::string_view comment = take_line(rest);
  if (!comment.starts_with(kUntrustedCommentPrefix)) return std::nullopt;
  const std::string_view key_line = take_line(rest);
  if (!rest.empty()) return std::nullopt;
  auto bytes = decode_base64_strict(key_line);
  if (!bytes || bytes->size() != kPublicKeyBytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::nullopt;
  MinisignPublicKey key;
  std::copy_n(bytes->begin() + 2, key.key_id.size(), key.key_id.begin());
  std::copy_n(bytes->begin() + 10, key.key.size(), key.key.begin());
  return key;
}

vm::Result<MinisignPublicKey> check_update_key(std::string_view text) {
  auto key_text = decode_text(text);
  auto key = key_text ? parse_minisign_public_key(*key_text) : std::nullopt;
  if (!key) return vm::fail(std::string(error_code_text(UpdateErrorCode::kConfigInvalid)));
  return *key;
}

std::optional<MinisignSignature> parse_minisign_signature(std::string_view text) {
  std::string_view rest = text;
  const std::string_view untrusted = take_line(rest);
  const std::string_view signature_line = take_line(rest);
  const std::string_view trusted = take_line(rest);
  const std::string_view global_line = take_line(rest);
  if (!rest.empty() || !untrusted.starts_with(kUntrustedCommentPrefix) ||
      !trusted.starts_with(kTrustedCommentPrefix)) {
    return std::nullopt;
  }
  auto signature_bytes = decode_base64_strict(signature_line);
  auto global_bytes = decode_base64_strict(global_line);
  if (!signature_bytes || signature_bytes->size() != kSignatureLineBytes || !global_bytes ||
      global_bytes->size() != kGlobalSignatureBytes) {
    return std::nullopt;
  }
  MinisignSignature signature;
  const std::uint8_t first = (*signature_bytes)[0];
  const std::uint8_t second = (*signature_bytes)[1];
  if (first != 'E' || (second != 'D' && second != 'd')) return std::nullopt;
  signature.prehashed = second == 'D';
  auto at = signature_bytes->begin() + 2;
  std::copy_n(at, signature.key_id.size(), signature.key_id.begin());
  std::copy_n(at + signature.key_id.size(), signature.signature.size(), signature.signature.begin());
  signature.trusted_comment = std::string(trusted.substr(kTrustedCommentPrefix.size()));
  std::copy(global_bytes->begin(), global_bytes->end(), signature.global_signature.begin());
  return signature;
}

bool verify_minisign(std::span<const std::byte> message, const MinisignSignature& signature,
                     const MinisignPublicKey& key) {
  if (signature.key_id != key.key_id) return false;
  if (signature.prehashed) {
    auto digest = blake2b_512(message);
    if (!digest || !ed25519_verifies(key, signature.signature, std::as_bytes(std::span(*digest)))) return false;
  } else if (!ed25519_verifies(key, signature.signature, message)) {
    return false;
  }
  // The trusted comment is signed together with the signature, so neither
  // can be changed without the other.
  std::vector<std::byte> global(signature.signature.size() + signature.trusted_comment.size());
  std::copy_n(reinterpret_cast<const std::byte*>(signature.signature.data()), signature.signature.size(),
              global.begin());
  std::copy_n(reinterpret_cast<const std::byte*>(signature.trusted_comment.data()), signature.trusted_comment.size(),
              global.begin() + static_cast<std::ptrdiff_t>(signature.signature.size()));
  return ed25519_verifies(key, signature.global_signature, global);
}

vm::Result<void> verify_update_package(std::span<const std::byte> package, std::string_view signature_text,
                                       std::string_view key_text) {
  auto key = check_update_key(key_text);
  auto text = decode_text(signature_text);
  auto signature = text ? parse_minisign_signature(*text) : std::nullopt;
  if (!key || !signature || !verify_minisign(package, *signature, *key)) {
    return vm::fail(std::string(error_code_text(UpdateErrorCode::kVerifyFailed)));
  }
  return {};
}

}  // namespace vm::updater
