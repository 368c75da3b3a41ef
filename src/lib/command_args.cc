/*
 * Parses a command's argument text once, in the constructor, and keeps a failure as text instead
 * of reporting it there. Each typed reader reaches the tree through find(), which reports that
 * failure first, then a tree that is not an object. The required readers go through value(), which
 * also refuses an absent key; the optional ones call find() directly.
 */
#include "command_args.h"

#include <fmt/format.h>

#include "page_message.h"

namespace vm::app {
namespace {

bool is_blank(std::string_view text) {
  // Also true for an empty text, where the search finds nothing either.
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::string type_error(const vm::Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(found), expected);
}

}  // namespace

std::string describe_json_value(const vm::Json& value) {
  switch (value.type()) {
    case vm::Json::value_t::null:
      return "null";
    case vm::Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    // Signed and unsigned integers are separate types of the tree; each is read in its own 64-bit
    // type, so a value above the signed maximum keeps its digits.
    case vm::Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case vm::Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case vm::Json::value_t::number_float:
      return fmt::format("floating point `{}`", vm::to_compact_json(value));
    case vm::Json::value_t::string:
      return fmt::format("string {}", vm::to_compact_json(value));
    case vm::Json::value_t::array:
      return "sequence";
    case vm::Json::value_t::object:
      return "map";
    default:
      return "unexpected value";
  }
}

CommandArgs::CommandArgs(std::string_view command, std::string_view args_json)
    : command_(command), args_(vm::Json::object()) {
  // The arguments stay the empty object, so a required read then fails with "missing required
  // key", not with a type error.
  if (is_blank(args_json)) return;
  auto parsed = parse_page_json(args_json);
  if (!parsed) {
    parse_error_ = std::move(parsed).error().message;
  } else if (!parsed->is_null()) {
    args_ = std::move(*parsed);
  }
}

vm::Error CommandArgs::error(std::string_view key, std::string_view reader_error) const {
  return vm::Error{invalid_args_error(key, command_, reader_error)};
}

vm::Result<const vm::Json*> CommandArgs::find(std::string_view key) const {
  if (parse_error_) return vm::fail(error(key, *parse_error_));
  // Arguments `[1]` parse well but end here: "invalid type: sequence, expected a map of named
  // arguments".
  if (!args_.is_object()) {
    return vm::fail(error(key, type_error(args_, "a map of named arguments")));
  }
  auto it = args_.find(key);
  // A null pointer inside a successful result means absent; callers must check the result first,
  // then the pointer.
  if (it == args_.end()) return nullptr;
  return &*it;
}

vm::Result<std::string> CommandArgs::string(std::string_view key) const {
  // `this->` is needed because the local variable hides the method of the same name.
  auto value = this->value(key);
  if (!value) return vm::fail(value.error());
  if (!(*value)->is_string()) return vm::fail(error(key, type_error(**value, "a string")));
  return (*value)->get<std::string>();
}

vm::Result<bool> CommandArgs::boolean(std::string_view key) const {
  auto value = this->value(key);
  if (!value) return vm::fail(value.error());
  if (!(*value)->is_boolean()) return vm::fail(error(key, type_error(**value, "a boolean")));
  return (*value)->get<bool>();
}

vm::Result<std::optional<std::string>> CommandArgs::optional_string(std::string_view key) const {
  auto value = find(key);
  if (!value) return vm::fail(value.error());
  // An absent key gives a null pointer, an explicit null a JSON null; both end as nullopt.
  if (*value == nullptr || (*value)->is_null()) return std::optional<std::string>();
  if (!(*value)->is_string()) return vm::fail(error(key, type_error(**value, "a string")));
  return std::optional<std::string>((*value)->get<std::string>());
}

vm::Result<const vm::Json*> CommandArgs::optional_value(std::string_view key) const {
  auto value = find(key);
  if (!value) return vm::fail(value.error());
  if (*value != nullptr && (*value)->is_null()) return nullptr;
  return *value;
}

vm::Result<const vm::Json*> CommandArgs::value(std::string_view key) const {
  auto value = find(key);
  if (!value) return vm::fail(value.error());
  // Only absence is refused here. An explicit null passes, and string() then answers "invalid
  // type: null, expected a string".
  if (*value == nullptr) return vm::fail(error(key, "missing required key"));
  return *value;
}

}  // namespace vm::app
