#pragma once
// The names a run gives its files. A record's `format` says which scheme
// formed every `to` of the run; new plans use scheme 3, stored runs of
// schemes 1 and 2 are still read, restored and reported. The number in a
// name is the entry's 0-based index + 1. Every finished name must pass the
// Windows file-name test (paths::is_valid_file_name, at most 240 UTF-16
// units), else "maintenance:nameTooLong". Pure functions, any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vm::maintenance {

// Scheme 1: the number zero-padded to the digits of `count` (at least 4),
// " - ", then `base` unchanged ("0001 - Song.mp3").
vm::Result<std::string> dash_numbered_name(std::string_view base, std::uint64_t index,
                                           std::uint64_t count);

// Scheme 2: "jvx_{:06}_xvj_" then `base` after its leading legacy prefixes
// ("jvx_", six digits, "_xvj_", any ASCII case) are removed; a numbered
// "_JVX_" prefix stays ("jvx_000001_xvj_Song.mp3").
vm::Result<std::string> legacy_prefixed_name(std::string_view base, std::uint64_t index);

// Scheme 3: "{:06}_JVX_" then paths::strip_number_prefixes(base)
// ("000001_JVX_Song.mp3"). The preview names every new entry with it.
vm::Result<std::string> prefixed_name(std::string_view base, std::uint64_t index);

// The name of `format` (1, 2 or 3) for entry `index` of `count`;
// "maintenance:invalidRecord" for any other format.
vm::Result<std::string> numbered_name(std::uint32_t format, std::string_view base,
                                      std::uint64_t index, std::uint64_t count);

// The hidden names an entry bears between the passes of apply and of
// restore: ".usb-velmarine-{token}-{index:05}.tmp" and "....undo".
std::string temporary_name(std::string_view token, std::uint64_t index);
std::string undo_name(std::string_view token, std::uint64_t index);

}  // namespace vm::maintenance
