/*
 * Splits path texts and answers questions about them from one splitter, for_each_span, which hands
 * out each kept component together with the offset where it ends. for_each_ancestor_end turns
 * those offsets into ancestors, while split collects them for the functions that compare
 * components or look back from the end. Components, parents and ancestors are slices or offsets of
 * the caller's text, so they hold only as long as that text does. Joined and stored forms are
 * strings of their own.
 */
#include "paths/native_path.h"

#include <algorithm>

namespace vm::paths {
namespace {

// One kept component and where it ends in the text.
struct Span {
  std::string_view name;
  // One past the last byte of the name, so path.substr(0, end) is the path through this component:
  // in "/a/./b/", "a" ends at 2 and "b" at 6.
  std::size_t end;
};

// Calls `visit` with each kept component in order, until it returns false.
template <class Visit>
void for_each_span(std::string_view path, Visit visit) {
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    const std::string_view name = path.substr(start, i - start);
    if (name != "." && !visit(Span{name, i})) return;
  }
}

// Calls `visit` with where each ancestor of the path ends, root first (see
// ancestor_ends), until it returns false. The root's end, and then each
// kept component's, is an ancestor's once a later component is kept; the
// last ancestor is the whole path.
template <class Visit>
void for_each_ancestor_end(std::string_view path, Visit visit) {
  std::size_t before = is_absolute_path(path) ? 1 : 0;
  bool going = true;
  for_each_span(path, [&](const Span& span) {
    // Reports the end of the previous component, not of this one. For "/a/./b/" the visits get 1,
    // then 2, and the call after the loop gives 7 instead of the 6 where "b" ends, so that the
    // last ancestor keeps its trailing separator.
    going = visit(before);
    before = span.end;
    return going;
  });
  // Without the test, a visitor that had returned false would be called once more and could
  // overwrite its result.
  if (going) visit(path.size());
}

std::vector<Span> split(std::string_view path) {
  std::vector<Span> spans;
  for_each_span(path, [&spans](const Span& span) {
    spans.push_back(span);
    return true;
  });
  return spans;
}

bool leading_components_match(const std::vector<std::string_view>& path,
                              const std::vector<std::string_view>& base) {
  // The size test has to come first: std::equal reads as many elements of `path` as `base` has.
  return base.size() <= path.size() && std::equal(base.begin(), base.end(), path.begin());
}

}  // namespace

bool is_absolute_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> names;
  for (const Span& span : split(path)) names.push_back(span.name);
  return names;
}

std::optional<std::string_view> parent_path(std::string_view path) {
  const std::vector<Span> spans = split(path);
  if (spans.empty()) return std::nullopt;
  if (spans.size() == 1) return is_absolute_path(path) ? path.substr(0, 1) : path.substr(0, 0);
  return path.substr(0, spans[spans.size() - 2].end);
}

std::vector<std::size_t> ancestor_ends(std::string_view path) {
  std::vector<std::size_t> ends;
  for_each_ancestor_end(path, [&ends](std::size_t end) {
    ends.push_back(end);
    return true;
  });
  return ends;
}

std::string_view first_ancestor_longer_than(std::string_view path, std::size_t bytes) {
  std::string_view found = path;
  for_each_ancestor_end(path, [&](std::size_t end) {
    // The ends grow from the root onwards, so the first one beyond the bound is the shortest: for
    // "/a/b/c" and 2, the ends 1 and 2 pass and 4 gives "/a/b".
    if (end <= bytes) return true;
    found = path.substr(0, end);
    return false;
  });
  return found;
}

std::optional<std::string_view> path_file_name(std::string_view path) {
  const std::vector<Span> spans = split(path);
  if (spans.empty() || spans.back().name == "..") return std::nullopt;
  return spans.back().name;
}

std::string join_path(std::string_view base, std::string_view name) {
  std::string out(base);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

bool path_starts_with(std::string_view path, std::string_view base) {
  return relative_components(path, base).has_value();
}

bool same_path(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // The components leave the root out, so "/a" and "a" would look the same without the first
  // comparison.
  return is_absolute_path(a) == is_absolute_path(b) && path_components(a) == path_components(b);
}

std::optional<std::vector<std::string_view>> relative_components(std::string_view path,
                                                                 std::string_view base) {
  if (is_absolute_path(path) != is_absolute_path(base)) return std::nullopt;
  std::vector<std::string_view> names = path_components(path);
  const std::vector<std::string_view> base_names = path_components(base);
  if (!leading_components_match(names, base_names)) return std::nullopt;
  names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(base_names.size()));
  return names;
}

bool name_holds_backslash(std::string_view name) { return name.find('\\') != std::string_view::npos; }

std::expected<std::string, RelativePathError> stored_relative_path(std::string_view base,
                                                                    std::string_view path) {
  const auto rest = relative_components(path, base);
  if (!rest) return std::unexpected(RelativePathError::kOutside);
  std::string out;
  for (std::string_view name : *rest) {
    if (name_holds_backslash(name)) return std::unexpected(RelativePathError::kBackslashInName);
    if (!out.empty()) out.push_back('\\');
    out.append(name);
  }
  return out;
}

std::optional<std::string> native_path_from_stored(std::string_view base,
                                                   std::string_view relative) {
  if (relative.empty()) return std::nullopt;
  std::string out(base);
  std::size_t start = 0;
  for (;;) {
    const std::size_t stop = std::min(relative.find('\\', start), relative.size());
    const std::string_view name = relative.substr(start, stop - start);
    // The explicit length 2 keeps the NUL in the searched set; a plain C string would end before
    // it.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
      return std::nullopt;
    }
    out = join_path(out, name);
    if (stop == relative.size()) return out;
    // After a trailing "\" this start equals the size; the next round finds an empty name and
    // returns nullopt.
    start = stop + 1;
  }
}

}  // namespace vm::paths
