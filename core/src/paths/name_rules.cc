/*
 * Judges file and folder names against Windows naming rules, and builds, orders and classifies
 * names. The validators refuse a bad name, while the output builder repairs one using the same
 * helpers for reserved bases and forbidden characters. To build a name, it strips old number
 * prefixes if a new position is given, splits off the extension, repairs the stem, then cuts the
 * stem to what the prefix and extension leave of the length limit. Lengths count UTF-16 units,
 * although the text is UTF-8. Nothing is kept between calls; the only shared data are constant
 * tables and limits.
 */
#include "paths/name_rules.h"

#include <fmt/format.h>

#include <array>

#include "base/unicode.h"
#include "paths/native_path.h"
#include "paths/path_messages.h"

namespace vm::paths {
namespace {

constexpr std::size_t kMaxFileNameUnits = 240;
constexpr std::size_t kMaxFolderNameUnits = 100;
// The most bytes of valid UTF-8 that one UTF-16 unit of its text stands for.
constexpr std::size_t kMaxUtf8BytesPerUnit = 3;
constexpr std::size_t kMaxOutputNameUnits = 220;
constexpr std::string_view kDefaultStem = "Track";

// Entries must be upper case, because is_reserved_base compares them with an upper-cased base. The
// array size must match the list: a larger one would add empty entries, and those would match the
// empty base of a name like ".mp3".
constexpr std::array<std::string_view, 30> kReservedNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "CONIN$", "CONOUT$", "COM1", "COM2", "COM3", "COM4",
    "COM5", "COM6", "COM7", "COM8", "COM9",   "LPT1",    "LPT2", "LPT3", "LPT4", "LPT5",
    "LPT6", "LPT7", "LPT8", "LPT9", "COM¹",   "COM²",    "COM³", "LPT¹", "LPT²", "LPT³",
};

// Lower case and without the dot, the form is_audio_extension compares against.
constexpr std::array<std::string_view, 12> kAudioExtensions = {
    "mp3", "m4a", "aac", "wav", "ogg", "wma", "aif", "aiff", "ape", "flac", "opus", "alac",
};

// Both views point into the text given to split_name, which must outlive them. "a." has an empty
// extension, while "a" has none.
struct NameParts {
  std::string_view stem;
  std::optional<std::string_view> extension;
};

// Splits at the last dot, so "a.b.mp3" gives "a.b" and "mp3". A leading dot does not start an
// extension: ".mp3" is all stem.
std::optional<NameParts> split_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return NameParts{name, std::nullopt};
  return NameParts{name.substr(0, dot), name.substr(dot + 1)};
}

// Stops at the first dot, unlike split_name: "CON.tar.gz" gives "CON". Without a dot, find returns
// npos and substr yields the whole text.
std::string_view base_of(std::string_view text) { return text.substr(0, text.find('.')); }

// The result is always a leading slice of `text`, so output_file_name can use its size to shorten
// the string in place.
std::string_view trim_trailing(std::string_view text, std::string_view chars) {
  const std::size_t last = text.find_last_not_of(chars);
  return last == std::string_view::npos ? text.substr(0, 0) : text.substr(0, last + 1);
}

bool is_reserved_base(std::string_view base) {
  const std::string upper = ascii_upper(base);
  for (std::string_view reserved : kReservedNames) {
    if (upper == reserved) return true;
  }
  return false;
}

// The reserved test Windows applies when it opens a name: trailing spaces of
// the base do not save it ("CON .mp3" names the console).
bool has_reserved_base_ignoring_spaces(std::string_view text) {
  return is_reserved_base(trim_trailing(base_of(text), " "));
}

bool holds_forbidden_char(std::string_view text) {
  for (char32_t c : utf8_to_utf32(text)) {
    if (is_forbidden_name_char(c)) return true;
  }
  return false;
}

bool ends_with_space_or_dot(std::string_view text) {
  return !text.empty() && (text.back() == ' ' || text.back() == '.');
}

// White space as the page's folder-name check counts it (the characters
// that JavaScript's String.prototype.trim removes): a name made only of
// these looks empty, whatever it is made of.
bool is_white_space(char32_t c) {
  switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_only_white_space(std::string_view text) {
  for (char32_t c : utf8_to_utf32(text)) {
    if (!is_white_space(c)) return false;
  }
  return true;
}

// True for empty text; the callers check the length first and pass six-character slices.
bool all_ascii_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The longest leading run of whole characters whose UTF-16 length is at most
// `budget`; a character above U+FFFF is kept whole or dropped.
std::string cut_to_units(std::string_view text, std::size_t budget) {
  std::string out;
  std::size_t used = 0;
  for (char32_t c : utf8_to_utf32(text)) {
    const std::size_t units = c >= 0x10000 ? 2 : 1;
    // Stops at the first character that does not fit instead of trying shorter ones after it, so
    // the result stays a true prefix. With budget 3, "ab" followed by a two-unit character gives
    // "ab".
    if (used + units > budget) break;
    used += units;
    out += utf32_to_utf8(std::u32string_view(&c, 1));
  }
  return out;
}

}  // namespace

bool is_forbidden_name_char(char32_t c) {
  if (is_control_char(c)) return true;
  switch (c) {
    case U'<':
    case U'>':
    case U':':
    case U'"':
    case U'/':
    case U'\\':
    case U'|':
    case U'?':
    case U'*':
      return true;
    default:
      return false;
  }
}

