// The reader of one events-file line: parse_event_line.
//
// Properties of an accepted line: it is JSON; an event with fields holds the
// values a JSON parser reads from the line (its fingerprint may be in the
// array form); a field-less event is written as its fixed text whatever
// else the line held; the event written back, with or without its line
// feed (or CR LF), reads as the same event, and writing that gives the same
// bytes, so the written form is canonical. A refusal is invalidRecord.

#include <cstddef>
#include <cstdint>
#include <variant>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "maintenance/journal/events.h"

namespace {

using vm::fuzz::require;
using namespace vm::maintenance;

bool has_fields(const Event& event) {
  return std::holds_alternative<Intent>(event) || std::holds_alternative<Done>(event) ||
         std::holds_alternative<Resolved>(event);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = vm::fuzz::text_of(data, size);
  auto event = parse_event_line(line);
  if (!event) {
    vm::fuzz::require_refusal_among(event.error(), {"maintenance:invalidRecord"});
    return 0;
  }
  require(vm::fuzz::is_json(line), "an accepted line is JSON");
  const std::string written = event_to_json(*event);
  if (has_fields(*event)) {
    require(vm::fuzz::same_json_values(line, written), "the event holds the values of its line", written);
  } else {
    const nlohmann::json given = nlohmann::json::parse(line);
    require(given.is_object() && given.count("event") == 1 &&
                nlohmann::json::parse(written) == nlohmann::json{{"event", given["event"]}},
            "a field-less event is written as the line's tag alone", written);
  }
  for (const std::string& stored : {written, written + "\n", written + "\r\n"}) {
    auto again = parse_event_line(stored);
    require(again.has_value(), "the written event is read back", stored);
    require(*again == *event, "the written event reads as the same event", stored);
    require(event_to_json(*again) == written, "the written form is canonical", stored);
  }
  return 0;
}
