/*
 * Checks the path grammar with tables of cases and by comparing separate ways to the same answer.
 * validate_user_path and path_with_ancestors both yield an AncestorList, the first with the root
 * in front and the second with the whole path in front, which is why one test reverses it.
 * parent_path taken step by step is the measure for path_with_ancestors, and that list is in turn
 * the measure for first_ancestor_longer_than.
 */
#include "paths/native_path.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "paths/path_rules.h"
#include "paths/quoted_path.h"
#include "platform/file_system.h"

namespace vm::paths {
namespace {

auto label = [](const auto& info) { return std::string(info.param.label); };

// Copies the list into plain strings, in its own order, so that it can be compared with a vector
// and printed when a test fails.
std::vector<std::string> texts(const AncestorList& ancestors) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < ancestors.size(); ++i) out.emplace_back(ancestors[i]);
  return out;
}

struct ValidateCase {
  const char* label;
  std::string path;
  // Empty when the path must be accepted; only then is `ancestors` compared.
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
    EXPECT_EQ(texts(*result), c.ancestors);
  }
}

// Ancestors keep the text as typed: for "//a//b/" they are the first byte, then "//a", then the
// whole text with its trailing "/". The "." stays inside "/a/./b" without an ancestor of its own.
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

std::string repeated(std::string_view part, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(part);
  return out;
}

// Paths around the longest one the system's calls take: kMaxPathBytes is
// PATH_MAX (which counts the terminating NUL) less one.
struct BoundCase {
  const char* label;
  std::string path;
  // 0 when the path is accepted; else the length of the ancestor that the
  // refusal names (the first one, root first, that is too long).
  std::size_t named_bytes;
};

class NativePathLengthBound : public testing::TestWithParam<BoundCase> {};

TEST_P(NativePathLengthBound, RefusesWhatNoSystemCallTakesNamingTheFirstAncestorTooLong) {
  const auto& c = GetParam();
  const auto result = validate_user_path(c.path);
  if (c.named_bytes == 0) {
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->back(), c.path);
    // One ancestor for each component and one for the root, so the row with 2,047 short components
    // expects 2,048 entries.
    EXPECT_EQ(result->size(), path_components(c.path).size() + 1);
    return;
  }
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message,
            "无法访问 " + quoted_path(c.path.substr(0, c.named_bytes)) + "：" +
                platform::system_error_text(ENAMETOOLONG));
  EXPECT_EQ(result.error().os_code, ENAMETOOLONG);
}

static_assert(kMaxPathBytes == PATH_MAX - 1);

// With a PATH_MAX of 4,096, "/x" taken 2,047 times makes 4,094 bytes. Adding "/yy/z" puts the next
// ancestor at 4,097, the first beyond 4,095, and that one is named, not the whole path. Adding
// "/." makes 4,096 bytes but no new component, so the whole path is named. Each "/.." takes 3
// bytes: 1,365 of them end at 4,095, which still fits, so the ancestor named is the one of 1,366,
// with 4,098 bytes.
INSTANTIATE_TEST_SUITE_P(
    Bound, NativePathLengthBound,
    testing::Values(
        BoundCase{"one_name_path_max_minus_one", "/" + std::string(PATH_MAX - 2, 'a'), 0},
        BoundCase{"one_name_path_max", "/" + std::string(PATH_MAX - 1, 'a'), PATH_MAX},
        BoundCase{"one_name_path_max_plus_one", "/" + std::string(PATH_MAX, 'a'), PATH_MAX + 1},
        // 2,047 components and a trailing separator: 4,095 bytes.
        BoundCase{"short_components_path_max_minus_one", repeated("/x", PATH_MAX / 2 - 1) + "/", 0},
        BoundCase{"short_components_path_max", repeated("/x", PATH_MAX / 2), PATH_MAX},
        BoundCase{"short_components_path_max_plus_one", repeated("/x", PATH_MAX / 2) + "/", PATH_MAX + 1},
        BoundCase{"an_ancestor_is_named", repeated("/x", PATH_MAX / 2 - 1) + "/yy/z", PATH_MAX + 1},
        BoundCase{"a_dot_last_is_no_ancestor", repeated("/x", PATH_MAX / 2 - 1) + "/.", PATH_MAX},
        BoundCase{"eighty_thousand_components", repeated("/x", 80'000), PATH_MAX},
        // The bound is told from the length alone, before any component.
        BoundCase{"parent_components_beyond_the_bound", repeated("/..", 2'000), (PATH_MAX / 3 + 1) * 3}),
    label);

TEST(NativePathLengthBound, RelativeIsRefusedAsRelativeWhateverItsLength) {
  // 160,000 bytes are far beyond the bound, yet the path is reported as relative, so that test has
  // to come before the one on length.
  EXPECT_EQ(validate_user_path(repeated("x/", 80'000)).error().message, "请选择绝对路径。");
}

// first_ancestor_longer_than reads the text once; it must name what the
// ancestor list holds.
TEST(NativeAncestors, FirstOneLongerThanABoundIsTheListsFirst) {
  for (const std::string path : {"/a/b/c", "/abc/de/", "/a/./bcdef/.", "//a//bb//", "/aaaaaaa", "a/bb/c", "/."}) {
    // Root first, so that the search below meets the shortest ancestor first.
    const AncestorList ancestors = path_with_ancestors(path).reversed();
    // `bytes` stays below the length of the path. The last ancestor is the whole path, so the
    // search below ends within the list. For "/a/./bcdef/." the ancestors end at 1, 2 and 12, and
    // bounds from 2 to 11 all give the whole path.
    for (std::size_t bytes = 0; bytes < path.size(); ++bytes) {
      std::size_t i = 0;
      while (ancestors[i].size() <= bytes) ++i;
      EXPECT_EQ(first_ancestor_longer_than(path, bytes), ancestors[i]) << path << " beyond " << bytes;
    }
  }
}

// The list is made in one pass; it must be what parent_path gives step by
// step.
TEST(NativeAncestors, AreTheParentsOneAfterTheOther) {
  for (const std::string path : {"/", "/a", "/a/b/", "//a//./b/.", "/a/../b", "a/b", "a", ""}) {
    std::vector<std::string> parents;
    // Each step is a slice of `path`, so the views stay valid through the loop. It ends when
    // parent_path gives nullopt: "a/b" yields "a/b", "a" and "", while "" yields only itself.
    for (std::optional<std::string_view> p = path; p; p = parent_path(*p)) parents.emplace_back(*p);
    EXPECT_EQ(texts(path_with_ancestors(path)), parents) << path;
  }
}

struct PartsCase {
  const char* label;
  std::string path;
  // nullopt means no parent, while "" is the parent of a relative single name; the two must stay
  // apart.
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

// A ".." counts as a component and is not resolved: "/a/.." has the parent "/a", yet no file name.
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

// "/" has no components, so it is a base of each absolute path. "m/a" and "/m" have the same first
// component and are still refused, because one is absolute and the other is not.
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
  // Equal paths succeed with an empty text, which is not the same as kOutside.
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

// Only "\" separates here, so "a/../../etc\x" has the first component "a/../../etc", which is
// refused for its "/". The NUL row gives its length of 3, as the text would otherwise end after
// "a".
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
