/*
 * Turns journal events into one-line JSON and back. Writing visits the variant and builds the text
 * by hand. Reading first takes the tag alone from the line; for an event with data, a second
 * strict pass over the same line fills a Tagged<T> through that type's schema, and its value
 * becomes the Event. Every refusal ends in the same error, so a caller cannot tell broken JSON
 * from an unknown tag.
 */
#include "maintenance/journal/events.h"

#include <array>

#include "base/json.h"
#include "maintenance/errors.h"
#include "maintenance/journal/record_schemas.h"
#include "maintenance/journal/strict_json.h"

namespace vm::maintenance {

namespace {

using strict_json::Field;
using strict_json::FieldKind;
using strict_json::Schema;

// The tag is read (and checked) by read_event_tag; the typed pass only has to
// account for its key.
template <class T>
struct Tagged {
  // Filled by the typed pass and then dropped, since read_typed moves only `value` out.
  std::string event;
  T value;
};

// The accessor casts an untyped pointer without a check, so a schema built for T may only be used
// with a Tagged<T>.
template <class T>
Field tag_field() {
  return {"event", FieldKind::kString, nullptr,
          [](void* r) -> void* { return &static_cast<Tagged<T>*>(r)->event; }};
}

template <class T>
Field index_field() {
  // The kind must match the member behind the pointer: kU64 goes with a std::uint64_t.
  return {"index", FieldKind::kU64, nullptr,
          [](void* r) -> void* { return &static_cast<Tagged<T>*>(r)->value.index; }};
}

template <class T>
Field fingerprint_field() {
  // The table keeps the address of the nested schema, which therefore has to outlive it.
  return {"fingerprint", FieldKind::kRecord, &schemas::fingerprint(),
          [](void* r) -> void* { return &static_cast<Tagged<T>*>(r)->value.fingerprint; }};
}

const Schema& intent_schema() {
  // Built on the first call and shared by later ones. A new field needs the array size raised here
  // and a matching line in event_to_json.
  static const std::array<Field, 5> kFields{{
      tag_field<Intent>(),
      index_field<Intent>(),
      {"from", FieldKind::kString, nullptr,
       [](void* r) -> void* { return &static_cast<Tagged<Intent>*>(r)->value.from; }},
      {"to", FieldKind::kString, nullptr,
       [](void* r) -> void* { return &static_cast<Tagged<Intent>*>(r)->value.to; }},
      fingerprint_field<Intent>(),
  }};
  static const Schema kSchema{kFields};
  return kSchema;
}

const Schema& done_schema() {
  static const std::array<Field, 3> kFields{{
      tag_field<Done>(),
      index_field<Done>(),
      fingerprint_field<Done>(),
  }};
  static const Schema kSchema{kFields};
  return kSchema;
}

const Schema& resolved_schema() {
  static const std::array<Field, 4> kFields{{
      tag_field<Resolved>(),
      index_field<Resolved>(),
      {"path", FieldKind::kString, nullptr,
       [](void* r) -> void* { return &static_cast<Tagged<Resolved>*>(r)->value.path; }},
      fingerprint_field<Resolved>(),
  }};
  static const Schema kSchema{kFields};
  return kSchema;
}

vm::Error invalid() { return maintenance_error(Code::kInvalidRecord); }

// T and `schema` must belong together; the compiler cannot check this. On a refusal the partly
// filled record is discarded.
template <class T>
vm::Result<Event> read_typed(std::string_view line, const Schema& schema) {
  Tagged<T> tagged;
  if (!strict_json::read_record(line, schema, &tagged)) return vm::fail(invalid());
  return Event(std::move(tagged.value));
}

// The leading comma assumes a member was already written. Index 7 adds ,"index":7 to the text.
void append_index(std::string& out, std::uint64_t index) {
  out += ",\"index\":";
  out += std::to_string(index);
}

void append_fingerprint(std::string& out, const Fingerprint& fingerprint) {
  out += ",\"fingerprint\":";
  append_fingerprint_json(out, fingerprint);
}

}  // namespace

std::string event_to_json(const Event& event) {
  // std::visit needs an overload for each alternative, so a new event type fails to compile here,
  // but parse_event_line would simply refuse its tag.
  struct Writer {
    std::string operator()(const Intent& e) const {
      // The object stays open after the tag; the brace added on return closes it.
      std::string out = R"({"event":"Intent")";
      append_index(out, e.index);
      // Paths can hold backslashes, which would break the JSON if written unescaped.
      out += ",\"from\":" + json_quote(e.from);
      out += ",\"to\":" + json_quote(e.to);
      append_fingerprint(out, e.fingerprint);
      return out + "}";
    }
    std::string operator()(const Done& e) const {
      std::string out = R"({"event":"Done")";
      append_index(out, e.index);
      append_fingerprint(out, e.fingerprint);
      return out + "}";
    }
    std::string operator()(const Resolved& e) const {
      std::string out = R"({"event":"Resolved")";
      append_index(out, e.index);
      out += ",\"path\":" + json_quote(e.path);
      append_fingerprint(out, e.fingerprint);
      return out + "}";
    }
    std::string operator()(const Complete&) const { return R"({"event":"Complete"})"; }
    std::string operator()(const Restoring&) const { return R"({"event":"Restoring"})"; }
    std::string operator()(const Restored&) const { return R"({"event":"Restored"})"; }
  };
  return std::visit(Writer{}, event);
}

vm::Result<Event> parse_event_line(std::string_view line) {
  // Keys may come in any order, so the tag has to be found before a schema can be chosen.
  std::string tag;
  if (!strict_json::read_event_tag(line, tag)) return vm::fail(invalid());
  // No schema is applied to these three: {"event":"Complete","index":"x"} still reads as Complete.
  if (tag == "Complete") return Event(Complete{});
  if (tag == "Restoring") return Event(Restoring{});
  if (tag == "Restored") return Event(Restored{});
  if (tag == "Intent") return read_typed<Intent>(line, intent_schema());
  if (tag == "Done") return read_typed<Done>(line, done_schema());
  if (tag == "Resolved") return read_typed<Resolved>(line, resolved_schema());
  // Tags are compared exactly, so "done" ends here too.
  return vm::fail(invalid());
}

}  // namespace vm::maintenance
