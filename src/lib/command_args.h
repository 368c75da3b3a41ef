#pragma once
// The argument object of one command, as the page sent it, and the readers
// that take named values out of it. Every failure is the host's argument
// error "invalid args `{key}` for command `{command}`: {reader error}";
// keys that no reader asks for are ignored.

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace vm::app {

class CommandArgs {
 public:
  // Parses `args_json` within the bounds of the page's messages
  // (parse_page_json); an empty (or blank) text and "null" give {}. A text
  // that is not JSON, or passes a bound, makes every later read fail with
  // the reason in plain words ("not valid JSON at line 1, column 9: invalid
  // literal", "nested more than 64 levels deep").
  CommandArgs(std::string_view command, std::string_view args_json);

  std::string_view command() const { return command_; }

  // A required JSON string.
  vm::Result<std::string> string(std::string_view key) const;
  // A required JSON true or false.
  vm::Result<bool> boolean(std::string_view key) const;
  // A JSON string, or nullopt when the key is absent or null.
  vm::Result<std::optional<std::string>> optional_string(std::string_view key) const;
  // A required value of any JSON type, for arguments with a reader of their
  // own (the copy request); the pointer lives as long as this object.
  vm::Result<const vm::Json*> value(std::string_view key) const;
  // The same for an optional one: nullptr when the key is absent or null.
  vm::Result<const vm::Json*> optional_value(std::string_view key) const;

  // The argument error for `key` with `reader_error` (for readers of
  // nested values, such as the copy request).
  vm::Error error(std::string_view key, std::string_view reader_error) const;

 private:
  // The value under `key`, or nullptr when absent; the parse failure when
  // the text was not JSON.
  vm::Result<const vm::Json*> find(std::string_view key) const;

  std::string command_;
  vm::Json args_;
  std::optional<std::string> parse_error_;
};

// How a JSON value is named in a type error: "integer `5`", "string \"a\"",
// "boolean `true`", "null", "sequence", "map".
std::string describe_json_value(const vm::Json& value);

}  // namespace vm::app
