// The preferences reader: read_update_preferences and check_version_text
// over the bytes, and load_skipped_version over an update-preferences.json
// that holds them, in a scratch folder.
//
// Properties: accepted bytes are JSON, one object whose only member, if
// any, is skippedVersion with the string or null read; the start takes a
// skipped version exactly when the file is under 1,025 bytes, the reader
// accepts it and the version passes check_version_text; a version taken is
// written back (write_update_preferences) as the canonical
// {"skippedVersion":"..."} and read again as the same version, and writing
// no version leaves {"skippedVersion":null}, which yields none; no
// temporary file stays beside it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "fuzz_support.h"
#include "platform/testing/temp_dir.h"
#include "preferences.h"

namespace {

using vm::fuzz::require;
using namespace vm::updater;

std::string canonical(const std::optional<std::string>& version) {
  return R"({"skippedVersion":)" + (version ? vm::json_quote(*version) : std::string("null")) + "}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = vm::fuzz::text_of(data, size);
  const std::optional<Preferences> read = read_update_preferences(bytes);
  if (read) {
    require(vm::fuzz::is_json(bytes), "accepted preferences are JSON");
    const nlohmann::json given = nlohmann::json::parse(bytes);
    const nlohmann::json expected = read->skipped_version ? nlohmann::json(*read->skipped_version) : nlohmann::json();
    require(given.is_object() && given.size() <= 1 && given.value("skippedVersion", nlohmann::json()) == expected,
            "the preferences hold the object's one member");
  }

  platform::test_support::TempDir dir;
  const std::string relative = "app/" + std::string(kPreferencesFileName);
  dir.make_dir("app");
  dir.write_file(relative, bytes);
  vm::fuzz::require_fixture_ok();
  platform::FileSystem& fs = platform::real_file_system();
  const std::string path = dir.path(relative);

  const std::optional<std::string> loaded = load_skipped_version(fs, path);
  const bool takes = size < kPreferencesReadLimit && read && read->skipped_version &&
                     check_version_text(*read->skipped_version);
  require(loaded.has_value() == takes && (!takes || *loaded == *read->skipped_version),
          "the start takes exactly a readable, acceptable skipped version");
  if (!loaded) return 0;

  for (const std::optional<std::string>& version : {loaded, std::optional<std::string>()}) {
    require(write_update_preferences(fs, path, version).has_value(), "the preferences can be written back");
    const std::string written = dir.read_file(relative);
    require(written == canonical(version), "the preferences are written in their canonical form", written);
    require(load_skipped_version(fs, path) == version, "the written preferences read as the same version", written);
    require(dir.list("app") == std::vector<std::string>{std::string(kPreferencesFileName)},
            "no temporary file stays beside the preferences");
  }
  return 0;
}
