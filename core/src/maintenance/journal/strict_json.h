#pragma once
// The strict reader behind the maintenance files: one pass over the bytes
// through nlohmann's SAX parser (which keeps its own state on the heap, so
// nesting never grows the call stack), driven by a table of fields per
// record type. No JSON document is built.
//
// A record is accepted as an object (members in any order, every key exactly
// once, no other key) or as an array of its member values in table order.
// Integers must be plain unsigned digits within the member's width; strings
// must be well-formed (valid UTF-8, defined escapes, paired surrogates, no raw
// control bytes). Only white space may follow the value; a byte-order mark is
// refused, and so is any input holding a raw NUL byte. Any refusal ends
// the reading and leaves the target unspecified.

#include <cstddef>
#include <span>
#include <string_view>

namespace vm::maintenance::strict_json {

// Deeper nesting than this is refused outright. The records themselves nest
// five levels; the cap only bounds values that a reader skips.
inline constexpr std::size_t kMaxDepth = 64;

enum class FieldKind { kU32, kU64, kString, kRecord, kList };

struct Schema;

struct Field {
  std::string_view key;
  FieldKind kind;
  // kRecord: the member's schema; kList: the schema of each element.
  const Schema* nested = nullptr;
  // The member inside the record: std::uint32_t*, std::uint64_t*,
  // std::string*, the nested record, or the list.
  void* (*locate)(void* record) = nullptr;
  // kList: appends one element to the list and returns it.
  void* (*append)(void* list) = nullptr;
};

struct Schema {
  std::span<const Field> fields;
};

// Reads `bytes` as exactly one `root` record into `target` (a default
// constructed value of the record's type). True when accepted.
bool read_record(std::string_view bytes, const Schema& root, void* target);

// The tag of a journal event line: the string value of the key "event" in
// the top-level object, which must occur exactly once. Every other member is
// only checked for well-formed JSON (and the depth cap), whatever its value.
// False when the line is not one well-formed object or the tag is missing,
// repeated or not a string.
bool read_event_tag(std::string_view bytes, std::string& tag);

}  // namespace vm::maintenance::strict_json
