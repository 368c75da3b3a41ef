#include "paths/path_rules.h"

#include <cerrno>

#include "base/error_text.h"
#include "base/unicode.h"
#include "paths/native_path.h"
#include "paths/path_messages.h"
#include "paths/quoted_path.h"
#include "paths/write_failure.h"

namespace vm::paths {
namespace {

using platform::FileInfo;
using platform::FileSystem;
using platform::FileType;
using platform::Handle;

// A message with one path, quoted, and, where given, the system error text;
// the errno travels along in os_code.
Error path_error(std::string_view pattern, std::string_view path) {
  return error_text(pattern, quoted_path(path));
}
Error path_error(std::string_view pattern, std::string_view path, const Error& cause) {
  return error_text(pattern, quoted_path(path), cause);
}

// The name of the entry that `name` finds in `dir`, spelled as the folder
// stores it. A case-blind volume (FAT, exFAT, NTFS, a case-folding folder)
// finds an entry under any case of its name, and the case typed would then
// be carried on into canonical paths, output names and stored relative
// paths instead of the disk's. A lookup of the name in the other case tells
// such a folder apart cheaply; only then is the folder listed for the one
// entry that the name matches ignoring case. The name stays as it is when
// it has no case, when the folder is case-sensitive, when it is listed
// under exactly that spelling, or when the listing cannot tell.
std::string stored_spelling(FileSystem& fs, const Handle& dir, std::string_view name) {
  if (!is_valid_utf8(name)) return std::string(name);
  const std::string lowered = unicode_lower(name);
  const std::string other = lowered != name ? lowered : unicode_upper(name);
  if (other == name || !fs.stat_at(dir, other)) return std::string(name);

  // Names usually come from a listing already and are found as they are:
  // only when the listing ends without them are the others compared
  // ignoring case (the costly part).
  auto listing = fs.list_directory(dir);
  if (!listing) return std::string(name);
  std::vector<std::string> others;
  for (;;) {
    auto entry = (*listing)->next();
    if (!entry || !*entry) break;
    if ((*entry)->name == name) return std::string(name);
    others.push_back(std::move((*entry)->name));
  }
  std::optional<std::string> match;
  for (std::string& found : others) {
    if (!is_valid_utf8(found) || unicode_lower(found) != lowered) continue;
    if (match) return std::string(name);  // two candidates: the listing cannot tell
    match = std::move(found);
  }
  return match ? std::move(*match) : std::string(name);
}

// The canonical path the system reported, with each name spelled as the
// walk found it stored. The system reports the spelling a case-blind volume
// was first asked for; when the report has the walked names (ignoring
// case), the stored ones take their place.
std::string spelled_as_stored(std::string reported, const std::vector<std::string>& stored) {
  const std::vector<std::string_view> names = path_components(reported);
  if (names.size() != stored.size()) return reported;
  std::string respelled;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] != stored[i] && unicode_lower(names[i]) != unicode_lower(stored[i])) return reported;
    respelled += "/" + stored[i];
  }
  return respelled.empty() ? reported : respelled;
}

// The state at the end of a link-free walk down to an entry.
struct Walked {
  AncestorList ancestors;           // the path's ancestors, root first (validate_user_path)
  std::vector<std::string> stored;  // the path's names as stored on disk
  Handle parent;                    // the folder holding the entry ("/" for "/" itself)
  FileInfo info;                    // the entry's own attributes

  // The entry's name as stored; empty for "/".
  std::string_view name() const { return stored.empty() ? std::string_view() : stored.back(); }
};

