#pragma once
// An ancestor list held as the one path text and where each ancestor ends
// in it: every ancestor of a path is a leading slice of its text. Made in
// one pass over the path and holding its text once, however many
// components it has, where a string per ancestor would hold the square of
// its length. An ancestor becomes a string of its own only where something
// needs one (a message that names it).

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vm::paths {

template <class Char>
class BasicAncestorList {
 public:
  using View = std::basic_string_view<Char>;

  BasicAncestorList() = default;
  // Ancestor i is path.substr(0, ends[i]); each end at most path.size().
  BasicAncestorList(View path, std::vector<std::size_t> ends) : path_(path), ends_(std::move(ends)) {}

  std::size_t size() const { return ends_.size(); }
  // The ancestor at `i`, a view into this list's own text (valid while the
  // list lives).
  View operator[](std::size_t i) const { return View(path_).substr(0, ends_[i]); }
  View front() const { return (*this)[0]; }
  View back() const { return (*this)[size() - 1]; }

  // The same ancestors in the opposite order.
  BasicAncestorList reversed() && {
    std::reverse(ends_.begin(), ends_.end());
    return std::move(*this);
  }

 private:
  std::basic_string<Char> path_;
  std::vector<std::size_t> ends_;
};

// The native grammar's list; the Windows grammar's is windows::AncestorList.
using AncestorList = BasicAncestorList<char>;

}  // namespace vm::paths
