/*
 * Takes Windows paths apart as UTF-16 text, without looking at the disk. The prefix is recognized
 * first and decides how the rest is split into components; parents, comparison and relative paths
 * are then worked out on that component list. Prefixes, components and parents are slices of the
 * caller's text, so that text must outlive them, and offsets are computed from where the slices
 * lie. Validation puts the rules for user paths on top and returns the ancestors root first, while
 * the display functions convert to UTF-8 for people to read.
 */
#include "paths/windows_path.h"

#include <algorithm>
#include <cerrno>

#include "base/error_text.h"
#include "base/unicode.h"
#include "paths/path_messages.h"
#include "paths/quoted_path.h"
#include "platform/file_system.h"

namespace vm::paths::windows {
namespace {

bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }
// After "\\?\" a "/" is an ordinary character of a name, so only the backslash separates.
bool is_verbatim_separator(char16_t c) { return c == u'\\'; }
bool is_ascii_letter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
// Folds ASCII letters only, so that "c:" and "C:" give the same drive.
char16_t ascii_upper(char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - u'a' + u'A') : c; }

// Device paths ("\\.\") are left out on purpose: they split at both separators, like ordinary
// ones.
bool is_verbatim(PrefixKind kind) {
  return kind == PrefixKind::kVerbatim || kind == PrefixKind::kVerbatimUnc ||
         kind == PrefixKind::kVerbatimDisk;
}

// The text up to the next separator, and where the text after that
// separator begins (text.size() when there is none).
struct Split {
  std::u16string_view head;
  std::size_t next;
};
// For "a/b\c" the head is "a" and next is 2; in verbatim mode the head is "a/b" and next is 4. A
// leading separator gives an empty head, which callers must expect.
Split next_component(std::u16string_view text, bool verbatim) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (verbatim ? is_verbatim_separator(text[i]) : is_separator(text[i])) {
      return Split{text.substr(0, i), i + 1};
    }
  }
  return Split{text, text.size()};
}

// Looks at two units only, so "C:name" passes as well; callers check what follows where it
// matters.
bool is_drive(std::u16string_view text) {
  return text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == u':';
}

// Where a component ends in `path` (components are slices of it).
std::size_t end_offset(std::u16string_view path, const Component& c) {
  // The pointer difference is valid only when the component was cut from this same `path`. An
  // implied root is an empty slice but still has a position, so it works here too.
  return static_cast<std::size_t>(c.text.data() - path.data()) + c.text.size();
}

// Drives were upper-cased when parsed; servers, shares and other names are compared exactly, case
// included. "C:" and "\\?\C:" differ already by kind.
bool same_prefix(const Prefix& a, const Prefix& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case PrefixKind::kDisk:
    case PrefixKind::kVerbatimDisk:
      return a.drive == b.drive;
    case PrefixKind::kVerbatim:
    case PrefixKind::kDevice:
      return a.first == b.first;
    case PrefixKind::kUnc:
    case PrefixKind::kVerbatimUnc:
      return a.first == b.first && a.second == b.second;
  }
  return false;
}

bool same_component(const Component& a, const Component& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case ComponentKind::kPrefix:
      // A prefix component holds exactly the slice parse_prefix accepted, and that slice parses
      // again by itself, so both results can be dereferenced.
      return same_prefix(*parse_prefix(a.text), *parse_prefix(b.text));
    case ComponentKind::kRoot:
    case ComponentKind::kCurrent:
    case ComponentKind::kParent:
      // The text is ignored, so a root written "/" equals one written "\" and also the implied
      // root of a share.
      return true;
    case ComponentKind::kNormal:
      return a.text == b.text;
  }
  return false;
}

// The components of `path` after the leading ones that match `base`, or
// nullopt when `base` is not a leading part of `path`.
std::optional<std::vector<Component>> rest_after(std::u16string_view path,
                                                 std::u16string_view base) {
  std::vector<Component> p = components(path);
  const std::vector<Component> b = components(base);
  // The size test must come first, because std::equal reads as many elements from `p` as `b` has.
  // Whole components are compared, so "C:\ab" does not begin with "C:\a". An empty base matches
  // any path.
  if (b.size() > p.size() || !std::equal(b.begin(), b.end(), p.begin(), same_component)) {
    return std::nullopt;
  }
  p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(b.size()));
  return p;
}

