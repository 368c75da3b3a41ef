#pragma once
// Scope files: ".usb-velmarine-scope.json" binds a folder to the maintained
// folder (the root) that a run was started from, so that a run is planned,
// applied and undone only from the folder where it was made, never from a
// parent or a child of it (code selectOriginalFolder).
//
// Content: the Owner record as compact JSON, no line end:
//   {"format":1,"root_identity":{"volume":N,"index":N},"original_selection":S}
// with the root's stored identity when written and its display path (for
// the person's eyes only; no rule compares it). A scope file is created once,
// exclusively, and never rewritten or deleted. It is written whole under
// ".usb-velmarine-scope.json.tmp" and renamed into place; a temporary left
// by a write that stopped before the rename counts as the binding it was
// meant to be when it is whole (a kill between the write and the rename),
// and as a binding to the root whose scope file it begins otherwise.
//
// Scope folders of a set of entries: the root, and for each entry the folder
// of its `from` and every ancestor of that folder inside the root. Each
// folder is held open (its whole chain) while it is examined or written.
// Errors are maintenance texts and the path rules' texts, passed through.
// Runs on the calling blocking worker; no locks.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "maintenance/journal/records.h"
#include "maintenance/stored_identity.h"
#include "paths/path_rules.h"
#include "platform/file_system.h"

namespace vm::maintenance {

inline constexpr std::string_view kScopeFileName = ".usb-velmarine-scope.json";
// The name a scope file is written under before it is renamed into place.
inline constexpr std::string_view kScopeTemporaryName = ".usb-velmarine-scope.json.tmp";
inline constexpr std::uint64_t kMaxScopeFileBytes = 32'768;
inline constexpr std::size_t kMaxOriginalSelectionBytes = 16'384;

// The scope file of the held folder: nothing when there is none; its Owner
// when it is a regular file (its own attributes, no link followed) of at most
// 32,768 bytes with exactly one link, read strictly, with format 1 and an
// original_selection of at most 16,384 bytes; otherwise invalidRecord. A
// failed metadata query or read: I/O form; open_regular_file_at's texts pass
// through.
vm::Result<std::optional<Owner>> read_scope(platform::FileSystem& fs, const paths::PinnedChain& folder);

// Refuses to work on `root` (a canonical folder path) when a scope folder of
// `entries` belongs to another root or holds its own maintenance folder.
// With no entries only the root is examined (status; the start of a
// preview). A root whose display path is longer than a scope file may hold
// (16,384 bytes): invalidPath, before anything is touched; then
// folder_identity of the root (its texts pass through). Then for each scope folder: its chain pinned
// (pin_directory_chain's texts); read_scope's refusals; a scope file naming
// another root identity: selectOriginalFolder; where there is no scope file,
// its temporary, read alike: whole and naming another root,
// selectOriginalFolder; not whole and not a beginning of the root's own
// scope file (it could be meant for any root), invalidRecord; an entry named
// ".usb-velmarine-maintenance" in any ASCII case, of any kind, in a folder
// other than the root: selectOriginalFolder; a listing failure: I/O form.
// The first refusal met decides.
vm::Result<void> check_scope(IdentityReader& ids, std::string_view root, const std::vector<Entry>& entries);

// Writes the scope file where it is missing in every scope folder of
// `entries` (apply, after the run is sealed). The root as in check_scope
// (invalidPath before anything is written). A scope file with the root's
// identity stays byte for byte as it is; one naming another root:
// selectOriginalFolder; a temporary left by a stopped write is refused as
// check_scope refuses it. A missing one: check_no_case_variant (collision),
// of the temporary name too when it does not exist, then write_whole_file
// through kScopeTemporaryName, so that a scope file never exists torn; a
// temporary meant for the root is completed (renamed as it is when whole).
// Scope files written before a failure stay.
vm::Result<void> write_scope(IdentityReader& ids, std::string_view root, const std::vector<Entry>& entries);

}  // namespace vm::maintenance
