// The update URL test, is_secure_update_url, over the text as a
// configuration or a release manifest gives it, through parse_url, and
// over the same text as a redirect's Location, through resolve_redirect.
//
// Properties: the text test answers as the parsed test does; parse_url
// keeps the URL as libcurl writes the text out, a form that libcurl reads
// back as itself when it requests it, and that parse_url judges as it
// judged the text; and a secure URL, read again the way libcurl reads the
// URL of a request, has the scheme "https", a host, and no user name,
// password or fragment, so the test cannot be passed by a text that
// libcurl reads otherwise when it asks for it.

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/unicode.h"
#include "fuzz_support.h"
#include "update_url.h"

namespace {

using vm::fuzz::require;
using namespace vm::updater;

using Url = std::unique_ptr<CURLU, void (*)(CURLU*)>;

// `text` read by libcurl; a text with a NUL inside is no URL (libcurl
// would read only up to it).
Url read(const std::string& text, unsigned flags) {
  if (text.find('\0') != std::string::npos) return Url(nullptr, curl_url_cleanup);
  Url url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) return Url(nullptr, curl_url_cleanup);
  return url;
}

// A part as libcurl gives it; nullopt when it is missing or empty.
std::optional<std::string> part(const Url& url, CURLUPart which) {
  char* out = nullptr;
  if (curl_url_get(url.get(), which, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string value(out);
  curl_free(out);
  if (value.empty()) return std::nullopt;
  return value;
}

// The whole URL as libcurl writes it after reading `text` with `flags`.
std::optional<std::string> rewritten(const std::string& text, unsigned flags) {
  Url url = read(text, flags);
  return url ? part(url, CURLUPART_URL) : std::nullopt;
}

constexpr unsigned kRequestFlags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME;

bool same(const ParsedUrl& a, const ParsedUrl& b) {
  return a.url == b.url && a.scheme == b.scheme && a.host == b.host && a.user == b.user && a.password == b.password &&
         a.fragment == b.fragment;
}

// The properties of parse_url and is_secure_update_url on `text`.
void check_url(const std::string& text) {
  const auto parsed = parse_url(text);
  const bool secure = is_secure_update_url(text);
  require(secure == (parsed && is_secure_update_url(*parsed)), "the text test answers as the parsed test");
  if (!parsed) return;
  require(rewritten(text, CURLU_NON_SUPPORT_SCHEME) == parsed->url, "the URL kept is libcurl's written form", parsed->url);
  require(rewritten(parsed->url, kRequestFlags) == parsed->url, "a request reads the kept URL as itself", parsed->url);
  const auto again = parse_url(parsed->url);
  require(again.has_value() && same(*again, *parsed), "the kept URL is judged as the text was", parsed->url);
  if (!secure) return;
  const Url requested = read(parsed->url, kRequestFlags);
  require(requested != nullptr, "libcurl reads the URL it is to request", parsed->url);
  require(vm::ascii_lower(part(requested, CURLUPART_SCHEME).value_or("")) == "https" &&
              part(requested, CURLUPART_HOST) && !part(requested, CURLUPART_USER) &&
              !part(requested, CURLUPART_PASSWORD) && !part(requested, CURLUPART_FRAGMENT),
          "the URL libcurl requests is plain HTTPS to a host", parsed->url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(vm::fuzz::text_of(data, size));
  check_url(text);
  // The same text as a redirect's Location from a release endpoint.
  if (const auto target = resolve_redirect("https://updates.example.test/usb-vel-marine/latest.json", text)) {
    check_url(*target);
  }
  return 0;
}
