#pragma once
// Checks of a rename plan against the disk, made before a plan is shown,
// before it is applied and before a run is restored: every track lies under
// the chosen folder (the root) with a storable relative path; no name a run
// creates exists already in its folder in any mix of case, unless it is a
// file the run itself moves away first; and while a run works, the root and
// every folder holding one of its files stay held open.
//
// Case-blind means: both texts lower-cased by the Unicode default full
// mapping (final sigma included) and compared exactly; no normalisation.
// Errors are maintenance texts (outsideSource, invalidPath, collision, the
// codes of the rules called, "maintenance:io: {system text}"); texts of the
// path rules pass through unchanged. Nothing here writes or changes anything
// and nothing is kept between calls. Any thread.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "maintenance/journal/records.h"
#include "paths/path_rules.h"
#include "platform/file_system.h"

namespace vm::maintenance {

// One folder's entries: folded name -> the stored relative paths (from the
// root, "\"-joined) of the entries whose names fold to it, in listing order.
// Several paths share a key when names differ only in case.
using FolderNameIndex = std::map<std::string, std::vector<std::string>>;

// The stored relative path of `track` under `root` (both canonical full
// paths): their components compared exactly, case included. Not under the
// root: outsideSource; a name that is not UTF-8: invalidPath; a name a
// record cannot hold (a "\", which cannot live on FAT or NTFS and would read
// as a separator, or a ":" in any name, or a file name that fails the
// Windows file-name test): "maintenance:unsupportedName: {track}" with the
// track's display path; the root itself, a track inside the maintenance
// folder or a path longer than a record holds: invalidPath.
vm::Result<std::string> relative_track_path(std::string_view root, std::string_view track);

// The entries of `folder` (files, folders and links alike) by folded name.
// require_folder of `folder` first (its texts unchanged). A listing that
// cannot start or read: I/O form. Names that are not UTF-8 are skipped. A
// folder not under `root`: "maintenance:io: prefix not found".
vm::Result<FolderNameIndex> index_folder_names(platform::FileSystem& fs, std::string_view root,
                                               std::string_view folder);

// The target names of a plan (every entry's to, temporary and undo) against
// each other and the disk, in plan order; the first failure ends the check.
// Two targets that fold alike: collision. A temporary or undo name present
// in its folder in any case: collision. A `to` present in any case passes
// only when every entry holding that folded name is exactly the `from` of
// some entry of the plan (a file the run moves away first). Each folder is
// listed at most once per call.
vm::Result<void> check_plan_collisions(platform::FileSystem& fs, std::string_view root,
                                       const std::vector<Entry>& entries);

// The root and every folder that holds an entry's `from`, held open: each
// folder's chain (paths::pin_directory_chain), the root's first, then each
// distinct folder in order of first appearance. Dropping it closes them all.
class PinnedPlanFolders {
 public:
  struct Folder {
    std::string path;  // full path as pinned
    paths::PinnedChain chain;
  };

  explicit PinnedPlanFolders(std::vector<Folder> folders) : folders_(std::move(folders)) {}
  const std::vector<Folder>& folders() const { return folders_; }
  // The chain held for `path` (exact text), or nullptr.
  const paths::PinnedChain* find(std::string_view path) const;

 private:
  std::vector<Folder> folders_;
};

// Pins the root and the folders of `entries`' from paths. An entry whose
// from cannot be joined to the root: invalidPath; a pin failure: its text.
// On failure every handle opened so far is closed before returning.
vm::Result<PinnedPlanFolders> pin_plan_folders(platform::FileSystem& fs, std::string_view root,
                                               const std::vector<Entry>& entries);

// Refuses to create `path` when its folder holds a name that folds alike
// (callers have found that the exact name does not exist). Names that are
// not UTF-8 are compared with U+FFFD in place of their broken parts. No
// parent or no name: invalidPath; a listing that cannot start or read: I/O
// form; a match: collision.
vm::Result<void> check_no_case_variant(platform::FileSystem& fs, std::string_view path);

}  // namespace vm::maintenance
