#pragma once
// Paths as maintenance handles them on this platform.
//
// Full paths are native (POSIX, "/" first). Paths stored in records and
// events are relative to the maintained folder and separate their names
// with "\" (as this program writes them) or "/" (which a record may also
// use); both always separate here, so a stored path means the same file on
// every platform.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vm::maintenance {

// The pieces of a stored relative path between its separators, empty pieces
// included ("a\\b/c" gives "a", "b", "c"; "a\\" gives "a", "").
std::vector<std::string_view> split_record_path(std::string_view relative);

// `root` joined with the names of a stored relative path, as a native path
// ("/m" and "Album\\01.mp3" give "/m/Album/01.mp3"). nullopt when a piece is
// empty, ".", "..", or holds a NUL byte: such a text would name another place
// than the one stored.
std::optional<std::string> join_record_path(std::string_view root, std::string_view relative);

// The folder part of a stored relative path as its pieces (all but the
// last); nullopt for an empty path.
std::optional<std::vector<std::string_view>> record_parent_pieces(std::string_view relative);

}  // namespace vm::maintenance
