/*
 * Answers a page request from the embedded assets. serve_asset turns the request path into
 * candidate keys, takes the first one the set holds, and returns its body with a content type. For
 * HTML it also replaces the nonce markers in the body and adds the matching nonces, with the
 * document's script hashes, to the security policy header. Body and header must come from the same
 * call, since the nonces are made anew each time.
 */
#include "assets/asset_server.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "base/uint128.h"
#include "base/unicode.h"

namespace vm::assets {
namespace {

// The size test comes first because the subtraction would wrap around for a text shorter than the
// suffix.
bool ends_with_ci(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && vm::ascii_iequals(text.substr(text.size() - suffix.size()), suffix);
}

bool is_html(std::string_view key) { return ends_with_ci(key, ".html") || ends_with_ci(key, ".htm"); }

// Takes digits from the lowest up and puts each in front: 305 gives "5", "05", "305". Zero needs
// its own answer, as the loop would leave the text empty. A full 128-bit value has at most 39
// digits.
std::string decimal(Uint128 value) {
  if (value == 0) return "0";
  std::string out;
  while (value != 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return out;
}

// Replaces every occurrence of `marker` by its own nonce; returns the nonces.
std::vector<std::string> fill_nonces(std::string& body, std::string_view marker, const NonceSource& nonce) {
  std::vector<std::string> sources;
  std::size_t at = 0;
  while ((at = body.find(marker, at)) != std::string::npos) {
    std::string value = nonce();
    body.replace(at, marker.size(), value);
    // Continues behind the inserted value, so the nonce itself is not searched for the marker.
    at += value.size();
    // The body receives the bare value, the policy the quoted source form.
    sources.push_back(fmt::format("'nonce-{}'", value));
  }
  return sources;
}

}  // namespace

std::string random_nonce() {
  std::array<unsigned char, 16> bytes{};
  // A nonce that an attacker can guess would let injected markup run; there
  // is no safe fallback, so a failing generator ends the program.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
  Uint128 value = 0;
  // The first byte ends up highest: 01 followed by 02 gives 1 * 256 + 2 = 258.
  for (unsigned char byte : bytes) value = (value << 8) | byte;
  return decimal(value);
}

std::string_view mime_type_for(std::string_view key) {
  struct Type {
    std::string_view extension;
    std::string_view mime;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},        {".htm", "text/html"},
      {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"},
      {".png", "image/png"},         {".ico", "image/vnd.microsoft.icon"},
      {".svg", "image/svg+xml"},     {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
      {".webp", "image/webp"},       {".woff2", "font/woff2"},
      {".woff", "font/woff"},        {".ttf", "font/ttf"},
      {".txt", "text/plain"},        {".wasm", "application/wasm"},
      {".map", "application/json"},
  };
  // The order of the table does not matter: each extension includes its dot, so "a.mjs" does not
  // end in ".js". Case is ignored, and an unlisted extension falls through to the generic binary
  // type.
  for (const Type& type : kTypes) {
    if (ends_with_ci(key, type.extension)) return type.mime;
  }
  return "application/octet-stream";
}

// Brings a path to the form of the stored keys: one leading slash, no empty components, no
// trailing slash. "a//b/" becomes "/a/b", an empty path "/index.html", and a path of slashes alone
// "/".
std::string asset_key_for_path(std::string_view path) {
  if (path.empty()) path = "index.html";
  else if (path.front() == '/') path.remove_prefix(1);
  std::string key;
  std::size_t start = 0;
  // With "<=" a path ending in a slash gets one more round with an empty component, which is
  // dropped; start then passes the size and the loop ends.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(start, end - start);
    if (!component.empty()) {
      key += '/';
      key += component;
    }
    start = end + 1;
  }
  return key.empty() ? std::string("/") : key;
}

// Adds the sources to one directive and leaves the others in order: adding 'nonce-5' to style-src
// in "img-src data:; style-src 'self'" gives "img-src data:; style-src 'self' 'nonce-5'". Without
// sources the policy is returned unchanged.
std::string add_policy_sources(std::string_view policy, std::string_view directive,
                               const std::vector<std::string>& sources) {
  if (sources.empty()) return std::string(policy);
  std::vector<std::string> directives;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view part = policy.substr(start, end - start);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!part.empty()) directives.emplace_back(part);
    start = end + 1;
  }
  bool found = false;
  for (std::string& text : directives) {
    std::string_view name = std::string_view(text).substr(0, text.find(' '));
    if (name != directive) continue;
    found = true;
    // The added spaces let the search match a whole source at either end of the text too.
    if ((" " + text + " ").find(" 'self' ") == std::string::npos) text += " 'self'";
    for (const std::string& source : sources) text += " " + source;
  }
  // A directive of its own replaces default-src for its kind of resource, so a new one starts with
  // 'self' to keep the page's own files loadable.
  if (!found) {
    std::string text = fmt::format("{} 'self'", directive);
    for (const std::string& source : sources) text += " " + source;
    directives.push_back(std::move(text));
  }
  std::string out;
  for (const std::string& text : directives) {
    if (!out.empty()) out += "; ";
    out += text;
  }
  return out;
}

vm::Result<ServedAsset> serve_asset(const AssetSet& assets, std::string_view request_path,
                                    std::string_view policy, const NonceSource& nonce) {
  std::string path;
  if (request_path.empty()) path = "index.html";
  else path = std::string(request_path.front() == '/' ? request_path.substr(1) : request_path);

  // Ordered from exact to general: "about" tries "/about", "/about.html", "/about/index.html" and
  // finally "/index.html". An unknown path therefore gets the start page, and the request fails
  // only if that is absent as well.
  const std::string candidates[] = {
      asset_key_for_path("/" + path),
      asset_key_for_path("/" + path + ".html"),
      asset_key_for_path("/" + path + "/index.html"),
      asset_key_for_path("/index.html"),
  };
  const AssetEntry* entry = nullptr;
  for (const std::string& key : candidates) {
    if ((entry = assets.find(key)) != nullptr) break;
  }
  if (entry == nullptr) return vm::fail(fmt::format("no page asset answers {}", request_path));

  auto body = assets.get(entry->key);
  if (!body) return vm::fail(body.error());

  ServedAsset served;
  served.key = std::string(entry->key);
  // The type follows the key that was found, not the request, so "/about" answered by
  // "/about.html" is sent as text/html.
  served.mime_type = std::string(mime_type_for(entry->key));
  served.body = std::move(**body);
  served.headers.emplace_back("Content-Type", served.mime_type);
  if (is_html(entry->key)) {
    std::vector<std::string> styles = fill_nonces(served.body, kStyleNonceMarker, nonce);
    std::vector<std::string> scripts = fill_nonces(served.body, kScriptNonceMarker, nonce);
    for (std::string& hash : assets.script_hashes(entry->key)) scripts.push_back(std::move(hash));
    // Browsers ignore 'unsafe-inline' in a directive that carries a nonce. A document without
    // style markers yields no sources here, so its style-src stays as stored.
    std::string document_policy = add_policy_sources(policy, "style-src", styles);
    document_policy = add_policy_sources(document_policy, "script-src", scripts);
    served.headers.emplace_back("Content-Security-Policy", std::move(document_policy));
  }
  return served;
}

}  // namespace vm::assets
