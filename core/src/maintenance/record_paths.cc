/*
 * Splits stored relative paths at either separator and rebuilds them as native paths, refusing
 * pieces that could lead elsewhere.
 */
#include "maintenance/record_paths.h"

#include "paths/native_path.h"

namespace vm::maintenance {

std::vector<std::string_view> split_record_path(std::string_view relative) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Runs one step past the end so that the last piece is stored too; an empty text gives one empty
  // piece.
  for (std::size_t i = 0; i <= relative.size(); ++i) {
    if (i == relative.size() || relative[i] == '\\' || relative[i] == '/') {
      pieces.push_back(relative.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

std::optional<std::string> join_record_path(std::string_view root, std::string_view relative) {
  if (relative.empty()) return std::nullopt;
  std::string path(root);
  for (std::string_view piece : split_record_path(relative)) {
    if (piece.empty() || piece == "." || piece == ".." ||
        piece.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    path = paths::join_path(path, piece);
  }
  return path;
}

std::optional<std::vector<std::string_view>> record_parent_pieces(std::string_view relative) {
  if (relative.empty()) return std::nullopt;
  std::vector<std::string_view> pieces = split_record_path(relative);
  // There is always a last piece to drop. "a.mp3" leaves an empty list, which means the root
  // itself.
  pieces.pop_back();
  return pieces;
}

}  // namespace vm::maintenance
