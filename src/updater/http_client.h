#pragma once
// The updater's HTTP client: one GET through libcurl, its body handed over
// block by block as it arrives. Certificates and host names are always
// checked against the system's trust store; libcurl's own proxy handling
// (the usual proxy environment variables) applies.
//
// Thread-safe: each call builds and ends its own transfer; any thread may
// call, and several calls may run at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vm::updater {

// At most this many redirects are followed.
inline constexpr long kMaxRedirects = 5;

// The slowest transfer that is allowed to go on.
struct LowSpeedLimit {
  long bytes_per_second = 0;
  // Whole seconds, at least one.
  std::chrono::seconds time{0};
};

// The updater's: below 1 KiB a second for a minute, a request fails.
inline constexpr LowSpeedLimit kUpdaterLowSpeedLimit{1024, std::chrono::seconds(60)};

struct HttpClientSettings {
  // Time to establish a connection (TCP and TLS); nullopt leaves libcurl's.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Time for the whole request, its redirects included, from its start
  // until the body has been read completely; nullopt for no limit.
  std::optional<std::chrono::milliseconds> total_timeout;
  // When true, only plain HTTPS is asked (is_secure_update_url): a URL that
  // is not fails without a request, and so does a redirect to one.
  bool https_only = false;
  // A transfer that moves fewer than `bytes_per_second` for `time` on end
  // fails, also while it waits for the response: a server that drips or
  // stalls ends there, not at `total_timeout`. nullopt for no such limit.
  std::optional<LowSpeedLimit> low_speed_limit;
  // The largest body accepted: a final 2xx response whose Content-Length
  // (as HttpHead reads it) is longer fails as soon as its headers have
  // arrived, before any of its body is read. Redirects and error answers
  // are not bounded: their bodies are never read. A body without
  // Content-Length is not bounded here: the caller bounds it as it
  // arrives. nullopt for no bound.
  std::optional<std::uint64_t> max_announced_body_bytes;
  // Extra request headers, each "Name: value".
  std::vector<std::string> headers;
  std::string user_agent;
  // Tests only: the certificate authority (PEM file) that is trusted in
  // place of the system's store, for a loopback server with a throw-away
  // certificate. The program never sets it; no setting or environment
  // variable reaches it.
  std::optional<std::string> test_ca_file;
};

// The settings every updater client carries, whatever else is set: a
// connection time limit of 15 seconds and HTTPS only.
HttpClientSettings configure_update_client(HttpClientSettings settings);

// The user agent of every request of the updater.
inline constexpr std::string_view kUpdaterUserAgent = "usb-velmarine-updater";

// A client of the updater: `total_timeout` for the whole request,
// `low_speed_limit`, an Accept header of `accept`, the updater's user
// agent, `test_ca_file` (tests only), then configure_update_client.
HttpClientSettings updater_client_settings(std::chrono::milliseconds total_timeout, LowSpeedLimit low_speed_limit,
                                           std::string_view accept, std::optional<std::string> test_ca_file);

// What is known of the final response (after redirects) before its body.
struct HttpHead {
  long status = 0;
  // From "Content-Length": present only when the value is visible ASCII and
  // an unsigned decimal number (a leading "+" allowed) that fits 64 bits.
  std::optional<std::uint64_t> content_length;
};

// Receives each block of a response body in order; false stops the
// transfer, which then fails.
using BodyBlockHandler = std::function<bool(const HttpHead& head, std::span<const std::byte> block)>;

// GETs `url`, asking for it in the form libcurl writes it out (parse_url).
// A redirect (a 3xx response with a Location) is followed, at most
// kMaxRedirects times, to the address libcurl resolves its Location to,
// judged by the same rule as `url` before it is asked; its own body is not
// read. A final status in 200 to 299 has its body handed to `on_block` and
// answers the head once the body has been read completely; any other
// status answers the head at once, without reading the body. Fails (with a
// text for diagnosis only) when the URL or a redirect's address is refused
// or does not parse, there are more than kMaxRedirects redirects, no
// connection is made in time, a certificate does not verify, the time
// limit (of the whole chain) passes, the transfer stays below the
// low-speed limit, the connection breaks, the final response announces
// more than `max_announced_body_bytes`, or `on_block` stops the transfer.
vm::Result<HttpHead> http_get(const std::string& url, const HttpClientSettings& settings,
                              const BodyBlockHandler& on_block);

// True for a status in 200 to 299.
bool is_success_status(long status);

// The Content-Length rule of HttpHead on a header value (surrounding white
// space already removed).
std::optional<std::uint64_t> parse_content_length(std::string_view value);

}  // namespace vm::updater
