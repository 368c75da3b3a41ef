#include "release_check.h"

#include <cstddef>

#include "base/json.h"
#include "update_url.h"

#ifndef VM_UPDATE_TARGET
#error "the build names this build's update target (VM_UPDATE_TARGET)"
#endif

namespace vm::updater {
namespace {

// The member `key` of `object` when it is a string.
std::optional<std::string> string_member(const vm::Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string_view current_update_target() { return VM_UPDATE_TARGET; }

vm::Result<std::optional<ReleaseRecord>> read_release_manifest(std::string_view body, std::string_view target,
                                                               const config::SemanticVersion& current) {
  vm::Json json;
  try {
    json = vm::Json::parse(body);
  } catch (const vm::Json::exception&) {
    return vm::fail("the release manifest is not JSON");
  }
  if (!json.is_object()) return vm::fail("the release manifest is not an object");

  ReleaseRecord release;
  auto version_text = string_member(json, "version");
  if (!version_text) return vm::fail("the release manifest has no version");
  auto version = config::parse_semantic_version(*version_text);
  if (!version) return vm::fail(version.error());
  release.version = std::move(*version_text);
  if (auto notes = json.find("notes"); notes != json.end() && !notes->is_null()) {
    if (!notes->is_string()) return vm::fail("the release notes are not a string");
    release.notes = notes->get<std::string>();
  }
  if (config::compare_semantic_versions(*version, current) <= 0) return std::optional<ReleaseRecord>();

  auto platforms = json.find("platforms");
  if (platforms == json.end() || !platforms->is_object()) return vm::fail("the release manifest has no platforms");
  auto entry = platforms->find(target);
  if (entry == platforms->end() || !entry->is_object()) {
    return vm::fail("the release offers nothing for " + std::string(target));
  }
  auto url = string_member(*entry, "url");
  auto signature = string_member(*entry, "signature");
  if (!url || !parse_url(*url)) return vm::fail("the release's download URL is missing or not absolute");
  if (!signature) return vm::fail("the release has no signature");
  release.download_url = std::move(*url);
  release.signature = std::move(*signature);
  return std::optional<ReleaseRecord>(std::move(release));
}

HttpClientSettings check_client_settings(const ReleaseCheckSettings& settings) {
  HttpClientSettings client = updater_client_settings(settings.request_time_limit, settings.low_speed_limit,
                                                      "application/json", settings.test_ca_file);
  client.max_announced_body_bytes = kMaxManifestBytes;
  return client;
}

vm::Result<std::optional<ReleaseRecord>> check_release(const UpdaterPluginConfig& plugin,
                                                       const config::SemanticVersion& current,
                                                       const ReleaseCheckSettings& settings) {
  const HttpClientSettings client = check_client_settings(settings);
  vm::Error last_failure{"no release endpoint is configured"};
  for (const std::string& endpoint : plugin.endpoints) {
    std::string body;
    auto head = http_get(endpoint, client, [&body](const HttpHead&, std::span<const std::byte> block) {
      // The client refuses a manifest announced too long; this bounds one
      // without a length.
      if (body.size() + block.size() > kMaxManifestBytes) return false;
      body.append(reinterpret_cast<const char*>(block.data()), block.size());
      return true;
    });
    if (!head) {
      last_failure = head.error();
      continue;
    }
    if (!is_success_status(head->status)) {
      last_failure = vm::Error{"the release endpoint answered HTTP " + std::to_string(head->status)};
      continue;
    }
    if (head->status == 204) return std::optional<ReleaseRecord>();
    return read_release_manifest(body, settings.target, current);
  }
  return vm::fail(std::move(last_failure));
}

}  // namespace vm::updater
