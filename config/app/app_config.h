#pragma once
// The application configuration: one read-only record compiled into the
// program. Built once at start-up (on its own thread) and handed to the
// web-view host, which creates the main window from it, serves the embedded
// page under its security policy and permission set, and gives each plug-in
// its settings. Nothing of it is read from disk or changes at run time.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assets/asset_set.h"
#include "base/json.h"
#include "base/result.h"

namespace vm::config {

inline constexpr std::string_view kAppIdentifier = "com.raduvozuvuvo.desktop";
inline constexpr std::string_view kProductName = "USB Velmarine";
inline constexpr std::string_view kVersion = "0.7.5";
inline constexpr std::string_view kMainWindowLabel = "main";

// The custom scheme that serves the embedded page; the page's origin is
// kAppScheme "://" kAppHost.
inline constexpr std::string_view kAppScheme = "usb-velmarine";
inline constexpr std::string_view kAppHost = "localhost";
// The stored content security policy; the host adds each document's nonces
// and script hashes when it serves it. connect-src names only the command
// channel, in its scheme form and its plain-HTTP form.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self'; connect-src ipc: http://ipc.localhost";

// Host commands the page may call ("plugin:" group "|" command). Application
// commands stand outside this set.
inline constexpr std::string_view kEventListenCommand = "plugin:event|listen";
inline constexpr std::string_view kEventUnlistenCommand = "plugin:event|unlisten";
inline constexpr std::string_view kDialogOpenCommand = "plugin:dialog|open";

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build_metadata;
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]" (Semantic Versioning 2.0.0): decimal
// numbers without leading zeros; PRE and BUILD are dot-separated non-empty
// identifiers of ASCII letters, digits and "-", and a numeric identifier of
// PRE has no leading zero.
vm::Result<SemanticVersion> parse_semantic_version(std::string_view text);

// Precedence of Semantic Versioning 2.0.0: negative when `a` comes before
// `b`, zero when they rank equal, positive after. MAJOR, MINOR and PATCH
// compare as numbers; a pre-release ranks before its release; pre-release
// identifiers compare one by one (numbers as numbers, below any text; texts
// by ASCII order), and more identifiers rank after fewer when all before
// are equal. Build metadata is ignored.
int compare_semantic_versions(const SemanticVersion& a, const SemanticVersion& b);

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct Rgba {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 255;
};

// The settings of one window that this build honours; sizes are logical
// pixels.
struct WindowSettings {
  std::string label;
  bool create = true;
  std::string url;
  bool drag_drop_enabled = true;
  bool center = false;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  std::string title;
  bool fullscreen = false;
  bool focus = true;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool shadow = true;
  bool zoom_hotkeys_enabled = false;
  bool use_https_scheme = false;
  std::optional<bool> devtools;
  std::optional<Rgba> background_color;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool incognito = false;
  bool javascript_disabled = false;
};

// A label pattern: "*" matches any run of characters, everything else itself.
class WindowPattern {
 public:
  // Fails for an empty pattern or one with characters outside letters,
  // digits, "-", "_", "*".
  static vm::Result<WindowPattern> compile(std::string_view pattern);
  bool matches(std::string_view label) const;
  const std::string& text() const { return pattern_; }

 private:
  explicit WindowPattern(std::string pattern) : pattern_(std::move(pattern)) {}
  std::string pattern_;
};

// The resolved permission set: which host commands a window may call.
struct PermissionEntry {
  std::string command;
  std::vector<WindowPattern> windows;
};

class PermissionSet {
 public:
  explicit PermissionSet(std::vector<PermissionEntry> allowed) : allowed_(std::move(allowed)) {}
  // True when `command` is granted to the window labelled `window_label`.
  bool allows(std::string_view window_label, std::string_view command) const;
  const std::vector<PermissionEntry>& allowed() const { return allowed_; }

 private:
  std::vector<PermissionEntry> allowed_;
};

// The refusal text for a host command outside the permission set.
std::string not_allowed_error(std::string_view command);

struct DevUrl {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  std::string path;
};

// "http://HOST:PORT/PATH" (scheme http or https, a port of 1-65535).
vm::Result<DevUrl> parse_dev_url(std::string_view text);

struct AppConfig {
  std::string identifier;
  std::string product_name;
  std::string version;
  PackageInfo package;
  std::vector<WindowSettings> windows;
  std::string security_policy;
  PermissionSet permissions{{}};
  const assets::AssetSet* assets = nullptr;
  // 32 × 32 pixels, RGBA, rows from the top: 4,096 bytes.
  std::span<const std::uint8_t> default_window_icon;
  DevUrl dev_url;
  std::string frontend_dist;
  std::vector<std::string> icon_files;
  // Keyed by plug-in name; only "updater" (read by the updater later).
  vm::Json plugins;

  // The window labelled `label`, or null.
  const WindowSettings* window(std::string_view label) const;
};

// Builds the record around `assets`, which must outlive it. Fails only when
// a compiled-in value does not parse (the caller ends the program then).
vm::Result<AppConfig> build_app_config(const assets::AssetSet& assets);

}  // namespace vm::config
