#pragma once
// The JSON text that the page sends native code, read within fixed bounds
// before any tree is built from it (the bounded reader, base/json_reader.h):
// the host reads each message of the page here as far as its command
// (read_command_head), and the command's own thread the rest of it
// (command_arguments) and the argument text it holds (parse_page_json).
// All go through the one reader, so a text is refused for the same reason
// in the same words on every road.
//
// What a message at the size bound costs, its reading and the task's tree
// together, beyond its own text: a copy request about two copies of itself
// in memory and three to four in time; the worst case, an object of as many
// members as the values bound allows, about two and a half copies in
// memory and eight in time (0.8 s here), each member costing some two
// hundred bytes beyond a copy of its text. Keys chosen to collide cost no
// more than any others, since the reader hashes them with a secret key of
// the process: an object whose keys share one hash of the C++ library's
// fills a message at the bound in one and a half copies of memory and
// seven of time (bench/page_messages: copy@max, wide@max, collide@max). Of
// all this the host's main thread does only the reading of the id and the
// command (read_command_head), some microseconds whatever the size; the
// web engine's own handing over of the text, and its conversion to UTF-8,
// stay there (about a second at the bound here).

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

// A message of a command that runs on the main thread (the host's own
// commands, and those of the application that take effect at once, such as
// a cancel) needs a few hundred bytes; it is read within this bound, so
// that no message of one keeps the window from drawing and answering.
inline constexpr std::size_t kMaxMainThreadMessageBytes = 65'536;

// The host's reply to a message that is not a command message.
inline constexpr std::string_view kMalformedMessageText = "the page sent a malformed command message";

// The same for a message whose fault lies outside its arguments (in its
// id, its command, another member or after it), with the fault in the
// words of parse_page_json: "the page sent a malformed command message:
// {reason}".
std::string malformed_message_error(std::string_view reason);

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
  // Whether `text` is the page's whole message, of which only the id and
  // the command have been read (read_command_head), rather than the
  // arguments' text: command_arguments reads the rest.
  bool whole_message = false;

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
  // words of parse_page_json, for a fault inside the arguments, or a bound
  // passed there, once the id and the command have been read; the same
  // for a text over the size bound. malformed_message_error for a fault
  // anywhere else, and for a message that gives its id or its command
  // twice; kMalformedMessageText for a sound text that is not an object or
  // has no string "command".
  std::optional<std::string> refusal;
  // False when read_command_head stopped once it had the id and the
  // command: the rest of the text is unread and unchecked (args_json is
  // empty), and whoever takes the message on reads it whole.
  bool whole = true;
};

// Reads one message of the page within the bounds of parse_page_json and
// builds nothing but its id and command. A text over the size bound is read
// only as far as its id and command (the page sends them ahead of the
// arguments). Any thread.
CommandMessage read_command_message(std::string_view text);

// Reads `text` as read_command_message does, but only as far as it must to
// know the id and the command: for a message as the page writes it, with
// both ahead of the arguments, a few dozen bytes, whatever its size. What
// it read of them is what read_command_message reads, and a refusal it
// gives is final; otherwise the rest is left to command_arguments, so the
// host can route a message on the main thread and leave its reading to the
// command's own thread. Any thread.
CommandMessage read_command_head(std::string_view text);

// The argument text of `command` in `text`: `text` itself when it is the
// arguments' text; the arguments of the whole message (read_command_message)
// when it is one, or its refusal as the error. A text longer than
// `max_bytes` is refused, unread, with the argument error for `args`
// ("longer than 65536 bytes"). Any thread.
vm::Result<std::string_view> command_arguments(std::string_view command, const PageText& text,
                                               std::size_t max_bytes = kMaxPageMessageBytes);

}  // namespace vm::app
