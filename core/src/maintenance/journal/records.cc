/*
 * Turns Record and Owner values into compact JSON text and reads such text back into values. The
 * writers append to one output string in a fixed key order, while the readers pass a schema table
 * to strict_json::read_record, which fills a value or refuses the input. A table pairs each key
 * with a function giving the address of its member, and nests by pointing at the table of the
 * inner type. Writers and tables spell out the keys separately, so a change to the members of a
 * type has to be made in both.
 */
#include "maintenance/journal/records.h"

#include <array>

#include "base/json.h"
#include "maintenance/errors.h"
#include "maintenance/journal/record_schemas.h"

namespace vm::maintenance {

namespace {

// The key goes between the quotes unescaped, so it must hold no quote, backslash or control byte;
// the literals passed here meet that. String values go through json_quote instead.
void append_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

void append_identity_json(std::string& out, const Identity& identity) {
  out += '{';
  append_key(out, "volume");
  out += std::to_string(identity.volume);
  out += ',';
  append_key(out, "index");
  out += std::to_string(identity.index);
  out += '}';
}

void append_entry_json(std::string& out, const Entry& entry) {
  out += '{';
  append_key(out, "from");
  out += json_quote(entry.from);
  out += ',';
  append_key(out, "to");
  out += json_quote(entry.to);
  out += ',';
  append_key(out, "temporary");
  out += json_quote(entry.temporary);
  out += ',';
  append_key(out, "undo");
  out += json_quote(entry.undo);
  out += ',';
  append_key(out, "base");
  out += json_quote(entry.base);
  out += ',';
  append_key(out, "fingerprint");
  append_fingerprint_json(out, entry.fingerprint);
  out += '}';
}

template <class T>
vm::Result<T> read_as(std::string_view bytes, const strict_json::Schema& schema) {
  // Starts from the member defaults of T. Whatever a refused read has already stored is dropped
  // with this local, as the caller then gets only the error.
  T value;
  if (!strict_json::read_record(bytes, schema, &value)) {
    return vm::fail(maintenance_error(Code::kInvalidRecord));
  }
  return value;
}

}  // namespace

void append_fingerprint_json(std::string& out, const Fingerprint& fingerprint) {
  out += '{';
  append_key(out, "identity");
  append_identity_json(out, fingerprint.identity);
  out += ',';
  append_key(out, "size");
  // Integers are written in full decimal, so the largest size gives 18446744073709551615 with no
  // rounding.
  out += std::to_string(fingerprint.size);
  out += ',';
  append_key(out, "sha256");
  out += json_quote(fingerprint.sha256);
  out += '}';
}

std::string record_to_json(const Record& record) {
  std::string out = "{";
  append_key(out, "format");
  out += std::to_string(record.format);
  out += ',';
  append_key(out, "token");
  out += json_quote(record.token);
  out += ',';
  append_key(out, "root_identity");
  append_identity_json(out, record.root_identity);
  out += ',';
  append_key(out, "entries");
  out += '[';
  for (std::size_t i = 0; i < record.entries.size(); ++i) {
    // The comma precedes every entry but the first: two entries give [E0,E1] and an empty list
    // gives [], never a trailing comma, which the reader would refuse.
    if (i != 0) out += ',';
    append_entry_json(out, record.entries[i]);
  }
  out += "]}";
  return out;
}

std::string owner_to_json(const Owner& owner) {
  std::string out = "{";
  append_key(out, "format");
  out += std::to_string(owner.format);
  out += ',';
  append_key(out, "root_identity");
  append_identity_json(out, owner.root_identity);
  out += ',';
  append_key(out, "original_selection");
  out += json_quote(owner.original_selection);
  out += '}';
  return out;
}

// The table gives only key, kind and place. It sets no length for sha256 and no form for the
// paths, so a Record read here has the right shape but still needs its values checked.
vm::Result<Record> record_from_json(std::string_view bytes) {
  return read_as<Record>(bytes, schemas::record());
}

vm::Result<Owner> owner_from_json(std::string_view bytes) {
  return read_as<Owner>(bytes, schemas::owner());
}

namespace schemas {

using strict_json::Field;
using strict_json::FieldKind;
using strict_json::Schema;

const Schema& identity() {
  // The compiler checks neither the cast from void* nor that the kind suits the member: kU64 has
  // to stand for a std::uint64_t, and the table may be used on an Identity only.
  static constexpr std::array<Field, 2> kFields{{
      {"volume", FieldKind::kU64, nullptr,
       [](void* r) -> void* { return &static_cast<Identity*>(r)->volume; }},
      {"index", FieldKind::kU64, nullptr,
       [](void* r) -> void* { return &static_cast<Identity*>(r)->index; }},
  }};
  static const Schema kSchema{kFields};
  return kSchema;
}

const Schema& fingerprint() {
  // Built on first use instead of at compile time, because it holds the address that identity()
  // returns. That call finishes the inner table first, and its static lifetime keeps the pointer
  // valid.
  static const std::array<Field, 3> kFields{{
      {"identity", FieldKind::kRecord, &identity(),
       [](void* r) -> void* { return &static_cast<Fingerprint*>(r)->identity; }},
      {"size", FieldKind::kU64, nullptr,
       [](void* r) -> void* { return &static_cast<Fingerprint*>(r)->size; }},
      {"sha256", FieldKind::kString, nullptr,
       [](void* r) -> void* { return &static_cast<Fingerprint*>(r)->sha256; }},
  }};
  static const Schema kSchema{kFields};
  return kSchema;
}

const Schema& entry() {
  static const std::array<Field, 6> kFields{{
      {"from", FieldKind::kString, nullptr,
       [](void* r) -> void* { return &static_cast<Entry*>(r)->from; }},
      {"to", FieldKind::kString, nullptr,
       [](void* r) -> void* { return &static_cast<Entry*>(r)->to; }},
      {"temporary", FieldKind::kString, nullptr,
       [](void* r) -> void* { return &static_cast<Entry*>(r)->temporary; }},
      {"undo", FieldKind::kString, nullptr,
       [](void* r) -> void* { return &static_cast<Entry*>(r)->undo; }},
      {"base", FieldKind::kString, nullptr,
       [](void* r) -> void* { return &static_cast<Entry*>(r)->base; }},
      {"fingerprint", FieldKind::kRecord, &fingerprint(),
       [](void* r) -> void* { return &static_cast<Entry*>(r)->fingerprint; }},
  }};
  static const Schema kSchema{kFields};
  return kSchema;
}

const Schema& record() {
  static const std::array<Field, 4> kFields{{
      {"format", FieldKind::kU32, nullptr,
       [](void* r) -> void* { return &static_cast<Record*>(r)->format; }},
      {"token", FieldKind::kString, nullptr,
       [](void* r) -> void* { return &static_cast<Record*>(r)->token; }},
      {"root_identity", FieldKind::kRecord, &identity(),
       [](void* r) -> void* { return &static_cast<Record*>(r)->root_identity; }},
      {"entries", FieldKind::kList, &entry(),
       [](void* r) -> void* { return &static_cast<Record*>(r)->entries; },
       [](void* list) -> void* {
         // Adds a default Entry and returns its address. The next emplace_back may move the
         // vector's storage, so an entry has to be filled before another one is added.
         return &static_cast<std::vector<Entry>*>(list)->emplace_back();
       }},
  }};
  static const Schema kSchema{kFields};
  return kSchema;
}

const Schema& owner() {
  static const std::array<Field, 3> kFields{{
      {"format", FieldKind::kU32, nullptr,
       [](void* r) -> void* { return &static_cast<Owner*>(r)->format; }},
      {"root_identity", FieldKind::kRecord, &identity(),
       [](void* r) -> void* { return &static_cast<Owner*>(r)->root_identity; }},
      {"original_selection", FieldKind::kString, nullptr,
       [](void* r) -> void* { return &static_cast<Owner*>(r)->original_selection; }},
  }};
  static const Schema kSchema{kFields};
  return kSchema;
}

}  // namespace schemas

}  // namespace vm::maintenance