// validate_user_path, then every ancestor's own attributes from "/" down,
// each read through the held folder above it, and each name's stored
// spelling. A folder is entered (by its stored name) only after its
// attributes said it is no link, and entering it refuses a link again
// (O_NOFOLLOW), so a link swapped in meanwhile is never followed.
Result<Walked> walk_without_links(FileSystem& fs, std::string_view path) {
  auto ancestors = validate_user_path(path);
  if (!ancestors) return fail(ancestors.error());
  const std::vector<std::string_view> names = path_components(path);

  Walked walked;
  walked.stored.reserve(names.size());
  auto root = fs.open_root();
  if (!root) return fail(path_error(kCannotAccess, ancestors->front(), root.error()));
  auto info = fs.stat_at(*root, "");
  if (!info) return fail(path_error(kCannotAccess, ancestors->front(), info.error()));
  Handle current = std::move(*root);

  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string_view ancestor = (*ancestors)[i + 1];
    if (i > 0) {
      // Entering the folder above fails like reading this entry by path
      // would: a plain file, FIFO or device on the way gives ENOTDIR here.
      auto next = fs.open_directory_at(current, walked.stored[i - 1]);
      if (!next) return fail(path_error(kCannotAccess, ancestor, next.error()));
      current = std::move(*next);
    }
    info = fs.stat_at(current, names[i]);
    if (!info) return fail(path_error(kCannotAccess, ancestor, info.error()));
    if (info->type == FileType::kSymlink) return fail(path_error(kLinkRefused, ancestor));
    walked.stored.push_back(stored_spelling(fs, current, names[i]));
  }
  walked.ancestors = std::move(*ancestors);
  walked.parent = std::move(current);
  walked.info = *info;
  return walked;
}

// The canonical path of a walked entry that is not a folder: the held
// folder's path as the system reports it, plus the entry's name.
Result<std::string> canonical_of_entry(FileSystem& fs, const Walked& walked,
                                       std::string_view path) {
  auto folder = fs.path_of(walked.parent);
  if (!folder) return fail(path_error(kCannotConfirm, path, folder.error()));
  return spelled_as_stored(join_path(*folder, walked.name()), walked.stored);
}

struct Folder {
  std::string canonical;
  AncestorList ancestors;           // the path's ancestors, root first (validate_user_path)
  std::vector<std::string> stored;  // the path's names as stored on disk
  Handle handle;
};

// A walked entry that is a folder, opened through the held folder above it,
// with its canonical path as the system reports it for that handle.
Result<Folder> open_walked_folder(FileSystem& fs, Walked& walked, std::string_view path) {
  Folder folder;
  if (walked.stored.empty()) {
    folder.handle = std::move(walked.parent);
  } else {
    auto opened = fs.open_directory_at(walked.parent, walked.name());
    if (!opened) return fail(path_error(kCannotConfirm, path, opened.error()));
    folder.handle = std::move(*opened);
  }
  auto canonical = fs.path_of(folder.handle);
  if (!canonical) return fail(path_error(kCannotConfirm, path, canonical.error()));
  folder.canonical = spelled_as_stored(std::move(*canonical), walked.stored);
  folder.ancestors = std::move(walked.ancestors);
  folder.stored = std::move(walked.stored);
  return folder;
}

// require_folder, keeping the folder's handle so that callers go on through
// the folder that was checked, never through the path text again.
Result<Folder> find_folder(FileSystem& fs, std::string_view path) {
  auto walked = walk_without_links(fs, path);
  if (!walked) return fail(walked.error());
  if (walked->info.type != FileType::kDirectory) {
    auto canonical = canonical_of_entry(fs, *walked, path);
    if (!canonical) return fail(canonical.error());
    return fail(path_error(kNotFolder, path));
  }
  auto folder = open_walked_folder(fs, *walked, path);
  if (!folder) return fail(folder.error());
  auto info = fs.stat(folder->handle);
  if (!info) return fail(info.error());
  if (info->type != FileType::kDirectory) return fail(path_error(kNotFolder, path));
  return folder;
}

