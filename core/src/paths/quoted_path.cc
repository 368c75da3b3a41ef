#include "paths/quoted_path.h"

#include <fmt/format.h>

#include <vector>

#include "base/unicode.h"

namespace vm::paths {
namespace {

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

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

// One character (a well-formed UTF-8 sequence) as shown: itself, or the
// escape of a control character.
void append_shown(std::string& out, std::string_view character) {
  const unsigned first = static_cast<unsigned char>(character[0]);
  const unsigned second = character.size() == 2 ? static_cast<unsigned char>(character[1]) : 0;
  if (character.size() == 1 && (first < 0x20 || first == 0x7F)) {
    out += fmt::format("\\u{:04x}", first);
  } else if (character.size() == 2 && first == 0xC2 && second <= 0x9F) {
    // C1: U+0080 to U+009F are C2 followed by 80 to 9F.
    out += fmt::format("\\u{:04x}", second);
  } else {
    out += character;
  }
}

Shown shown(std::string_view bytes) {
  const std::string valid = lossy_utf8(bytes);
  const std::string_view text = valid;
  Shown result;
  result.text.reserve(text.size());
  result.ends.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = utf8_sequence_length(text.substr(i, 4));
    if (length == 0) length = 1;  // cannot happen in lossy_utf8's output
    append_shown(result.text, text.substr(i, length));
    result.ends.push_back(result.text.size());
    i += length;
  }
  return result;
}

}  // namespace

std::string quoted_path(std::string_view path) {
  // The shown text is never shorter than the bytes (an escape or U+FFFD
  // takes more room than what it stands for), so a longer text is cut
  // without being shown whole, from slices of its two ends.
  if (path.size() <= kQuotedWholeBytes) {
    Shown whole = shown(path);
    if (whole.text.size() <= kQuotedWholeBytes) return std::move(whole.text);
    return std::string(whole.leading(kQuotedEndBytes)) + std::string(kQuotedElision) +
           std::string(whole.trailing(kQuotedEndBytes));
  }
  // Each slice ends or starts at the beginning of a character where the
  // text is well-formed there (a UTF-8 sequence has at most 3 bytes after
  // its first), so no character is shown broken at the cut.
  std::size_t head_end = kQuotedEndBytes;
  for (int k = 0; k < 3 && is_continuation(path[head_end]); ++k) --head_end;
  std::size_t tail_start = path.size() - kQuotedEndBytes;
  for (int k = 0; k < 3 && is_continuation(path[tail_start]); ++k) ++tail_start;
  return std::string(shown(path.substr(0, head_end)).leading(kQuotedEndBytes)) + std::string(kQuotedElision) +
         std::string(shown(path.substr(tail_start)).trailing(kQuotedEndBytes));
}

}  // namespace vm::paths
