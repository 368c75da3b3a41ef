#include "paths/quoted_path.h"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

#include "base/unicode.h"

namespace vm::paths {
namespace {

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Characters that are not shown but change how the text around them is
// shown: the directional marks, embeddings, overrides and isolates, which
// can make a name read backwards, and the line and paragraph separators,
// which break a message's line.
bool is_layout_char(char32_t c) {
  return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0x2028 || c == 0x2029;
}

// The characters of some bytes as a quoted path shows them, and where each
// one ends in the shown text, so that the text is cut only between them.
struct Shown {
  std::string text;
  std::vector<std::size_t> ends;

  // The leading characters that fit in `budget` bytes.
  std::string_view leading(std::size_t budget) const {
    std::size_t end = 0;
    for (std::size_t e : ends) {
      if (e > budget) break;
      end = e;
    }
    return std::string_view(text).substr(0, end);
  }
  // The trailing characters that fit in `budget` bytes.
  std::string_view trailing(std::size_t budget) const {
    std::size_t start = 0;
    for (std::size_t k = 0; text.size() - start > budget && k < ends.size(); ++k) start = ends[k];
    return std::string_view(text).substr(start);
  }
};

// The characters of `bytes` as shown: each ill-formed subsequence as
// U+FFFD, a control or layout character as its escape, any other as itself.
Shown shown(std::string_view bytes) {
  Shown result;
  result.text.reserve(bytes.size());
  for (char32_t c : utf8_to_utf32(bytes)) {
    if (is_control_char(c) || is_layout_char(c)) {
      result.text += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c));
    } else {
      append_utf8(result.text, c);
    }
    result.ends.push_back(result.text.size());
  }
  return result;
}

// The two ends of a path around the elision.
std::string cut(std::string_view head, std::string_view tail) {
  std::string out;
  out.reserve(head.size() + kQuotedElision.size() + tail.size());
  out.append(head).append(kQuotedElision).append(tail);
  return out;
}

}  // namespace

std::string quoted_path(std::string_view path) {
  // The shown text is never shorter than the bytes (an escape or U+FFFD
  // takes more room than what it stands for), so a longer text is cut
  // without being shown whole, from slices of its two ends.
  if (path.size() <= kQuotedWholeBytes) {
    Shown whole = shown(path);
    if (whole.text.size() <= kQuotedWholeBytes) return std::move(whole.text);
    return cut(whole.leading(kQuotedEndBytes), whole.trailing(kQuotedEndBytes));
  }
  // Each slice ends or starts at the beginning of a character where the
  // text is well-formed there (a UTF-8 sequence has at most 3 bytes after
  // its first), so no character is shown broken at the cut.
  std::size_t head_end = kQuotedEndBytes;
  for (int k = 0; k < 3 && is_continuation(path[head_end]); ++k) --head_end;
  std::size_t tail_start = path.size() - kQuotedEndBytes;
  for (int k = 0; k < 3 && is_continuation(path[tail_start]); ++k) ++tail_start;
  return cut(shown(path.substr(0, head_end)).leading(kQuotedEndBytes),
             shown(path.substr(tail_start)).trailing(kQuotedEndBytes));
}

}  // namespace vm::paths
