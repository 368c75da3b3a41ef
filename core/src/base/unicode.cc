/*
 * Converts text between UTF-8, UTF-16 and UTF-32, checks it, changes its case and trims it. UTF-8
 * is read through decode_at, which reports ill-formed input as a negative value; each caller then
 * decides whether to reject it, keep it or turn it into U+FFFD. Output in UTF-8 is built by
 * append_utf8, which does no checking, so callers replace bad values first. The Unicode case
 * mappings repair their input before handing it to ICU, and fall back to the ASCII versions on
 * failure.
 */
#include "base/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace vm {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i` and advances past it; an ill-formed sequence
// yields a negative value and is passed over up to the end of its maximal
// subpart (ICU's U8_NEXT rule).
UChar32 decode_at(std::string_view s, std::size_t& i) {
  UChar32 c = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  // ICU's macro works on int32_t offsets, so the text must be shorter than 2^31 bytes.
  int32_t index = static_cast<int32_t>(i);
  U8_NEXT(p, index, static_cast<int32_t>(s.size()), c);
  i = static_cast<std::size_t>(index);
  return c;
}

// The same, with U+FFFD for an ill-formed sequence.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const UChar32 c = decode_at(s, i);
  return c < 0 ? kReplacement : static_cast<char32_t>(c);
}

// Lets a unique_ptr close the ICU map when its thread ends.
struct CaseMapDeleter {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

}  // namespace

// The first byte tells the length and each later byte carries six bits. U+20AC takes the
// three-byte branch: 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::size_t utf8_sequence_length(std::string_view bytes) {
  if (bytes.empty()) return 0;
  std::size_t end = 0;
  // No sequence is longer than four bytes, so the cut cannot change the answer. The sign has to be
  // tested because `end` moves past ill-formed bytes too.
  return decode_at(bytes.substr(0, 4), end) < 0 ? 0 : end;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    if (decode_at(bytes, i) < 0) return false;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // A replacement takes three bytes and may stand for a single one, so the result can outgrow this
  // reserve; the string then reallocates.
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) append_utf8(out, next_code_point(bytes, i));
  return out;
}

std::u32string utf8_to_utf32(std::string_view utf8) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is an upper bound.
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) out.push_back(next_code_point(utf8, i));
  return out;
}

std::string utf32_to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
    append_utf8(out, c);
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const char32_t c = next_code_point(utf8, i);
    if (c >= 0x10000) {
      // U+1F600 leaves v = 0xF600: the upper ten bits, 0x3D, give D83D and the lower ten, 0x200,
      // give DE00.
      const char32_t v = c - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

bool is_valid_utf16(std::u16string_view units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      // The bounds test comes first, so a high surrogate at the very end is rejected without
      // reading past it.
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

std::string utf16_to_utf8_lossy(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // The reverse of the split in utf8_to_utf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // U+1F600.
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // Only this one unit is used up, so D83D 0041 becomes U+FFFD followed by "A".
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

// Equals the size of what utf8_to_utf16 returns, without building it; an ill-formed sequence
// counts 1, as its U+FFFD does.
std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < utf8.size()) units += next_code_point(utf8, i) >= 0x10000 ? 2 : 1;
  return units;
}

namespace {

using Utf8CaseMapping = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

// One of ICU's full case mappings of the root locale ("": language
// independent) over lossy UTF-8; `fallback` where ICU fails.
std::string case_mapped(std::string_view utf8, Utf8CaseMapping mapping,
                        std::string (*fallback)(std::string_view)) {
  // Opened at a thread's first call and reused by its later ones, for both lower and upper case.
  thread_local std::unique_ptr<UCaseMap, CaseMapDeleter> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapDeleter>(ucasemap_open("", 0, &status));
  }();
  const std::string input = lossy_utf8(utf8);
  // A full mapping can lengthen text: U+0130 has two bytes, its lower-case form three. The 16
  // spare bytes often spare a second attempt.
  std::string out(input.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = mapping(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                   input.data(), static_cast<int32_t>(input.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the length it needs, so the second attempt has a buffer that fits,
      // with one byte for the closing NUL.
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return fallback(input);
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return fallback(input);
}

}  // namespace

std::string unicode_lower(std::string_view utf8) {
  return case_mapped(utf8, &ucasemap_utf8ToLower, &ascii_lower);
}

std::string unicode_upper(std::string_view utf8) {
  return case_mapped(utf8, &ucasemap_utf8ToUpper, &ascii_upper);
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = std::string_view::npos;
  std::size_t end = 0;
  // Scans forward once. The first character that is not white space fixes `begin`, and each such
  // character moves `end` past itself, so inner spaces survive: " a b " ends with begin 1 and end
  // 4.
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const UChar32 c = decode_at(text, i);
    if (c >= 0 && u_isUWhiteSpace(c)) continue;
    if (begin == std::string_view::npos) begin = start;
    end = i;
  }
  // Nothing but white space, or no text: the empty result still points at the end of `text`.
  if (begin == std::string_view::npos) return text.substr(text.size());
  return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // The bytes of a multi-byte UTF-8 character all lie outside A-Z, so such characters pass
    // through whole.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A-Z is folded, so any other bytes, accented letters included, must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace vm
