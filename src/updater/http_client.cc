#include "http_client.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <mutex>

#include "base/unicode.h"
#include "update_url.h"

namespace vm::updater {
namespace {

using namespace std::chrono_literals;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One request and its redirects: `status`, `content_length` and
// `location` describe the response whose headers are arriving.
struct Transfer {
  const BodyBlockHandler* on_block = nullptr;
  std::optional<std::uint64_t> max_announced_body_bytes;
  long status = 0;
  std::optional<std::uint64_t> content_length;
  // The response's first Location that is not empty.
  std::optional<std::string> location;
  // Set when the headers of the final response have ended.
  bool head_known = false;
  HttpHead head;
  // Why the header callback ended the transfer, if it did.
  enum class Stop { kNone, kRedirect, kBodyNotWanted, kAnnouncedTooLong } stop = Stop::kNone;

  // Ready for the next request of a redirect chain.
  void start_request() {
    status = 0;
    content_length.reset();
    location.reset();
    head_known = false;
    head = HttpHead{};
    stop = Stop::kNone;
  }
};

// True at the empty line that ends a response's headers.
bool ends_headers(std::string_view line) { return line == "\r\n" || line == "\n"; }

// The status code of a status line ("HTTP/1.1 302 Found", "HTTP/2 200");
// 0 when it has none.
long status_of(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  long status = 0;
  const char* begin = line.data() + space + 1;
  auto [end, error] = std::from_chars(begin, line.data() + line.size(), status);
  return error == std::errc() && end - begin == 3 ? status : 0;
}

// A header's value without the white space around it and the line's end.
std::string_view field_value(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' ||
                            value.back() == '\n')) {
    value.remove_suffix(1);
  }
  return value;
}

