// The strict readers of record.json and of scope files: record_from_json and
// owner_from_json, both over every input.
//
// Properties of an accepted input: it is JSON (the strict reader never takes
// what a JSON parser refuses); the record holds the values a JSON parser
// reads from it (the array form matched member by member); the record
// written back is read as the same record and written as the same bytes
// again, so the written form is canonical. A refusal is invalidRecord.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "maintenance/journal/records.h"

namespace {

using vm::fuzz::require;

template <class Record>
void check(std::string_view bytes, vm::Result<Record> (*read)(std::string_view),
           std::string (*write)(const Record&)) {
  auto record = read(bytes);
  if (!record) {
    vm::fuzz::require_refusal_among(record.error(), {"maintenance:invalidRecord"});
    return;
  }
  require(vm::fuzz::is_json(bytes), "an accepted record is JSON");
  const std::string written = write(*record);
  require(vm::fuzz::same_json_values(bytes, written), "the record holds the values of its text", written);
  auto again = read(written);
  require(again.has_value(), "the written record is read back", written);
  require(*again == *record, "the written record reads as the same record", written);
  require(write(*again) == written, "the written form is canonical", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = vm::fuzz::text_of(data, size);
  check<vm::maintenance::Record>(bytes, vm::maintenance::record_from_json, vm::maintenance::record_to_json);
  check<vm::maintenance::Owner>(bytes, vm::maintenance::owner_from_json, vm::maintenance::owner_to_json);
  return 0;
}
