/*
 * Wraps the library's dump, replacing ill-formed UTF-8 where the default handler would throw;
 * indent -1 gives one line.
 */
#include "base/json.h"

namespace vm {

std::string to_compact_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_pretty_json(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string json_quote(std::string_view text) { return to_compact_json(Json(std::string(text))); }

}  // namespace vm
