#pragma once
// The Windows path grammar of the path rules, as pure code on UTF-16 text
// (a path is any sequence of UTF-16 units; it need not be valid Unicode).
// This build runs with the native grammar (native_path.h, path_rules.h);
// these rules stay here, tested with Windows-style strings, so that a Win32
// build applies exactly the same ones.
//
// Grammar: a path may begin with one of six prefixes:
//   drive          E:
//   verbatim       \\?\anything
//   verbatim drive \\?\E:
//   verbatim UNC   \\?\UNC\server\share
//   UNC            \\server\share
//   device         \\.\name
// then a root (a separator), then components. Outside verbatim paths "\" and
// "/" both separate, repeated separators count as one and a "." component is
// dropped (E:\a\.\b splits like E:\a\b); ".." always stays. In verbatim
// paths only "\" separates and "." stays a component. A trailing separator
// is not a component.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "paths/ancestor_list.h"

namespace vm::paths::windows {

enum class PrefixKind { kVerbatim, kVerbatimUnc, kVerbatimDisk, kDevice, kUnc, kDisk };

struct Prefix {
  PrefixKind kind;
  // The whole prefix as it stands in the path.
  std::u16string_view text;
  // Verbatim: the name after "\\?\"; device: the name after "\\.\"; UNC
  // forms: the server. Empty for the drive forms.
  std::u16string_view first;
  // UNC forms: the share (may be empty for verbatim UNC). Otherwise empty.
  std::u16string_view second;
  // Drive forms: the drive letter, upper-cased. Otherwise 0.
  char16_t drive = 0;
};

enum class ComponentKind { kPrefix, kRoot, kCurrent, kParent, kNormal };

struct Component {
  ComponentKind kind;
  // The component's text (for the root: its separator, or empty when the
  // prefix roots the path by itself).
  std::u16string_view text;
};

// The prefix the path begins with, or nullopt.
std::optional<Prefix> parse_prefix(std::u16string_view path);

// The path's components in order: the prefix, the root, then the names.
// UNC and device prefixes count as rooted by themselves (a root component
// follows even without a separator); verbatim prefixes without a separator
// have no root component. A relative path that begins with "." gets a
// leading current-folder component.
std::vector<Component> components(std::u16string_view path);

// True when the path has a prefix and a root: E:\ and below, \\srv\music,
// \\?\E:, \\.\COM1; not E:, E:music, \music, music.
bool is_absolute(std::u16string_view path);

// The path without its last component (a leading slice of the text); nullopt
// when nothing but a prefix and root remains (E:\a\ gives E:\; E:\ and
// \\srv\music have none).
std::optional<std::u16string_view> parent(std::u16string_view path);

// The last component when it is a normal name; nullopt for a path that ends
// in ".." or consists only of a prefix and root.
std::optional<std::u16string_view> file_name(std::u16string_view path);

// The grammar's ancestor lists: one UTF-16 text and where each ancestor
// ends in it.
using AncestorList = BasicAncestorList<char16_t>;

// The longest path, in UTF-16 units, that the system's wide file calls take
// (in verbatim form, "\\?\" and all): a longer one fails there whatever it
// names.
inline constexpr std::size_t kMaxPathUnits = 32'767;

// The path, its parent, that parent's parent ... (path first), from one
// reading of its components.
AncestorList path_with_ancestors(std::u16string_view path);

// The ancestor list, root first, or the first failing rule's text:
// "请选择绝对路径。"; "无法访问 {}：{}" naming the first ancestor longer than
// kMaxPathUnits, with the platform's text for a name too long, when the
// path is longer than that; "路径不能包含 . 或 ..。"; or, for a verbatim drive
// without its root (\\?\E:), "请选择完整的磁盘路径，例如 E:\，而不是仅盘符。".
Result<AncestorList> validate_user_path(std::u16string_view path);

// The path as text: unpaired surrogates become U+FFFD, then "\\?\UNC\"
// becomes "\\" and "\\?\" before a drive and root is removed (\\?\E:\Music
// gives E:\Music; \\?\E: and \\?\Volume{...}\x stay). Whole and exact, for
// values; an error text quotes a path with quoted_path.
std::string display_path(std::u16string_view path);

// The display text as an error quotes it (paths::quoted_path): bounded,
// control and layout characters escaped.
std::string quoted_path(std::u16string_view path);

// The path as UTF-8, or "路径包含无法表示的字符，请选择其他目录。" when its
// UTF-16 units do not all pair up into valid Unicode.
Result<std::string> path_to_utf8(std::u16string_view path);

// True when both name the same path component by component: separators as
// the grammar reads them, repeated ones and (outside verbatim paths) "."
// components ignored, drive letters compared without regard to case, every
// other component exactly. C:\a and \\?\C:\a are different paths.
bool same_path(std::u16string_view a, std::u16string_view b);

// True when the components of `base` are the leading components of `path`
// (whole components; equal paths count).
bool starts_with(std::u16string_view path, std::u16string_view base);

// The names of `path` after those of `base`, joined with "\", or nullopt
// when `path` does not start with `base`. Equal paths give "".
std::optional<std::u16string> relative_path(std::u16string_view path, std::u16string_view base);

}  // namespace vm::paths::windows
