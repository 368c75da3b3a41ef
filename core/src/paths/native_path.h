#pragma once
// The path grammar of this build at run time (POSIX), as pure text
// operations: a path is absolute when it begins with "/"; "/" is the only
// separator; repeated separators count as one; a trailing separator is not a
// component; a "." component is dropped by the splitter; ".." stays a
// component. Nothing here touches the disk.
//
// Stored relative paths (manifests, journals, track ids) join their
// components with "\" on every platform, so that they match a Windows build.
// A Linux name that itself holds "\" could not exist on FAT or NTFS and would
// make two different paths read as one stored path: callers skip or refuse
// such names (name_holds_backslash, stored_relative_path).

#include <climits>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vm::paths {

// The longest path text the system's path calls take: PATH_MAX counts the
// terminating NUL (4,095 bytes on Linux). A longer path cannot be handed to
// any of them, and could name nothing that the program could show, store or
// be sent back.
inline constexpr std::size_t kMaxPathBytes = PATH_MAX - 1;

// True when the path begins with "/".
bool is_absolute_path(std::string_view path);

// The names of the path after its root, in order: empty and "." components
// dropped, ".." kept ("/a//./b/" gives "a", "b").
std::vector<std::string_view> path_components(std::string_view path);

// The path without its last component, as a leading slice of the text with
// the separators and "." components before that component removed
// ("/a/b" gives "/a", "/a" gives "/", "a" gives ""). nullopt for "/" and for
// a path without components.
std::optional<std::string_view> parent_path(std::string_view path);

// Where each ancestor of the path ends in its text, root first, as
// parent_path() gives them one after the other read backwards: "/" (1) for
// an absolute path or "" (0) for a relative one, then the end of each
// parent in turn, then the whole path. Each ancestor is the leading slice of
// the text up to its end. One pass over the path.
std::vector<std::size_t> ancestor_ends(std::string_view path);

// The shortest ancestor of the path (a leading slice, as ancestor_ends
// gives them) that is longer than `bytes`; the path itself when only it is.
// Reads the text once and keeps nothing of it. For a path longer than
// `bytes`.
std::string_view first_ancestor_longer_than(std::string_view path, std::size_t bytes);

// The last component when it is a normal name ("/a/b/" gives "b"); nullopt
// for "/", "" and a path whose last component is "..".
std::optional<std::string_view> path_file_name(std::string_view path);

// `base` followed by one "/" and `name` (no second "/" when `base` already
// ends with one). `name` is taken as it is.
std::string join_path(std::string_view base, std::string_view name);

// True when the components of `base` are the leading components of `path`
// (whole components: "/music2" does not start with "/music"; equal paths
// do). Both must be absolute, or both relative.
bool path_starts_with(std::string_view path, std::string_view base);

// True when both texts name the same path component by component (repeated
// separators, "." components and a trailing "/" carry no weight; names
// compare exactly, case included).
bool same_path(std::string_view a, std::string_view b);

// The components of `path` after those of `base`, or nullopt when `path`
// does not start with `base`. Equal paths give an empty list.
std::optional<std::vector<std::string_view>> relative_components(std::string_view path,
                                                                 std::string_view base);

// True when the name holds a "\", which FAT and NTFS cannot store and which
// stored relative paths use as their separator.
bool name_holds_backslash(std::string_view name);

enum class RelativePathError {
  kOutside,           // the path does not lie under the base
  kBackslashInName,   // a component holds "\" (name_holds_backslash)
};

// The stored form of `path` relative to `base`: its components after those
// of `base`, joined with "\" ("/m" and "/m/Album/01.mp3" give
// "Album\01.mp3"; equal paths give ""). The bytes are taken as they are;
// whether they must be valid UTF-8 is the caller's rule.
std::expected<std::string, RelativePathError> stored_relative_path(std::string_view base,
                                                                    std::string_view path);

// `base` joined with each "\"-separated component of a stored relative path
// ("/m" and "Album\01.mp3" give "/m/Album/01.mp3"). nullopt when `relative`
// is empty or any component is empty, ".", "..", or holds "/" or NUL, since
// such a text would name another place than the one stored.
std::optional<std::string> native_path_from_stored(std::string_view base,
                                                   std::string_view relative);

}  // namespace vm::paths
