#pragma once
// Journal events: one compact JSON object per line of a run's events files.
//
// Layout (no white space; the tag first, then the fields in this order):
//   {"event":"Intent","index":N,"from":S,"to":S,"fingerprint":Fingerprint}
//   {"event":"Done","index":N,"fingerprint":Fingerprint}
//   {"event":"Resolved","index":N,"path":S,"fingerprint":Fingerprint}
//   {"event":"Complete"}  {"event":"Restoring"}  {"event":"Restored"}
// Paths are relative to the maintained folder, exactly as the run's entries
// store them. Framing (the line feed, the files, their limits) belongs to the
// journal storage.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "maintenance/journal/records.h"

namespace vm::maintenance {

// Entry `index` is about to be renamed from `from` to `to`; `fingerprint` is
// the file's as the run state holds it before the rename.
struct Intent {
  std::uint64_t index = 0;
  std::string from;
  std::string to;
  Fingerprint fingerprint;
  bool operator==(const Intent&) const = default;
};

// The pending rename of entry `index` succeeded and was flushed;
// `fingerprint` carries the identity read after the rename.
struct Done {
  std::uint64_t index = 0;
  Fingerprint fingerprint;
  bool operator==(const Done&) const = default;
};

// A pending Intent of entry `index` is settled: the file was found unchanged
// at `path` (the Intent's from or to) with `fingerprint`.
struct Resolved {
  std::uint64_t index = 0;
  std::string path;
  Fingerprint fingerprint;
  bool operator==(const Resolved&) const = default;
};

// Every entry is at its `to` and the apply was verified.
struct Complete {
  bool operator==(const Complete&) const = default;
};
// A restore of the run has begun.
struct Restoring {
  bool operator==(const Restoring&) const = default;
};
// Every entry is back at its `from` and the restore was verified.
struct Restored {
  bool operator==(const Restored&) const = default;
};

using Event = std::variant<Intent, Done, Resolved, Complete, Restoring, Restored>;

// The event's compact JSON text, without a line end. Cannot fail.
std::string event_to_json(const Event& event);

// Reads one line of an events file (its line feed, or CR LF, may be
// included). The object's keys may come in any order; "event" exactly once
// with one of the six names. Intent, Done and Resolved take exactly their
// own fields, strictly typed; Complete, Restoring and Restored ignore every
// other member, whatever its value, as long as the line is well-formed JSON
// nested at most strict_json::kMaxDepth deep. A refusal is
// "maintenance:invalidRecord".
vm::Result<Event> parse_event_line(std::string_view line);

}  // namespace vm::maintenance
