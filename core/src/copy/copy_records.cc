/*
 * Reads a copy request from JSON and writes results and progress back as JSON. A request comes in
 * as a parsed value or as text; the text route runs its own parser first, so that repeated
 * top-level keys can still be refused. Both routes meet in read_value, which picks the object or
 * the array form, and both forms hand each value to read_field under the same field number. The
 * first problem found ends the reading with an error, and the half-filled request is dropped.
 */
#include "copy/copy_records.h"

#include <array>
#include <cstddef>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/unicode.h"

namespace vm::copy {
namespace {

// The five required keys, then the optional targetVolume; the array form
// holds the required ones only.
constexpr std::size_t kRequiredCount = 5;
constexpr std::size_t kFieldCount = 6;
// A key's position here is the number read_field switches on and its slot in `seen`, so reordering
// this table means changing that switch too. Required keys must stay in front, because the check
// for missing fields stops at kRequiredCount.
constexpr std::array<std::string_view, kFieldCount> kFields = {
    "sourceRoot", "targetPath", "folderName", "trackPaths", "numberedNames", "targetVolume"};
constexpr std::string_view kStructExpectation = "struct PrepareRequest";

constexpr std::size_t kVolumeFieldCount = 5;
// Positions match the cases of read_volume_field. All five keys must be present, though the first
// two may hold null.
constexpr std::array<std::string_view, kVolumeFieldCount> kVolumeFields = {
    "volumeId", "volumeSerial", "name", "fileSystem", "totalBytes"};
constexpr std::string_view kVolumeExpectation = "struct TargetVolume";

// How the reader names a value it did not expect ("integer `1`",
// "string \"true\"", "null", "sequence", "map").
std::string describe(const Json& value) {
  // Each get matches the type just tested, so none of them can throw. The parser stores 1 as
  // unsigned and -1 as signed, hence two integer cases with the same wording.
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", to_compact_json(value));
    case Json::value_t::string:
      return "string " + json_quote(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// For the number 1 where text was needed, the message is "invalid type: integer `1`, expected a
// string".
std::unexpected<Error> invalid_type(const Json& found, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

// Reads field `index` of the request from `value` into `out`.
Result<void> read_field(std::size_t index, const Json& value, PrepareRequest& out) {
  switch (index) {
    case 0:
    case 1:
    case 2: {
      if (!value.is_string()) return invalid_type(value, "a string");
      std::string& target = index == 0 ? out.source_root
                            : index == 1 ? out.target_path
                                         : out.folder_name;
      target = value.get<std::string>();
      return {};
    }
    case 3: {
      if (!value.is_array()) return invalid_type(value, "a sequence");
      // The paths are gathered in a local list, so a bad element halfway through leaves
      // out.track_paths untouched.
      std::vector<std::string> paths;
      paths.reserve(value.size());
      for (const Json& element : value) {
        if (!element.is_string()) return invalid_type(element, "a string");
        paths.push_back(element.get<std::string>());
      }
      out.track_paths = std::move(paths);
      return {};
    }
    case 4:
      if (!value.is_boolean()) return invalid_type(value, "a boolean");
      out.numbered_names = value.get<bool>();
      return {};
    // Number 5, targetVolume. An explicit null is accepted and gives an empty volume. The error is
    // wrapped again because the two functions return different Result types.
    default: {
      auto volume = read_target_volume(value);
      if (!volume) return fail(std::move(volume).error());
      out.target_volume = std::move(*volume);
      return {};
    }
  }
}

// Reads field `index` of a target volume from `value` into `out`.
Result<void> read_volume_field(std::size_t index, const Json& value, drives::ChosenVolume& out) {
  switch (index) {
    case 0:
    case 1: {
      std::optional<std::string>& target = index == 0 ? out.volume_id : out.volume_serial;
      // Null clears the value but still counts as present; leaving the key out is an error in
      // read_target_volume.
      if (value.is_null()) {
        target.reset();
      } else if (value.is_string()) {
        target = value.get<std::string>();
      } else {
        return invalid_type(value, "a string");
      }
      return {};
    }
    case 2:
    case 3:
      if (!value.is_string()) return invalid_type(value, "a string");
      (index == 2 ? out.name : out.file_system) = value.get<std::string>();
      return {};
    default:
      // Tests the stored type, not the value: -1 and 1.0 are both refused, while a plain 1 parsed
      // from text is stored as unsigned and passes.
      if (!value.is_number_unsigned()) return invalid_type(value, "u64");
      out.total_bytes = value.get<std::uint64_t>();
      return {};
  }
}

std::optional<std::size_t> field_index(std::string_view key) {
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (kFields[i] == key) return i;
  }
  return std::nullopt;
}

// Borrows both the key and the value, so whatever holds them must outlive the list.
struct Member {
  std::string_view key;
  const Json* value;
};

// The object form, member by member in the order they were written
// (duplicates included, when the caller could see them).
Result<PrepareRequest> read_members(const std::vector<Member>& members) {
  PrepareRequest request;
  std::array<bool, kFieldCount> seen{};
  for (const Member& member : members) {
    const std::optional<std::size_t> index = field_index(member.key);
    // Unknown keys are skipped before the duplicate check, so even a repeated unknown key is no
    // error.
    if (!index) continue;
    // Checked before the value is read: a second `folderName` is reported as a duplicate even if
    // its value also has the wrong type.
    if (seen[*index]) return fail(fmt::format("duplicate field `{}`", kFields[*index]));
    seen[*index] = true;
    VM_TRY_VOID(read_field(*index, *member.value, request));
  }
  // Runs after all members are read, so a wrong type is reported ahead of a missing field. With
  // several missing, the first in table order is named.
  for (std::size_t i = 0; i < kRequiredCount; ++i) {
    if (!seen[i]) return fail(fmt::format("missing field `{}`", kFields[i]));
  }
  return request;
}

// The array form: exactly the five required values, in declaration order.
Result<PrepareRequest> read_elements(const Json& array) {
  PrepareRequest request;
  for (std::size_t i = 0; i < kRequiredCount; ++i) {
    // With three elements, 0 to 2 are read first, so a wrong type among them is reported; then i =
    // 3 gives "invalid length 3".
    if (i >= array.size()) {
      return fail(fmt::format("invalid length {}, expected {} with {} elements", i,
                              kStructExpectation, kRequiredCount));
    }
    VM_TRY_VOID(read_field(i, array[i], request));
  }
  // A sixth element is refused even if it is a valid volume, so the array form cannot carry
  // targetVolume.
  if (array.size() > kRequiredCount) {
    return fail(
        fmt::format("invalid length {}, expected fewer elements in array", array.size()));
  }
  return request;
}

// Any JSON value: an object is read member by member (`members`, when given,
// holds its members as written, duplicates included), an array by position;
// anything else is refused.
Result<PrepareRequest> read_value(const Json& value, const std::vector<Member>* members) {
  if (value.is_array()) return read_elements(value);
  if (!value.is_object()) return invalid_type(value, kStructExpectation);
  if (members != nullptr) return read_members(*members);
  std::vector<Member> in_order;
  in_order.reserve(value.size());
  // The entries point into `value`, which stays alive for the whole call.
  for (const auto& [key, member] : value.items()) in_order.push_back({key, &member});
  return read_members(in_order);
}

// Builds the parsed value like the DOM parser does, but keeps the members of
// a top-level object as a list, so that a key written twice stays visible.
class MemberListParser final : public nlohmann::json_sax<Json> {
 public:
  // The parsed value; for a top-level object an empty object (see members).
  Json root;
  // Set when the top-level value is an object: its members in text order.
  std::optional<std::vector<std::pair<std::string, Json>>> members;
  std::string error;

  bool null() override { return add(Json(nullptr)); }
  bool boolean(bool value) override { return add(Json(value)); }
  bool number_integer(number_integer_t value) override { return add(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return add(Json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return add(Json(value)); }
  bool string(string_t& value) override { return add(Json(std::move(value))); }
  bool binary(binary_t& value) override { return add(Json::binary(std::move(value))); }

  bool start_object(std::size_t) override {
    // Only an object opened while nothing else is open is the top-level one; objects inside an
    // array or another object leave `members` unset or unchanged.
    if (stack_.empty()) members.emplace();
    stack_.push_back(Json::object());
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& value) override {
    keys_.back() = std::move(value);
    return true;
  }
  bool end_object() override {
    // The closed container's key slot must go before finish(), because add() then needs
    // keys_.back() to be the parent's pending key.
    keys_.pop_back();
    return finish();
  }
  bool start_array(std::size_t) override {
    stack_.push_back(Json::array());
    keys_.emplace_back();
    return true;
  }
  bool end_array() override {
    keys_.pop_back();
    return finish();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  bool finish() {
    // Taken off the stack before it is added, so that add() sees the parent, or an empty stack for
    // the outermost container.
    Json done = std::move(stack_.back());
    stack_.pop_back();
    return add(std::move(done));
  }

  // Puts a finished value where it belongs. For {"a":[1]}, 1 goes into the open array, the closed
  // array goes into `members` under "a", and the closed object, still empty, becomes `root`.
  bool add(Json value) {
    if (stack_.empty()) {
      root = std::move(value);
      return true;
    }
    Json& parent = stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
    } else if (stack_.size() == 1 && members) {
      members->emplace_back(keys_.back(), std::move(value));
    } else {
      // Below the top level a repeated key overwrites the earlier value, so duplicates inside
      // targetVolume are not reported.
      parent[keys_.back()] = std::move(value);
    }
    return true;
  }

  // The containers still open, outermost first.
  std::vector<Json> stack_;
  // Grows and shrinks in step with stack_: one slot per open container, holding the key that waits
  // for its value. An array's slot stays empty and only keeps the two aligned.
  std::vector<std::string> keys_;
};

}  // namespace

Result<PrepareRequest> read_prepare_request(const Json& value) { return read_value(value, nullptr); }

// Null means no volume was chosen and is a success. Unknown keys are ignored.
Result<std::optional<drives::ChosenVolume>> read_target_volume(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) return invalid_type(value, kVolumeExpectation);
  drives::ChosenVolume volume;
  std::array<bool, kVolumeFieldCount> seen{};
  for (const auto& [key, member] : value.items()) {
    for (std::size_t i = 0; i < kVolumeFieldCount; ++i) {
      if (kVolumeFields[i] != key) continue;
      seen[i] = true;
      VM_TRY_VOID(read_volume_field(i, member, volume));
    }
  }
  for (std::size_t i = 0; i < kVolumeFieldCount; ++i) {
    if (!seen[i]) return fail(fmt::format("missing field `{}`", kVolumeFields[i]));
  }
  return volume;
}

Result<PrepareRequest> read_prepare_request_text(std::string_view json_text) {
  MemberListParser parser;
  // A syntax error stops the parser through parse_error, whose message is passed on; the fixed
  // text covers a stop that left no message.
  if (!Json::sax_parse(json_text, &parser)) {
    return fail(parser.error.empty() ? std::string("invalid JSON") : parser.error);
  }
  // Without a member list the top-level value was an array or a scalar, and `root` holds all of
  // it.
  if (!parser.members) return read_value(parser.root, nullptr);
  std::vector<Member> members;
  members.reserve(parser.members->size());
  for (const auto& [key, value] : *parser.members) members.push_back({key, &value});
  // `root` is an empty object here and only gets read_value past its type check; the fields come
  // from `members`, which points into `parser`.
  return read_value(parser.root, &members);
}

Json copy_result_to_json(const CopyResult& result) {
  Json json = Json::object();
  json["outputPath"] = result.output_path;
  json["filesCopied"] = result.files_copied;
  json["bytesCopied"] = result.bytes_copied;
  json["verified"] = result.verified;
  json["manifestPath"] = result.manifest_path;
  json["warnings"] = result.warnings;
  return json;
}

// Converts to an unexpected value, so a function whose error type is CopyFailure can return it
// directly. The folder text passes through lossy_utf8 first.
std::unexpected<CopyFailure> fail_with_folder(Error error, std::string_view folder) {
  return std::unexpected<CopyFailure>(CopyFailure(std::move(error), lossy_utf8(folder)));
}

Json prepare_progress_to_json(const PrepareProgress& progress) {
  Json json = Json::object();
  json["phase"] = progress.phase;
  json["completedFiles"] = progress.completed_files;
  json["totalFiles"] = progress.total_files;
  json["copiedBytes"] = progress.copied_bytes;
  json["totalBytes"] = progress.total_bytes;
  json["currentFile"] = progress.current_file;
  return json;
}

// Returns nothing, so callers cannot tell whether the event was delivered.
void emit_prepare_progress(EventSink& sink, PrepareProgress progress) {
  // A page that is not listening, or a host that is closing, only misses the
  // event; the engine goes on either way.
  (void)sink.emit(kPrepareProgressEvent, to_compact_json(prepare_progress_to_json(progress)));
}

}  // namespace vm::copy
