#include "maintenance/plan_checks.h"

#include <optional>
#include <set>
#include <unordered_set>

#include "base/unicode.h"
#include "maintenance/errors.h"
#include "maintenance/file_identity.h"
#include "maintenance/folder_listing.h"
#include "maintenance/journal/record_validation.h"
#include "maintenance/record_paths.h"
#include "paths/name_rules.h"
#include "paths/path_rules.h"
#include "paths/quoted_path.h"
#include "paths/native_path.h"

namespace vm::maintenance {
namespace {

using platform::FileSystem;

// A name that can stand in a stored relative path: UTF-8, and no "\", which
// stored paths read as a separator.
bool is_storable_name(std::string_view name) {
  return vm::is_valid_utf8(name) && !paths::name_holds_backslash(name);
}

// The stored relative path of `path` under `root`
// (paths::stored_relative_path); `outside` when `path` does not lie under
// `root`, invalidPath when one of its names is not storable.
vm::Result<std::string> storable_relative_path(std::string_view root, std::string_view path,
                                               vm::Error outside) {
  auto relative = paths::stored_relative_path(root, path);
  if (!relative && relative.error() == paths::RelativePathError::kOutside) {
    return vm::fail(std::move(outside));
  }
  // The other refusal is a "\" in a name. Joined with "\", the names are
  // UTF-8 exactly when each of them is.
  if (!relative || !vm::is_valid_utf8(*relative)) return vm::fail(maintenance_error(Code::kInvalidPath));
  return std::move(*relative);
}

}  // namespace

vm::Result<std::string> relative_track_path(std::string_view root, std::string_view track) {
  auto relative = paths::stored_relative_path(root, track);
  if (!relative && relative.error() == paths::RelativePathError::kOutside) {
    return vm::fail(maintenance_error(Code::kOutsideSource));
  }
  // Names that Linux allows but a record cannot hold, as neither Windows
  // nor the FAT family can: a "" (a separator there), a ":" anywhere, and
  // a file name that fails the Windows test (reserved names such as "con",
  // the characters * ? " < > |, a trailing dot or space). Refused here so
  // that the person learns which track it is, not that a record is broken.
  const auto unsupported = [&] { return vm::fail(maintenance_error(Code::kUnsupportedName, paths::quoted_path(track))); };
  if (!relative) return unsupported();
  if (!vm::is_valid_utf8(*relative)) return vm::fail(maintenance_error(Code::kInvalidPath));
  if (relative->find(':') != std::string::npos) return unsupported();
  // The root itself, a track inside the maintenance folder, a path longer
  // than a record holds.
  if (!check_record_path(*relative)) return vm::fail(maintenance_error(Code::kInvalidPath));
  if (!paths::is_valid_file_name(split_record_path(*relative).back())) return unsupported();
  return std::move(*relative);
}

vm::Result<FolderNameIndex> index_folder_names(FileSystem& fs, std::string_view root,
                                               std::string_view folder) {
  auto checked = paths::require_folder(fs, folder);
  if (!checked) return vm::fail(checked.error());
  auto prefix = storable_relative_path(root, folder, maintenance_io_error("prefix not found"));
  if (!prefix) return vm::fail(prefix.error());
  if (!prefix->empty()) *prefix += '\\';

  auto held = paths::open_folder_without_links(fs, folder);
  if (!held) return vm::fail(maintenance_io_error(held.error()));
  FolderNameIndex index;
  // Names that cannot be stored are skipped: none of them folds to a name a
  // plan can hold, since folding keeps every "\" and every broken byte.
  VM_TRY_VOID(for_each_name(fs, *held, [&](const std::string& name) {
    if (!is_storable_name(name)) return;
    index[vm::unicode_lower(name)].push_back(*prefix + name);
  }));
  return index;
}

vm::Result<void> check_plan_collisions(FileSystem& fs, std::string_view root,
                                       const std::vector<Entry>& entries) {
  std::set<std::string_view> froms;
  for (const Entry& entry : entries) froms.insert(entry.from);
  std::set<std::string> targets;
  std::map<std::string, FolderNameIndex, std::less<>> indexes;

  for (const Entry& entry : entries) {
    for (const std::string* name : {&entry.to, &entry.temporary, &entry.undo}) {
      if (!targets.insert(vm::unicode_lower(*name)).second) {
        return vm::fail(maintenance_error(Code::kCollision));
      }
      const std::optional<std::string> joined = join_record_path(root, *name);
      if (!joined) return vm::fail(maintenance_error(Code::kInvalidPath));
      const std::optional<std::string_view> folder = paths::parent_path(*joined);
      if (!folder) return vm::fail(maintenance_error(Code::kInvalidPath));
      auto cached = indexes.find(*folder);
      if (cached == indexes.end()) {
        auto index = index_folder_names(fs, root, *folder);
        if (!index) return vm::fail(index.error());
        cached = indexes.emplace(std::string(*folder), std::move(*index)).first;
      }
      auto file_name = file_name_text(*name);
      if (!file_name) return vm::fail(file_name.error());
      const auto found = cached->second.find(vm::unicode_lower(*file_name));
      if (found == cached->second.end()) continue;
      // Only a `to` may meet an existing name, and only the name of a file
      // that the run moves away in its first pass.
      if (name != &entry.to) return vm::fail(maintenance_error(Code::kCollision));
      for (const std::string& existing : found->second) {
        if (!froms.contains(existing)) return vm::fail(maintenance_error(Code::kCollision));
      }
    }
  }
  return {};
}

const paths::PinnedChain* PinnedPlanFolders::find(std::string_view path) const {
  for (const Folder& folder : folders_) {
    if (paths::same_path(folder.path, path)) return &folder.chain;
  }
  return nullptr;
}

vm::Result<PinnedPlanFolders> pin_plan_folders(FileSystem& fs, std::string_view root,
                                               const std::vector<Entry>& entries) {
  std::vector<PinnedPlanFolders::Folder> folders;
  auto root_chain = paths::pin_directory_chain(fs, root);
  if (!root_chain) return vm::fail(root_chain.error());
  folders.push_back({std::string(root), std::move(*root_chain)});
  // Folders are told apart by their exact text, through a hash set, so that
  // a plan of many folders costs linear time.
  std::unordered_set<std::string> pinned{std::string(root)};
  // On any failure below, `folders` goes out of scope and closes every
  // handle opened so far, the root's included.
  for (const Entry& entry : entries) {
    const std::optional<std::string> joined = join_record_path(root, entry.from);
    if (!joined) return vm::fail(maintenance_error(Code::kInvalidPath));
    const std::optional<std::string_view> folder = paths::parent_path(*joined);
    if (!folder) return vm::fail(maintenance_error(Code::kInvalidPath));
    if (!pinned.emplace(*folder).second) continue;
    auto chain = paths::pin_directory_chain(fs, *folder);
    if (!chain) return vm::fail(chain.error());
    folders.push_back({std::string(*folder), std::move(*chain)});
  }
  return PinnedPlanFolders(std::move(folders));
}

vm::Result<void> check_no_case_variant(FileSystem& fs, std::string_view path) {
  const std::optional<std::string_view> name = paths::path_file_name(path);
  if (!name) return vm::fail(maintenance_error(Code::kInvalidPath));
  const std::optional<std::string_view> parent = paths::parent_path(path);
  if (!parent) return vm::fail(maintenance_error(Code::kInvalidPath));
  // unicode_lower reads broken UTF-8 as U+FFFD, so such names compare in
  // their replaced form.
  const std::string folded = vm::unicode_lower(*name);
  auto held = paths::open_folder_without_links(fs, *parent);
  if (!held) return vm::fail(maintenance_io_error(held.error()));
  bool clash = false;
  VM_TRY_VOID(for_each_name(fs, *held, [&](const std::string& entry) {
    clash = clash || vm::unicode_lower(entry) == folded;
  }));
  if (clash) return vm::fail(maintenance_error(Code::kCollision));
  return {};
}

}  // namespace vm::maintenance