// Where the parent of the path made of the first `kept` of its `parts` ends
// in `path`: the text up to the end of the component before the last one
// when the last one is a name, "" (0) for a single name; nullopt for no
// components or when the last is a prefix or root (which have no parent).
std::optional<std::size_t> parent_end(std::u16string_view path, const std::vector<Component>& parts,
                                      std::size_t kept) {
  if (kept == 0) return std::nullopt;
  const ComponentKind last = parts[kept - 1].kind;
  if (last != ComponentKind::kNormal && last != ComponentKind::kCurrent && last != ComponentKind::kParent) {
    return std::nullopt;
  }
  // In "C:\a\b" the parts are "C:", "\", "a" and "b": keeping 4 gives 4 ("C:\a"), keeping 3 gives
  // 3 ("C:\"), and keeping 2 ends at the root and gives none. Extra separators after the earlier
  // component are left out.
  return kept == 1 ? 0 : end_offset(path, parts[kept - 2]);
}

// Where each ancestor ends in `path`, path first, as parent() gives them
// one after the other, from the path's `parts`.
std::vector<std::size_t> ancestor_ends(std::u16string_view path, const std::vector<Component>& parts) {
  // The first entry is the full length, so the path itself keeps any trailing separator.
  std::vector<std::size_t> ends{path.size()};
  // Stops at a prefix, at a root or when no parts are left, so `kept` never drops below 0.
  // "C:\a\b" gives 6, 4, 3 and the relative "a\b" gives 3, 1, 0.
  for (std::size_t kept = parts.size(); const auto end = parent_end(path, parts, kept); --kept) ends.push_back(*end);
  return ends;
}

}  // namespace

// Tries the special forms before the plain share form, which would otherwise read "\\?\x" as
// server "?" and share "x". The result's views point into `path`.
std::optional<Prefix> parse_prefix(std::u16string_view path) {
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    // Verbatim paths are taken literally, so only the exact "\\?\" opens one.
    if (path.starts_with(u"\\\\?\\")) {
      const std::u16string_view rest = path.substr(4);
      // Matched exactly: "unc\" in lower case is taken as an ordinary verbatim name.
      if (rest.starts_with(u"UNC\\")) {
        const std::u16string_view after = rest.substr(4);
        const Split server = next_component(after, /*verbatim=*/true);
        const Split share = next_component(after.substr(server.next), /*verbatim=*/true);
        // For "\\?\UNC\srv\pub\a" this is 8 + 3 + 1 + 3 = 15. Without a share, the separator after
        // the server stays outside the prefix.
        const std::size_t length =
            8 + server.head.size() + (share.head.empty() ? 0 : 1 + share.head.size());
        return Prefix{PrefixKind::kVerbatimUnc, path.substr(0, length), server.head, share.head, 0};
      }
      // "\\?\C:x" is no drive and falls through to a plain verbatim name. "\\?\C:" alone does
      // count as one, and validate_user_path refuses it later for lacking a root.
      if (is_drive(rest) && (rest.size() == 2 || is_verbatim_separator(rest[2]))) {
        return Prefix{PrefixKind::kVerbatimDisk, path.substr(0, 6), {}, {}, ascii_upper(rest[0])};
      }
      const Split name = next_component(rest, /*verbatim=*/true);
      return Prefix{PrefixKind::kVerbatim, path.substr(0, 4 + name.head.size()), name.head, {}, 0};
    }
    if (path.size() >= 4 && path[2] == u'.' && is_separator(path[3])) {
      const Split name = next_component(path.substr(4), /*verbatim=*/false);
      return Prefix{PrefixKind::kDevice, path.substr(0, 4 + name.head.size()), name.head, {}, 0};
    }
    const std::u16string_view rest = path.substr(2);
    const Split server = next_component(rest, /*verbatim=*/false);
    const Split share = next_component(rest.substr(server.next), /*verbatim=*/false);
    // "\\srv" alone has no prefix; components() then sees a root and a name, and is_absolute()
    // says no.
    if (server.head.empty() || share.head.empty()) return std::nullopt;
    return Prefix{PrefixKind::kUnc, path.substr(0, 2 + server.head.size() + 1 + share.head.size()),
                  server.head, share.head, 0};
  }
  // No root is required here, so "C:a" has a drive prefix too; is_absolute() tells the two apart.
  if (is_drive(path)) return Prefix{PrefixKind::kDisk, path.substr(0, 2), {}, {}, ascii_upper(path[0])};
  return std::nullopt;
}

