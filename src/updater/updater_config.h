#pragma once
// The "updater" entry of the compiled-in plug-in settings: the updater
// plug-in's own reader, and the start-up checks that decide whether the
// updater may run at all. The updater downloads and runs an installer, so
// it runs only with a public key that parses, with release endpoints that
// are plain HTTPS without credentials, with certificate and host-name
// checks on, and with the passive installer mode and no extra arguments.

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace vm::updater {

enum class InstallMode { kPassive, kBasicUi, kQuiet };

struct WindowsInstallerConfig {
  InstallMode install_mode = InstallMode::kPassive;
  std::vector<std::string> installer_args;
};

// What the updater plug-in reads from its settings.
struct UpdaterPluginConfig {
  // As configured; the package checks use the trimmed `update_key` instead.
  std::string pubkey;
  // Release-manifest URLs, tried in order, each as libcurl writes it out
  // (parse_url), the form it is asked in.
  std::vector<std::string> endpoints;
  std::optional<WindowsInstallerConfig> windows;
  bool dangerous_insecure_transport_protocol = false;
  bool dangerous_accept_invalid_certs = false;
  bool dangerous_accept_invalid_hostnames = false;
};

// The plug-in's reader. Each key may be spelled in camelCase or in
// kebab-case ("dangerousAcceptInvalidCerts" or
// "dangerous-accept-invalid-certs", "installMode" or "install-mode"), but
// not both; other keys are ignored. "pubkey" (a string) is required;
// "endpoints" is an array of absolute URLs; "windows" an object whose
// "installMode" is "passive", "basicUi" or "quiet" and whose
// "installerArgs" is an array of strings; the three dangerous flags are
// booleans. Fails (with a short reason) for anything else.
vm::Result<UpdaterPluginConfig> read_updater_plugin_config(const vm::Json& updater);

enum class ConfigOutcome { kNotConfigured, kInvalid, kValid };

struct ConfigDecision {
  ConfigOutcome outcome = ConfigOutcome::kNotConfigured;
  // kValid only: the trimmed public-key text and what the plug-in read.
  std::string update_key;
  UpdaterPluginConfig plugin;
};

// The start-up checks, on the whole plug-in settings map; the first rule
// that applies decides:
//  1. no "updater" entry: not configured;
//  2. "updater" is not an object: invalid;
//  3. a dangerous flag (camelCase) present with any value but false: invalid;
//  4.-6. the trimmed "pubkey" text (empty when absent or not a string) and
//     the "endpoints" array: neither gives not configured, one without the
//     other invalid;
//  7. the key does not pass check_update_key: invalid;
//  8. an endpoint that is not a string, not an absolute URL or not plain
//     HTTPS: invalid;
//  9. "windows" not an object, "installMode" not exactly "passive",
//     "installerArgs" not an empty array: invalid;
// 10. the plug-in's reader refuses the object: invalid;
// 11. the values the reader took (other spellings included) break one of
//     the rules above: invalid;
// otherwise valid.
ConfigDecision evaluate_updater_config(const vm::Json& plugins);

}  // namespace vm::updater
