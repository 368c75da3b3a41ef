#pragma once
// The records of the maintenance files and their JSON forms.
//
// Layout (compact JSON, no white space anywhere, no line end; keys in this
// order; integers in plain decimal; strings escape only '"', '\' and
// U+0000-U+001F, as base/json.h does):
//   Record  {"format":N,"token":S,"root_identity":Identity,"entries":[Entry,...]}
//   Entry   {"from":S,"to":S,"temporary":S,"undo":S,"base":S,"fingerprint":Fingerprint}
//   Fingerprint {"identity":Identity,"size":N,"sha256":S}
//   Identity    {"volume":N,"index":N}
//   Owner   {"format":1,"root_identity":Identity,"original_selection":S}
// record.json holds one Record, a scope file one Owner; events carry
// Fingerprints (journal/events.h).
//
// The readers are strict: the whole input is refused with
// "maintenance:invalidRecord" for an unknown, repeated or missing key, a
// value of the wrong type or width, malformed JSON or text, or anything but
// white space after the record. A record may also be given as an array of
// its member values in key order.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vm::maintenance {

// A file or folder on its volume: (st_dev, st_ino) here, the volume serial
// and file index on Windows.
struct Identity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const Identity&) const = default;
};

// For sets of identities (one file met twice in a plan or a run).
struct IdentityHash {
  std::size_t operator()(const Identity& identity) const {
    return std::hash<std::uint64_t>()(identity.volume) * 31 + std::hash<std::uint64_t>()(identity.index);
  }
};

// Identity, size and content digest (64 lower-case hexadecimal digits).
struct Fingerprint {
  Identity identity;
  std::uint64_t size = 0;
  std::string sha256;
  bool operator==(const Fingerprint&) const = default;
};

// One file of a run; every path is relative to the maintained folder.
struct Entry {
  std::string from;
  std::string to;
  std::string temporary;
  std::string undo;
  std::string base;
  Fingerprint fingerprint;
  bool operator==(const Entry&) const = default;
};

// The plan of one run (record.json).
struct Record {
  std::uint32_t format = 0;
  std::string token;
  Identity root_identity;
  std::vector<Entry> entries;
  bool operator==(const Record&) const = default;
};

// The content of a scope file.
struct Owner {
  std::uint32_t format = 1;
  Identity root_identity;
  std::string original_selection;
  bool operator==(const Owner&) const = default;
};

// The compact JSON text. The same record always gives the same bytes, so a
// length measured here is the length of the file written from it.
std::string record_to_json(const Record& record);
std::string owner_to_json(const Owner& owner);

// Appends the compact JSON object of a fingerprint (events share this form).
void append_fingerprint_json(std::string& out, const Fingerprint& fingerprint);

// Reads the bytes of a whole file; "maintenance:invalidRecord" on refusal.
vm::Result<Record> record_from_json(std::string_view bytes);
vm::Result<Owner> owner_from_json(std::string_view bytes);

}  // namespace vm::maintenance
