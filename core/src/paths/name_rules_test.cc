/*
 * Checks the file-name rules with tables of cases and a few direct tests. A table suite joins a
 * case struct, a fixture that receives one row at a time, and a body that compares the rule's
 * result with the row. Names built by output_file_name are also handed to is_valid_file_name, so
 * the rule that makes names and the rule that judges them have to agree. Lengths are tried on both
 * sides of a limit, and one test runs in a child process, where a read too far shows as a crash.
 */
#include "paths/name_rules.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/unicode.h"

namespace vm::paths {
namespace {

// Reads `label` from whatever struct is the parameter, so a new case struct needs that field.
// GoogleTest requires the names within one instantiation to be unique and to hold only ASCII
// letters, digits and underscores.
auto label = [](const auto& info) { return std::string(info.param.label); };

std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

struct OutputCase {
  const char* label;
  std::string source;
  std::optional<std::uint64_t> position;
  std::string expected;
};

class OutputFileName : public testing::TestWithParam<OutputCase> {};

TEST_P(OutputFileName, BuildsAValidNumberedName) {
  const auto& c = GetParam();
  const std::string out = output_file_name(c.source, c.position);
  EXPECT_EQ(out, c.expected);
  EXPECT_TRUE(is_valid_file_name(out)) << out;
}

// Two rows traced: in "...mp3" the last dot is not the first character, so the stem is ".." and
// the extension "mp3"; removing trailing dots leaves no stem, hence "Track". In
// "jvx_000003_xvj_000004_jvx_b.flac" the legacy prefix goes first, then the numbered one behind
// it, and "b.flac" gets the new number 2.
INSTANTIATE_TEST_SUITE_P(
    Rules, OutputFileName,
    testing::Values(
        OutputCase{"numbered", "My Song.MP3", 1, "000001_JVX_My Song.mp3"},
        OutputCase{"unnumbered", "My Song.MP3", std::nullopt, "My Song.mp3"},
        OutputCase{"old_prefix_replaced", "000007_JVX_Song.mp3", 3, "000003_JVX_Song.mp3"},
        OutputCase{"old_prefix_kept_without_numbering", "000007_JVX_Song.mp3", std::nullopt,
                   "000007_JVX_Song.mp3"},
        OutputCase{"mixed_old_prefixes", "jvx_000003_xvj_000004_jvx_b.flac", 2,
                   "000002_JVX_b.flac"},
        OutputCase{"seven_digit_position", "a.mp3", 1234567, "1234567_JVX_a.mp3"},
        OutputCase{"forbidden_chars", "a<b>?.flac", std::nullopt, "a_b__.flac"},
        OutputCase{"trailing_space_of_stem", "song .mp3", std::nullopt, "song.mp3"},
        OutputCase{"stem_of_dots", "...mp3", std::nullopt, "Track.mp3"},
        OutputCase{"no_stem", "..", std::nullopt, "Track"},
        OutputCase{"hidden_name_is_all_stem", ".hidden", std::nullopt, ".hidden"},
        OutputCase{"reserved", "CON.mp3", std::nullopt, "_CON.mp3"},
        OutputCase{"reserved_with_inner_dot", "con.live.mp3", std::nullopt, "_con.live.mp3"},
        OutputCase{"reserved_superscript", "COM¹.wav", std::nullopt, "_COM¹.wav"},
        OutputCase{"com0_is_free", "COM0.wav", std::nullopt, "COM0.wav"},
        // The base "CON " names the console on Windows; the name must not
        // reach the disk as it stands.
        OutputCase{"reserved_base_with_trailing_space", "CON .x.mp3", std::nullopt,
                   "_CON .x.mp3"},
        OutputCase{"reserved_base_with_trailing_space_numbered", "NUL  .live.flac", 5,
                   "000005_JVX__NUL  .live.flac"},
        OutputCase{"extension_lower_cased_by_unicode", "Lied.ÄAC", std::nullopt, "Lied.äac"},
        OutputCase{"empty_extension_dropped", "take.", std::nullopt, "take"}),
    label);

TEST(OutputFileNameLength, CutsTheStemToFitIn220Units) {
  const std::string long_name = std::string(300, 'x') + ".flac";
  const std::string out = output_file_name(long_name, 12);
  // The prefix takes 11 units and ".flac" takes 5, so 220 - 11 - 5 leaves 204 for the stem; the
  // extension is not what gets cut.
  EXPECT_EQ(out, "000012_JVX_" + std::string(204, 'x') + ".flac");
  EXPECT_EQ(utf16_length(out), 220u);

  // 203 single units, then a character of two units where only one is left:
  // it is dropped whole, never split.
  const std::string astral = std::string(203, 'x') + "\U0001F3B5" + "tail.flac";
  const std::string cut = output_file_name(astral, 12);
  EXPECT_EQ(cut, "000012_JVX_" + std::string(203, 'x') + ".flac");
  // 11 + 203 + 5 units. The freed unit stays unused: the cut ends the stem, so the "t" of "tail"
  // does not move up into it.
  EXPECT_EQ(utf16_length(cut), 219u);
  EXPECT_TRUE(is_valid_utf8(cut));
}

struct ValidityCase {
  const char* label;
  std::string name;
  bool valid;
};

class IsValidFileName : public testing::TestWithParam<ValidityCase> {};

TEST_P(IsValidFileName, FollowsWindowsRules) {
  EXPECT_EQ(is_valid_file_name(GetParam().name), GetParam().valid);
}

// The length rows count the extension too: 237 + 4 units are one too many, 236 + 4 just fit, and
// 235 + 2 + 4 is 241 again. For ".mp3" the text before the first dot is empty, so no reserved base
// is found; "icon.mp3" shows that the base is compared whole.
INSTANTIATE_TEST_SUITE_P(
    Rules, IsValidFileName,
    testing::Values(ValidityCase{"empty", "", false}, ValidityCase{"dot", ".", false},
                    ValidityCase{"dot_dot", "..", false},
                    ValidityCase{"trailing_dot", "a.", false},
                    ValidityCase{"trailing_space", "a ", false},
                    ValidityCase{"reserved_base", "aux.mp3", false},
                    ValidityCase{"reserved_base_with_space", "CON .mp3", false},
                    ValidityCase{"pipe", "a|b.mp3", false},
                    ValidityCase{"control_char", "a\x01.mp3", false},
                    ValidityCase{"c1_control", "a\u0085.mp3", false},
                    ValidityCase{"ill_formed_utf8", "a\xff.mp3", false},
                    ValidityCase{"241_units", std::string(237, 'a') + ".mp3", false},
                    ValidityCase{"240_units", std::string(236, 'a') + ".mp3", true},
                    ValidityCase{"astral_counts_two", std::string(235, 'a') + "\U0001F3B5.mp3", false},
                    ValidityCase{"extension_only", ".mp3", true},
                    ValidityCase{"leading_space", " a.mp3", true},
                    ValidityCase{"con_inside_name", "icon.mp3", true}),
    label);

struct FolderCase {
  const char* label;
  std::string name;
  bool valid;
};

class ValidateFolderName : public testing::TestWithParam<FolderCase> {};

TEST_P(ValidateFolderName, RefusesWithOneText) {
  const auto result = validate_folder_name(GetParam().name);
  EXPECT_EQ(result.has_value(), GetParam().valid);
  if (!result) {
    EXPECT_EQ(result.error().message,
              "新文件夹名称无效：请使用 1–100 个字符，不含路径分隔符、Windows 保留名称或结尾空格/句点。");
  }
}

// The byte bound and the unit bound are tested apart. 101 characters of three bytes make 303
// bytes, beyond the 300 that are read at all, while 51 astral characters make only 204 bytes but
// 102 units, so that refusal has to come from counting units.
INSTANTIATE_TEST_SUITE_P(
    Rules, ValidateFolderName,
    testing::Values(FolderCase{"100_units", std::string(98, 'a') + "\U0001F3B5", true},
                    FolderCase{"101_units", std::string(99, 'a') + "\U0001F3B5", false},
                    // 300 bytes, the most that 100 units can take.
                    FolderCase{"100_three_byte_characters", repeated("曲", 100), true},
                    FolderCase{"101_three_byte_characters", repeated("曲", 101), false},
                    FolderCase{"50_astral_characters", repeated("\U0001F3B5", 50), true},
                    FolderCase{"51_astral_characters", repeated("\U0001F3B5", 51), false},
                    FolderCase{"trailing_dot", "Music.", false},
                    FolderCase{"trailing_space", "Music ", false},
                    FolderCase{"reserved", "NUL", false},
                    FolderCase{"reserved_lower_case", "lpt3", false},
                    FolderCase{"reserved_base_with_space", "CON .x", false},
                    FolderCase{"separator", "a/b", false},
                    FolderCase{"backslash", "a\\b", false},
                    FolderCase{"empty", "", false},
                    FolderCase{"dot_dot", "..", false},
                    FolderCase{"com0", "COM0", true},
                    FolderCase{"leading_space", " Music", true},
                    FolderCase{"inner_dots", "My.Music.2024", true}),
    label);

// 128 MiB of a name of which only the first page can be read: the rule
// refuses it without reading past its length (it once read all of it, and
// more than 1 GB besides, for 47 seconds).
TEST(ValidateFolderNameDeathTest, StopsAtTheRulesLength) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t size = std::size_t{128} << 20;
  // PROT_NONE reserves the addresses without access: a read in the range ends the process with a
  // signal, except in the page opened below.
  void* mapped = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  ASSERT_EQ(::mprotect(mapped, page, PROT_READ | PROT_WRITE), 0);
  // An allowed letter, so that nothing in the readable bytes gives a reason for refusal and only
  // the length is left.
  std::memset(mapped, 'n', page);
  const std::string_view name(static_cast<const char*>(mapped), size);
  // The call is made in a child process, so a fault there fails this test without ending the whole
  // run. A refusal exits with 0; an accepted name exits with 1, and a read past the first page
  // dies by a signal, which ExitedWithCode(0) does not match.
  EXPECT_EXIT(std::exit(validate_folder_name(name).has_value() ? 1 : 0), testing::ExitedWithCode(0), "");
  ::munmap(mapped, size);
}

TEST(ReservedDeviceName, ComparesTheBaseAfterAsciiUpperCasing) {
  for (const char* name : {"nul.txt", "Con", "conout$", "LPT²", "com9.a.b", "CONIN$"}) {
    EXPECT_TRUE(is_reserved_device_name(name)) << name;
  }
  // Near misses: "CON " keeps its space because trimming is left to the callers, the base of
  // ".con" is empty, and full-width letters stay as they are under ASCII upper-casing.
  for (const char* name : {"CON ", "CONX", "COM0", "LPT10", "COM", ".con", "ｃｏｎ"}) {
    EXPECT_FALSE(is_reserved_device_name(name)) << name;
  }
}

TEST(SanitizeNameChars, ReplacesEachForbiddenCharacterByOne) {
  // The literal is split after \x7f because "d" is a hexadecimal digit and would be read as part
  // of the escape. U+009F is two bytes in UTF-8 and still becomes a single "_".
  EXPECT_EQ(sanitize_name_chars("a:b*c\x7f" "d\u009fé歌"), "a_b_c_d_é歌");
  EXPECT_FALSE(is_forbidden_name_char(U'\u00a0'));
  EXPECT_TRUE(is_forbidden_name_char(U'\0'));
}

struct StripCase {
  const char* label;
  std::string name;
  std::string stripped;
};

class StripNumberPrefixes : public testing::TestWithParam<StripCase> {};

TEST_P(StripNumberPrefixes, RemovesEveryLeadingPrefixButNeverAll) {
  EXPECT_EQ(strip_number_prefixes(GetParam().name), GetParam().stripped);
}

// In "000001_JVX_000002_JVX_" the first prefix goes because bytes follow it; the second then has
// none after it and stays, so the name is not stripped to nothing.
INSTANTIATE_TEST_SUITE_P(
    Rules, StripNumberPrefixes,
    testing::Values(StripCase{"prefix_alone_stays", "000001_JVX_", "000001_JVX_"},
                    StripCase{"two_numbered", "000001_JVX_000002_jvx_a.mp3", "a.mp3"},
                    StripCase{"legacy_then_numbered", "jvx_000003_xvj_000004_JVX_b.flac", "b.flac"},
                    StripCase{"legacy_upper_case", "JVX_000003_XVJ_c.mp3", "c.mp3"},
                    StripCase{"stops_before_empty", "000001_JVX_000002_JVX_", "000002_JVX_"},
                    StripCase{"five_digits_is_no_prefix", "00001_JVX_a.mp3", "00001_JVX_a.mp3"},
                    StripCase{"prefix_not_at_start", "a000001_JVX_b.mp3", "a000001_JVX_b.mp3"},
                    StripCase{"legacy_alone_stays", "jvx_000003_xvj_", "jvx_000003_xvj_"}),
    label);

TEST(LegacyPrefix, NeedsAByteAfterIt) {
  EXPECT_TRUE(matches_legacy_prefix("jvx_123456_xvj_a"));
  EXPECT_TRUE(matches_legacy_prefix("Jvx_123456_xVj_a"));
  EXPECT_FALSE(matches_legacy_prefix("jvx_123456_xvj_"));
  EXPECT_FALSE(matches_legacy_prefix("jvx_12345a_xvj_a"));
  EXPECT_FALSE(matches_legacy_prefix("jvx-123456_xvj_a"));
}

TEST(CompareNames, LowerCasedFirstThenExact) {
  std::vector<std::string> names = {"b.mp3", "A.mp3", "a.mp3", "a\\b.mp3"};
  std::sort(names.begin(), names.end(),
            [](const std::string& x, const std::string& y) { return compare_names(x, y); });
  // Both spellings of "a.mp3" share one lower-cased key, so the exact bytes decide and "A" (0x41)
  // precedes "a" (0x61). "a\b.mp3" follows them because "." (0x2E) is below "\" (0x5C).
  EXPECT_EQ(names, (std::vector<std::string>{"A.mp3", "a.mp3", "a\\b.mp3", "b.mp3"}));
  // std::sort needs a strict order: a text must not sort before itself.
  EXPECT_FALSE(compare_names("a.mp3", "a.mp3"));
  // By the lower-cased text, although the raw bytes order the other way.
  EXPECT_TRUE(compare_names("a.mp3", "B.mp3"));
  // Σ lower-cases to σ (U+03C3), which is after ρ (U+03C1). Σ itself is U+03A3 and would come
  // first, so this fails if only ASCII letters are mapped.
  EXPECT_TRUE(compare_names("ρ", "Σ"));
  // Code point order, not UTF-16 order: U+FF21 before U+1F3B5.
  EXPECT_TRUE(compare_names("\uFF41", "\U0001F3B5"));
}

TEST(NameExtension, FollowsTheNameParts) {
  EXPECT_EQ(name_extension("a.b.MP3"), "MP3");
  EXPECT_EQ(name_extension("take."), "");
  EXPECT_EQ(name_extension(".hidden"), std::nullopt);
  EXPECT_EQ(name_extension(".."), std::nullopt);
  EXPECT_EQ(name_extension("mp3"), std::nullopt);
}

struct AudioCase {
  const char* label;
  std::string path;
  bool audio;
};

class IsAudioExtension : public testing::TestWithParam<AudioCase> {};

TEST_P(IsAudioExtension, LooksAtTheLastComponentOnly) {
  EXPECT_EQ(is_audio_extension(GetParam().path), GetParam().audio);
}

// "/m/a.mp3/readme" is judged by "readme", which has no dot. "x.mp3 " has the extension "mp3 "
// with its space, which matches no listed kind.
INSTANTIATE_TEST_SUITE_P(
    Rules, IsAudioExtension,
    testing::Values(AudioCase{"upper_case", "Song.MP3", true},
                    AudioCase{"mixed_case", "x.Flac", true},
                    AudioCase{"full_path", "/m/Album.x/01.aiff", true},
                    AudioCase{"every_kind", "a.alac", true},
                    AudioCase{"dot_name_has_no_extension", ".mp3", false},
                    AudioCase{"trailing_space", "x.mp3 ", false},
                    AudioCase{"audiobook_is_not_listed", "x.m4b", false},
                    AudioCase{"folder_extension_only", "/m/a.mp3/readme", false},
                    AudioCase{"no_extension", "mp3", false},
                    AudioCase{"ill_formed_extension", "x.mp\xff", false}),
    label);

}  // namespace
}  // namespace vm::paths
