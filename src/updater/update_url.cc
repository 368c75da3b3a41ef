#include "update_url.h"

#include <curl/curl.h>

#include <memory>

#include "base/unicode.h"

namespace vm::updater {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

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
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (url == nullptr) return std::nullopt;
  const std::string copy(text);
  // No scheme guessing: a URL without one is not absolute.
  if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  ParsedUrl parsed;
  auto scheme = part(url.get(), CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  parsed.scheme = vm::ascii_lower(*scheme);
  parsed.host = part(url.get(), CURLUPART_HOST);
  parsed.user = part(url.get(), CURLUPART_USER);
  parsed.password = part(url.get(), CURLUPART_PASSWORD);
  parsed.fragment = part(url.get(), CURLUPART_FRAGMENT);
  return parsed;
}

bool is_secure_update_url(const ParsedUrl& url) {
  return url.scheme == "https" && url.host && !url.user && !url.password && !url.fragment;
}

bool is_secure_update_url(std::string_view text) {
  auto url = parse_url(text);
  return url && is_secure_update_url(*url);
}

}  // namespace vm::updater
