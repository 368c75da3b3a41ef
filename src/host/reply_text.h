#pragma once
// The text of a command reply as the page will hold it. The web engine
// keeps a string of Latin-1 characters at one byte a character and any
// other string at two, and a reply's text is copied several times between
// the program and the page's process (100,000 scanned tracks make about
// 45 MB), so a reply with a few non-ASCII characters among many ASCII ones
// costs twice its size on every copy.

#include <optional>
#include <string>
#include <string_view>

namespace vm::host {

// `json` with every non-ASCII character written as a \u escape (a pair of
// them beyond the Basic Multilingual Plane), which the page's JSON.parse
// reads back as the same character, when at most one character in ten is
// not ASCII. Otherwise nullopt, and the text is best sent as it is: it is
// ASCII already, or escapes (six bytes for a character, and slower to
// parse) would not pay, or it is not valid UTF-8. `json` must be a JSON
// text, whose non-ASCII characters all stand inside strings.
std::optional<std::string> ascii_json(std::string_view json);

}  // namespace vm::host
