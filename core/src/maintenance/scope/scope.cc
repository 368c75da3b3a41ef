#include "maintenance/scope/scope.h"

#include <cerrno>
#include <set>
#include <string>

#include "base/unicode.h"
#include "maintenance/errors.h"
#include "maintenance/file_identity.h"
#include "maintenance/folder_listing.h"
#include "maintenance/journal/record_validation.h"
#include "maintenance/journal/storage.h"
#include "maintenance/plan_checks.h"
#include "maintenance/record_paths.h"
#include "paths/native_path.h"

namespace vm::maintenance {
namespace {

using platform::FileSystem;
using platform::FileType;

vm::Error invalid_record() { return maintenance_error(Code::kInvalidRecord); }

// The root and, for each entry, the folder of its `from` and every ancestor
// of it inside the root, each once.
vm::Result<std::set<std::string>> scope_folders(std::string_view root, const std::vector<Entry>& entries) {
  std::set<std::string> folders{std::string(root)};
  for (const Entry& entry : entries) {
    const auto pieces = record_parent_pieces(entry.from);
    if (!pieces) return vm::fail(maintenance_error(Code::kInvalidPath));
    std::string relative;
    for (std::string_view piece : *pieces) {
      if (!relative.empty()) relative += '\\';
      relative += piece;
      const std::optional<std::string> folder = join_record_path(root, relative);
      if (!folder) return vm::fail(maintenance_error(Code::kInvalidPath));
      folders.insert(*folder);
    }
  }
  return folders;
}

// The root's present identity, which every scope file must name. A root
// whose display path a scope file could not hold is refused, since its own
// scope files would be refused by every later read.
vm::Result<Identity> root_identity(IdentityReader& ids, std::string_view root) {
  if (paths::display_path(root).size() > kMaxOriginalSelectionBytes) {
    return vm::fail(maintenance_error(Code::kInvalidPath));
  }
  return folder_identity(ids, root);
}

// The folder's scope file must be absent or name the root.
vm::Result<bool> has_own_scope(FileSystem& fs, const paths::PinnedChain& folder, const Identity& root) {
  auto owner = read_scope(fs, folder);
  if (!owner) return vm::fail(owner.error());
  if (*owner && (*owner)->root_identity != root) return vm::fail(maintenance_error(Code::kSelectOriginalFolder));
  return owner->has_value();
}

}  // namespace

vm::Result<std::optional<Owner>> read_scope(FileSystem& fs, const paths::PinnedChain& folder) {
  auto info = fs.stat_at(folder.folder(), kScopeFileName);
  if (!info) {
    if (info.error().os_code == ENOENT) return std::nullopt;
    return vm::fail(maintenance_io_error(info.error()));
  }
  if (info->type != FileType::kRegular || info->size > kMaxScopeFileBytes) return vm::fail(invalid_record());
  auto bytes = read_bounded_file_at(fs, folder, kScopeFileName, kMaxScopeFileBytes);
  if (!bytes) {
    // Grown past the bound since the look above: refused like a large one.
    if (has_code(bytes.error(), Code::kJournalTooLarge)) return vm::fail(invalid_record());
    return vm::fail(bytes.error());
  }
  auto owner = owner_from_json(*bytes);
  if (!owner || owner->format != 1 || owner->original_selection.size() > kMaxOriginalSelectionBytes) {
    return vm::fail(invalid_record());
  }
  return std::move(*owner);
}

vm::Result<void> check_scope(IdentityReader& ids, std::string_view root, const std::vector<Entry>& entries) {
  FileSystem& fs = ids.fs();
  auto identity = root_identity(ids, root);
  if (!identity) return vm::fail(identity.error());
  auto folders = scope_folders(root, entries);
  if (!folders) return vm::fail(folders.error());
  for (const std::string& path : *folders) {
    auto folder = paths::pin_directory_chain(fs, path);
    if (!folder) return vm::fail(folder.error());
    if (auto own = has_own_scope(fs, *folder, *identity); !own) return vm::fail(own.error());
    if (paths::same_path(path, root)) continue;
    // A maintenance folder below the root belongs to a run of another root;
    // a file of that name is refused alike, whatever it is.
    VM_TRY_VOID(for_each_name(fs, folder->folder(), [&](const std::string& name) -> vm::Result<void> {
      if (name.size() == kMaintenanceFolderName.size() && vm::ascii_iequals(name, kMaintenanceFolderName)) {
        return vm::fail(maintenance_error(Code::kSelectOriginalFolder));
      }
      return {};
    }));
  }
  return {};
}

vm::Result<void> write_scope(IdentityReader& ids, std::string_view root, const std::vector<Entry>& entries) {
  FileSystem& fs = ids.fs();
  auto identity = root_identity(ids, root);
  if (!identity) return vm::fail(identity.error());
  const std::string content = owner_to_json(Owner{1, *identity, paths::display_path(root)});
  auto folders = scope_folders(root, entries);
  if (!folders) return vm::fail(folders.error());
  for (const std::string& path : *folders) {
    auto folder = paths::pin_directory_chain(fs, path);
    if (!folder) return vm::fail(folder.error());
    auto own = has_own_scope(fs, *folder, *identity);
    if (!own) return vm::fail(own.error());
    if (*own) continue;
    VM_TRY_VOID(check_no_case_variant(fs, paths::join_path(path, kScopeFileName)));
    auto file = paths::create_new_target_file_at(fs, *folder, kScopeFileName);
    if (!file) return vm::fail(file.error());
    if (auto written = fs.write_all(*file, std::as_bytes(std::span(content))); !written) {
      return vm::fail(maintenance_io_error(written.error()));
    }
    // Flushed before the first rename, which relies on the binding.
    if (auto synced = fs.sync(*file); !synced) return vm::fail(maintenance_io_error(synced.error()));
  }
  return {};
}

}  // namespace vm::maintenance
