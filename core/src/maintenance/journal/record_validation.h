#pragma once
// Which records are acceptable: the rule for the relative paths records
// store, and the full consistency test a Record must pass both when a
// preview builds it and when a stored record.json is loaded. Every refusal
// is "maintenance:{code}" of the first rule that fails; nothing is changed
// or kept. Case-blind comparisons use the Unicode default full lower-case
// mapping of the whole text. Pure functions, any thread.

#include <string_view>

#include "base/result.h"
#include "maintenance/journal/records.h"

namespace vm::maintenance {

// Limits of a record.
inline constexpr std::size_t kMaxRecordPathBytes = 16384;
inline constexpr std::size_t kMaxEntries = 10000;
inline constexpr std::size_t kMaxTokenBytes = 80;

// The name of the journal folder inside a maintained folder.
inline constexpr std::string_view kMaintenanceFolderName = ".usb-velmarine-maintenance";

// A stored relative path: 1 to 16,384 bytes; not rooted; split at every "\"
// and "/", no piece empty (no leading, trailing or doubled separator), ".",
// "..", or the maintenance folder's name in any ASCII case; no ":" (so no
// drive prefix) and no NUL. Otherwise invalidRecord.
vm::Result<void> check_record_path(std::string_view path);

// True for exactly 64 digits 0-9 and a-f: the form of a stored SHA-256.
bool is_lower_hex_digest(std::string_view digest);

// Nothing, or the first refusal: invalidRecord for a broken rule (format,
// entry count, token form, stored paths, one folder per entry, valid audio
// file names, the scheme's name as `to`, the hidden names of the token and
// index, the digest form, the root's volume, case-blind uniqueness of from,
// to, hidden names and identities, hidden names apart from every from and
// to); invalidPath for a stored name that is missing or not UTF-8;
// nameTooLong when the scheme cannot form the name.
vm::Result<void> validate_record(const Record& record);

}  // namespace vm::maintenance
