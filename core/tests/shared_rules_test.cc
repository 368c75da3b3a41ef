// The rule cases of testdata/shared_rules.json, which the page's tests read
// too: output names, prefix stripping, maintenance numbered names, reserved
// names, folder names, and the play-rule sequences against the orders the
// root test manifest writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "diagnostic/root/diagnostic_root.h"
#include "maintenance/naming.h"
#include "paths/name_rules.h"

namespace vm {
namespace {

// Parsed once, on first use, and shared by the whole test program. A file that can't be opened
// yields empty text, and with exceptions off the parse then gives a value that is not an object,
// which the callers test for.
const Json& shared_rules() {
  static const Json rules = [] {
    std::ifstream in(VM_SHARED_RULES_FILE);
    std::stringstream text;
    text << in.rdbuf();
    return Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  }();
  return rules;
}

// One case of a section; printed by its label, so that test names stay short.
struct SharedCase {
  Json data;
  // A missing key throws, so a misspelt field in the JSON fails its test instead of passing
  // unnoticed.
  const Json& at(const char* key) const { return data.at(key); }
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SharedCase.
void PrintTo(const SharedCase& c, std::ostream* out) { *out << c.at("label").get<std::string>(); }

// Runs while GoogleTest registers the parameterised tests, before any test body, so an unreadable
// file or missing section gives an empty list here rather than an exception.
std::vector<SharedCase> section(const char* name) {
  const Json& rules = shared_rules();
  if (!rules.is_object() || !rules.contains(name)) return {};
  std::vector<SharedCase> cases;
  for (const Json& data : rules.at(name)) cases.push_back({data});
  return cases;
}

// A name of the file: a text, or parts joined, [text, times] repeating text.
std::string expand(const Json& name) {
  // For example, ["a", ["b", 3], ".mp3"] becomes "abbb.mp3", which lets the JSON describe very
  // long names briefly.
  if (name.is_string()) return name.get<std::string>();
  std::string out;
  for (const Json& part : name) {
    if (part.is_string()) {
      out += part.get<std::string>();
    } else {
      for (int i = 0; i < part.at(1).get<int>(); ++i) out += part.at(0).get<std::string>();
    }
  }
  return out;
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique
// within a suite, so the labels in the JSON must follow that.
auto label = [](const testing::TestParamInfo<SharedCase>& info) {
  return info.param.at("label").get<std::string>();
};

// Guards the suites below: an empty section would create no cases, and its rule would go unchecked
// without a failure. A new section belongs in this list too.
TEST(SharedRules, FileHoldsEverySection) {
  ASSERT_TRUE(shared_rules().is_object()) << "cannot read " << VM_SHARED_RULES_FILE;
  for (const char* name :
       {"stripNumberPrefixes", "numberedName", "outputName", "reservedName", "folderName", "playRules"}) {
    EXPECT_FALSE(section(name).empty()) << name;
  }
}

class StripNumberPrefixes : public testing::TestWithParam<SharedCase> {};
TEST_P(StripNumberPrefixes, MatchesTheSharedCase) {
  const SharedCase& c = GetParam();
  EXPECT_EQ(paths::strip_number_prefixes(expand(c.at("name"))), expand(c.at("expected")));
}
INSTANTIATE_TEST_SUITE_P(Shared, StripNumberPrefixes, testing::ValuesIn(section("stripNumberPrefixes")),
                         label);

class MaintenanceNumberedName : public testing::TestWithParam<SharedCase> {};
TEST_P(MaintenanceNumberedName, MatchesTheSharedCase) {
  const SharedCase& c = GetParam();
  const auto name = maintenance::prefixed_name(expand(c.at("name")), c.at("index").get<std::uint64_t>());
  // Stops here on a refusal, since the next line dereferences the result.
  ASSERT_TRUE(name) << name.error().message;
  EXPECT_EQ(*name, expand(c.at("expected")));
}
INSTANTIATE_TEST_SUITE_P(Shared, MaintenanceNumberedName, testing::ValuesIn(section("numberedName")), label);

class OutputName : public testing::TestWithParam<SharedCase> {};
TEST_P(OutputName, MatchesTheSharedCase) {
  const SharedCase& c = GetParam();
  const Json& position = c.at("position");
  // A null position in the JSON stands for an output name without a number, which is distinct from
  // position 0.
  const std::optional<std::uint64_t> numbered =
      position.is_null() ? std::nullopt : std::optional(position.get<std::uint64_t>());
  EXPECT_EQ(paths::output_file_name(expand(c.at("name")), numbered), expand(c.at("expected")));
}
INSTANTIATE_TEST_SUITE_P(Shared, OutputName, testing::ValuesIn(section("outputName")), label);

class ReservedName : public testing::TestWithParam<SharedCase> {};
TEST_P(ReservedName, MatchesTheSharedCase) {
  const SharedCase& c = GetParam();
  EXPECT_EQ(paths::is_reserved_device_name(expand(c.at("name"))), c.at("reserved").get<bool>());
}
INSTANTIATE_TEST_SUITE_P(Shared, ReservedName, testing::ValuesIn(section("reservedName")), label);

// The page names the broken rule; the copy core refuses with one text. Both
// accept exactly the names with no message.
class FolderName : public testing::TestWithParam<SharedCase> {};
TEST_P(FolderName, AcceptedExactlyWithoutAMessage) {
  const SharedCase& c = GetParam();
  const bool accepted_by_page = c.at("message").get<std::string>().empty();
  EXPECT_EQ(paths::validate_folder_name(expand(c.at("name"))).has_value(), accepted_by_page);
}
INSTANTIATE_TEST_SUITE_P(Shared, FolderName, testing::ValuesIn(section("folderName")), label);

// Compares against a default-constructed manifest, so the orders come from the program's own
// defaults and a change to them must be matched in the JSON.
TEST(SharedRules, PlayRuleSequencesAreTheRootManifestOrders) {
  const Json manifest = diagnostic::diagnostic_manifest_to_json(diagnostic::DiagnosticManifest{});
  for (const SharedCase& c : section("playRules")) {
    std::string order;
    for (const Json& clip : manifest.at(c.at("manifestKey").get<std::string>())) {
      // Joins the clip numbers without a separator, so 1, 2, 1 becomes "121". This is unambiguous
      // only while clip numbers have one digit: 1, 12 and 11, 2 would both give "112".
      order += std::to_string(clip.get<int>());
    }
    EXPECT_EQ(order, c.at("sequence").get<std::string>()) << c.at("rule");
  }
}

}  // namespace
}  // namespace vm
