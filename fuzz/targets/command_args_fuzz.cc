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
// that is not JSON (the oracle's reading ends at a NUL and passes over a
// byte-order mark, the page's refuses both), nested more than 64 levels
// deep (given as such) or a value that is not an object fails every read;
// and every failure is the argument error naming the key and the command.
// Nothing here recurses through a tree deeper than the bound, not even the
// oracle, so inputs as deep as the largest input allows (scripts/fuzz.sh
// sets it) run through.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "command_args.h"
#include "fuzz_support.h"
#include "page_message.h"

namespace {

using vm::fuzz::require;
using vm::Json;

// Every argument key of the command table.
constexpr std::string_view kKeys[] = {"path",   "request",    "targetPath", "folderName", "requestId",
                                      "sourceRoot", "token", "manual", "enabled"};

// The arguments as the oracle reads them: an object, a value that is not
// one, or nothing when the text is not JSON or too deep (`too_deep` says
// which). The tree is built only once the text is known to be within the
// bound; the check before builds nothing.
std::optional<Json> oracle(std::string_view text, bool& too_deep) {
  too_deep = false;
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Json::object();
  if (text.find('\0') != std::string_view::npos || !vm::fuzz::is_json(text)) return std::nullopt;
  if (vm::fuzz::nesting_depth(text) > vm::app::kMaxPageMessageDepth) {
    too_deep = true;
    return std::nullopt;
  }
  Json parsed = Json::parse(text);
  if (parsed.is_null()) return Json::object();
  return parsed;
}

template <class T>
void require_failure(const vm::Result<T>& read, std::string_view key, std::string_view command, bool too_deep) {
  require(!read, "a read fails where the argument is not of its kind", key);
  const std::string lead = "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
  require(read.error().message.starts_with(lead) && read.error().message.size() > lead.size(),
          "a failed read is the argument error naming the key and the command", read.error().message);
  if (too_deep) {
    require(read.error().message == lead + "nested more than 64 levels deep",
            "text nested past the bound is refused as such", read.error().message);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = vm::fuzz::text_of(data, size);
  const std::size_t cut = input.find('\n');
  const std::string_view command = input.substr(0, cut);
  const std::string_view text = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

  const vm::app::CommandArgs args(command, text);
  require(args.command() == command, "the arguments keep their command's name");
  bool too_deep = false;
  const std::optional<Json> expected = oracle(text, too_deep);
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
      require_failure(string, key, command, too_deep);
    }
    if (member != nullptr && member->is_boolean()) {
      require(boolean && *boolean == member->get<bool>(), "a boolean argument is read", key);
    } else {
      require_failure(boolean, key, command, too_deep);
    }
    if (expected && expected->is_object() && (member == nullptr || member->is_null())) {
      require(optional && !*optional, "an absent or null optional string reads as none", key);
    } else if (member != nullptr && member->is_string()) {
      require(optional && *optional == member->get<std::string>(), "an optional string argument is read", key);
    } else {
      require_failure(optional, key, command, too_deep);
    }
    if (member != nullptr) {
      require(value && **value == *member, "any value of a present key is read", key);
    } else {
      require_failure(value, key, command, too_deep);
    }
  }
  return 0;
}
