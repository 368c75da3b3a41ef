/*
 * Decides whether a whole record is acceptable by recomputing the names that can be derived and
 * comparing them with the stored ones. validate_record tests the record's own fields first, then
 * runs check_entry over the entries in order with four shared sets that catch repeats between
 * entries, and finally compares the hidden names with the real ones. The first rule that fails
 * ends the run with its error.
 */
#include "maintenance/journal/record_validation.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/unicode.h"
#include "maintenance/errors.h"
#include "maintenance/file_identity.h"
#include "maintenance/naming.h"
#include "maintenance/record_paths.h"
#include "paths/name_rules.h"

namespace vm::maintenance {
namespace {

vm::Error invalid() { return maintenance_error(Code::kInvalidRecord); }

// The characters let through include no separator and no dot, so a token cannot add a folder to
// the hidden names built from it.
bool is_token_text(std::string_view token) {
  if (token.empty() || token.size() > kMaxTokenBytes) return false;
  for (char c : token) {
    const bool ok = c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

// Inserts the folded text; false when it was there already.
bool insert_folded(std::set<std::string>& seen, std::string_view text) {
  return seen.insert(vm::unicode_lower(text)).second;
}

// The zero-based position i is part of the expected names, so an entry moved to another place in
// the list is refused. The sets carry the folded names and identities of the entries before it.
vm::Result<void> check_entry(const Record& record, std::size_t i, std::set<std::string>& froms,
                             std::set<std::string>& tos, std::set<std::string>& hidden,
                             std::set<std::pair<std::uint64_t, std::uint64_t>>& identities) {
  const Entry& entry = record.entries[i];
  // The form of all four paths is settled before any of them is split below.
  for (const std::string* path : {&entry.from, &entry.to, &entry.temporary, &entry.undo}) {
    VM_TRY_VOID(check_record_path(*path));
  }

  const auto folder = record_parent_pieces(entry.from);
  if (!folder) return vm::fail(invalid());
  for (const std::string* path : {&entry.to, &entry.temporary, &entry.undo}) {
    const auto other = record_parent_pieces(*path);
    if (!other || *other != *folder) return vm::fail(invalid());
  }

  auto from_name = file_name_text(entry.from);
  if (!from_name) return vm::fail(from_name.error());
  if (!paths::is_valid_file_name(*from_name) || !paths::is_valid_file_name(entry.base)) {
    return vm::fail(invalid());
  }
  if (!paths::is_audio_extension(*from_name) || !paths::is_audio_extension(entry.base)) {
    return vm::fail(invalid());
  }

  auto to_name = file_name_text(entry.to);
  if (!to_name) return vm::fail(to_name.error());
  // With format 3, base Song.mp3 and i = 0 this gives 000001_JVX_Song.mp3. The comparison is
  // exact, so a name that differs only in case is refused.
  auto expected = numbered_name(record.format, entry.base, i, record.entries.size());
  if (!expected) return vm::fail(expected.error());
  if (*expected != *to_name) return vm::fail(invalid());

  auto temporary = file_name_text(entry.temporary);
  if (!temporary) return vm::fail(temporary.error());
  if (*temporary != temporary_name(record.token, i)) return vm::fail(invalid());
  auto undo = file_name_text(entry.undo);
  if (!undo) return vm::fail(undo.error());
  if (*undo != undo_name(record.token, i)) return vm::fail(invalid());

  if (!is_lower_hex_digest(entry.fingerprint.sha256)) return vm::fail(invalid());
  if (entry.fingerprint.identity.volume != record.root_identity.volume) return vm::fail(invalid());

  // Froms and tos have separate sets, so one entry may take a name that another gives up.
  // Temporary and undo names share a set and may not equal each other either.
  if (!insert_folded(froms, entry.from) || !insert_folded(tos, entry.to) ||
      !insert_folded(hidden, entry.temporary) || !insert_folded(hidden, entry.undo)) {
    return vm::fail(invalid());
  }
  // Two paths can lead to one file, for instance through hard links, so distinct names do not
  // prove distinct files.
  const Identity& id = entry.fingerprint.identity;
  if (!identities.insert({id.volume, id.index}).second) return vm::fail(invalid());
  return {};
}

}  // namespace

bool is_lower_hex_digest(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

vm::Result<void> check_record_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxRecordPathBytes) return vm::fail(invalid());
  if (path.find(':') != std::string_view::npos || path.find('\0') != std::string_view::npos) {
    return vm::fail(invalid());
  }
  // A leading separator roots the path; it shows as an empty first piece.
  for (std::string_view piece : split_record_path(path)) {
    // Doubled and trailing separators leave an empty piece too: a//b.mp3 splits into a, nothing
    // and b.mp3.
    if (piece.empty() || piece == "." || piece == ".." ||
        vm::ascii_iequals(piece, kMaintenanceFolderName)) {
      return vm::fail(invalid());
    }
  }
  return {};
}

vm::Result<void> validate_record(const Record& record) {
  if (record.format < 1 || record.format > 3) return vm::fail(invalid());
  if (record.entries.empty() || record.entries.size() > kMaxEntries) return vm::fail(invalid());
  if (!is_token_text(record.token)) return vm::fail(invalid());

  std::set<std::string> froms;
  std::set<std::string> tos;
  std::set<std::string> hidden;
  std::set<std::pair<std::uint64_t, std::uint64_t>> identities;
  for (std::size_t i = 0; i < record.entries.size(); ++i) {
    VM_TRY_VOID(check_entry(record, i, froms, tos, hidden, identities));
  }
  // The hidden names of a run must never be one of its real names, or a
  // pass would rename a file onto another file's place.
  for (const std::string& name : hidden) {
    // This waits until the loop is done because a hidden name may match the from or to of a later
    // entry. Both sides were folded on insertion, so the lookup ignores case.
    if (froms.contains(name) || tos.contains(name)) return vm::fail(invalid());
  }
  return {};
}

}  // namespace vm::maintenance
