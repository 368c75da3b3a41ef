// The release-manifest reader, read_release_manifest, over a manifest body
// as an endpoint answers it, for this build's target and a running version
// of 0.7.5; and the version reader beneath it over the same bytes.
//
// Properties, with nlohmann's DOM as the oracle of the JSON: "no newer
// release" only for an object whose version parses and does not rank above
// the running one; a release only for an object whose version ranks above
// it, carrying that version, the notes (a string, or none for null or
// absent), and the target's url (an absolute URL) and signature as the
// manifest gives them. Version precedence is a total order on what the
// version reader takes: a version ranks equal to itself, and comparing two
// versions both ways gives opposite signs.

#include <cstddef>
#include <cstdint>

#include "app/app_config.h"
#include "base/json.h"
#include "fuzz_support.h"
#include "release_check.h"
#include "update_url.h"

namespace {

using vm::fuzz::require;
using vm::Json;
using namespace vm::updater;
namespace config = vm::config;

int sign(int value) { return (value > 0) - (value < 0); }

void check_precedence(const config::SemanticVersion& a, const config::SemanticVersion& b) {
  require(config::compare_semantic_versions(a, a) == 0, "a version ranks equal to itself");
  require(sign(config::compare_semantic_versions(a, b)) == -sign(config::compare_semantic_versions(b, a)),
          "precedence is antisymmetric");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = vm::fuzz::text_of(data, size);
  const config::SemanticVersion current = config::parse_semantic_version("0.7.5").value();
  if (auto version = config::parse_semantic_version(body)) check_precedence(*version, current);

  const std::string_view target = current_update_target();
  const auto answer = read_release_manifest(body, target, current);
  if (!answer) return 0;
  // A byte-order mark before the manifest is passed over, as JSON readers may.
  require(Json::accept(body), "an answered manifest is JSON");
  const Json manifest = Json::parse(body);
  require(manifest.is_object() && manifest.contains("version") && manifest.at("version").is_string(),
          "an answered manifest is an object with a version text");
  const std::string version_text = manifest.at("version").get<std::string>();
  const auto version = config::parse_semantic_version(version_text);
  require(version.has_value(), "an answered manifest's version parses");
  check_precedence(*version, current);
  const int rank = config::compare_semantic_versions(*version, current);
  if (!*answer) {
    require(rank <= 0, "no newer release only for a version that does not rank above the running one");
    return 0;
  }
  const ReleaseRecord& release = **answer;
  require(rank > 0, "a release only for a version that ranks above the running one");
  require(release.version == version_text, "the release carries the manifest's version");
  const Json notes = manifest.value("notes", Json());
  require(notes.is_null() ? !release.notes : notes.is_string() && release.notes == notes.get<std::string>(),
          "the release carries the manifest's notes");
  const Json& entry = manifest.at("platforms").at(std::string(target));
  require(entry.at("url") == release.download_url && entry.at("signature") == release.signature,
          "the release carries the target's url and signature");
  require(parse_url(release.download_url).has_value(), "the download URL is absolute");
  return 0;
}
