#pragma once
// The updater plug-in's release check: the release manifest, its request,
// and the comparison that decides whether a release is newer.
//
// Release manifest (JSON, UTF-8), served at each configured endpoint:
//   {
//     "version": "1.2.0",                 SemVer 2.0; required
//     "notes": "What changed",            string or null; optional
//     "platforms": {                      required
//       "linux-x86_64":   {"url": "https://…", "signature": "<base64>"},
//       "windows-x86_64": {"url": "https://…", "signature": "<base64>"}
//     }
//   }
// "signature" is the base64 of the minisign signature file of the package
// at "url". Unknown keys are ignored at every level. A release is newer
// when its version ranks strictly above the running one by SemVer
// precedence (build metadata ignored). Endpoints are tried in order: the
// first one that answers 2xx decides; 204, or a version that is not newer,
// means up to date; any other answer (no connection, an error status)
// moves on to the next endpoint.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_config.h"
#include "base/result.h"
#include "http_client.h"
#include "updater_config.h"

namespace vm::updater {

// The key of this build's entry under "platforms", chosen by the build.
std::string_view current_update_target();

// A manifest body larger than this is refused (announced, when its headers
// arrive; otherwise once it grows past it): it is not a release manifest.
inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
// An installer package larger than this is refused while it arrives: the
// download URL comes from the unsigned manifest, so nothing may be trusted
// about its size before the signature has been checked.
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{1} << 30;

// One newer release, as the check found it.
struct ReleaseRecord {
  std::string version;
  std::optional<std::string> notes;
  // As the manifest gives it, parsing as an absolute URL; the check keeps
  // it as libcurl writes it out (parse_url) once it accepts the release.
  std::string download_url;
  // As the manifest gives it (base64 of a minisign signature file).
  std::string signature;
  // The time limit of the package download; the check sets it.
  std::chrono::seconds download_time_limit{0};
  // Set only on the copy handed to the installer.
  bool relaunch = false;
};

// How the updater reaches the network. The program uses the defaults.
struct ReleaseCheckSettings {
  // Time limit of each request of a check, until its body has been read.
  std::chrono::milliseconds request_time_limit{std::chrono::seconds(20)};
  // The slowest transfer of a check or a download that may go on (tests
  // make it short).
  LowSpeedLimit low_speed_limit = kUpdaterLowSpeedLimit;
  // The largest package a download accepts (tests make it small).
  std::uint64_t max_package_bytes = kMaxPackageBytes;
  // The entry of "platforms" that this build installs.
  std::string target = std::string(current_update_target());
  // Tests only; see HttpClientSettings::test_ca_file.
  std::optional<std::string> test_ca_file;
};

// Reads a manifest body and answers its release when it is newer than
// `current`, nullopt when it is not. Fails when the body is not one JSON
// object with a valid "version", when "notes" is neither a string nor
// null, or, for a newer release, when "platforms" is not an object or the
// target's entry is missing, not an object, or lacks a string "url" (an
// absolute URL) or a string "signature".
vm::Result<std::optional<ReleaseRecord>> read_release_manifest(std::string_view body, std::string_view target,
                                                               const config::SemanticVersion& current);

// The HTTP client settings of a check: the request time limit, the
// low-speed limit, no body announced above kMaxManifestBytes, the
// manifest's Accept header and the updater's user agent, then
// configure_update_client.
HttpClientSettings check_client_settings(const ReleaseCheckSettings& settings);

// Asks the endpoints of `plugin` in order. Answers a release newer than
// `current`, nullopt when there is none, or a failure (no endpoint
// answered, an error status, an unreadable manifest, time limit reached).
vm::Result<std::optional<ReleaseRecord>> check_release(const UpdaterPluginConfig& plugin,
                                                       const config::SemanticVersion& current,
                                                       const ReleaseCheckSettings& settings);

}  // namespace vm::updater
