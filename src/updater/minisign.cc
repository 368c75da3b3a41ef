#include "minisign.h"

#include <algorithm>

#include "base/unicode.h"

namespace vm::updater {
namespace {

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kPublicKeyBytes = 42;

int base64_value(char c) {
  const std::size_t at = kBase64Alphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Splits off the first line (without its line feed and a carriage return
// before it); `rest` is what follows the line feed.
std::string_view take_line(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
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
  auto decoded = decode_base64_strict(vm::trim_unicode_white_space(text));
  if (!decoded) return vm::fail("configInvalid");
  const std::string_view key_text(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  if (!vm::is_valid_utf8(key_text)) return vm::fail("configInvalid");
  auto key = parse_minisign_public_key(key_text);
  if (!key) return vm::fail("configInvalid");
  return *key;
}

}  // namespace vm::updater
