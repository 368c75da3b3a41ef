// The command argument reader: CommandArgs over the argument text of one
// command, read the ways the dispatcher reads it.
//
// Input: the command name, a line feed, then the argument text as the page
// sent it.
//
// Properties, with nlohmann's DOM as the oracle of the JSON: blank text and
// null are the empty object; for an object, a string, boolean or any-value
// read succeeds exactly when the key holds such a value (and gives it), an
// optional string exactly when the key is absent, null or a string; text
// that is not JSON, or a value that is not an object, fails every read; and
// every failure is the argument error naming the key and the command.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "command_args.h"
#include "fuzz_support.h"

namespace {

using vm::fuzz::require;
using vm::Json;

// Every argument key of the command table.
constexpr std::string_view kKeys[] = {"path",   "request",    "targetPath", "folderName", "requestId",
                                      "sourceRoot", "token", "manual", "enabled"};

// The arguments as the oracle reads them: an object, a value that is not
// one, or nothing when the text is not JSON.
std::optional<Json> oracle(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Json::object();
  try {
    Json parsed = Json::parse(text);
    return parsed.is_null() ? Json::object() : parsed;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

template <class T>
void require_failure(const vm::Result<T>& read, std::string_view key, std::string_view command) {
  require(!read, "a read fails where the argument is not of its kind", key);
  const std::string lead = "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
  require(read.error().message.starts_with(lead) && read.error().message.size() > lead.size(),
          "a failed read is the argument error naming the key and the command", read.error().message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = vm::fuzz::text_of(data, size);
  const std::size_t cut = input.find('\n');
  const std::string_view command = input.substr(0, cut);
  const std::string_view text = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

  const vm::app::CommandArgs args(command, text);
  require(args.command() == command, "the arguments keep their command's name");
  const std::optional<Json> expected = oracle(text);
  for (std::string_view key : kKeys) {
    const auto string = args.string(key);
    const auto boolean = args.boolean(key);
    const auto optional = args.optional_string(key);
    const auto value = args.value(key);
    const Json* member = nullptr;
    if (expected && expected->is_object()) {
      const auto it = expected->find(key);
      if (it != expected->end()) member = &*it;
    }
    if (member != nullptr && member->is_string()) {
      require(string && *string == member->get<std::string>(), "a string argument is read", key);
    } else {
      require_failure(string, key, command);
    }
    if (member != nullptr && member->is_boolean()) {
      require(boolean && *boolean == member->get<bool>(), "a boolean argument is read", key);
    } else {
      require_failure(boolean, key, command);
    }
    if (expected && expected->is_object() && (member == nullptr || member->is_null())) {
      require(optional && !*optional, "an absent or null optional string reads as none", key);
    } else if (member != nullptr && member->is_string()) {
      require(optional && *optional == member->get<std::string>(), "an optional string argument is read", key);
    } else {
      require_failure(optional, key, command);
    }
    if (member != nullptr) {
      require(value && **value == *member, "any value of a present key is read", key);
    } else {
      require_failure(value, key, command);
    }
  }
  return 0;
}
