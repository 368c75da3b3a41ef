#pragma once
// The JSON text that the page sends native code, read within fixed bounds
// before any tree is built from it: the host reads each message of the page
// here (read_command_message), and the dispatcher's argument reader the
// argument text it is handed (parse_page_json). Both go through one bounded
// parse, so a message nested or grown past the bounds is refused whole, and
// nothing deeper than the bound is ever built, copied, compared or written
// out (each of those recurses once per level and would run out of stack).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace vm::app {

// The deepest message the page sends, a copy request (the message, its
// arguments, the request, its track list), is four levels deep.
inline constexpr std::size_t kMaxPageMessageDepth = 64;
// A copy of 100,000 tracks whose full paths average 2,500 bytes still fits.
inline constexpr std::size_t kMaxPageMessageBytes = std::size_t{256} << 20;

// The host's reply to a message that is not a command message.
inline constexpr std::string_view kMalformedMessageText = "the page sent a malformed command message";

// `text` as a tree, or the reason it is refused, in plain words: "longer
// than 268435456 bytes" (nothing is parsed then), "nested more than 64
// levels deep" (nothing deeper than 64 levels was built), or where and why
// it is not JSON ("not valid JSON at line 1, column 9: invalid literal").
// Any thread.
vm::Result<vm::Json> parse_page_json(std::string_view text);

// One message of the page: {"id": N, "command": NAME, "args": VALUE}, other
// members ignored.
struct CommandMessage {
  // The page's number of the call, which its reply carries back; nullopt
  // when the message has none that is an unsigned integer (then no one can
  // be answered).
  std::optional<std::uint64_t> id;
  std::string command;
  // Null when the message has none.
  vm::Json args;
  // Set when the message cannot be dispatched: the text of the error reply,
  // kMalformedMessageText when the text is not JSON or not an object with a
  // string "command", or else the argument error for `args` of that command
  // with the bound's reason.
  std::optional<std::string> refusal;
};

// Reads one message of the page within the bounds of parse_page_json. A
// text over the size bound is read only as far as its id and command (the
// page sends them ahead of the arguments), and nothing of it is built.
// Any thread.
CommandMessage read_command_message(std::string_view text);

}  // namespace vm::app