// Opens the sub-folder `name` of a held folder for a chain and proves on the
// new handle that it is a folder and no link. `shown` is the path to name.
Result<Handle> open_chain_folder(FileSystem& fs, const Handle& dir, std::string_view name,
                                 std::string_view shown) {
  auto opened = fs.open_directory_at(dir, name);
  if (!opened) {
    // The open refuses a link (O_NOFOLLOW); say so rather than quoting the
    // bare ENOTDIR / ELOOP.
    auto info = fs.stat_at(dir, name);
    if (info && info->type == FileType::kSymlink) return fail(path_error(kPinnedLink, shown));
    return fail(path_error(kCannotPin, shown, opened.error()));
  }
  auto info = fs.stat(*opened);
  if (!info) return fail(info.error());
  if (info->type != FileType::kDirectory) return fail(path_error(kPinnedLink, shown));
  return std::move(*opened);
}

// Type checks before and after the open: a non-regular entry is never opened
// for reading (a FIFO or a tape device could block or act on open), and the
// handle itself is tested, so an entry swapped after the first look is
// caught too.
Result<Handle> open_regular_in(FileSystem& fs, const Handle& dir, std::string_view name,
                               std::string_view shown) {
  auto info = fs.stat_at(dir, name);
  if (!info) return fail(path_error(kCannotRead, shown, info.error()));
  if (info->type != FileType::kRegular) return fail(path_error(kNotRegular, shown));
  auto opened = fs.open_file_at(dir, name, platform::Access::kRead);
  if (!opened) return fail(path_error(kCannotRead, shown, opened.error()));
  auto held = fs.stat(*opened);
  if (!held) return fail(held.error());
  if (held->type != FileType::kRegular) return fail(path_error(kNotRegular, shown));
  return std::move(*opened);
}

Result<Handle> create_in(FileSystem& fs, const Handle& dir, std::string_view name,
                         std::string_view shown) {
  auto created = fs.create_file_at(dir, name);
  // A new entry takes room on the drive (a FAT folder grows by a cluster).
  if (!created) return fail(cannot_create_error(shown, write_failure(fs, dir, created.error())));
  return std::move(*created);
}

}  // namespace

Result<AncestorList> validate_user_path(std::string_view path) {
  if (!is_absolute_path(path)) return fail(std::string(kNotAbsolute));
  // Before anything is made of it: a path of any length is read once.
  if (path.size() > kMaxPathBytes) {
    return fail(path_error(kCannotAccess, first_ancestor_longer_than(path, kMaxPathBytes),
                           platform::os_error(ENAMETOOLONG)));
  }
  for (std::string_view name : path_components(path)) {
    if (name == "..") return fail(std::string(kDotComponent));
  }
  return AncestorList(path, ancestor_ends(path));
}

AncestorList path_with_ancestors(std::string_view path) {
  return AncestorList(path, ancestor_ends(path)).reversed();
}

Result<std::string> check_no_links(FileSystem& fs, std::string_view path) {
  auto walked = walk_without_links(fs, path);
  if (!walked) return fail(walked.error());
  if (walked->info.type != FileType::kDirectory) return canonical_of_entry(fs, *walked, path);
  auto folder = open_walked_folder(fs, *walked, path);
  if (!folder) return fail(folder.error());
  return std::move(folder->canonical);
}

Result<std::string> require_folder(FileSystem& fs, std::string_view path) {
  auto folder = find_folder(fs, path);
  if (!folder) return fail(folder.error());
  return std::move(folder->canonical);
}

Result<PinnedChain> pin_directory_chain(FileSystem& fs, std::string_view path) {
  auto checked = find_folder(fs, path);
  if (!checked) return fail(checked.error());
  checked->handle.reset();
  // Opened again by the names as stored, so that a case-blind volume hands
  // out the same folders whatever case the caller typed.
  const std::vector<std::string>& names = checked->stored;
  const AncestorList& ancestors = checked->ancestors;

  std::vector<Handle> handles;
  handles.reserve(names.size() + 1);
  auto root = fs.open_root();
  if (!root) return fail(path_error(kCannotPin, ancestors.front(), root.error()));
  auto root_info = fs.stat(*root);
  if (!root_info) return fail(root_info.error());
  if (root_info->type != FileType::kDirectory) return fail(path_error(kPinnedLink, ancestors.front()));
  handles.push_back(std::move(*root));
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto opened = open_chain_folder(fs, handles.back(), names[i], ancestors[i + 1]);
    if (!opened) return fail(opened.error());
    handles.push_back(std::move(*opened));
  }
  return PinnedChain(std::move(handles), std::string(path));
}

