/*
 * Turns broken properties into aborts and supplies the checks, parsers and volume answers that the
 * fuzz targets build on. The other checks report through require, which returns only when its
 * condition holds, so code after a call may rely on it. The JSON helpers judge a reader by a
 * second parser: same_json_values first reshapes the given text to the written one, then compares
 * the two. ScratchVolumes overlays one made-up exFAT volume on the real volume source, and its
 * methods recognise it by the mount path alone.
 */
#include "fuzz_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "maintenance/stored_identity.h"
#include "paths/native_path.h"

namespace vm::fuzz {

void require(bool holds, std::string_view property, std::string_view detail) {
  if (holds) return;
  // The views need not end in a NUL, so each is printed with its explicit length.
  std::fprintf(stderr, "property broken: %.*s\n", static_cast<int>(property.size()), property.data());
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::fflush(stderr);
  std::abort();
}

void require_refusal_among(const vm::Error& error, const std::vector<std::string_view>& allowed,
                           const std::vector<std::string_view>& prefixes) {
  const std::string_view text = error.message;
  // An empty prefix would match every text and switch this check off, so a frame passed through
  // lead_of must not begin with "{}".
  const bool known = std::find(allowed.begin(), allowed.end(), text) != allowed.end() ||
                     std::any_of(prefixes.begin(), prefixes.end(),
                                 [&](std::string_view prefix) { return text.starts_with(prefix); });
  require(known, "the reader refuses with one of its own codes", text);
}

void require_fixture_ok() {
  // GoogleTest keeps failures raised outside a running test in the ad hoc result, which is where a
  // fuzz target's fixture steps land.
  require(!testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed(),
          "the fixture could be laid out (see the failure above)");
}

namespace {

using Ordered = nlohmann::ordered_json;

// `given` with each array that stands where `written` has an object of as
// many members rewritten as that object, recursively.
Ordered align(const Ordered& given, const Ordered& written) {
  // Members pair by position, so [1,2] against {"a":5,"b":6} becomes {"a":1,"b":2}. This needs the
  // ordered DOM, since sorted keys could pair values with the wrong names.
  if (written.is_object() && given.is_array() && given.size() == written.size()) {
    Ordered out = Ordered::object();
    std::size_t i = 0;
    for (const auto& [key, value] : written.items()) out[key] = align(given[i++], value);
    return out;
  }
  if (written.is_object() && given.is_object()) {
    Ordered out = Ordered::object();
    for (const auto& [key, value] : given.items()) {
      const auto counterpart = written.find(key);
      // A key that the written text lacks is kept, so the later comparison fails instead of
      // overlooking it.
      out[key] = counterpart == written.end() ? value : align(value, *counterpart);
    }
    return out;
  }
  if (written.is_array() && given.is_array() && given.size() == written.size()) {
    Ordered out = Ordered::array();
    for (std::size_t i = 0; i < given.size(); ++i) out.push_back(align(given[i], written[i]));
    return out;
  }
  // Scalars and mismatched shapes or sizes stay as given, leaving the difference for the
  // comparison to find.
  return given;
}

}  // namespace

bool is_json(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return false;  // nlohmann passes over it
  return nlohmann::json::accept(text);
}

std::size_t nesting_depth(std::string_view text) {
  // The text must already have passed is_json, because an unmatched closer would wrap this
  // unsigned count.
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // An escape covers exactly one character, so in "\\" the second backslash is used up and the
      // quote after it still closes the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

bool same_json_values(std::string_view given, std::string_view written) {
  const Ordered written_json = Ordered::parse(written);
  const Ordered aligned = align(Ordered::parse(given), written_json);
  // The unordered DOM compares objects by their members alone.
  return nlohmann::json::parse(aligned.dump()) == nlohmann::json::parse(written);
}

std::vector<Section> split_sections(std::string_view input) {
  constexpr std::string_view kHeader = "=== ";
  constexpr std::string_view kSeparator = "\n=== ";
  std::vector<Section> sections;
  std::size_t at = 0;  // where the next header's "=== " stands
  if (!input.starts_with(kHeader)) {
    at = input.find(kSeparator);
    if (at == std::string_view::npos) return sections;
    ++at;
  }
  // For "=== a\nX\n=== b" the first pass finds the separator at 7 and takes "X"; the second starts
  // at 8 and gives "b" with no bytes.
  for (;;) {
    const std::size_t name_start = at + kHeader.size();
    const std::size_t name_end = std::min(input.find('\n', name_start), input.size());
    Section section{std::string(input.substr(name_start, name_end - name_start)), ""};
    // A header that follows at once shares the line feed that ends this one.
    const std::size_t next = name_end == input.size() ? std::string_view::npos : input.find(kSeparator, name_end);
    const std::size_t bytes_end = next == std::string_view::npos ? input.size() : next;
    // When the name reaches the end of input or the next header follows at once, bytes_end equals
    // name_end, and the length below would underflow without this test.
    if (bytes_end > name_end) section.bytes = std::string(input.substr(name_end + 1, bytes_end - name_end - 1));
    sections.push_back(std::move(section));
    if (next == std::string_view::npos) return sections;
    at = next + 1;
  }
}

maintenance::Identity scratch_root_identity() { return maintenance::Identity{kScratchSerial, maintenance::fat_path_index("")}; }

bool ScratchVolumes::inside(std::string_view path) const {
  return paths::relative_components(path, mount_).has_value();
}

std::vector<platform::VolumeEntry> ScratchVolumes::list_volumes() {
  std::vector<platform::VolumeEntry> volumes = platform::real_volume_source().list_volumes();
  volumes.push_back(platform::VolumeEntry{"", mount_, "exFAT", 0, 0, true});
  return volumes;
}

vm::Result<std::string> ScratchVolumes::volume_root(std::string_view path) {
  if (inside(path)) return mount_;
  return platform::real_volume_source().volume_root(path);
}

std::optional<std::string> ScratchVolumes::volume_guid_name(std::string_view root) {
  // The root is matched by exact spelling, the one volume_root returns; any other spelling goes to
  // the real source.
  if (root == mount_) return std::nullopt;
  return platform::real_volume_source().volume_guid_name(root);
}

std::optional<platform::VolumeInformation> ScratchVolumes::volume_information(std::string_view root) {
  if (root == mount_) return platform::VolumeInformation{"", "exFAT", kScratchSerial};
  return platform::real_volume_source().volume_information(root);
}

vm::Result<platform::DiskSpace> ScratchVolumes::disk_space(std::string_view root) {
  // The scratch volume reports the space of "/", so unlike its serial this answer varies by
  // machine.
  return platform::real_volume_source().disk_space(root == mount_ ? std::string_view("/") : root);
}

bool ScratchVolumes::is_removable(std::string_view root) {
  return root == mount_ || platform::real_volume_source().is_removable(root);
}

}  // namespace vm::fuzz
