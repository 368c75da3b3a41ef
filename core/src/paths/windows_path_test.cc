/*
 * Checks the Windows path rules by example, on strings alone, so the tests run on a system with
 * another native grammar. Most tests are driven by tables: a case struct holds the input and the
 * expected outcome, a TEST_P body runs one case, and the list under it supplies the cases. Inputs
 * are mostly written as UTF-8, widened by w() for the call, and the answers are narrowed again for
 * comparison. Many of the functions return views into their argument, so a test either keeps the
 * wide string in a variable or copies the answer before the temporary goes.
 */
#include "paths/windows_path.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "platform/file_system.h"

namespace vm::paths::windows {
namespace {

// Yields a temporary when used inside a call: a view taken from it is good only to the end of that
// full expression.
std::u16string w(std::string_view utf8) { return utf8_to_utf16(utf8); }

// Copies each ancestor out as UTF-8, in the order of the list, so root-first and path-first lists
// can both be compared with plain vectors. The lossy conversion loses nothing here, since the
// inputs come from valid UTF-8.
std::vector<std::string> narrow(const AncestorList& ancestors) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < ancestors.size(); ++i) out.push_back(utf16_to_utf8_lossy(ancestors[i]));
  return out;
}

// Generic, because each table has its own case type; it needs only a label member. The labels
// become part of the test names, so within a table they must be unique and use only letters,
// digits and underscores.
auto label = [](const auto& info) { return std::string(info.param.label); };

// The refusal texts are spelled out in full, so a change of wording in the rules shows up as a
// failing test.
constexpr const char* kNotAbsolute = "请选择绝对路径。";
constexpr const char* kDot = "路径不能包含 . 或 ..。";
constexpr const char* kDriveOnly = "请选择完整的磁盘路径，例如 E:\\，而不是仅盘符。";

struct ValidateCase {
  const char* label;
  std::string path;
  // Either the error text, or the ancestors root first.
  std::string error;
  // Slices of the input as typed: separators and dots inside them are not tidied up.
  std::vector<std::string> ancestors;
};

class ValidateUserPath : public testing::TestWithParam<ValidateCase> {};

