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

// The bytes of the scope file (or its temporary) `name` of the folder, or
// nothing when there is none. Not a regular file by its own attributes,
// larger than a scope file may be, or with a second link: invalidRecord.
vm::Result<std::optional<std::string>> read_scope_bytes(FileSystem& fs, const paths::PinnedChain& folder,
                                                        std::string_view name) {
  auto info = fs.stat_at(folder.folder(), name);
  if (!info) {
    if (info.error().os_code == ENOENT) return std::nullopt;
    return vm::fail(maintenance_io_error(info.error()));
  }
  if (info->type != FileType::kRegular || info->size > kMaxScopeFileBytes) return vm::fail(invalid_record());
  auto bytes = read_bounded_file_at(fs, folder, name, kMaxScopeFileBytes);
  if (!bytes) {
    // Grown past the bound since the look above: refused like a large one.
    if (has_code(bytes.error(), Code::kJournalTooLarge)) return vm::fail(invalid_record());
    return vm::fail(bytes.error());
  }
  return std::move(*bytes);
}

// The Owner of a scope file's bytes, read strictly, with format 1 and a
// bounded original_selection; otherwise invalidRecord.
vm::Result<Owner> scope_owner(std::string_view bytes) {
  auto owner = owner_from_json(bytes);
  if (!owner || owner->format != 1 || owner->original_selection.size() > kMaxOriginalSelectionBytes) {
    return vm::fail(invalid_record());
  }
  return std::move(*owner);
}

// How one scope folder is bound, checked against the root whose identity
// is `root` and whose scope file would read `content`.
struct Binding {
  // The folder's scope file names the root.
  bool bound = false;
  // No scope file, but the temporary of a write that stopped before its
  // rename, meant for the root: the text that completes it (`content`, when
  // it holds a beginning of that, or its own bytes, when it is whole).
  std::optional<std::string> unfinished;
};

// A scope file, or else a whole temporary one, that names another root:
// selectOriginalFolder. A temporary that is neither whole nor a beginning
// of `content`: invalidRecord (it may have been meant for any root).
vm::Result<Binding> binding_of(FileSystem& fs, const paths::PinnedChain& folder, const Identity& root,
                               std::string_view content) {
  const vm::Error other_root = maintenance_error(Code::kSelectOriginalFolder);
  auto owner = read_scope(fs, folder);
  if (!owner) return vm::fail(owner.error());
  if (*owner) {
    if ((*owner)->root_identity != root) return vm::fail(other_root);
    return Binding{true, std::nullopt};
  }
  auto begun = read_scope_bytes(fs, folder, kScopeTemporaryName);
  if (!begun) return vm::fail(begun.error());
  if (!*begun) return Binding{};
  // Whole, it is the binding it was meant to be.
  if (auto meant = scope_owner(**begun)) {
    if (meant->root_identity != root) return vm::fail(other_root);
    return Binding{false, std::move(**begun)};
  }
  if (!content.starts_with(**begun)) return vm::fail(invalid_record());
  return Binding{false, std::string(content)};
}

// The text of the root's scope files.
std::string scope_content(std::string_view root, const Identity& identity) {
  return owner_to_json(Owner{1, identity, paths::display_path(root)});
}

}  // namespace

vm::Result<std::optional<Owner>> read_scope(FileSystem& fs, const paths::PinnedChain& folder) {
  auto bytes = read_scope_bytes(fs, folder, kScopeFileName);
  if (!bytes) return vm::fail(bytes.error());
  if (!*bytes) return std::nullopt;
  auto owner = scope_owner(**bytes);
  if (!owner) return vm::fail(owner.error());
  return std::move(*owner);
}

vm::Result<void> check_scope(IdentityReader& ids, std::string_view root, const std::vector<Entry>& entries) {
  FileSystem& fs = ids.fs();
  auto identity = root_identity(ids, root);
  if (!identity) return vm::fail(identity.error());
  const std::string content = scope_content(root, *identity);
  auto folders = scope_folders(root, entries);
  if (!folders) return vm::fail(folders.error());
  for (const std::string& path : *folders) {
    auto folder = paths::pin_directory_chain(fs, path);
    if (!folder) return vm::fail(folder.error());
    if (auto binding = binding_of(fs, *folder, *identity, content); !binding) return vm::fail(binding.error());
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
  const std::string content = scope_content(root, *identity);
  auto folders = scope_folders(root, entries);
  if (!folders) return vm::fail(folders.error());
  for (const std::string& path : *folders) {
    auto folder = paths::pin_directory_chain(fs, path);
    if (!folder) return vm::fail(folder.error());
    auto binding = binding_of(fs, *folder, *identity, content);
    if (!binding) return vm::fail(binding.error());
    if (binding->bound) continue;
    VM_TRY_VOID(check_no_case_variant(fs, paths::join_path(path, kScopeFileName)));
    if (!binding->unfinished) VM_TRY_VOID(check_no_case_variant(fs, paths::join_path(path, kScopeTemporaryName)));
    // A scope file torn by a crash would refuse every later status, preview
    // and restore of the root, so it is written whole under a temporary name
    // first; a temporary left by a write that stopped is completed.
    // Flushed before the first rename, which relies on the binding.
    VM_TRY_VOID(write_whole_file(fs, *folder, kScopeTemporaryName, kScopeFileName,
                                 binding->unfinished.value_or(content), binding->unfinished.has_value()));
  }
  return {};
}

}  // namespace vm::maintenance
