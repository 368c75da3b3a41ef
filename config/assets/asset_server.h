#pragma once
// How the window's custom scheme answers a request from the embedded page:
// the key lookup with its fallback chain, the MIME type, and for an HTML
// document the fresh nonces and script hashes merged into its security
// policy. Pure logic; the host turns the result into a scheme response.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assets/asset_set.h"
#include "base/result.h"

namespace vm::assets {

// Placeholders in the page's HTML that the host replaces by a fresh nonce
// on every load.
inline constexpr std::string_view kStyleNonceMarker = "__VM_STYLE_NONCE__";
inline constexpr std::string_view kScriptNonceMarker = "__VM_SCRIPT_NONCE__";

struct ServedAsset {
  // The key that answered (after the fallbacks).
  std::string key;
  std::string mime_type;
  // The complete header set, Content-Type included: the web view ignores
  // the response's own content type once headers are set.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A fresh, unpredictable nonce text for one occurrence of a marker.
using NonceSource = std::function<std::string()>;

// 128 random bits (OpenSSL's generator) written in decimal.
std::string random_nonce();

// The MIME type of a key by its extension; "application/octet-stream" for
// anything unknown.
std::string_view mime_type_for(std::string_view key);

// The key of a request path: "" becomes "index.html", one leading "/" is
// dropped, and the components are joined behind a leading "/".
std::string asset_key_for_path(std::string_view path);

// Adds `sources` to `directive` of `policy` (appending the directive when it
// is missing); a directive that receives sources also gets 'self' if it
// lacked it.
std::string add_policy_sources(std::string_view policy, std::string_view directive,
                               const std::vector<std::string>& sources);

// Answers `request_path` from `assets`. A key that is missing falls back to
// the path + ".html", then path + "/index.html", then "/index.html". HTML
// documents get `policy` with their nonces and script hashes as a
// "Content-Security-Policy" header; other assets go out without a policy.
// Fails when nothing answers or the stored stream is damaged.
vm::Result<ServedAsset> serve_asset(const AssetSet& assets, std::string_view request_path,
                                    std::string_view policy, const NonceSource& nonce = random_nonce);

}  // namespace vm::assets
