// The update URL test, is_secure_update_url, over the text as a
// configuration or a release manifest gives it, through parse_url.
//
// Properties: the text form answers as the parsed form does; a secure URL
// has the scheme "https", a host, and no user name, password or fragment,
// and the URL as libcurl writes it out again (the form it requests, with
// the host decoded and normalised) is secure too, so the test cannot be
// passed by a text that libcurl reads otherwise on its second look.

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "update_url.h"

namespace {

using vm::fuzz::require;
using namespace vm::updater;

// The whole URL as libcurl writes it after parsing `text`.
std::optional<std::string> rewritten(const std::string& text) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  char* out = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string whole(out);
  curl_free(out);
  return whole;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vm::fuzz::text_of(data, size);
  const auto parsed = parse_url(text);
  const bool secure = is_secure_update_url(text);
  require(secure == (parsed && is_secure_update_url(*parsed)), "the text test answers as the parsed test");
  if (!secure) return 0;
  require(parsed->scheme == "https" && parsed->host && !parsed->user && !parsed->password && !parsed->fragment,
          "a secure URL is plain HTTPS to a host");
  const auto again = rewritten(std::string(text));
  require(again.has_value(), "libcurl writes out a URL it parsed");
  require(is_secure_update_url(*again), "the URL libcurl writes out is secure too", *again);
  return 0;
}
