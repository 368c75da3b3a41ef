#pragma once
// Path safety rules, at run time in this build's native (POSIX) grammar:
// absolute paths only ("/" first), no "." or ".." components (a "." is
// dropped by the splitter, as in the Windows grammar outside "\\?\" paths),
// no symbolic link on the path or any ancestor (a mount point is fine), the
// folder chain held open while a caller works in it, existing files opened
// only when they are plain files, new files created only when no entry of
// that name exists. Messages quote paths in display form.
//
// The Windows grammar of the same rules is pure code in windows_path.h.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/file_system.h"

namespace vm::paths {

// Open folder handles of one folder and all its ancestors, root first.
// Destroying it closes them all.
class PinnedChain {
 public:
  PinnedChain() = default;
  explicit PinnedChain(std::vector<platform::Handle> handles) : handles_(std::move(handles)) {}
  // The innermost folder (the one the chain was pinned for).
  const platform::Handle& folder() const { return handles_.back(); }
  const std::vector<platform::Handle>& handles() const { return handles_; }
  bool empty() const { return handles_.empty(); }

 private:
  std::vector<platform::Handle> handles_;
};

// The ancestor list, root first ("/a/b" gives "/", "/a", "/a/b"), or
// "请选择绝对路径。" / "路径不能包含 . 或 ..。".
Result<std::vector<std::string>> validate_user_path(std::string_view path);
// The path, its parent, that parent's parent ... up to the root.
std::vector<std::string> path_with_ancestors(std::string_view path);
// Refuses links on every ancestor; returns the canonical path.
Result<std::string> check_no_links(platform::FileSystem& fs, std::string_view path);
// check_no_links, then requires a folder; returns its canonical path.
Result<std::string> require_folder(platform::FileSystem& fs, std::string_view path);
// require_folder, then holds every folder of the path open, root first.
Result<PinnedChain> pin_directory_chain(platform::FileSystem& fs, std::string_view path);
// Opens an existing plain file for reading. `share_write` marks the re-read
// of a file this process still holds open for writing.
Result<platform::Handle> open_regular_file(platform::FileSystem& fs, std::string_view path,
                                           bool share_write);
Result<platform::Handle> open_regular_file_read(platform::FileSystem& fs, std::string_view path);
// Creates a new empty file (never opening, truncating or replacing one).
Result<platform::Handle> create_new_target_file(platform::FileSystem& fs, std::string_view path);
// The path as text for messages (ill-formed UTF-8 becomes U+FFFD).
std::string display_path(std::string_view path);
// The path as text, or "路径包含无法表示的字符，请选择其他目录。".
Result<std::string> path_to_utf8(std::string_view path);

}  // namespace vm::paths
