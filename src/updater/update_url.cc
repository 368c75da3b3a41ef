#include "update_url.h"

#include <curl/curl.h>

#include <memory>

#include "base/unicode.h"

namespace vm::updater {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// How libcurl reads the URL of a request (CURLOPT_URL, and every redirect
// it follows): any scheme, and a scheme guessed only where none is given.
constexpr unsigned kRequestFlags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME;

// `text` read into a new handle with `flags`; null when it does not parse.
// libcurl takes C strings: a text with a NUL inside would be read only up
// to it, so it is no URL at all.
UrlHandle read_url(std::string_view text, unsigned flags) {
  if (text.find('\0') != std::string_view::npos) return nullptr;
  const std::string copy(text);
  UrlHandle url(curl_url());
  if (url == nullptr || curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), flags) != CURLUE_OK) return nullptr;
  return url;
}

// The part, or nullopt when it is missing or empty.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string value(text);
  curl_free(text);
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view text) {
  // No scheme guessing here: a URL without one is not absolute.
  UrlHandle first = read_url(text, CURLU_NON_SUPPORT_SCHEME);
  if (first == nullptr) return std::nullopt;
  auto written = part(first.get(), CURLUPART_URL);
  if (!written) return std::nullopt;
  // The written form read as a request reads it, and written out again.
  UrlHandle requested = read_url(*written, kRequestFlags);
  if (requested == nullptr || part(requested.get(), CURLUPART_URL) != written) return std::nullopt;

  ParsedUrl parsed;
  auto scheme = part(requested.get(), CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  parsed.url = std::move(*written);
  parsed.scheme = vm::ascii_lower(*scheme);
  parsed.host = part(requested.get(), CURLUPART_HOST);
  parsed.user = part(requested.get(), CURLUPART_USER);
  parsed.password = part(requested.get(), CURLUPART_PASSWORD);
  parsed.fragment = part(requested.get(), CURLUPART_FRAGMENT);
  return parsed;
}

bool is_secure_update_url(const ParsedUrl& url) {
  return url.scheme == "https" && url.host && !url.user && !url.password && !url.fragment;
}

bool is_secure_update_url(std::string_view text) {
  auto url = parse_url(text);
  return url && is_secure_update_url(*url);
}

std::optional<std::string> resolve_redirect(const std::string& base, std::string_view location) {
  UrlHandle url = read_url(base, kRequestFlags);
  if (url == nullptr) return std::nullopt;
  // Setting a URL on a handle that holds one resolves it against that one;
  // these are the flags libcurl follows a Location with.
  if (location.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string target(location);
  if (curl_url_set(url.get(), CURLUPART_URL, target.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  return part(url.get(), CURLUPART_URL);
}

}  // namespace vm::updater
