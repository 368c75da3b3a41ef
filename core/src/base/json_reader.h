#pragma once
// A reader of JSON text from outside the program, bounded before any tree is
// built from it: nothing nested deeper, and no more values, than its bounds
// allow is ever built, copied, compared or written out (each of those
// recurses once per level and would run out of stack). It works through the
// text with a stack of its own, so no depth makes it recurse either.
//
// The reader takes JSON as RFC 8259 has it, in UTF-8, and refuses what no
// text of a person or a page can mean: ill-formed UTF-8, a raw control
// character or a lone surrogate in a string (escaped as "\ud800", or in the
// three bytes of its generalized UTF-8 form, "\xed\xa0\x80", which stand for
// a lone surrogate of a UTF-16 text carried over unchanged), a number beyond
// the range of a double, a NUL or a byte-order mark anywhere outside a
// string. A repeated key of an object is built once, in the place of its
// first (the later value replaces the earlier). The reader goes through a
// string at about the speed of a copy, builds each value once, never copies
// a tree, and finds the members of a large object through an index of their
// places, which copies none of their keys and hashes them with a secret key
// of the process (json_member_hash), so that no choice of keys makes a wide
// object cost more than one of random keys.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace vm {

struct JsonBounds {
  // Containers within one another, the outermost counted as one.
  std::size_t max_depth = 0;
  // Values in the whole text, containers and their members' values alike
  // (keys are not values). At most 2^32 - 2.
  std::size_t max_values = 0;
};

// The tree of `text`, or the reason it is refused in plain words: "nested
// more than 64 levels deep", "holds more than 1000000 values" (nothing past
// the bound was built), or where and why it is not JSON ("not valid JSON at
// line 1, column 9: expected a value", "... column 52: lone surrogate
// \ud800 in a string"); lines are counted from 1 at each line feed, columns
// in bytes from 1. The first fault in the text counts. Any thread.
Result<Json> read_bounded_json(std::string_view text, const JsonBounds& bounds);

// Told of each member of the top-level object as read_watched_json reaches
// it.
struct JsonWatch {
  // Whether the value of the member `key` is built.
  std::function<bool(std::string_view key)> build;
  // The member's value has been read: its text, and its tree when it was
  // built and sound (null otherwise). False ends the reading there.
  std::function<bool(std::string_view key, std::string_view text, Json* value)> read;
};

// The first fault of a text read with a watch, and where it lies.
struct JsonFault {
  // In the words of read_bounded_json.
  std::string message;
  // The key of the top-level object's member whose value holds the fault
  // (a string or a number there, a bound passed there, the text broken or
  // ended inside it); nullopt when the fault lies anywhere else (in a key,
  // between members, after the object, or in a text that is no object).
  std::optional<std::string> member;
};

// Reads `text` as read_bounded_json does, but builds of a top-level object
// only the members that `watch` asks for, and tells `watch` of each member.
// A fault that leaves the rest readable (a bound passed, a bad string, a
// number out of range) is kept and the reading goes on, so that members
// after it are still told of (and built, if asked for); any other fault, or
// the watch, ends it. The first fault, or nullopt. Any thread.
std::optional<JsonFault> read_watched_json(std::string_view text, const JsonBounds& bounds, const JsonWatch& watch);

// The hash by which the reader finds the members of a wide object:
// SipHash-2-4 under this process's secret key (base/sip_hash.h), so that
// keys from outside meet in the reader's index no more often than random
// keys do, however they were chosen: a member costs a few probes on
// average, whatever the sender does, as long as the key stays secret (it
// is drawn anew at every start and never leaves the process; timing the
// replies to many messages would tell a sender of a collision only when
// chance made one). Any thread.
std::uint64_t json_member_hash(std::string_view key);

}  // namespace vm