TEST_P(ValidateUserPath, AcceptsOnlyRootedPathsWithoutDots) {
  const auto& c = GetParam();
  const auto result = validate_user_path(w(c.path));
  // The error field selects the branch. ASSERT rather than EXPECT guards the result first, because
  // reading the error of a success, or the value of a failure, is not valid.
  if (!c.error.empty()) {
    ASSERT_FALSE(result.has_value()) << c.path;
    EXPECT_EQ(result.error().message, c.error);
  } else {
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(narrow(*result), c.ancestors);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Grammar, ValidateUserPath,
    testing::Values(
        ValidateCase{"drive_only", "E:", kNotAbsolute, {}},
        ValidateCase{"drive_relative", "E:music", kNotAbsolute, {}},
        ValidateCase{"root_without_drive", "\\music", kNotAbsolute, {}},
        ValidateCase{"bare_name", "music", kNotAbsolute, {}},
        ValidateCase{"empty", "", kNotAbsolute, {}},
        ValidateCase{"server_without_share", "\\\\srv", kNotAbsolute, {}},
        ValidateCase{"verbatim_drive_without_root", "\\\\?\\E:", kDriveOnly, {}},
        ValidateCase{"parent_component", "E:\\a\\..\\b", kDot, {}},
        ValidateCase{"trailing_parent", "E:\\a\\..", kDot, {}},
        ValidateCase{"dot_inside_verbatim", "\\\\?\\E:\\a\\.\\b", kDot, {}},
        ValidateCase{"parent_inside_unc", "\\\\srv\\share\\..\\x", kDot, {}},
        ValidateCase{"dot_dropped_outside_verbatim", "E:\\a\\.\\b", "",
                     {"E:\\", "E:\\a", "E:\\a\\.\\b"}},
        ValidateCase{"drive_root", "E:\\", "", {"E:\\"}},
        ValidateCase{"forward_slashes", "E:/Music", "", {"E:/", "E:/Music"}},
        ValidateCase{"repeated_separators", "E:\\\\a//b", "", {"E:\\", "E:\\\\a", "E:\\\\a//b"}},
        ValidateCase{"trailing_separator", "E:\\a\\", "", {"E:\\", "E:\\a\\"}},
        ValidateCase{"unc_share", "\\\\srv\\share\\music", "",
                     {"\\\\srv\\share\\", "\\\\srv\\share\\music"}},
        ValidateCase{"unc_share_alone", "\\\\srv\\share", "", {"\\\\srv\\share"}},
        ValidateCase{"verbatim_drive", "\\\\?\\E:\\Music", "", {"\\\\?\\E:\\", "\\\\?\\E:\\Music"}},
        ValidateCase{"verbatim_unc", "\\\\?\\UNC\\srv\\share\\a", "",
                     {"\\\\?\\UNC\\srv\\share\\", "\\\\?\\UNC\\srv\\share\\a"}},
        ValidateCase{"verbatim_volume", "\\\\?\\Volume{1234}\\x", "",
                     {"\\\\?\\Volume{1234}\\", "\\\\?\\Volume{1234}\\x"}},
        ValidateCase{"device", "\\\\.\\COM1", "", {"\\\\.\\COM1"}}),
    label);

struct PrefixCase {
  const char* label;
  std::string path;
  std::optional<PrefixKind> kind;
  // The prefix exactly as it stands in the input, so "e:" stays lower case here although the
  // parsed drive letter is upper-cased.
  std::string text;
};

class ParsePrefix : public testing::TestWithParam<PrefixCase> {};

TEST_P(ParsePrefix, RecognisesTheSixKinds) {
  const auto& c = GetParam();
  // Held in a variable because the parsed prefix views this string and is read after the call.
  const std::u16string path = w(c.path);
  const std::optional<Prefix> prefix = parse_prefix(path);
  ASSERT_EQ(prefix.has_value(), c.kind.has_value());
  // Both sides are known to agree by now, so a case that expects no prefix ends here, before
  // anything is dereferenced.
  if (!prefix) return;
  EXPECT_EQ(prefix->kind, *c.kind);
  EXPECT_EQ(utf16_to_utf8_lossy(prefix->text), c.text);
}

// A UNC prefix needs a share: \\srv alone yields none. A verbatim name runs up to the next
// backslash, which is why \\?\E:/x is taken whole as the prefix.
INSTANTIATE_TEST_SUITE_P(
    Grammar, ParsePrefix,
    testing::Values(
        PrefixCase{"drive", "e:\\x", PrefixKind::kDisk, "e:"},
        PrefixCase{"verbatim_drive", "\\\\?\\E:\\x", PrefixKind::kVerbatimDisk, "\\\\?\\E:"},
        // In verbatim paths "/" is an ordinary character, so this is no drive.
        PrefixCase{"verbatim_slash_is_not_drive", "\\\\?\\E:/x", PrefixKind::kVerbatim,
                   "\\\\?\\E:/x"},
        PrefixCase{"verbatim_unc", "\\\\?\\UNC\\srv\\share\\x", PrefixKind::kVerbatimUnc,
                   "\\\\?\\UNC\\srv\\share"},
        PrefixCase{"verbatim_other", "\\\\?\\Volume{1}\\x", PrefixKind::kVerbatim,
                   "\\\\?\\Volume{1}"},
        PrefixCase{"unc", "\\\\srv\\share\\x", PrefixKind::kUnc, "\\\\srv\\share"},
        PrefixCase{"unc_forward_slashes", "//srv/share/x", PrefixKind::kUnc, "//srv/share"},
        PrefixCase{"device", "\\\\.\\COM1\\x", PrefixKind::kDevice, "\\\\.\\COM1"},
        PrefixCase{"no_share", "\\\\srv", std::nullopt, ""},
        PrefixCase{"root_only", "\\x", std::nullopt, ""},
        PrefixCase{"digit_is_no_drive", "1:\\x", std::nullopt, ""}),
    label);

TEST(WindowsComponents, DotsAndSeparatorsByPathKind) {
  const auto kinds = [](std::string_view path) {
    std::vector<ComponentKind> out;
    // Only the kinds are copied out. The component texts view the temporary wide string and must
    // not leave this lambda.
    for (const Component& c : components(w(path))) out.push_back(c.kind);
    return out;
  };
  using K = ComponentKind;
  // The same dot between a and b vanishes in the plain path, leaving four components, and stays as
  // a fifth in the verbatim one.
  EXPECT_EQ(kinds("E:\\a\\.\\b"), (std::vector{K::kPrefix, K::kRoot, K::kNormal, K::kNormal}));
  EXPECT_EQ(kinds("\\\\?\\E:\\a\\.\\b"),
            (std::vector{K::kPrefix, K::kRoot, K::kNormal, K::kCurrent, K::kNormal}));
  // A UNC share is rooted by itself; a verbatim drive without "\" is not.
  EXPECT_EQ(kinds("\\\\srv\\share"), (std::vector{K::kPrefix, K::kRoot}));
  EXPECT_EQ(kinds("\\\\?\\E:"), (std::vector{K::kPrefix}));
  EXPECT_EQ(kinds("./a"), (std::vector{K::kCurrent, K::kNormal}));
  // In a verbatim path "/" does not separate.
  const std::u16string verbatim_path = w("\\\\?\\E:\\a/b");
  const std::vector<Component> verbatim = components(verbatim_path);
  // Stops the test before index 2 is read if the split went wrong: prefix, root and one name are
  // expected.
  ASSERT_EQ(verbatim.size(), 3u);
  EXPECT_EQ(utf16_to_utf8_lossy(verbatim[2].text), "a/b");
}

struct ParentCase {
  const char* label;
  std::string path;
  std::optional<std::string> parent;
  std::optional<std::string> file_name;
};

class ParentAndFileName : public testing::TestWithParam<ParentCase> {};

TEST_P(ParentAndFileName, FollowTheComponents) {
  const auto& c = GetParam();
  // Turns a view into an owned string while the temporary path it points into is still alive, and
  // passes nullopt through.
  const auto owned = [](std::optional<std::u16string_view> v) {
    return v ? std::optional<std::string>(utf16_to_utf8_lossy(*v)) : std::nullopt;
  };
  EXPECT_EQ(owned(parent(w(c.path))), c.parent);
  EXPECT_EQ(owned(file_name(w(c.path))), c.file_name);
}

// A parent ends where the component before the last one ends, so E:\a\.\b gives E:\a, without the
// dot or the separators around it. The root's separator belongs to the root and stays:
// \\srv\music\a gives \\srv\music\. A bare name has the empty path as its parent, which differs
// from having none. A final ".." counts as a component to remove but is not a file name.
INSTANTIATE_TEST_SUITE_P(
    Grammar, ParentAndFileName,
    testing::Values(
        ParentCase{"two_levels", "E:\\a\\b", "E:\\a", "b"},
        ParentCase{"trailing_separator", "E:\\a\\", "E:\\", "a"},
        ParentCase{"dot_before_last", "E:\\a\\.\\b", "E:\\a", "b"},
        ParentCase{"drive_root", "E:\\", std::nullopt, std::nullopt},
        ParentCase{"drive_only", "E:", std::nullopt, std::nullopt},
        ParentCase{"drive_relative", "E:music", "E:", "music"},
        ParentCase{"unc_share", "\\\\srv\\music", std::nullopt, std::nullopt},
        ParentCase{"under_unc_share", "\\\\srv\\music\\a", "\\\\srv\\music\\", "a"},
        ParentCase{"verbatim_drive", "\\\\?\\E:", std::nullopt, std::nullopt},
        ParentCase{"ends_in_parent", "E:\\a\\..", "E:\\a", std::nullopt},
        ParentCase{"bare_name", "music", "", "music"}),
    label);

TEST(WindowsAncestors, PathFirst) {
  EXPECT_EQ(narrow(path_with_ancestors(w("E:\\a\\b"))),
            (std::vector<std::string>{"E:\\a\\b", "E:\\a", "E:\\"}));
}

// The list is made from one reading of the components; it must be what
// parent() gives step by step.
TEST(WindowsAncestors, AreTheParentsOneAfterTheOther) {
  // Covers rooted, relative, verbatim, dotted and empty inputs, so that both ways of reaching the
  // ancestors meet each kind of prefix and ending.
  for (const char* text : {"E:\\a\\b", "E:\\", "E:", "E:music", "E:/a//b/./c/", "\\\\srv\\music",
                           "\\\\srv\\music\\a\\b\\", "\\\\?\\E:\\a\\.\\b", "\\\\?\\E:",
                           "\\\\?\\UNC\\srv\\s\\x", "\\\\?\\Volume{x}\\a\\b", "\\\\.\\COM1\\x",
                           "music\\a", ".\\a", "E:\\a\\..", ""}) {
    const std::u16string path = w(text);
    std::vector<std::string> parents;
    // Begins with the path itself and stops at nullopt. For music\a the steps are "music\a",
    // "music" and "", so the loop ends only because the empty path has no parent. Each step is a
    // slice of `path`, which outlives the loop.
    for (std::optional<std::u16string_view> p = path; p; p = parent(*p)) parents.push_back(utf16_to_utf8_lossy(*p));
    EXPECT_EQ(narrow(path_with_ancestors(path)), parents) << text;
  }
}

std::u16string repeated(std::u16string_view part, std::size_t times) {
  std::u16string out;
  for (std::size_t i = 0; i < times; ++i) out.append(part);
  return out;
}

// Paths around the longest one the wide file calls take (kMaxPathUnits).
struct BoundCase {
  const char* label;
  // Held as UTF-16, since the bound counts UTF-16 units and the cases are built to an exact
  // length.
  std::u16string path;
  // 0 when accepted; else the length of the ancestor the refusal names.
  std::size_t named_units;
};

class WindowsPathLengthBound : public testing::TestWithParam<BoundCase> {};

TEST_P(WindowsPathLengthBound, RefusesWhatNoWideCallTakesNamingTheFirstAncestorTooLong) {
  const auto& c = GetParam();
  const auto result = validate_user_path(c.path);
  if (c.named_units == 0) {
    ASSERT_TRUE(result.has_value()) << result.error().message;
    // The list is root first, so its last entry must be the whole path, uncut even at the bound.
    EXPECT_EQ(result->back(), c.path);
    return;
  }
  ASSERT_FALSE(result.has_value());
  // The ancestor is quoted by its two ends: the text stays small.
  EXPECT_EQ(result.error().message, "无法访问 " + quoted_path(c.path.substr(0, c.named_units)) + "：" +
                                        platform::system_error_text(ENAMETOOLONG));
  // Counts UTF-8 bytes, and holds for the 160,011-unit path as well as for those just over the
  // bound.
  EXPECT_LT(result.error().message.size(), 1'200u);
}

// The lengths in the table below are worked out for this value, so changing the constant stops the
// build here until they are reworked.
static_assert(kMaxPathUnits == 32'767);

// The number is where the first too-long ancestor ends, not the path's length. With yy\z the
// ancestor before is 32,766 units and fits, the one ending in yy has 32,769, and the path has
// 32,771. For the share, 11 + 2 × 16,378 = 32,767 still fits, so the next component is named, at
// 32,769. For the parents, 2 + 3 × 10,921 = 32,765 fits and one more gives 32,768.
INSTANTIATE_TEST_SUITE_P(
    Bound, WindowsPathLengthBound,
    testing::Values(
        // "E:\" and 16,382 components of "x\": 32,767 units.
        BoundCase{"drive_at_the_bound", u"E:\\" + repeated(u"x\\", 16'382), 0},
        BoundCase{"drive_one_beyond", u"E:\\" + repeated(u"x\\", 16'382) + u"x", 32'768},
        BoundCase{"drive_an_ancestor_named", u"E:\\" + repeated(u"x\\", 16'382) + u"yy\\z", 32'769},
        BoundCase{"verbatim_at_the_bound", u"\\\\?\\E:\\" + std::u16string(32'760, u'a'), 0},
        BoundCase{"verbatim_one_beyond", u"\\\\?\\E:\\" + std::u16string(32'761, u'a'), 32'768},
        BoundCase{"unc_eighty_thousand_components", u"\\\\srv\\music" + repeated(u"\\x", 80'000), 32'769},
        // The bound is told before the components are looked at.
        BoundCase{"parents_beyond_the_bound", u"E:" + repeated(u"\\..", 12'000), 32'768}),
    label);

// At 160,000 units this path breaks two rules, and the answer shows that the check for an absolute
// path comes before the one for length.
TEST(WindowsPathLengthBound, RelativeIsRefusedAsRelativeWhateverItsLength) {
  EXPECT_EQ(validate_user_path(repeated(u"x\\", 80'000)).error().message, kNotAbsolute);
}

struct DisplayCase {
  const char* label;
  std::u16string path;
  std::string display;
};

class DisplayPath : public testing::TestWithParam<DisplayCase> {};

TEST_P(DisplayPath, RemovesOnlyTheVerbatimPrefixBeforeDrivesAndShares) {
  EXPECT_EQ(display_path(GetParam().path), GetParam().display);
}

INSTANTIATE_TEST_SUITE_P(
    Grammar, DisplayPath,
    testing::Values(DisplayCase{"verbatim_drive", u"\\\\?\\E:\\Music", "E:\\Music"},
                    DisplayCase{"lower_case_drive", u"\\\\?\\e:\\x", "e:\\x"},
                    DisplayCase{"verbatim_unc", u"\\\\?\\UNC\\srv\\s", "\\\\srv\\s"},
                    DisplayCase{"unc_needs_exact_case", u"\\\\?\\unc\\srv\\s", "\\\\?\\unc\\srv\\s"},
                    DisplayCase{"drive_without_root_stays", u"\\\\?\\E:", "\\\\?\\E:"},
                    DisplayCase{"volume_stays", u"\\\\?\\Volume{ab}\\x", "\\\\?\\Volume{ab}\\x"},
                    DisplayCase{"plain_path", u"E:\\Music", "E:\\Music"},
                    DisplayCase{"lone_surrogate", std::u16string{u'E', u':', u'\\', char16_t(0xD800)},
                                "E:\\\uFFFD"}),
    label);

TEST(WindowsQuotedPath, IsTheDisplayTextBoundedAndEscaped) {
  EXPECT_EQ(quoted_path(u"\\\\?\\E:\\a\x1b[0m\u0007"), "E:\\a\\u001b[0m\\u0007");
  EXPECT_EQ(quoted_path(std::u16string{u'E', u':', u'\\', char16_t(0xD800)}), "E:\\\uFFFD");
  // The display text has 40,008 characters. Its beginning survives the shortening, already without
  // the verbatim prefix, and the result is 1,003 bytes long.
  const std::string long_one = quoted_path(u"\\\\?\\UNC\\srv\\s\\" + std::u16string(40'000, u'x'));
  EXPECT_TRUE(long_one.starts_with("\\\\srv\\s\\xxx")) << long_one.substr(0, 40);
  EXPECT_EQ(long_one.size(), 1'003u);
}

TEST(WindowsPathToUtf8, RefusesUnpairedSurrogates) {
  // The musical note lies outside the 16-bit range and takes two surrogate units; as a proper pair
  // it must pass and come back unchanged.
  EXPECT_EQ(path_to_utf8(u"E:\\歌\U0001F3B5").value(), "E:\\歌\U0001F3B5");
  // A low surrogate with no high one before it. display_path would replace such a unit, but here
  // the path is refused, because the altered text would name something else.
  const auto bad = path_to_utf8(std::u16string{u'E', u':', char16_t(0xDC00)});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "路径包含无法表示的字符，请选择其他目录。");
}

struct PairCase {
  const char* label;
  std::string a;
  std::string b;
  bool expected;
};

class SamePath : public testing::TestWithParam<PairCase> {};

TEST_P(SamePath, ComparesComponentByComponent) {
  const auto& c = GetParam();
  EXPECT_EQ(same_path(w(c.a), w(c.b)), c.expected);
  // The comparison must not depend on the order of its arguments, so each case runs both ways.
  EXPECT_EQ(same_path(w(c.b), w(c.a)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Grammar, SamePath,
    testing::Values(PairCase{"identical", "E:\\Music", "E:\\Music", true},
                    PairCase{"separators_and_trailing", "E:\\Music", "e:/Music/", true},
                    PairCase{"dot_outside_verbatim", "E:\\a\\.\\b", "E:\\a\\\\b", true},
                    PairCase{"dot_inside_verbatim", "\\\\?\\E:\\a\\.\\b", "\\\\?\\E:\\a\\b", false},
                    PairCase{"name_case_matters", "E:\\Music", "E:\\music", false},
                    PairCase{"verbatim_differs_from_plain", "C:\\a", "\\\\?\\C:\\a", false},
                    PairCase{"unc_separators", "\\\\srv\\share", "//srv/share/", true},
                    PairCase{"unc_share_case_matters", "\\\\srv\\Share", "\\\\srv\\share", false},
                    PairCase{"different_drives", "C:\\a", "D:\\a", false}),
    label);

// Shares the case type with SamePath, but here the order matters: a is the path and b the base it
// should start with.
class StartsWith : public testing::TestWithParam<PairCase> {};

TEST_P(StartsWith, MatchesWholeComponents) {
  const auto& c = GetParam();
  EXPECT_EQ(starts_with(w(c.a), w(c.b)), c.expected);
}

// E:\Music2\a.mp3 begins with the characters of E:\Music, yet Music2 and Music differ as
// components, so a plain text prefix test would get it wrong.
INSTANTIATE_TEST_SUITE_P(
    Grammar, StartsWith,
    testing::Values(PairCase{"inside", "E:\\Music\\a.mp3", "E:\\Music", true},
                    PairCase{"equal", "E:\\Music", "E:\\Music\\", true},
                    PairCase{"sibling_with_longer_name", "E:\\Music2\\a.mp3", "E:\\Music", false},
                    PairCase{"drive_letter_case", "e:\\Music\\a", "E:\\Music", true},
                    PairCase{"folder_case", "E:\\music\\a", "E:\\Music", false},
                    PairCase{"container_is_not_inside", "E:\\Music", "E:\\Music\\a", false},
                    PairCase{"verbatim_and_plain", "\\\\?\\E:\\Music\\a", "E:\\Music", false}),
    label);

TEST(WindowsRelativePath, JoinsTheRestWithBackslashes) {
  // The remaining names are joined afresh, so the forward slash of the input becomes a backslash.
  EXPECT_EQ(relative_path(w("E:/M/Album/01.mp3"), w("E:\\M")), u"Album\\01.mp3");
  // The path itself is inside its base with nothing left over, which must stay distinct from
  // nullopt for a path outside it.
  EXPECT_EQ(relative_path(w("E:\\M"), w("E:\\M\\")), u"");
  EXPECT_EQ(relative_path(w("E:\\M2\\x"), w("E:\\M")), std::nullopt);
}

}  // namespace
}  // namespace vm::paths::windows
