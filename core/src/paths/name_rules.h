#pragma once
// File-name rules: single names, never whole paths. Pure functions, any
// thread. Names are UTF-8 texts; lengths are in UTF-16 code units (a
// character above U+FFFF counts 2). Prefix tests and cuts are on bytes (all
// prefixes involved are ASCII).
//
// Name parts: a name that is empty, "." or ".." has no stem and no
// extension; otherwise it splits at its last "." unless that is its first
// character (".hidden" is all stem); "a." has the stem "a" and an empty
// extension.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vm::paths {

// True for U+0000..U+001F, U+007F..U+009F and < > : " / \ | ? *.
bool is_forbidden_name_char(char32_t c);

// The text with each forbidden character replaced by "_" (the length in
// characters never changes; ill-formed UTF-8 becomes U+FFFD).
std::string sanitize_name_chars(std::string_view text);

// True when the text before its first "." (the whole text without one),
// ASCII-upper-cased and otherwise unchanged, is CON, PRN, AUX, NUL, CONIN$,
// CONOUT$, COM1-COM9, LPT1-LPT9 or COM/LPT followed by ¹ ² ³. "CON " is not
// reserved here.
bool is_reserved_device_name(std::string_view text);

// True when Windows accepts the name as a file name: not "", "." or "..";
// not ending in a space or "."; its base (as is_reserved_device_name takes
// it, trailing spaces removed) not reserved; at most 240 UTF-16 units; no
// forbidden character; valid UTF-8.
bool is_valid_file_name(std::string_view name);

// Nothing, or "新文件夹名称无效：请使用 1–100 个字符，不含路径分隔符、Windows
// 保留名称或结尾空格/句点。" when the name of a new output folder is empty, "."
// or "..", is only white space (U+3000, U+00A0, U+FEFF and the rest of
// what JavaScript's trim removes), holds a forbidden character, ends in a space or ".", is longer
// than 100 UTF-16 units, or has a reserved base (trailing spaces of the base
// removed, as is_valid_file_name does). Leading spaces and inner dots pass.
// A text longer than 300 bytes (more than 100 units whatever it holds) is
// refused without being read.
Result<void> validate_folder_name(std::string_view name);

// The output name of a copied file. `position` set: numbering on (1-based):
// old numbered prefixes are stripped and "{:06}_JVX_" is put in front.
// Otherwise the name keeps any old prefix. The extension is lower-cased;
// the stem is sanitised, loses trailing dots and spaces ("Track" when
// nothing remains or there is none), gets "_" in front when its base is a
// reserved device name (trailing spaces of the base ignored, so that
// "CON .x.mp3" does not pass as "CON .x.mp3"), and is cut on whole
// characters so that the name is at most 220 UTF-16 units long. Never empty.
std::string output_file_name(std::string_view source_name, std::optional<std::uint64_t> position);

// The name without its leading numbered ("123456_JVX_") and legacy
// ("jvx_123456_xvj_") prefixes, letters in any ASCII case, removed over and
// over; a prefix is removed only when at least one byte follows it.
std::string strip_number_prefixes(std::string_view name);

// True when the name begins with "jvx_", six ASCII digits and "_xvj_"
// (letters in any ASCII case) followed by at least one more byte.
bool matches_legacy_prefix(std::string_view name);

// True when `a` sorts strictly before `b`: by the Unicode-lower-cased texts
// in code point order, then by the texts themselves. Only identical texts
// compare equal ("a.mp3" < "B.mp3", "A.mp3" < "a.mp3").
bool compare_names(std::string_view a, std::string_view b);
// The first key of compare_names (the Unicode-lower-cased text), for callers
// that sort many names: ordering by (name_sort_key(x), x) byte-wise equals
// ordering by compare_names, with one case mapping per name.
std::string name_sort_key(std::string_view text);

// The extension of a single name by the name parts above, without its dot
// ("a.b.MP3" gives "MP3", "a." gives ""); nullopt when the name has none
// (".hidden", "..", "mp3").
std::optional<std::string_view> name_extension(std::string_view name);

// True when the extension of the last component (native grammar) is one of
// mp3, m4a, aac, wav, ogg, wma, aif, aiff, ape, flac, opus, alac, compared
// after ASCII lower-casing. A name beginning with "._" is never audio, but
// that rule is the callers'.
bool is_audio_extension(std::string_view path_or_name);

}  // namespace vm::paths
