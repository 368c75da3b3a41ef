/*
 * Builds the program's fixed configuration from constants and holds the small parsers and matchers
 * it rests on. build_app_config runs the development address, the version and the main window's
 * label through parse_dev_url, parse_semantic_version and WindowPattern::compile, and stops at the
 * first one that fails, so a malformed constant shows up as an error result and not as a
 * half-filled AppConfig. The finished config then answers lookups: windows by exact label,
 * permissions by exact command and window pattern. Versions are compared separately, on values
 * that parse_semantic_version has already checked.
 */
#include "app/app_config.h"

#include <charconv>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/default_window_icon.h"

namespace vm::config {
namespace {

// The port must be written out, since parse_dev_url refuses an address without one and
// build_app_config would then fail.
constexpr std::string_view kDevUrl = "http://localhost:1420/";
constexpr std::string_view kUpdaterEndpoint = "https://raduvozuvuvo.example/usb-vel-marine/latest.json";
// The release-signing public key in minisign's text form, base64 encoded.
// It is public by nature; whoever signs the releases replaces it.
constexpr std::string_view kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDFBMDQyNDBBM0Y5MTJCRjIKUldUeUs1RS9DaVFF"
    "R29lZENmdnNOYWNRTVgyVDZkUEh3bjAvckRBOG0rZEUvOHMxczdPZ1dMWnYK";

// Accepts plain decimal digits only: "0" passes, while "01", "+1", "1x" and a value beyond 64 bits
// fail. After a false return `out` may still have been written, as with "1x", so callers must not
// use it.
bool parse_number(std::string_view text, std::uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

bool is_identifier_text(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
    if (!ok) return false;
  }
  // With outer and doubled dots refused, splitting the text at its dots gives no empty identifier.
  return text.front() != '.' && text.back() != '.' && text.find("..") == std::string_view::npos;
}

// Matches the whole text, with '*' standing for any run of characters, even an empty one. Only the
// latest star is remembered: on a mismatch it swallows one more character and matching resumes
// after it. For "a*b" on "abcb" the star first takes nothing, fails at 'c', then grows to "bc" and
// the last 'b' matches.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Stars left at the end match nothing; any other leftover pattern character means the text was
  // too short.
  return p == pattern.size();
}

WindowSettings main_window() {
  WindowSettings w;
  w.label = std::string(kMainWindowLabel);
  w.create = true;
  w.url = "index.html";
  w.drag_drop_enabled = false;
  w.center = false;
  w.width = 1100.0;
  w.height = 780.0;
  w.min_width = 860.0;
  w.min_height = 620.0;
  w.title = std::string(kProductName);
  w.focus = true;
  // The window is created hidden and stays unseen until it is shown explicitly.
  w.visible = false;
  w.zoom_hotkeys_enabled = false;
  w.use_https_scheme = false;
  w.background_color = Rgba{246, 247, 249, 255};
  return w;
}

bool is_numeric_identifier(std::string_view identifier) {
  return !identifier.empty() && identifier.find_first_not_of("0123456789") == std::string_view::npos;
}

// Splits a pre-release text at its dots.
std::vector<std::string_view> identifiers(std::string_view text) {
  // The pieces are views into `text`, so the string behind it must outlive them. Empty text gives
  // an empty list.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t dot = text.find('.');
    out.push_back(text.substr(0, dot));
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return out;
}

// Stricter than the check for build metadata: a numeric identifier may not start with a zero, so
// "rc.01" fails while "rc.0" and "rc.0a" pass.
bool is_pre_release_text(std::string_view text) {
  if (!is_identifier_text(text)) return false;
  for (std::string_view identifier : identifiers(text)) {
    if (is_numeric_identifier(identifier) && identifier.size() > 1 && identifier.front() == '0') return false;
  }
  return true;
}

// Numeric identifiers have no leading zeros, so the longer one is larger.
int compare_numeric_identifiers(std::string_view a, std::string_view b) {
  // Comparing length and then text orders numbers of any size without converting them, so nothing
  // can overflow: "9" sorts before "10" because it is shorter. Leading zeros would break this.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

template <class T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

// Gives -1, 0 or 1. Build metadata takes no part, so versions that differ only there compare as
// equal.
int compare_semantic_versions(const SemanticVersion& a, const SemanticVersion& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
    if (x != y) return three_way(x, y);
  }
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // A release ranks above its own pre-releases: for 1.0.0 against 1.0.0-rc this compares true
    // with false and gives 1. Two releases give 0.
    return three_way(a.pre_release.empty(), b.pre_release.empty());
  }
  const auto left = identifiers(a.pre_release);
  const auto right = identifiers(b.pre_release);
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
    const bool left_number = is_numeric_identifier(left[i]);
    const bool right_number = is_numeric_identifier(right[i]);
    int order = 0;
    if (left_number && right_number) {
      order = compare_numeric_identifiers(left[i], right[i]);
    } else if (left_number != right_number) {
      // A numeric identifier ranks below a textual one, so 1.0.0-1 comes before 1.0.0-alpha.
      order = left_number ? -1 : 1;
    } else {
      order = three_way(left[i], right[i]);
    }
    if (order != 0) return order;
  }
  // When all shared identifiers are equal the longer list wins: "alpha" comes before "alpha.1".
  return three_way(left.size(), right.size());
}

