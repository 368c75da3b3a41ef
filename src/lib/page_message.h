#pragma once
// The JSON text that the page sends native code, read within fixed bounds
// before any tree is built from it (the bounded reader, base/json_reader.h):
// the host reads each message of the page here (read_command_message), and
// a command's task the argument text the host hands on (parse_page_json).
// Both go through the one reader, so a text is refused for the same reason
// in the same words on either road.
//
// What a message at the size bound costs, the host's reading and the
// task's tree together, beyond its own text: a copy request about two
// copies of itself in memory and three in time; the worst case, an object
// of as many members as the values bound allows, about two and a half
// copies in memory and four in time, each member costing some two hundred
// bytes beyond a copy of its text (bench/page_messages, copy@max and
// wide@max).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_reader.h"
#include "base/result.h"

namespace vm::app {

// The deepest message the page sends, a copy request (the message, its
// arguments, the request, its track list), is four levels deep.
inline constexpr std::size_t kMaxPageMessageDepth = 64;
// The largest message the page sends, a copy or a rename preview of
// 100,000 tracks (the most a scan finds and a copy takes) whose every path
// has three levels of names at the file systems' 255-byte limit below a
// drive's folder, is about 83 MB (bench/page_messages measures it); an
// everyday one of that size is some 15 MB. The bound leaves room above the
// largest, and keeps a message at the bound answered in a few seconds.
inline constexpr std::size_t kMaxPageMessageBytes = std::size_t{128} << 20;
// That message holds some 100,000 values (its track paths and a few
// more); a tree of values costs far more than their text when they are
// small ("[]," builds some 60 bytes), so their number is bounded too.
inline constexpr std::size_t kMaxPageMessageValues = 1'000'000;

inline constexpr vm::JsonBounds kPageMessageBounds{.max_depth = kMaxPageMessageDepth,
                                                   .max_values = kMaxPageMessageValues};

// The host's reply to a message that is not a command message.
inline constexpr std::string_view kMalformedMessageText = "the page sent a malformed command message";

// The host's reply to an argument that is missing or of the wrong JSON type,
// or to arguments it cannot read: "invalid args `{key}` for command
// `{command}`: {reader_error}".
std::string invalid_args_error(std::string_view key, std::string_view command, std::string_view reader_error);

// A text of the page's and what keeps it alive, so that it is handed on
// without a copy: the message's text as the host read it out of the web
// engine, or a part of it (the arguments) with the same owner. The owner
// may be let go on any thread; it is null only where the text outlives
// every use of it.
struct PageText {
  std::string_view text;
  std::shared_ptr<const void> owner;

  // A text that holds `text` itself.
  static PageText of(std::string text);
};

// `text` as a tree, or the reason it is refused, in plain words: "longer
// than 134217728 bytes" (nothing is read then), "nested more than 64
// levels deep", "holds more than 1000000 values" (nothing past the bound
// was built), or where and why it is not JSON ("not valid JSON at line 1,
// column 9: expected a value", "... column 52: lone surrogate \ud800 in a
// string"). Any thread.
vm::Result<vm::Json> parse_page_json(std::string_view text);

// One message of the page: {"id": N, "command": NAME, "args": VALUE}, other
// members ignored.
struct CommandMessage {
  // The page's number of the call, which its reply carries back; nullopt
  // when the message has none that is an unsigned integer ahead of a fault
  // (then no one can be answered).
  std::optional<std::uint64_t> id;
  std::string command;
  // The arguments' JSON text exactly as the page wrote it: a view into the
  // message's text, which must outlive it; empty when the message has none.
  // It has passed the bounds and the reader's checks, and nothing of it has
  // been built.
  std::string_view args_json;
  // Set when the message cannot be dispatched: the text of the error reply.
  // The argument error for `args` of the command, with the reason in the
  // words of parse_page_json, once the id and the command have been read
  // ahead of the fault or the bound; kMalformedMessageText when the text
  // has no string "command" ahead of it or is not an object.
  std::optional<std::string> refusal;
};

// Reads one message of the page within the bounds of parse_page_json and
// builds nothing but its id and command. A text over the size bound is read
// only as far as its id and command (the page sends them ahead of the
// arguments). Any thread.
CommandMessage read_command_message(std::string_view text);

}  // namespace vm::app
