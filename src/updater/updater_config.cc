/*
 * Decides from the plug-in settings whether the updater can run, and reads the values it will run
 * with. evaluate_updater_config tests the object as written, under the camelCase names, then has
 * read_updater_plugin_config read it with either spelling and tests the result again, so a value
 * seen only by the second reading is judged too. An updater with neither key nor endpoints is not
 * configured, while a broken rule makes it invalid. The reader's error texts are dropped there;
 * only the outcome is passed on.
 */
#include "updater_config.h"

#include <array>
#include <string_view>

#include "base/unicode.h"
#include "minisign.h"
#include "update_url.h"

namespace vm::updater {
namespace {

// One setting's name in its two accepted forms. One-word names have the same text in both, and
// `member` relies on that to look them up once.
struct Spellings {
  std::string_view camel;
  std::string_view kebab;
};

constexpr Spellings kPubkey{"pubkey", "pubkey"};
constexpr Spellings kEndpoints{"endpoints", "endpoints"};
constexpr Spellings kWindows{"windows", "windows"};
constexpr Spellings kInstallMode{"installMode", "install-mode"};
constexpr Spellings kInstallerArgs{"installerArgs", "installer-args"};
constexpr Spellings kInsecureTransport{"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol"};
constexpr Spellings kInvalidCerts{"dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs"};
constexpr Spellings kInvalidHostnames{"dangerousAcceptInvalidHostnames", "dangerous-accept-invalid-hostnames"};

// Holds the camelCase names only. A flag under its kebab-case name is caught later, by
// plugin_values_are_safe.
constexpr std::array<std::string_view, 3> kDangerousKeys = {kInsecureTransport.camel, kInvalidCerts.camel,
                                                            kInvalidHostnames.camel};

// The member under either spelling; null when absent; an error when both
// spellings are present.
vm::Result<const vm::Json*> member(const vm::Json& object, Spellings key) {
  auto camel = object.find(key.camel);
  // With equal spellings a second lookup would find the same field and report it as its own
  // duplicate.
  auto kebab = key.kebab == key.camel ? object.end() : object.find(key.kebab);
  if (camel != object.end() && kebab != object.end()) return vm::fail(std::string("duplicate field ") + std::string(key.camel));
  // The pointer leads into `object`, so it holds only while that object lives unchanged.
  if (camel != object.end()) return &*camel;
  if (kebab != object.end()) return &*kebab;
  return nullptr;
}

vm::Result<bool> read_flag(const vm::Json& object, Spellings key) {
  auto value = member(object, key);
  if (!value) return vm::fail(value.error());
  // This null means an absent field. A field written as JSON null gives a pointer that is not
  // null, and fails the boolean test below.
  if (*value == nullptr) return false;
  if (!(*value)->is_boolean()) return vm::fail(std::string(key.camel) + " is not a boolean");
  return (*value)->get<bool>();
}

// All or nothing: the first element that is not a string fails the whole list. An empty array
// gives an empty list.
vm::Result<std::vector<std::string>> read_strings(const vm::Json& value, std::string_view what) {
  if (!value.is_array()) return vm::fail(std::string(what) + " is not an array");
  std::vector<std::string> out;
  for (const vm::Json& element : value) {
    if (!element.is_string()) return vm::fail(std::string(what) + " holds a value that is not a string");
    out.push_back(element.get<std::string>());
  }
  return out;
}

vm::Result<WindowsInstallerConfig> read_windows(const vm::Json& value) {
  if (!value.is_object()) return vm::fail("windows is not an object");
  WindowsInstallerConfig windows;
  auto mode = member(value, kInstallMode);
  if (!mode) return vm::fail(mode.error());
  // Without a mode, the one WindowsInstallerConfig starts with is kept.
  if (*mode != nullptr) {
    // The value is compared as JSON, so a number or null equals none of the texts and ends as an
    // unknown mode.
    const vm::Json& text = **mode;
    if (text == "passive") {
      windows.install_mode = InstallMode::kPassive;
    } else if (text == "basicUi") {
      windows.install_mode = InstallMode::kBasicUi;
    } else if (text == "quiet") {
      windows.install_mode = InstallMode::kQuiet;
    } else {
      return vm::fail("unknown install mode");
    }
  }
  auto args = member(value, kInstallerArgs);
  if (!args) return vm::fail(args.error());
  if (*args != nullptr) {
    auto strings = read_strings(**args, "installerArgs");
    if (!strings) return vm::fail(strings.error());
    windows.installer_args = std::move(*strings);
  }
  return windows;
}

// Rules 8, 9 and 11 on what the plug-in will use.
bool plugin_values_are_safe(const UpdaterPluginConfig& plugin) {
  // For example, "install-mode": "quiet" passes written_values_are_safe, which looks for
  // "installMode", but is read as kQuiet and refused below. The kebab-case flags are caught here
  // in the same way.
  if (plugin.dangerous_insecure_transport_protocol || plugin.dangerous_accept_invalid_certs ||
      plugin.dangerous_accept_invalid_hostnames) {
    return false;
  }
  // These are the addresses as parse_url wrote them out, not the texts of the configuration.
  for (const std::string& endpoint : plugin.endpoints) {
    if (!is_secure_update_url(endpoint)) return false;
  }
  if (plugin.windows &&
      (plugin.windows->install_mode != InstallMode::kPassive || !plugin.windows->installer_args.empty())) {
    return false;
  }
  return true;
}

// Rules 8 and 9 on the object as written.
bool written_values_are_safe(const vm::Json& updater, const vm::Json* endpoints) {
  if (endpoints != nullptr) {
    for (const vm::Json& endpoint : *endpoints) {
      // The type is tested first because get would throw on a value that is not a string.
      if (!endpoint.is_string() || !is_secure_update_url(endpoint.get<std::string>())) return false;
    }
  }
  auto windows = updater.find("windows");
  if (windows == updater.end()) return true;
  if (!windows->is_object()) return false;
  auto mode = windows->find("installMode");
  // A mode that is not a string, JSON null included, also differs from "passive" and is refused.
  if (mode != windows->end() && *mode != "passive") return false;
  auto args = windows->find("installerArgs");
  if (args != windows->end() && !(args->is_array() && args->empty())) return false;
  return true;
}

// For outcomes that carry neither key nor plug-in settings; kValid is built with both at the end
// of evaluate_updater_config.
ConfigDecision decided(ConfigOutcome outcome) { return ConfigDecision{outcome, {}, {}}; }

}  // namespace

// Stops at the first field that cannot be read. The public key is required; endpoints, windows and
// the three flags may be absent, and unknown fields are ignored.
vm::Result<UpdaterPluginConfig> read_updater_plugin_config(const vm::Json& updater) {
  if (!updater.is_object()) return vm::fail("the updater settings are not an object");
  UpdaterPluginConfig plugin;
  auto pubkey = member(updater, kPubkey);
  if (!pubkey) return vm::fail(pubkey.error());
  if (*pubkey == nullptr || !(*pubkey)->is_string()) return vm::fail("pubkey is missing or not a string");
  plugin.pubkey = (*pubkey)->get<std::string>();

  auto endpoints = member(updater, kEndpoints);
  if (!endpoints) return vm::fail(endpoints.error());
  // Absent or empty endpoints are no error here; evaluate_updater_config has refused them before
  // it calls this.
  if (*endpoints != nullptr) {
    auto urls = read_strings(**endpoints, "endpoints");
    if (!urls) return vm::fail(urls.error());
    for (const std::string& url : *urls) {
      auto parsed = parse_url(url);
      if (!parsed) return vm::fail("an endpoint is not an absolute URL");
      // Keeps libcurl's written form, so the address judged later is the one that will be
      // requested.
      plugin.endpoints.push_back(std::move(parsed->url));
    }
  }

  auto windows = member(updater, kWindows);
  if (!windows) return vm::fail(windows.error());
  if (*windows != nullptr) {
    auto read = read_windows(**windows);
    if (!read) return vm::fail(read.error());
    plugin.windows = std::move(*read);
  }

  // Each name is paired with the field it fills. A new flag of this kind also needs its test in
  // plugin_values_are_safe and its name in kDangerousKeys.
  for (auto [spellings, flag] :
       {std::pair{kInsecureTransport, &plugin.dangerous_insecure_transport_protocol},
        std::pair{kInvalidCerts, &plugin.dangerous_accept_invalid_certs},
        std::pair{kInvalidHostnames, &plugin.dangerous_accept_invalid_hostnames}}) {
    auto value = read_flag(updater, spellings);
    if (!value) return vm::fail(value.error());
    *flag = *value;
  }
  return plugin;
}

ConfigDecision evaluate_updater_config(const vm::Json& plugins) {
  if (!plugins.is_object()) return decided(ConfigOutcome::kNotConfigured);
  auto entry = plugins.find("updater");
  if (entry == plugins.end()) return decided(ConfigOutcome::kNotConfigured);
  const vm::Json& updater = *entry;
  // A missing entry means not configured, but an entry of the wrong type is a mistake in the
  // configuration.
  if (!updater.is_object()) return decided(ConfigOutcome::kInvalid);

  for (std::string_view key : kDangerousKeys) {
    auto flag = updater.find(key);
    // Anything but the boolean false is refused, so 0, null and "false" are invalid as well as
    // true.
    if (flag != updater.end() && *flag != false) return decided(ConfigOutcome::kInvalid);
  }

  auto pubkey = updater.find("pubkey");
  // A key that is not a string is treated like a missing one.
  const std::string key_text = pubkey != updater.end() && pubkey->is_string() ? pubkey->get<std::string>() : "";
  // A view into key_text, which therefore has to outlive it; the decision takes its own copy.
  const std::string_view key = vm::trim_unicode_white_space(key_text);
  auto endpoints_entry = updater.find("endpoints");
  const vm::Json* endpoints =
      endpoints_entry != updater.end() && endpoints_entry->is_array() ? &*endpoints_entry : nullptr;
  const bool has_endpoints = endpoints != nullptr && !endpoints->empty();

  // Endpoints without a key are a half-made configuration and invalid; with neither, the updater
  // was not set up. A blank key beside an empty endpoint list thus gives kNotConfigured, and
  // beside one address kInvalid.
  if (key.empty()) return decided(has_endpoints ? ConfigOutcome::kInvalid : ConfigOutcome::kNotConfigured);
  if (!has_endpoints) return decided(ConfigOutcome::kInvalid);
  if (!check_update_key(key)) return decided(ConfigOutcome::kInvalid);
  if (!written_values_are_safe(updater, endpoints)) return decided(ConfigOutcome::kInvalid);

  auto plugin = read_updater_plugin_config(updater);
  if (!plugin || !plugin_values_are_safe(*plugin)) return decided(ConfigOutcome::kInvalid);
  // The decision's key is the trimmed text, while the plug-in settings keep the key as it was
  // written.
  return ConfigDecision{ConfigOutcome::kValid, std::string(key), std::move(*plugin)};
}

}  // namespace vm::updater
