#include "reply_text.h"

#include <cstdint>

namespace vm::host {
namespace {

// Decodes the UTF-8 sequence that starts at `at` (a byte of 0x80 or more);
// the code point, and `at` moved past it, or nullopt when it is malformed
// (a stray continuation byte, a cut or over-long sequence, a surrogate, a
// value beyond U+10FFFF).
std::optional<char32_t> decode(std::string_view text, std::size_t& at) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(at);
  int length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
  if (length == 0 || lead > 0xf4 || at + length > text.size()) return std::nullopt;
  char32_t code = lead & (0x7f >> length);
  for (int k = 1; k < length; ++k) {
    unsigned char next = byte(at + k);
    if ((next & 0xc0) != 0x80) return std::nullopt;
    code = (code << 6) | (next & 0x3f);
  }
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return std::nullopt;
  at += length;
  return code;
}

void append_escape(std::string& out, unsigned unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char escape[6] = {'\\', 'u', kHex[(unit >> 12) & 15], kHex[(unit >> 8) & 15], kHex[(unit >> 4) & 15],
                          kHex[unit & 15]};
  out.append(escape, sizeof escape);
}

}  // namespace

std::optional<std::string> ascii_json(std::string_view json) {
  // First count, so that a text that stays as it is costs no copy.
  std::size_t ascii = 0;
  std::size_t others = 0;
  std::size_t escaped_size = 0;
  for (std::size_t at = 0; at < json.size();) {
    if (static_cast<unsigned char>(json[at]) < 0x80) {
      ++ascii;
      ++at;
      continue;
    }
    auto code = decode(json, at);
    if (!code) return std::nullopt;
    ++others;
    escaped_size += *code >= 0x10000 ? 12 : 6;
  }
  if (others == 0 || others * 9 > ascii) return std::nullopt;

  std::string out;
  out.reserve(ascii + escaped_size);
  for (std::size_t at = 0; at < json.size();) {
    std::size_t run = at;
    while (at < json.size() && static_cast<unsigned char>(json[at]) < 0x80) ++at;
    out.append(json.substr(run, at - run));
    if (at == json.size()) break;
    char32_t code = *decode(json, at);
    if (code >= 0x10000) {
      code -= 0x10000;
      append_escape(out, 0xd800 + (code >> 10));
      append_escape(out, 0xdc00 + (code & 0x3ff));
    } else {
      append_escape(out, code);
    }
  }
  return out;
}

}  // namespace vm::host