vm::Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  std::string_view rest = text;
  // The build metadata must come off before the dash is looked for, because it may contain dashes
  // itself: "1.2.3+a-b" would otherwise yield the pre-release "b".
  if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    version.build_metadata = std::string(rest.substr(plus + 1));
    if (!is_identifier_text(version.build_metadata)) return vm::fail(fmt::format("invalid version {}", text));
    rest = rest.substr(0, plus);
  }
  if (std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(rest.substr(dash + 1));
    if (!is_pre_release_text(version.pre_release)) return vm::fail(fmt::format("invalid version {}", text));
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t dot = rest.find('.');
    std::string_view part = i < 2 ? rest.substr(0, dot) : rest;
    if ((i < 2 && dot == std::string_view::npos) || !parse_number(part, *parts[i])) {
      return vm::fail(fmt::format("invalid version {}", text));
    }
    if (i < 2) rest = rest.substr(dot + 1);
  }
  return version;
}

vm::Result<WindowPattern> WindowPattern::compile(std::string_view pattern) {
  if (pattern.empty()) return vm::fail("an empty window pattern");
  for (char c : pattern) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
              c == '_' || c == '*';
    if (!ok) return vm::fail(fmt::format("invalid window pattern {}", pattern));
  }
  return WindowPattern(std::string(pattern));
}

bool WindowPattern::matches(std::string_view label) const { return glob_match(pattern_, label); }

// Denies by default. Several entries may name the same command; a match in one of them is enough.
bool PermissionSet::allows(std::string_view window_label, std::string_view command) const {
  for (const PermissionEntry& entry : allowed_) {
    if (entry.command != command) continue;
    for (const WindowPattern& pattern : entry.windows) {
      if (pattern.matches(window_label)) return true;
    }
  }
  return false;
}

std::string not_allowed_error(std::string_view command) {
  return fmt::format("{} not allowed by ACL", command);
}

vm::Result<DevUrl> parse_dev_url(std::string_view text) {
  DevUrl url;
  std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return vm::fail(fmt::format("invalid address {}", text));
  url.scheme = std::string(text.substr(0, scheme_end));
  if (url.scheme != "http" && url.scheme != "https") return vm::fail(fmt::format("invalid address {}", text));
  std::string_view rest = text.substr(scheme_end + 3);
  std::size_t path_start = rest.find('/');
  std::string_view authority = rest.substr(0, path_start);
  url.path = path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));
  // The last colon separates the port, so a host with colons of its own stays whole: "[::1]:80"
  // gives the host "[::1]".
  std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return vm::fail(fmt::format("invalid address {}", text));
  url.host = std::string(authority.substr(0, colon));
  std::uint64_t port = 0;
  // The range is checked on the 64-bit value, before the narrowing below, which would turn 65537
  // into port 1.
  if (url.host.empty() || !parse_number(authority.substr(colon + 1), port) || port == 0 || port > 65535) {
    return vm::fail(fmt::format("invalid address {}", text));
  }
  url.port = static_cast<std::uint16_t>(port);
  return url;
}

// The pointer refers into this config's own list, so it is good only while the config lives and
// the list is unchanged; null when no label matches.
const WindowSettings* AppConfig::window(std::string_view label) const {
  for (const WindowSettings& settings : windows) {
    if (settings.label == label) return &settings;
  }
  return nullptr;
}

vm::Result<AppConfig> build_app_config(const assets::AssetSet& assets) {
  AppConfig config;
  config.identifier = std::string(kAppIdentifier);
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersion);
  config.windows.push_back(main_window());
  config.security_policy = std::string(kContentSecurityPolicy);

  auto dev_url = parse_dev_url(kDevUrl);
  if (!dev_url) return vm::fail(dev_url.error());
  config.dev_url = std::move(*dev_url);
  auto version = parse_semantic_version(kVersion);
  if (!version) return vm::fail(version.error());

  config.frontend_dist = "../dist";
  config.icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                       "icons/icon.ico"};
  config.plugins = vm::Json::object();
  config.plugins["updater"] = {
      {"endpoints", vm::Json::array({kUpdaterEndpoint})},
      {"pubkey", kUpdaterPublicKey},
      {"windows", {{"installMode", "passive"}}},
  };
  // Only the address is kept, so the asset set must outlive the config and its copies.
  config.assets = &assets;
  config.package = PackageInfo{std::string(kProductName), std::move(*version), "",
                               "Prepare and verify USB audio playback order", "usb-vel-marine"};

  std::vector<PermissionEntry> allowed;
  for (std::string_view command : {kEventListenCommand, kEventUnlistenCommand, kDialogOpenCommand}) {
    // Compiled anew for each command because the pattern is moved into its entry.
    auto pattern = WindowPattern::compile(kMainWindowLabel);
    if (!pattern) return vm::fail(pattern.error());
    allowed.push_back(PermissionEntry{std::string(command), {std::move(*pattern)}});
  }
  config.permissions = PermissionSet(std::move(allowed));
  config.default_window_icon = vm::embedded::kDefaultWindowIcon;
  return config;
}

}  // namespace vm::config
