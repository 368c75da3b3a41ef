#pragma once
// Release and download addresses, read through libcurl's URL parser in the
// form libcurl requests them.

#include <optional>
#include <string>
#include <string_view>

namespace vm::updater {

// The parts of an absolute URL that the updater tests. Absent parts are
// nullopt; an empty user name or password counts as absent.
struct ParsedUrl {
  // The whole URL as libcurl writes it out (scheme in lower case, host
  // decoded, "." and ".." resolved): the text the updater keeps and
  // requests, and the one the parts below are read from.
  std::string url;
  std::string scheme;  // lower case
  std::optional<std::string> host;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> fragment;
};

// nullopt when `text` is not an absolute URL (a scheme, then what that
// scheme needs; a text with a NUL inside is none). Schemes libcurl does not
// speak still parse, so that the test below can refuse them.
//
// libcurl writes a URL out in a form of its own, and reads that form again
// when it is asked to request it, which need not give what the first
// reading gave ("https:/%7fhost/" has the host DEL and "host", which the
// written form "https://<DEL>host/" does not parse with). So the parts are
// those of the written form, read as libcurl reads a URL it requests, and a
// text whose written form does not read back to itself is refused.
std::optional<ParsedUrl> parse_url(std::string_view text);

// Plain HTTPS: the scheme is "https", there is a host, and there is no user
// name, no password and no fragment. A query is allowed.
bool is_secure_update_url(const ParsedUrl& url);
// parse_url and is_secure_update_url together; false when it does not parse.
bool is_secure_update_url(std::string_view text);

// The address a redirect's Location leads to from `base` (a URL parse_url
// accepts), resolved as libcurl resolves one it follows: relative to `base`,
// with spaces and bytes outside ASCII percent-encoded. nullopt when libcurl
// would not follow it. Still to be judged with parse_url.
std::optional<std::string> resolve_redirect(const std::string& base, std::string_view location);

}  // namespace vm::updater
