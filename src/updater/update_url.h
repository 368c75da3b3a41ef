#pragma once
// Release and download addresses, read through libcurl's URL parser.

#include <optional>
#include <string>
#include <string_view>

namespace vm::updater {

// The parts of an absolute URL that the updater tests. Absent parts are
// nullopt; an empty user name or password counts as absent.
struct ParsedUrl {
  std::string scheme;  // lower case
  std::optional<std::string> host;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> fragment;
};

// nullopt when `text` is not an absolute URL (a scheme, then what that
// scheme needs). Schemes libcurl does not speak still parse, so that the
// test below can refuse them.
std::optional<ParsedUrl> parse_url(std::string_view text);

// Plain HTTPS: the scheme is "https", there is a host, and there is no user
// name, no password and no fragment. A query is allowed.
bool is_secure_update_url(const ParsedUrl& url);
// parse_url and is_secure_update_url together; false when it does not parse.
bool is_secure_update_url(std::string_view text);

}  // namespace vm::updater
