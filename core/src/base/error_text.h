#pragma once
// Error texts made from a fixed pattern and its parts, e.g.
// error_text("写入 {} 失败：{}", name, cause). Each part is a text or an
// Error (which stands for its message); the errno of the last Error part that
// carries one travels along in os_code, so callers can still tell "not
// found" from other failures.

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace vm {
namespace error_text_detail {

inline std::string_view text_of(std::string_view text) { return text; }
inline std::string_view text_of(const Error& error) { return error.message; }
inline int code_of(std::string_view, int code) { return code; }
inline int code_of(const Error& error, int code) { return error.os_code != 0 ? error.os_code : code; }

}  // namespace error_text_detail

template <class... Parts>
Error error_text(std::string_view pattern, const Parts&... parts) {
  int os_code = 0;
  ((os_code = error_text_detail::code_of(parts, os_code)), ...);
  return Error{fmt::format(fmt::runtime(pattern), error_text_detail::text_of(parts)...), os_code};
}

// `first` ready for a further clause of the same message: followed by "；"
// (as the system's own joined texts join), or by nothing when it already
// ends a sentence ("。", "！", "？" or "；").
inline std::string clause_joined(std::string_view first) {
  for (std::string_view end : {"。", "！", "？", "；"}) {
    if (first.ends_with(end)) return std::string(first);
  }
  return std::string(first) + "；";
}
// The same for an error, whose errno travels along.
inline Error clause_joined(const Error& first) {
  return Error{clause_joined(std::string_view(first.message)), first.os_code};
}

}  // namespace vm
