#pragma once
// Path safety rules, at run time in this build's native (POSIX) grammar:
// absolute paths only ("/" first), no "." or ".." components (a "." is
// dropped by the splitter, as in the Windows grammar outside "\\?\" paths),
// no symbolic link on the path or any ancestor (a mount point is fine), the
// folder chain held open while a caller works in it, existing files opened
// only when they are plain files, new files created only when no entry of
// that name exists. Messages quote paths as quoted_path does (quoted_path.h):
// bounded, control and layout characters escaped.
//
// Every check walks the path from "/" through held folder descriptors, one
// name at a time, without following links; nothing is cached between calls.
// Errors are the complete texts meant for the person (vm::Error::message);
// os_code carries the errno where one caused the failure. A failed call
// leaves nothing open. All functions may be called from any thread.
//
// The Windows grammar of the same rules is pure code in windows_path.h; the
// text operations of the native grammar are in native_path.h.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "paths/ancestor_list.h"
#include "platform/file_system.h"

namespace vm::paths {

// Open folder handles of one folder and all its ancestors, root first.
// Destroying it closes them all. Work inside the folder goes through
// folder() plus a name: a Linux descriptor does not stop the folder from
// being renamed, and the descriptor follows it where the path text would not.
class PinnedChain {
 public:
  PinnedChain() = default;
  // `path` is the folder's path as the caller gave it, for messages.
  PinnedChain(std::vector<platform::Handle> handles, std::string path)
      : handles_(std::move(handles)), path_(std::move(path)) {}
  // The innermost folder (the one the chain was pinned for).
  const platform::Handle& folder() const { return handles_.back(); }
  const std::vector<platform::Handle>& handles() const { return handles_; }
  bool empty() const { return handles_.empty(); }
  // The path the chain was pinned for, as its caller wrote it (empty for an
  // empty chain). Only for messages: the folder may have moved since.
  const std::string& path() const { return path_; }
  // Appends the held sub-folder `handle` found at `path` (see extend_chain).
  void push(platform::Handle handle, std::string path) {
    handles_.push_back(std::move(handle));
    path_ = std::move(path);
  }

