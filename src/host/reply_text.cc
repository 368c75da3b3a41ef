#include "reply_text.h"

#include "base/unicode.h"

namespace vm::host {
namespace {

void append_escape(std::string& out, char16_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char escape[6] = {'\\', 'u', kHex[(unit >> 12) & 15], kHex[(unit >> 8) & 15], kHex[(unit >> 4) & 15],
                          kHex[unit & 15]};
  out.append(escape, sizeof escape);
}

bool is_ascii(char byte) { return static_cast<unsigned char>(byte) < 0x80; }

}  // namespace

std::optional<std::string> ascii_json(std::string_view json) {
  // First count, so that a text that stays as it is costs no copy. In valid
  // UTF-8 every character beyond ASCII starts with a byte of 0xc0 or more.
  std::size_t ascii = 0;
  std::size_t others = 0;
  for (char byte : json) {
    if (is_ascii(byte)) ++ascii;
    else if (static_cast<unsigned char>(byte) >= 0xc0) ++others;
  }
  if (others == 0 || others * 9 > ascii || !vm::is_valid_utf8(json)) return std::nullopt;

  std::string out;
  out.reserve(ascii + others * 12);
  for (std::size_t at = 0; at < json.size();) {
    std::size_t run = at;
    while (at < json.size() && is_ascii(json[at])) ++at;
    out.append(json.substr(run, at - run));
    run = at;
    while (at < json.size() && !is_ascii(json[at])) ++at;
    for (char16_t unit : vm::utf8_to_utf16(json.substr(run, at - run))) append_escape(out, unit);
  }
  return out;
}

}  // namespace vm::host