std::string sanitize_name_chars(std::string_view text) {
  std::u32string chars = utf8_to_utf32(text);
  for (char32_t& c : chars) {
    if (is_forbidden_name_char(c)) c = U'_';
  }
  return utf32_to_utf8(chars);
}

// Compares the base exactly as it stands, so "con.mp3" matches but "CON .mp3", whose base is "CON
// ", does not. The validators trim those spaces first.
bool is_reserved_device_name(std::string_view text) { return is_reserved_base(base_of(text)); }

bool is_valid_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (!is_valid_utf8(name)) return false;
  if (ends_with_space_or_dot(name)) return false;
  if (has_reserved_base_ignoring_spaces(name)) return false;
  if (utf16_length(name) > kMaxFileNameUnits) return false;
  return !holds_forbidden_char(name);
}

Result<void> validate_folder_name(std::string_view name) {
  // Every character takes at most 3 bytes of UTF-8 per UTF-16 unit it counts
  // (4 bytes for 2 units above U+FFFF), so a longer text is refused here,
  // whatever else it holds, before any check reads it: a name of millions
  // of bytes costs nothing.
  if (name.size() > kMaxUtf8BytesPerUnit * kMaxFolderNameUnits) return fail(std::string(kBadFolderName));
  // Validity of the UTF-8 is settled before the checks that decode the text. The exact length test
  // is still needed after the byte cap: 101 ASCII letters pass the 300-byte cap and fail here.
  const bool valid = !name.empty() && name != "." && name != ".." && is_valid_utf8(name) &&
                     !is_only_white_space(name) && !holds_forbidden_char(name) && !ends_with_space_or_dot(name) &&
                     utf16_length(name) <= kMaxFolderNameUnits &&
                     !has_reserved_base_ignoring_spaces(name);
  if (!valid) return fail(std::string(kBadFolderName));
  return {};
}

// With position 7, "000001_JVX_Song.MP3" becomes "000007_JVX_Song.mp3". Without a position, an
// existing prefix stays as part of the stem.
std::string output_file_name(std::string_view source_name, std::optional<std::uint64_t> position) {
  const std::string name = position ? strip_number_prefixes(source_name) : std::string(source_name);
  const std::optional<NameParts> parts = split_name(name);

  const std::string extension =
      parts && parts->extension ? unicode_lower(*parts->extension) : std::string();
  // A name that cannot be split (empty, "." or "..") takes the default stem.
  std::string stem = sanitize_name_chars(parts ? parts->stem : kDefaultStem);
  stem.resize(trim_trailing(stem, ". ").size());
  // A stem made only of dots and spaces is empty after the trim.
  if (stem.empty()) stem = kDefaultStem;
  if (has_reserved_base_ignoring_spaces(stem)) stem = "_" + stem;

  const std::string prefix = position ? fmt::format("{:06}_JVX_", *position) : std::string();
  const std::string extension_part = extension.empty() ? std::string() : "." + extension;
  const std::size_t fixed = utf16_length(prefix) + utf16_length(extension_part);
  // For position 7 and "mp3", the prefix takes 11 units and ".mp3" takes 4, leaving 205 for the
  // stem. The comparison keeps the unsigned subtraction from wrapping round when the fixed parts
  // alone reach the limit.
  const std::size_t budget = fixed >= kMaxOutputNameUnits ? 0 : kMaxOutputNameUnits - fixed;
  return prefix + cut_to_units(stem, budget) + extension_part;
}

// Loops because prefixes can be stacked in either form: "000001_JVX_JVX_000002_XVJ_a.mp3" loses 11
// bytes, then 15, leaving "a.mp3".
std::string strip_number_prefixes(std::string_view name) {
  for (;;) {
    // Asking for 12 bytes, one more than the prefix, means a name that is nothing but a prefix is
    // kept and the result is not emptied.
    if (name.size() >= 12 && all_ascii_digits(name.substr(0, 6)) &&
        ascii_iequals(name.substr(6, 5), "_jvx_")) {
      name.remove_prefix(11);
    } else if (matches_legacy_prefix(name)) {
      name.remove_prefix(15);
    } else {
      return std::string(name);
    }
  }
}

bool matches_legacy_prefix(std::string_view name) {
  return name.size() >= 16 && ascii_iequals(name.substr(0, 4), "jvx_") &&
         all_ascii_digits(name.substr(4, 6)) && ascii_iequals(name.substr(10, 5), "_xvj_");
}

std::string name_sort_key(std::string_view text) { return unicode_lower(text); }

// Names with equal keys fall back to byte order, so only identical names tie and the order is the
// same on every run: "Song" comes before "song".
bool compare_names(std::string_view a, std::string_view b) {
  const std::string ka = name_sort_key(a);
  const std::string kb = name_sort_key(b);
  if (ka != kb) return ka < kb;
  return a < b;
}

// The view points into `name`.
std::optional<std::string_view> name_extension(std::string_view name) {
  const std::optional<NameParts> parts = split_name(name);
  return parts ? parts->extension : std::nullopt;
}

bool is_audio_extension(std::string_view path_or_name) {
  // Only the last path component is examined, so a dot in a folder's name does not count as an
  // extension.
  const std::optional<std::string_view> name = path_file_name(path_or_name);
  if (!name) return false;
  const std::optional<std::string_view> raw = name_extension(*name);
  if (!raw || !is_valid_utf8(*raw)) return false;
  const std::string extension = ascii_lower(*raw);
  for (std::string_view audio : kAudioExtensions) {
    if (extension == audio) return true;
  }
  return false;
}

}  // namespace vm::paths
