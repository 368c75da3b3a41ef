#pragma once
// UTF-8 / UTF-16 helpers and the case mappings the name rules use.
//
// Texts are UTF-8 in std::string. Windows-style names are measured in UTF-16
// code units (a character above U+FFFF counts 2). "Lower-cased" means the
// Unicode default full lower-case mapping (root locale: final sigma, U+0130
// becomes "i" + U+0307); ASCII folding touches only A-Z / a-z.

#include <cstddef>
#include <string>
#include <string_view>

namespace vm {

bool is_valid_utf8(std::string_view bytes);

// The length of the well-formed UTF-8 sequence that `bytes` begins with (1
// to 4), or 0 where it begins with an ill-formed one or is empty: no
// overlong forms, no surrogates, nothing past U+10FFFF.
std::size_t utf8_sequence_length(std::string_view bytes);

// Appends the UTF-8 of the scalar value `c`; of a surrogate code point, its
// generalized UTF-8 form (0xED and two more bytes), which no UTF-8 reader
// takes.
void append_utf8(std::string& out, char32_t c);

// Whether `c` is a control character: C0 (U+0000 to U+001F), DEL or C1
// (U+007F to U+009F).
constexpr bool is_control_char(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The bytes as UTF-8, each ill-formed subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Requires valid UTF-8 (invalid sequences become U+FFFD).
std::u16string utf8_to_utf16(std::string_view utf8);
std::u32string utf8_to_utf32(std::string_view utf8);
std::string utf32_to_utf8(std::u32string_view text);

bool is_valid_utf16(std::u16string_view units);
// Unpaired surrogates become U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view units);

// Number of UTF-16 code units of a UTF-8 text.
std::size_t utf16_length(std::string_view utf8);

// Unicode default full lower-case mapping (language independent).
std::string unicode_lower(std::string_view utf8);
// Unicode default full upper-case mapping (language independent).
std::string unicode_upper(std::string_view utf8);

// The text without the characters of Unicode's White_Space property at both
// ends (tab to carriage return, space, U+0085, U+00A0, U+3000, ...).
// Ill-formed UTF-8 is not white space and stays.
std::string_view trim_unicode_white_space(std::string_view text);

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace vm
