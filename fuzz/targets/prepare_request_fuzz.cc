// The PrepareRequest reader: read_prepare_request_text over the raw text of
// the `request` argument, and read_prepare_request over its parsed value,
// the form in which the dispatcher hands it on.
//
// Properties: the two agree (a request the text reader takes, the value
// reader takes alike; one that only the value reader takes held a key
// twice, which the parsed value cannot show, and the text reader may
// refuse it for the first of the two values or for the repetition); every
// refusal is one of the reader's errors; an accepted request written as the
// object reads back as the same request, chosen drive and all, and one
// without a chosen drive as the five-element array too.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "copy/copy_records.h"
#include "fuzz_support.h"

namespace {

using vm::fuzz::require;
using vm::Json;
using vm::copy::PrepareRequest;

bool same_drive(const std::optional<vm::drives::ChosenVolume>& a, const std::optional<vm::drives::ChosenVolume>& b) {
  if (!a || !b) return !a && !b;
  return a->volume_id == b->volume_id && a->volume_serial == b->volume_serial && a->name == b->name &&
         a->file_system == b->file_system && a->total_bytes == b->total_bytes;
}

bool same(const PrepareRequest& a, const PrepareRequest& b) {
  return a.source_root == b.source_root && a.target_path == b.target_path && a.folder_name == b.folder_name &&
         a.track_paths == b.track_paths && a.numbered_names == b.numbered_names &&
         same_drive(a.target_volume, b.target_volume);
}

Json id_or_null(const std::optional<std::string>& id) { return id ? Json(*id) : Json(nullptr); }

// True when the JSON text is an object that names one of its keys twice.
bool repeats_a_key(std::string_view text) {
  std::set<std::string> keys;
  bool repeated = false;
  [[maybe_unused]] const Json parsed =
      Json::parse(text, [&](int depth, Json::parse_event_t event, Json& value) {
        if (depth == 1 && event == Json::parse_event_t::key) {
          repeated = !keys.insert(value.get<std::string>()).second || repeated;
        }
        return true;
      });
  return repeated;
}

void require_reader_error(const vm::Error& error) {
  vm::fuzz::require_refusal_among(error, {},
                                  {"missing field `", "duplicate field `", "invalid type: ", "invalid length "});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vm::fuzz::text_of(data, size);
  const auto from_text = vm::copy::read_prepare_request_text(text);
  Json value;
  try {
    value = Json::parse(text);
  } catch (const Json::exception&) {
    require(!from_text, "text that is not JSON is refused");
    return 0;
  }
  const auto from_value = vm::copy::read_prepare_request(value);
  if (from_text) {
    require(from_value && same(*from_text, *from_value), "both readers read the request alike");
  } else {
    require_reader_error(from_text.error());
  }
  if (!from_value) {
    require_reader_error(from_value.error());
    return 0;
  }
  if (!from_text) {
    require(repeats_a_key(text), "only a repeated key sets the text reader apart", from_text.error().message);
  }

  const PrepareRequest& request = *from_value;
  Json object = {{"sourceRoot", request.source_root},
                 {"targetPath", request.target_path},
                 {"folderName", request.folder_name},
                 {"trackPaths", request.track_paths},
                 {"numberedNames", request.numbered_names}};
  std::vector<Json> forms;
  if (const auto& drive = request.target_volume) {
    object["targetVolume"] = {{"volumeId", id_or_null(drive->volume_id)},
                              {"volumeSerial", id_or_null(drive->volume_serial)},
                              {"name", drive->name},
                              {"fileSystem", drive->file_system},
                              {"totalBytes", drive->total_bytes}};
  } else {
    Json array = Json::array();
    for (const auto& [key, member] : object.items()) array.push_back(member);
    forms.push_back(std::move(array));
  }
  forms.push_back(std::move(object));
  for (const Json& form : forms) {
    const auto again = vm::copy::read_prepare_request_text(vm::to_compact_json(form));
    require(again && same(*again, request), "the request written back reads as the same request",
            vm::to_compact_json(form));
  }
  return 0;
}