// Lists prefix, root and names in order, each as a slice of `path`. Nothing is resolved: ".."
// stays a component of its own.
std::vector<Component> components(std::u16string_view path) {
  std::vector<Component> out;
  const std::optional<Prefix> prefix = parse_prefix(path);
  const bool verbatim = prefix && is_verbatim(prefix->kind);
  std::size_t i = prefix ? prefix->text.size() : 0;
  if (prefix) out.push_back(Component{ComponentKind::kPrefix, prefix->text});

  const bool physical_root = i < path.size() && is_separator(path[i]);
  if (physical_root) {
    out.push_back(Component{ComponentKind::kRoot, path.substr(i, 1)});
    ++i;
  } else if (prefix && (prefix->kind == PrefixKind::kUnc || prefix->kind == PrefixKind::kDevice)) {
    // A share or device has a root even when none is written. "\\srv\pub" gets an empty slice at
    // offset 9, so the end of its root can still be computed.
    out.push_back(Component{ComponentKind::kRoot, path.substr(i, 0)});
  } else if ((!prefix || prefix->kind == PrefixKind::kDisk) && i < path.size() &&
             path[i] == u'.' && (i + 1 == path.size() || is_separator(path[i + 1]))) {
    // A relative path that begins with "." keeps it, so "./a" stays
    // distinguishable from "a".
    out.push_back(Component{ComponentKind::kCurrent, path.substr(i, 1)});
    // Steps over the dot only; the separator behind it yields an empty part, which the loop skips.
    ++i;
  }

  // Each round moves on by at least one unit, as next_component returns a next of 0 only for empty
  // text.
  while (i < path.size()) {
    const Split part = next_component(path.substr(i), verbatim);
    const std::u16string_view name = part.head;
    if (name == u"..") {
      out.push_back(Component{ComponentKind::kParent, name});
    } else if (name == u".") {
      // In an ordinary path "C:\a\.\b" has the same components as "C:\a\b"; a verbatim path is
      // literal, so its "." is kept.
      if (verbatim) out.push_back(Component{ComponentKind::kCurrent, name});
    } else if (!name.empty()) {
      out.push_back(Component{ComponentKind::kNormal, name});
    }
    i += part.next;
  }
  return out;
}

bool is_absolute(std::u16string_view path) {
  const std::optional<Prefix> prefix = parse_prefix(path);
  if (!prefix) return false;
  // The other prefixes name a full location by themselves. "C:a" depends on the current folder of
  // that drive, so a disk prefix needs a separator after it.
  if (prefix->kind != PrefixKind::kDisk) return true;
  const std::size_t after = prefix->text.size();
  return after < path.size() && is_separator(path[after]);
}

// "C:\a\" gives "C:\", a single name gives "" and "C:\" gives nullopt, so an empty parent and no
// parent are different answers.
std::optional<std::u16string_view> parent(std::u16string_view path) {
  const std::vector<Component> parts = components(path);
  const std::optional<std::size_t> end = parent_end(path, parts, parts.size());
  if (!end) return std::nullopt;
  return path.substr(0, *end);
}

std::optional<std::u16string_view> file_name(std::u16string_view path) {
  const std::vector<Component> parts = components(path);
  // A trailing separator does not matter ("C:\a\" gives "a"), but a path that ends in "..", a root
  // or a prefix has no name.
  if (parts.empty() || parts.back().kind != ComponentKind::kNormal) return std::nullopt;
  return parts.back().text;
}

AncestorList path_with_ancestors(std::u16string_view path) {
  return AncestorList(path, ancestor_ends(path, components(path)));
}