 private:
  std::vector<platform::Handle> handles_;
  std::string path_;
};

// The ancestor list, root first ("/a/b" gives "/", "/a", "/a/b"; the last
// one is the path as given), or the first rule it breaks: "请选择绝对路径。"
// when the path does not begin with "/"; "无法访问 {}：{}" naming the first
// ancestor longer than kMaxPathBytes with the system's text for ENAMETOOLONG
// when the path is longer than any the system's calls take (told from its
// length alone, before its components are looked at); "路径不能包含 . 或 ..。"
// when a component is "..". Time and memory grow with the path's length.
Result<AncestorList> validate_user_path(std::string_view path);

// The path, its parent, that parent's parent ... up to the root (path first).
AncestorList path_with_ancestors(std::string_view path);

// Applies validate_user_path, then reads every ancestor's own attributes from
// the root down without following links: a failed read gives
// "无法访问 {}：{}", a symbolic link "为保护文件，不使用符号链接：{}",
// both naming that ancestor (so the entry itself must exist). FIFOs, sockets
// and devices are no links (they fail later tests); a mount point passes.
// Returns the canonical path (what the system reports for the held folder,
// plus the entry's name when it is not a folder); failure to read it gives
// "无法确认路径 {}：{}" naming the caller's path.
Result<std::string> check_no_links(platform::FileSystem& fs, std::string_view path);

// check_no_links, then requires a folder: anything else gives
// "请选择文件夹：{}" quoting the caller's text; a failed attribute read of the
// folder gives the system error text alone. Returns the canonical path.
Result<std::string> require_folder(platform::FileSystem& fs, std::string_view path);

// require_folder, then opens every folder of the path again from "/", root
// first, and keeps them open. A folder that cannot be opened gives
// "无法保护目录路径 {}：{}", one that turned into a link meanwhile
// "目录路径包含符号链接：{}"; a failed attribute read of an opened handle the
// system error text alone. The link test is made on the opened handle, so
// the folder that was tested is the one that stays open.
Result<PinnedChain> pin_directory_chain(platform::FileSystem& fs, std::string_view path);

// Extends the chain by the sub-folder `name` of its innermost folder, opened
// through the held folder (never by path), so that a folder just made with
// make_directory_at is pinned as the one that was made. On success folder()
// is the new folder and path() its path; on failure the chain is unchanged.
// "." and ".." give "路径不能包含 . 或 ..。"; other messages as
// pin_directory_chain's, naming path() joined with `name`.
Result<void> extend_chain(platform::FileSystem& fs, PinnedChain& chain, std::string_view name);

// Opens an existing plain file for reading, walking to it from "/" without
// following links; applies no other path rule. Failure to reach or open it
// gives "无法读取 {}：{}"; anything but a regular file (folder, link, FIFO,
// socket, device) "不是普通文件：{}", and such an entry is never opened for
// reading, so a FIFO cannot block the caller; a failed attribute read of the
// open file gives the system error text alone. `share_write` marks the
// re-read of a file this process still holds open for writing; on POSIX,
// which has no share modes, both forms open the same way. The handle is
// positioned at the start.
Result<platform::Handle> open_regular_file(platform::FileSystem& fs, std::string_view path,
                                           bool share_write);
Result<platform::Handle> open_regular_file_read(platform::FileSystem& fs, std::string_view path);

// open_regular_file for the entry `name` of a held folder; messages name
// `dir_path` joined with `name`.
Result<platform::Handle> open_regular_file_at(platform::FileSystem& fs,
                                              const platform::Handle& dir,
                                              std::string_view dir_path, std::string_view name,
                                              bool share_write);
Result<platform::Handle> open_regular_file_at(platform::FileSystem& fs, const PinnedChain& chain,
                                              std::string_view name, bool share_write);

// Creates a new empty file (never opening, truncating or replacing one): no
// parent gives "缺少目标文件夹。"; the parent must pass require_folder (its
// texts pass through unchanged) and the file is then created exclusively in
// the folder that was checked, through its handle. Any failure, an existing
// entry of that name included (a dangling link too, which stays as it was),
// gives "无法新建文件 {}（不会覆盖已有文件）：{}", the system's text told as
// write_failure tells it (a drive that has run out of room is called full).
// The handle reads and writes.
// The new entry is flushed with its folder by the file layer; the file's own
// bytes are the caller's to sync.
Result<platform::Handle> create_new_target_file(platform::FileSystem& fs, std::string_view path);

// create_new_target_file for the entry `name` of a held folder; the message
// names `dir_path` joined with `name`.
Result<platform::Handle> create_new_target_file_at(platform::FileSystem& fs,
                                                   const platform::Handle& dir,
                                                   std::string_view dir_path,
                                                   std::string_view name);
Result<platform::Handle> create_new_target_file_at(platform::FileSystem& fs,
                                                   const PinnedChain& chain,
                                                   std::string_view name);

// The text of create_new_target_file for `path` failing with `cause`:
// "无法新建文件 {path}（不会覆盖已有文件）：{cause}", for callers that take a name
// by other means (a rename that never replaces).
Error cannot_create_error(std::string_view path, const Error& cause);

// Opens the folder at an absolute path by walking from "/" through held
// descriptors, one name at a time, never following a link. Applies no other
// rule and builds no message: it fails with the system error of the step
// that failed (ELOOP / ENOTDIR for a link or a non-folder on the way, EINVAL
// for a relative path or a ".." component). For paths already checked.
Result<platform::Handle> open_folder_without_links(platform::FileSystem& fs,
                                                   std::string_view path);

// The path as text, whole and exact but for ill-formed UTF-8 (which becomes
// U+FFFD): for the values the page works with (result paths, progress,
// manifests). An error text quotes a path with quoted_path instead.
std::string display_path(std::string_view path);
// The path as text, or "路径包含无法表示的字符，请选择其他目录。" when it is not
// valid UTF-8.
Result<std::string> path_to_utf8(std::string_view path);

}  // namespace vm::paths
