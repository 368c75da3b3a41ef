#include "paths/native_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "paths/path_rules.h"

namespace vm::paths {
namespace {

auto label = [](const auto& info) { return std::string(info.param.label); };

struct ValidateCase {
  const char* label;
  std::string path;
  std::string error;
  std::vector<std::string> ancestors;
};

class NativeValidateUserPath : public testing::TestWithParam<ValidateCase> {};

TEST_P(NativeValidateUserPath, AcceptsOnlyAbsolutePathsWithoutParents) {
  const auto& c = GetParam();
  const auto result = validate_user_path(c.path);
  if (!c.error.empty()) {
    ASSERT_FALSE(result.has_value()) << c.path;
    EXPECT_EQ(result.error().message, c.error);
  } else {
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(*result, c.ancestors);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Grammar, NativeValidateUserPath,
    testing::Values(
        ValidateCase{"relative", "music/a", "请选择绝对路径。", {}},
        ValidateCase{"empty", "", "请选择绝对路径。", {}},
        ValidateCase{"leading_dot", "./music", "请选择绝对路径。", {}},
        ValidateCase{"parent_component", "/a/../b", "路径不能包含 . 或 ..。", {}},
        ValidateCase{"trailing_parent", "/a/..", "路径不能包含 . 或 ..。", {}},
        ValidateCase{"root", "/", "", {"/"}},
        ValidateCase{"two_levels", "/a/b", "", {"/", "/a", "/a/b"}},
        ValidateCase{"dot_dropped", "/a/./b", "", {"/", "/a", "/a/./b"}},
        ValidateCase{"repeated_and_trailing_slashes", "//a//b/", "", {"/", "//a", "//a//b/"}},
        // "\" is an ordinary character in a Linux name.
        ValidateCase{"backslash_in_name", "/a\\b", "", {"/", "/a\\b"}}),
    label);

struct PartsCase {
  const char* label;
  std::string path;
  std::optional<std::string> parent;
  std::optional<std::string> file_name;
};

class NativeParentAndFileName : public testing::TestWithParam<PartsCase> {};

TEST_P(NativeParentAndFileName, FollowTheComponents) {
  const auto& c = GetParam();
  const auto owned = [](std::optional<std::string_view> v) {
    return v ? std::optional<std::string>(*v) : std::nullopt;
  };
  EXPECT_EQ(owned(parent_path(c.path)), c.parent);
  EXPECT_EQ(owned(path_file_name(c.path)), c.file_name);
}

INSTANTIATE_TEST_SUITE_P(
    Grammar, NativeParentAndFileName,
    testing::Values(PartsCase{"two_levels", "/a/b", "/a", "b"},
                    PartsCase{"one_level", "/a", "/", "a"},
                    PartsCase{"trailing_slash", "/a/b/", "/a", "b"},
                    PartsCase{"dot_before_last", "/a/./b", "/a", "b"},
                    PartsCase{"dot_last", "/a/b/.", "/a", "b"},
                    PartsCase{"root", "/", std::nullopt, std::nullopt},
                    PartsCase{"empty", "", std::nullopt, std::nullopt},
                    PartsCase{"ends_in_parent", "/a/..", "/a", std::nullopt},
                    PartsCase{"relative_name", "a", "", "a"}),
    label);

struct PairCase {
  const char* label;
  std::string path;
  std::string base;
  bool starts;
  bool same;
};

class NativePathPairs : public testing::TestWithParam<PairCase> {};

TEST_P(NativePathPairs, CompareWholeComponents) {
  const auto& c = GetParam();
  EXPECT_EQ(path_starts_with(c.path, c.base), c.starts);
  EXPECT_EQ(same_path(c.path, c.base), c.same);
}

INSTANTIATE_TEST_SUITE_P(
    Grammar, NativePathPairs,
    testing::Values(PairCase{"inside", "/m/Album/a.mp3", "/m", true, false},
                    PairCase{"equal_with_noise", "/m//./x/", "/m/x", true, true},
                    PairCase{"sibling_with_longer_name", "/music2/a", "/music", false, false},
                    PairCase{"case_matters", "/Music/a", "/music", false, false},
                    PairCase{"container", "/m", "/m/a", false, false},
                    PairCase{"everything_under_root", "/m/a", "/", true, false},
                    PairCase{"relative_against_absolute", "m/a", "/m", false, false}),
    label);

TEST(NativeJoin, AddsOneSeparator) {
  EXPECT_EQ(join_path("/m", "a.mp3"), "/m/a.mp3");
  EXPECT_EQ(join_path("/", "a.mp3"), "/a.mp3");
  EXPECT_EQ(join_path("/m/", "a.mp3"), "/m/a.mp3");
}

TEST(StoredRelativePath, JoinsWithBackslashAndRefusesNamesThatHoldOne) {
  EXPECT_EQ(stored_relative_path("/m", "/m/Album//01.mp3").value(), "Album\\01.mp3");
  EXPECT_EQ(stored_relative_path("/m/", "/m").value(), "");
  EXPECT_EQ(stored_relative_path("/m", "/m2/a.mp3").error(), RelativePathError::kOutside);
  // "A\B.mp3" in /m and "B.mp3" in /m/A would both be stored as "A\B.mp3".
  EXPECT_EQ(stored_relative_path("/m", "/m/A\\B.mp3").error(), RelativePathError::kBackslashInName);
  EXPECT_EQ(stored_relative_path("/m", "/m/A/B.mp3").value(), "A\\B.mp3");
  EXPECT_TRUE(name_holds_backslash("A\\B.mp3"));
  EXPECT_FALSE(name_holds_backslash("A B.mp3"));
}

struct FromStoredCase {
  const char* label;
  std::string relative;
  std::optional<std::string> native;
};

class NativeFromStored : public testing::TestWithParam<FromStoredCase> {};

TEST_P(NativeFromStored, NeverLeavesTheBase) {
  EXPECT_EQ(native_path_from_stored("/m", GetParam().relative), GetParam().native);
}

INSTANTIATE_TEST_SUITE_P(
    Grammar, NativeFromStored,
    testing::Values(FromStoredCase{"nested", "Album\\01.mp3", "/m/Album/01.mp3"},
                    FromStoredCase{"single", "01.mp3", "/m/01.mp3"},
                    FromStoredCase{"empty", "", std::nullopt},
                    FromStoredCase{"parent", "..\\x.mp3", std::nullopt},
                    FromStoredCase{"dot", "a\\.\\x.mp3", std::nullopt},
                    FromStoredCase{"empty_component", "a\\\\x.mp3", std::nullopt},
                    FromStoredCase{"slash_inside", "a/../../etc\\x", std::nullopt},
                    FromStoredCase{"nul_inside", std::string("a\0b", 3), std::nullopt}),
    label);

}  // namespace
}  // namespace vm::paths