// Header lines of each response arrive here, a status line first and an
// empty line last (proxy CONNECT answers are kept away). Content-Length is
// read by HttpHead's own rule: libcurl's reading accepts other forms and
// drops the value beside chunked coding. When the headers end, the
// transfer goes on only for a 2xx response within the bound: a redirect,
// an error or an interim answer never has its body read, so whatever it
// announces costs nothing, and a server that announces too long a body and
// then sends nothing does not hold the transfer until its time limit.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // Trailers after a chunked body are not headers of the response.
  if (transfer.head_known) return line.size();
  if (line.starts_with("HTTP/")) {
    transfer.status = status_of(line);
    transfer.content_length.reset();
    transfer.location.reset();
    return line.size();
  }
  if (ends_headers(line)) {
    // 1xx: an interim answer; the response's own status line follows.
    if (transfer.status >= 100 && transfer.status <= 199) return line.size();
    if (transfer.status >= 300 && transfer.status <= 399 && transfer.location) {
      transfer.stop = Transfer::Stop::kRedirect;
      return 0;
    }
    transfer.head = HttpHead{transfer.status, transfer.content_length};
    transfer.head_known = true;
    if (!is_success_status(transfer.status)) {
      transfer.stop = Transfer::Stop::kBodyNotWanted;
      return 0;
    }
    if (transfer.content_length && transfer.max_announced_body_bytes &&
        *transfer.content_length > *transfer.max_announced_body_bytes) {
      transfer.stop = Transfer::Stop::kAnnouncedTooLong;
      return 0;
    }
    return line.size();
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  const std::string name = vm::ascii_lower(line.substr(0, colon));
  const std::string_view value = field_value(line.substr(colon + 1));
  if (name == "content-length") {
    transfer.content_length = parse_content_length(value);
  } else if (name == "location" && !transfer.location && !value.empty()) {
    transfer.location = std::string(value);
  }
  return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  // on_header lets only a 2xx response's body through.
  if (!transfer.head_known) return CURL_WRITEFUNC_ERROR;
  try {
    if (!(*transfer.on_block)(transfer.head, std::as_bytes(std::span(data, length)))) return CURL_WRITEFUNC_ERROR;
  } catch (...) {
    // Nothing may unwind through libcurl.
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

// The address to request for `url`: libcurl's written form of it, and with
// `https_only` only when that is plain HTTPS (is_secure_update_url).
vm::Result<std::string> request_address(std::string_view url, bool https_only) {
  auto parsed = parse_url(url);
  if (!parsed) return vm::fail("the address is not a URL libcurl reads back as itself");
  if (https_only && !is_secure_update_url(*parsed)) {
    return vm::fail("the address is not plain HTTPS (https, a host, no user name, password or fragment)");
  }
  return std::move(parsed->url);
}

long milliseconds(std::chrono::milliseconds duration) { return static_cast<long>(duration.count()); }

}  // namespace

bool is_success_status(long status) { return status >= 200 && status <= 299; }

HttpClientSettings configure_update_client(HttpClientSettings settings) {
  settings.connect_timeout = 15s;
  settings.https_only = true;
  return settings;
}

HttpClientSettings updater_client_settings(std::chrono::milliseconds total_timeout, LowSpeedLimit low_speed_limit,
                                           std::string_view accept, std::optional<std::string> test_ca_file) {
  HttpClientSettings client;
  client.total_timeout = total_timeout;
  client.low_speed_limit = low_speed_limit;
  client.headers = {"Accept: " + std::string(accept)};
  client.user_agent = std::string(kUpdaterUserAgent);
  client.test_ca_file = std::move(test_ca_file);
  return configure_update_client(std::move(client));
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  for (char c : value) {
    if (c < 0x21 || c > 0x7E) return std::nullopt;
  }
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t number = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return number;
}

vm::Result<HttpHead> http_get(const std::string& url, const HttpClientSettings& settings,
                              const BodyBlockHandler& on_block) {
  const auto started = std::chrono::steady_clock::now();
  auto address = request_address(url, settings.https_only);
  if (!address) return vm::fail(address.error());

  global_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (easy == nullptr) return vm::fail("the HTTP client could not be created");
  Transfer transfer;
  transfer.on_block = &on_block;
  transfer.max_announced_body_bytes = settings.max_announced_body_bytes;

  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const std::string& header : settings.headers) {
    curl_slist* grown = curl_slist_append(headers.get(), header.c_str());
    if (grown == nullptr) return vm::fail("out of memory for the request headers");
    (void)headers.release();
    headers.reset(grown);
  }

  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  // Worker threads: no signals for time limits of name lookups.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Redirects are followed below, each address judged before it is asked.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, settings.https_only ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (settings.test_ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, settings.test_ca_file->c_str());
  if (settings.connect_timeout) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(*settings.connect_timeout));
  if (settings.low_speed_limit) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, settings.low_speed_limit->bytes_per_second);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.low_speed_limit->time.count()));
  }
  if (!settings.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, settings.user_agent.c_str());
  if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  // A proxy's answer to CONNECT is not a response of the request.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);

  for (long redirects = 0;; ++redirects) {
    curl_easy_setopt(e, CURLOPT_URL, address->c_str());
    if (settings.total_timeout) {
      // One time limit for the whole chain of redirects.
      const auto left = *settings.total_timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::steady_clock::now() - started);
      if (left <= 0ms) return vm::fail("the time limit of the request passed");
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, milliseconds(left));
    }
    transfer.start_request();
    error_text[0] = '\0';
    const CURLcode code = curl_easy_perform(e);
    switch (transfer.stop) {
      case Transfer::Stop::kRedirect: {
        if (redirects == kMaxRedirects) return vm::fail("more than " + std::to_string(kMaxRedirects) + " redirects");
        auto next = resolve_redirect(*address, *transfer.location);
        if (!next) return vm::fail("a redirect to an address libcurl cannot follow");
        auto judged = request_address(*next, settings.https_only);
        if (!judged) return vm::fail("a redirect refused: " + judged.error().message);
        address = std::move(judged);
        continue;
      }
      case Transfer::Stop::kBodyNotWanted:
        return transfer.head;
      case Transfer::Stop::kAnnouncedTooLong:
        return vm::fail("the response announces " + std::to_string(*transfer.head.content_length) +
                        " bytes, more than the " + std::to_string(*settings.max_announced_body_bytes) + " accepted");
      case Transfer::Stop::kNone:
        break;
    }
    if (code != CURLE_OK) return vm::fail(error_text[0] != '\0' ? error_text : curl_easy_strerror(code));
    if (!transfer.head_known) return vm::fail("the response ended before its headers did");
    return transfer.head;
  }
}

}  // namespace vm::updater
