#include "http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <mutex>

#include "base/unicode.h"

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

struct Transfer {
  CURL* easy = nullptr;
  const BodyBlockHandler* on_block = nullptr;
  HttpHead head;
  bool head_known = false;
  // True when the body was not wanted (a status outside 200 to 299) and the
  // transfer was ended on purpose.
  bool skipped_body = false;
  std::optional<std::uint64_t> content_length;
};

// Header lines of every response in a redirect chain arrive here; a status
// line starts the headers of the next response. Content-Length is read here
// by HttpHead's own rule: libcurl's reading accepts other forms and drops
// the value beside chunked coding.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    transfer.content_length.reset();
    return line.size();
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  if (vm::ascii_lower(line.substr(0, colon)) == "content-length") {
    std::string_view value = line.substr(colon + 1);
    // Optional white space around the field value, and the line's CR LF.
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' ||
                              value.back() == '\n')) {
      value.remove_suffix(1);
    }
    transfer.content_length = parse_content_length(value);
  }
  return line.size();
}

void learn_head(Transfer& transfer) {
  if (transfer.head_known) return;
  long status = 0;
  curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
  transfer.head = HttpHead{status, transfer.content_length};
  transfer.head_known = true;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  learn_head(transfer);
  if (!is_success_status(transfer.head.status)) {
    transfer.skipped_body = true;
    return CURL_WRITEFUNC_ERROR;
  }
  try {
    if (!(*transfer.on_block)(transfer.head, std::as_bytes(std::span(data, length)))) return CURL_WRITEFUNC_ERROR;
  } catch (...) {
    // Nothing may unwind through libcurl.
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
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
  global_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (easy == nullptr) return vm::fail("the HTTP client could not be created");
  Transfer transfer;
  transfer.easy = easy.get();
  transfer.on_block = &on_block;

  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const std::string& header : settings.headers) {
    curl_slist* grown = curl_slist_append(headers.get(), header.c_str());
    if (grown == nullptr) return vm::fail("out of memory for the request headers");
    (void)headers.release();
    headers.reset(grown);
  }

  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  // Worker threads: no signals for time limits of name lookups.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  if (settings.https_only) {
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  } else {
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (settings.test_ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, settings.test_ca_file->c_str());
  if (settings.connect_timeout) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(*settings.connect_timeout));
  if (settings.total_timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, milliseconds(*settings.total_timeout));
  if (settings.low_speed_limit) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, settings.low_speed_limit->bytes_per_second);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.low_speed_limit->time.count()));
  }
  if (settings.max_announced_body_bytes) {
    const std::uint64_t bound =
        std::min<std::uint64_t>(*settings.max_announced_body_bytes, std::numeric_limits<curl_off_t>::max());
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(bound));
  }
  if (!settings.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, settings.user_agent.c_str());
  if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);

  const CURLcode code = curl_easy_perform(e);
  if (code == CURLE_WRITE_ERROR && transfer.skipped_body) return transfer.head;
  if (code == CURLE_FILESIZE_EXCEEDED) {
    return vm::fail("the response announces more than the " + std::to_string(*settings.max_announced_body_bytes) +
                    " bytes accepted");
  }
  if (code != CURLE_OK) return vm::fail(error_text[0] != '\0' ? error_text : curl_easy_strerror(code));
  // A response without a body never reached on_body.
  learn_head(transfer);
  return transfer.head;
}

}  // namespace vm::updater
