#pragma once
// JSON writing conventions of the program.
//
// Objects keep their insertion order (the key orders of the records are part
// of their formats). Strings escape only the quotation mark, the backslash and
// U+0000-U+001F (\b \t \n \f \r by name, the others as \u00xx with lower-case
// hexadecimal digits); everything else is written as UTF-8. Integers are plain
// decimal; doubles use the shortest form that reads back to the same value
// (180.0, 183.27), and a value that is not finite is written as null.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace vm {

using Json = nlohmann::ordered_json;

// No white space at all.
std::string to_compact_json(const Json& value);
// Two spaces per level; "[]" / "{}" for empty containers; no final newline.
std::string to_pretty_json(const Json& value);
// A JSON string literal of `text` (ill-formed UTF-8 becomes U+FFFD).
std::string json_quote(std::string_view text);

// The value, or null when it is absent.
template <class T>
Json json_or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace vm