Result<void> extend_chain(FileSystem& fs, PinnedChain& chain, std::string_view name) {
  const std::string shown = join_path(chain.path(), name);
  if (name == "." || name == "..") return fail(std::string(kDotComponent));
  if (chain.empty()) return fail(path_error(kCannotPin, shown, platform::os_error(EBADF)));
  auto child = open_chain_folder(fs, chain.folder(), name, shown);
  if (!child) return fail(child.error());
  chain.push(std::move(*child), shown);
  return {};
}

Result<Handle> open_regular_file(FileSystem& fs, std::string_view path, bool share_write) {
  (void)share_write;
  if (!is_absolute_path(path)) {
    return fail(path_error(kCannotRead, path, platform::os_error(EINVAL)));
  }
  const std::vector<std::string_view> names = path_components(path);
  if (names.empty()) return fail(path_error(kNotRegular, path));
  auto folder = open_folder_without_links(fs, *parent_path(path));
  if (!folder) return fail(path_error(kCannotRead, path, folder.error()));
  return open_regular_in(fs, *folder, names.back(), path);
}

Result<Handle> open_regular_file_read(FileSystem& fs, std::string_view path) {
  return open_regular_file(fs, path, /*share_write=*/false);
}

Result<Handle> open_regular_file_at(FileSystem& fs, const Handle& dir, std::string_view dir_path,
                                    std::string_view name, bool share_write) {
  (void)share_write;
  return open_regular_in(fs, dir, name, join_path(dir_path, name));
}

Result<Handle> open_regular_file_at(FileSystem& fs, const PinnedChain& chain,
                                    std::string_view name, bool share_write) {
  return open_regular_file_at(fs, chain.folder(), chain.path(), name, share_write);
}

Result<Handle> create_new_target_file(FileSystem& fs, std::string_view path) {
  const std::optional<std::string_view> parent = parent_path(path);
  if (!parent) return fail(std::string(kNoParent));
  auto folder = find_folder(fs, *parent);
  if (!folder) return fail(folder.error());
  // The last component as written ("..", too): the system then refuses it
  // as an existing entry rather than this code guessing another name.
  const std::vector<std::string_view> names = path_components(path);
  return create_in(fs, folder->handle, names.back(), path);
}

Result<Handle> create_new_target_file_at(FileSystem& fs, const Handle& dir,
                                         std::string_view dir_path, std::string_view name) {
  return create_in(fs, dir, name, join_path(dir_path, name));
}

Result<Handle> create_new_target_file_at(FileSystem& fs, const PinnedChain& chain,
                                         std::string_view name) {
  return create_new_target_file_at(fs, chain.folder(), chain.path(), name);
}

Error cannot_create_error(std::string_view path, const Error& cause) {
  return path_error(kCannotCreate, path, cause);
}

Result<Handle> open_folder_without_links(FileSystem& fs, std::string_view path) {
  if (!is_absolute_path(path)) return fail(platform::os_error(EINVAL));
  auto current = fs.open_root();
  if (!current) return fail(current.error());
  for (std::string_view name : path_components(path)) {
    if (name == "..") return fail(platform::os_error(EINVAL));
    auto next = fs.open_directory_at(*current, name);
    if (!next) return fail(next.error());
    *current = std::move(*next);
  }
  return std::move(*current);
}

std::string display_path(std::string_view path) { return lossy_utf8(path); }

Result<std::string> path_to_utf8(std::string_view path) {
  if (!is_valid_utf8(path)) return fail(std::string(kNotUnicode));
  return std::string(path);
}

}  // namespace vm::paths
