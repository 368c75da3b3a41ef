#pragma once
// File-name rules: single names, never whole paths. Pure functions.
// Lengths are in UTF-16 code units (a character above U+FFFF counts 2).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vm::paths {

bool is_forbidden_name_char(char32_t c);
std::string sanitize_name_chars(std::string_view text);
bool is_reserved_device_name(std::string_view text);
bool is_valid_file_name(std::string_view name);
Result<void> validate_folder_name(std::string_view name);
// `position` set: numbering on (1-based).
std::string output_file_name(std::string_view source_name, std::optional<std::uint64_t> position);
std::string strip_number_prefixes(std::string_view name);
bool matches_legacy_prefix(std::string_view name);
// True when `a` sorts strictly before `b`.
bool compare_names(std::string_view a, std::string_view b);
bool is_audio_extension(std::string_view path_or_name);

}  // namespace vm::paths
