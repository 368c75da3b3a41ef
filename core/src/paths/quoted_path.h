#pragma once
// How an error text quotes a path, a relative path or a name: readable and
// bounded, whatever bytes the path holds and however long it is. Only for
// messages: values the page works with (result paths, progress, manifests)
// keep the whole display text (display_path).

#include <cstddef>
#include <string>
#include <string_view>

namespace vm::paths {

// A quoted text of at most this many bytes stays whole.
inline constexpr std::size_t kQuotedWholeBytes = 1024;
// A longer one keeps at most this many bytes at each end.
inline constexpr std::size_t kQuotedEndBytes = 500;
// What stands between the two ends of a cut text.
inline constexpr std::string_view kQuotedElision = "…";

// The text as an error quotes it: ill-formed UTF-8 becomes U+FFFD (as in
// display_path); each control character, C0 (U+0000 to U+001F), DEL and
// C1 (U+0080 to U+009F), and each character that changes the layout of the
// text around it without being shown, the directional formatting
// characters (U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) and the
// line and paragraph separators (U+2028, U+2029), is written as "\u" and
// four lower-case hexadecimal digits ("\u0000", "\u001b", "\u0085",
// "\u202e"), so that none reaches the page or a log line raw. (The name
// rules allow the layout characters in a name, and values that carry a
// path show them as they are.) A result of up to kQuotedWholeBytes bytes is
// the whole text; a longer one is its first and its last kQuotedEndBytes
// bytes at the most, each cut between characters (never inside a character
// or an escape), joined by kQuotedElision. Reads only the two ends of a
// long text.
std::string quoted_path(std::string_view path);

}  // namespace vm::paths
