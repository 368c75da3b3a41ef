#include "maintenance/file_identity.h"

#include <cerrno>
#include <vector>

#include "base/error_text.h"
#include "base/sha256.h"
#include "base/unicode.h"
#include "maintenance/errors.h"
#include "maintenance/record_paths.h"
#include "paths/native_path.h"
#include "paths/path_rules.h"
#include "paths/quoted_path.h"

namespace vm::maintenance {
namespace {

using platform::FileInfo;
using platform::FileSystem;
using platform::FileType;
using platform::Handle;

vm::Error with_detail(std::string_view pattern, std::string_view path, const vm::Error& cause) {
  return maintenance_io_error(vm::error_text(pattern, paths::quoted_path(path), cause));
}

// The held folder of a full path's parent and the path's last name.
struct Located {
  std::shared_ptr<const Handle> folder;
  std::string name;
};

// With `shared`, a folder held there already is used and a new one put there.
vm::Result<Located> locate(FileSystem& fs, std::string_view path, SharedFolders* shared = nullptr) {
  const std::optional<std::string_view> parent = paths::parent_path(path);
  const std::optional<std::string_view> name = paths::path_file_name(path);
  if (!parent || !name || !paths::is_absolute_path(path)) {
    return vm::fail(platform::os_error(EINVAL));
  }
  if (shared != nullptr) {
    if (auto held = shared->find(*parent); held != shared->end()) return Located{held->second, std::string(*name)};
  }
  auto folder = paths::open_folder_without_links(fs, *parent);
  if (!folder) return vm::fail(folder.error());
  auto held = std::make_shared<const Handle>(std::move(*folder));
  if (shared != nullptr) shared->emplace(std::string(*parent), held);
  return Located{std::move(held), std::string(*name)};
}

}  // namespace

vm::Result<RenameHandle> open_for_rename(FileSystem& fs, std::string_view path, SharedFolders* shared) {
  constexpr std::string_view kOpenFailed = "Open rename handle [{}]: {}";
  auto located = locate(fs, path, shared);
  if (!located) return vm::fail(with_detail(kOpenFailed, path, located.error()));
  // Only a regular file is ever opened: opening a device can act on it.
  auto entry = fs.stat_at(*located->folder, located->name);
  if (!entry) return vm::fail(with_detail(kOpenFailed, path, entry.error()));
  if (entry->type != FileType::kRegular) return vm::fail(maintenance_error(Code::kNotRegularFile));
  // Read-only: renaming needs no write access to the file, and a handle that
  // cannot write can never change a person's bytes.
  auto file = fs.open_file_at(*located->folder, located->name, platform::Access::kRead);
  if (!file) return vm::fail(with_detail(kOpenFailed, path, file.error()));
  // Tested again on the handle: the entry may have been swapped meanwhile.
  auto info = fs.stat(*file);
  if (!info) return vm::fail(maintenance_io_error(info.error()));
  if (info->type != FileType::kRegular) return vm::fail(maintenance_error(Code::kNotRegularFile));
  return RenameHandle(std::move(*file), std::move(located->folder), std::move(located->name),
                      std::string(path));
}

vm::Result<HandleIdentity> handle_identity(IdentityReader& ids, const Handle& handle) {
  auto info = ids.fs().stat(handle);
  if (!info) return vm::fail(maintenance_io_error(info.error()));
  auto identity = ids.of_handle(handle, *info);
  if (!identity) return vm::fail(identity.error());
  return HandleIdentity{*identity, info->links};
}

vm::Result<Identity> file_identity_at(IdentityReader& ids, std::string_view path) {
  FileSystem& fs = ids.fs();
  auto located = locate(fs, path);
  if (!located) return vm::fail(maintenance_io_error(located.error()));
  auto info = fs.stat_at(*located->folder, located->name);
  if (!info) return vm::fail(maintenance_io_error(info.error()));
  switch (info->type) {
    case FileType::kRegular:
      return ids.of_entry(*located->folder, located->name, *info);
    case FileType::kDirectory:
      return vm::fail(maintenance_io_error(platform::os_error(EISDIR)));
    case FileType::kSymlink:
    case FileType::kOther:
      break;
  }
  return vm::fail(maintenance_error(Code::kNotRegularFile));
}

vm::Result<Identity> folder_identity(IdentityReader& ids, std::string_view path) {
  auto checked = paths::require_folder(ids.fs(), path);
  if (!checked) return vm::fail(checked.error());
  auto folder = paths::open_folder_without_links(ids.fs(), path);
  if (!folder) return vm::fail(maintenance_io_error(folder.error()));
  auto identity = handle_identity(ids, *folder);
  if (!identity) return vm::fail(identity.error());
  return identity->identity;
}

vm::Result<Fingerprint> file_fingerprint(IdentityReader& ids, const Handle& file,
                                         const vm::CancelFlag& cancel) {
  FileSystem& fs = ids.fs();
  auto first = fs.stat(file);
  if (!first) return vm::fail(maintenance_io_error(first.error()));
  if (first->type != FileType::kRegular) return vm::fail(maintenance_error(Code::kNotRegularFile));
  // A second link would let the file change under another name that no
  // check of this run ever looks at.
  if (first->links != 1) return vm::fail(maintenance_error(Code::kHardLink));
  auto identity = ids.of_handle(file, *first);
  if (!identity) return vm::fail(identity.error());
  if (auto sought = fs.seek(file, 0); !sought) return vm::fail(maintenance_io_error(sought.error()));

  vm::Sha256 digest;
  std::vector<std::byte> buffer(kFingerprintBlock);
  std::uint64_t total = 0;
  for (;;) {
    VM_TRY_VOID(check_maintenance_cancelled(cancel));
    auto got = fs.read(file, buffer);
    if (!got) return vm::fail(maintenance_io_error(got.error()));
    if (*got == 0) break;
    digest.update(std::span<const std::byte>(buffer.data(), *got));
    total += *got;
  }
  if (total != first->size) return vm::fail(maintenance_error(Code::kChanged));
  auto last = fs.stat(file);
  if (!last) return vm::fail(maintenance_io_error(last.error()));
  if (last->size != first->size) return vm::fail(maintenance_error(Code::kChanged));
  return Fingerprint{*identity, first->size, vm::to_hex(digest.finish())};
}

vm::Result<void> rename_by_handle(FileSystem& fs, RenameHandle& handle,
                                  std::string_view source_path, std::string_view target_path) {
  // path_file_name is never empty or "." and refuses "..".
  const std::optional<std::string_view> parent = paths::parent_path(target_path);
  const std::optional<std::string_view> target_name = paths::path_file_name(target_path);
  if (!parent || !target_name || !paths::is_absolute_path(target_path) ||
      target_name->find('\0') != std::string_view::npos) {
    return vm::fail(maintenance_error(Code::kInvalidPath));
  }
  // The names of a run's entry all lie in the held folder: the rename stays
  // in it. Any other folder is reached by a link-free walk and held.
  std::shared_ptr<const Handle> target_folder = handle.folder_;
  if (paths::parent_path(handle.path_) != parent) {
    auto opened = paths::open_folder_without_links(fs, *parent);
    if (!opened) return vm::fail(with_detail("Protect rename directory [{}]: {}", *parent, opened.error()));
    target_folder = std::make_shared<const Handle>(std::move(*opened));
  }

  // The held name must still be the held file: a file swapped in under that
  // name would otherwise be the one that moves.
  auto held = fs.stat(handle.file_);
  if (!held) return vm::fail(maintenance_io_error(held.error()));
  auto named = fs.stat_at(*handle.folder_, handle.name_);
  if (!named) {
    if (named.error().os_code == ENOENT) return vm::fail(maintenance_error(Code::kChanged));
    return vm::fail(maintenance_io_error(named.error()));
  }
  if (named->type != FileType::kRegular || !platform::same_file(*named, *held)) {
    return vm::fail(maintenance_error(Code::kChanged));
  }

  // RENAME_NOREPLACE: an existing target fails the call and stays as it was.
  // There is deliberately no fallback to a replacing rename.
  const auto follow_the_name = [&] {
    handle.folder_ = target_folder;
    handle.name_ = std::string(*target_name);
    handle.path_ = std::string(target_path);
  };
  auto renamed = fs.rename_at(*handle.folder_, handle.name_, *target_folder, *target_name);
  if (!renamed) {
    // rename_at also fails when only its flush after a done rename failed;
    // the handle must then follow the name it moved.
    auto moved = fs.stat_at(*target_folder, *target_name);
    if (moved && moved->type == FileType::kRegular && platform::same_file(*moved, *held)) {
      follow_the_name();
    }
    const vm::Error described = vm::error_text("SetFileInformationByHandle [{} -> {}]: {}",
                                               paths::quoted_path(source_path), paths::quoted_path(target_path),
                                               renamed.error());
    // A new name can take room (a FAT folder grows by a cluster for it).
    return vm::fail(maintenance_write_error(fs, *target_folder, described));
  }
  follow_the_name();

  // The new name must hold the very file the handle holds: a swap between
  // the check above and the rename moved another file.
  auto after = fs.stat(handle.file_);
  if (!after) return vm::fail(maintenance_io_error(after.error()));
  auto at_target = fs.stat_at(*handle.folder_, handle.name_);
  if (!at_target) return vm::fail(maintenance_io_error(at_target.error()));
  if (at_target->type != FileType::kRegular || !platform::same_file(*at_target, *after)) {
    return vm::fail(maintenance_error(Code::kChanged));
  }
  return {};
}

vm::Result<std::string_view> file_name_text(std::string_view path) {
  std::vector<std::string_view> pieces = split_record_path(path);
  while (!pieces.empty() && (pieces.back().empty() || pieces.back() == ".")) pieces.pop_back();
  if (pieces.empty() || pieces.back() == ".." || !vm::is_valid_utf8(pieces.back())) {
    return vm::fail(maintenance_error(Code::kInvalidPath));
  }
  return pieces.back();
}

}  // namespace vm::maintenance