Result<AncestorList> validate_user_path(std::u16string_view path) {
  if (!is_absolute(path)) return fail(std::string(kNotAbsolute));
  const std::vector<Component> parts = components(path);
  // Computed before the length test because the refusal needs them to name an ancestor.
  std::vector<std::size_t> ends = ancestor_ends(path, parts);
  if (path.size() > kMaxPathUnits) {
    // The first one, root first, that the system's calls cannot take.
    const auto longer = std::find_if(ends.rbegin(), ends.rend(), [](std::size_t end) { return end > kMaxPathUnits; });
    // `ends` runs from longest to shortest, so the reverse search finds the shortest one over the
    // limit. It always finds one, since the first entry is the length of the whole path. The error
    // code is supplied here, without a system call.
    return fail(error_text(kCannotAccess, quoted_path(path.substr(0, *longer)), platform::os_error(ENAMETOOLONG)));
  }
  // An inner "." of an ordinary path does not show up here, since components() dropped it; ".."
  // and a verbatim "." do.
  for (const Component& c : parts) {
    if (c.kind == ComponentKind::kCurrent || c.kind == ComponentKind::kParent) {
      return fail(std::string(kDotComponent));
    }
  }
  // Dereferenced below without a test, because is_absolute() accepts only paths that have a
  // prefix.
  const std::optional<Prefix> prefix = parse_prefix(path);
  if ((prefix->kind == PrefixKind::kDisk || prefix->kind == PrefixKind::kVerbatimDisk) &&
      (parts.size() < 2 || parts[1].kind != ComponentKind::kRoot)) {
    return fail(std::string(kDriveWithoutRoot));
  }
  // The list was built path first; callers walk it from the root down, as in "C:\", "C:\a",
  // "C:\a\b".
  return AncestorList(path, std::move(ends)).reversed();
}

std::string display_path(std::u16string_view path) {
  std::string text = utf16_to_utf8_lossy(path);
  constexpr std::string_view kVerbatimUnc = "\\\\?\\UNC\\";
  constexpr std::string_view kVerbatim = "\\\\?\\";
  // Has to be tested before the shorter prefix, which it also begins with. "\\?\UNC\srv\pub" is
  // shown as "\\srv\pub".
  if (text.starts_with(kVerbatimUnc)) return "\\\\" + text.substr(kVerbatimUnc.size());
  if (text.starts_with(kVerbatim)) {
    const std::string_view rest = std::string_view(text).substr(kVerbatim.size());
    // Only a drive with its root loses the prefix, so "\\?\C:\a" becomes "C:\a"; other verbatim
    // names would mean something else without it and stay whole.
    if (rest.size() >= 3 && is_ascii_letter(static_cast<unsigned char>(rest[0])) &&
        rest[1] == ':' && rest[2] == '\\') {
      return std::string(rest);
    }
  }
  return text;
}

// The qualified name is needed: inside this namespace the UTF-16 overload hides the one that takes
// bytes.
std::string quoted_path(std::u16string_view path) { return paths::quoted_path(display_path(path)); }

Result<std::string> path_to_utf8(std::u16string_view path) {
  // Checking first means that the lossy conversion below has nothing to replace.
  if (!is_valid_utf16(path)) return fail(std::string(kNotUnicode));
  return utf16_to_utf8_lossy(path);
}

// "c:/a/" and "C:\a" are the same path here, but "C:\A" and "C:\a" are not, and neither are "C:\a"
// and "\\?\C:\a".
bool same_path(std::u16string_view a, std::u16string_view b) {
  if (a == b) return true;
  const std::vector<Component> x = components(a);
  const std::vector<Component> y = components(b);
  return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), same_component);
}

bool starts_with(std::u16string_view path, std::u16string_view base) {
  return rest_after(path, base).has_value();
}

std::optional<std::u16string> relative_path(std::u16string_view path, std::u16string_view base) {
  const auto rest = rest_after(path, base);
  if (!rest) return std::nullopt;
  std::u16string out;
  for (const Component& c : *rest) {
    // Happens when the base is empty or a bare drive such as "C:": what is left then still starts
    // at a root and is not relative.
    if (c.kind == ComponentKind::kPrefix || c.kind == ComponentKind::kRoot) return std::nullopt;
    // The parts are joined with backslashes whatever the input used: "C:/m/a/b" below "C:\m" gives
    // "a\b". Equal paths give an empty string, not nullopt.
    if (!out.empty()) out.push_back(u'\\');
    out.append(c.text);
  }
  return out;
}

}  // namespace vm::paths::windows
