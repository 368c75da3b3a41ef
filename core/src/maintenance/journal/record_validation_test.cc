/*
 * Builds one valid record of two entries and checks that validate_record accepts it under each of
 * the three formats, then refuses it once a table row has altered it. Every row starts from a
 * fresh record, applies its mutate function and compares the whole error message. A second table
 * runs check_record_path on bare strings. The expected names are spelled out here rather than
 * taken from the naming code, so a change in that code's output makes these tests fail.
 */
#include "maintenance/journal/record_validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vm::maintenance {
namespace {

const std::string kToken = "18c2f-1f-0";
const std::string kDigest(64, 'c');

// The from name and the base are the same text, and an empty folder puts the file at the root with
// no leading separator, which the path rule would refuse. The index must match the entry's
// position in the record, or the hidden names will not be the expected ones.
Entry make_entry(std::string folder, std::string base, std::string to_name, std::uint64_t index,
                 std::uint64_t file_index) {
  const std::string prefix = folder.empty() ? "" : folder + "\\";
  // Pads the index to five digits: 0 becomes 00000 and 12 becomes 00012. The subtraction is
  // unsigned, so the index must not have more than five digits.
  const std::string number = std::string(5 - std::to_string(index).size(), '0') + std::to_string(index);
  Entry entry;
  entry.from = prefix + base;
  entry.to = prefix + to_name;
  entry.temporary = prefix + ".usb-velmarine-" + kToken + "-" + number + ".tmp";
  entry.undo = prefix + ".usb-velmarine-" + kToken + "-" + number + ".undo";
  entry.base = base;
  entry.fingerprint = {{2049, file_index}, 10, kDigest};
  return entry;
}

// A valid scheme-3 record: one file in a subfolder, one at the root.
Record valid_record() {
  Record record;
  record.format = 3;
  record.token = kToken;
  record.root_identity = {2049, 2};
  record.entries.push_back(make_entry("Album", "Song.mp3", "000001_JVX_Song.mp3", 0, 100));
  // This file already carries a number from the third scheme. The expected name replaces 000009
  // with 000002 instead of putting a second prefix in front, although the base keeps the old one.
  record.entries.push_back(make_entry("", "000009_JVX_b.flac", "000002_JVX_b.flac", 1, 101));
  return record;
}

TEST(ValidateRecord, AcceptsRecordsOfEveryScheme) {
  EXPECT_TRUE(validate_record(valid_record()).has_value());

  Record dash = valid_record();
  // Only the format and the to names change from here. The temporary and undo names depend on the
  // token and index alone, so they stay valid under every scheme.
  dash.format = 1;
  dash.entries[0].to = "Album\\0001 - Song.mp3";
  // Unlike the third scheme, this one keeps the older 000009_JVX_ prefix as part of the name.
  dash.entries[1].to = "0002 - 000009_JVX_b.flac";
  EXPECT_TRUE(validate_record(dash).has_value());

  Record legacy = valid_record();
  legacy.format = 2;
  legacy.entries[0].to = "Album\\jvx_000001_xvj_Song.mp3";
  legacy.entries[1].to = "jvx_000002_xvj_000009_JVX_b.flac";
  EXPECT_TRUE(validate_record(legacy).has_value());

  // The separators of a stored path may be "/" as well.
  Record slashes = valid_record();
  // Only the first entry is changed, since the second lies at the root and has no backslash to
  // find. All four paths change together and still name one folder.
  for (std::string* path : {&slashes.entries[0].from, &slashes.entries[0].to,
                            &slashes.entries[0].temporary, &slashes.entries[0].undo}) {
    path->replace(path->find('\\'), 1, "/");
  }
  EXPECT_TRUE(validate_record(slashes).has_value());
}

// One way to spoil the valid record, with the full message it must give. The label becomes part of
// the test's name, so it must be unique and hold only letters, digits and underscores.
struct Rule {
  const char* label;
  std::function<void(Record&)> mutate;
  std::string expected;
};

class ValidateRecordRefuses : public testing::TestWithParam<Rule> {};

TEST_P(ValidateRecordRefuses, WithTheRulesCode) {
  Record record = valid_record();
  GetParam().mutate(record);
  auto result = validate_record(record);
  // Stops here when the record was accepted, because there would be no error to read below.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, GetParam().expected);
}

const std::string kInvalid = "maintenance:invalidRecord";

// Most rows expect invalidRecord; the others show which check answers first. A from or to name
// that is not UTF-8 passes the path rule, which looks at bytes, and fails as invalidPath when its
// text is read. The 240-byte base is a valid file name by itself, but the prefix 000001_JVX_ would
// make it 251 bytes, so forming the name fails with nameTooLong. The substr(6) call cuts off Album
// and its separator, which moves the temporary name to the root.
INSTANTIATE_TEST_SUITE_P(
    Rules, ValidateRecordRefuses,
    testing::Values(
        Rule{"format_zero", [](Record& r) { r.format = 0; }, kInvalid},
        Rule{"format_four", [](Record& r) { r.format = 4; }, kInvalid},
        Rule{"no_entries", [](Record& r) { r.entries.clear(); }, kInvalid},
        Rule{"entries_10001", [](Record& r) { r.entries.resize(10001, r.entries[0]); }, kInvalid},
        Rule{"token_empty", [](Record& r) { r.token.clear(); }, kInvalid},
        Rule{"token_81_bytes", [](Record& r) { r.token = std::string(81, 'a'); }, kInvalid},
        Rule{"token_letter_g", [](Record& r) { r.token = "18g-1-0"; }, kInvalid},
        Rule{"token_underscore", [](Record& r) { r.token = "18_1-0"; }, kInvalid},
        Rule{"stored_path_refused", [](Record& r) { r.entries[0].from = "Album//Song.mp3"; }, kInvalid},
        Rule{"undo_path_refused", [](Record& r) { r.entries[1].undo = "\\" + r.entries[1].undo; }, kInvalid},
        Rule{"to_in_another_folder", [](Record& r) { r.entries[1].to = "Album\\000002_JVX_b.flac"; }, kInvalid},
        Rule{"temporary_in_another_folder",
             [](Record& r) { r.entries[0].temporary = r.entries[0].temporary.substr(6); }, kInvalid},
        Rule{"from_name_not_utf8", [](Record& r) { r.entries[0].from = "Album\\S\xffng.mp3"; },
             "maintenance:invalidPath"},
        Rule{"from_name_not_a_file_name", [](Record& r) { r.entries[0].from = "Album\\So?ng.mp3"; }, kInvalid},
        Rule{"base_not_a_file_name", [](Record& r) { r.entries[0].base = "CON.mp3"; }, kInvalid},
        Rule{"from_not_audio", [](Record& r) { r.entries[0].from = "Album\\Song.txt"; }, kInvalid},
        Rule{"base_not_audio",
             [](Record& r) { r.entries[0].base = "Song.m4b"; }, kInvalid},
        Rule{"to_name_not_utf8", [](Record& r) { r.entries[0].to = "Album\\\xfe.mp3"; }, "maintenance:invalidPath"},
        Rule{"to_not_the_schemes_name", [](Record& r) { r.entries[0].to = "Album\\000002_JVX_Song.mp3"; }, kInvalid},
        Rule{"to_differs_in_case_from_the_scheme",
             [](Record& r) { r.entries[0].to = "Album\\000001_jvx_Song.mp3"; }, kInvalid},
        Rule{"scheme_name_too_long",
             [](Record& r) { r.entries[0].base = std::string(236, 'x') + ".mp3"; }, "maintenance:nameTooLong"},
        Rule{"temporary_of_another_index",
             [](Record& r) { r.entries[1].temporary = ".usb-velmarine-" + kToken + "-00000.tmp"; }, kInvalid},
        Rule{"undo_of_another_token",
             [](Record& r) { r.entries[1].undo = ".usb-velmarine-18c2f-1f-1-00001.undo"; }, kInvalid},
        Rule{"digest_upper_case", [](Record& r) { r.entries[0].fingerprint.sha256 = std::string(64, 'C'); }, kInvalid},
        Rule{"digest_63_digits", [](Record& r) { r.entries[0].fingerprint.sha256.pop_back(); }, kInvalid},
        Rule{"file_on_another_volume", [](Record& r) { r.entries[1].fingerprint.identity.volume = 2050; }, kInvalid},
        Rule{"same_identity_twice", [](Record& r) { r.entries[1].fingerprint.identity.index = 100; }, kInvalid},
        Rule{"from_repeated_in_other_case",
             [](Record& r) {
               // The entry is rebuilt whole so that its to, hidden names and identity stay valid
               // for index 1. What remains is a from that folds to the same text as the first
               // entry's.
               r.entries[1] = make_entry("ALBUM", "SONG.mp3", "000002_JVX_SONG.mp3", 1, 101);
             },
             kInvalid},
        Rule{"from_repeated_in_greek_case",
             [](Record& r) {
               // The same letters in upper and lower case. An ASCII-only fold would see two
               // different names here, so this row needs the Unicode mapping.
               r.entries[0] = make_entry("", "\xce\xa3\xce\x9f\xce\xa6.mp3", "000001_JVX_\xce\xa3\xce\x9f\xce\xa6.mp3", 0, 100);
               r.entries[1] = make_entry("", "\xcf\x83\xce\xbf\xcf\x86.mp3", "000002_JVX_\xcf\x83\xce\xbf\xcf\x86.mp3", 1, 101);
             },
             kInvalid},
        Rule{"undo_equals_another_from",
             [](Record& r) { r.entries[1].from = r.entries[0].undo; }, kInvalid}),
    [](const auto& info) { return std::string(info.param.label); });

struct PathCase {
  const char* label;
  std::string path;
  bool accepted;
};

class CheckRecordPath : public testing::TestWithParam<PathCase> {};

TEST_P(CheckRecordPath, AcceptsOnlyPlainRelativePaths) {
  auto result = check_record_path(GetParam().path);
  EXPECT_EQ(result.has_value(), GetParam().accepted);
  if (!result) {
    EXPECT_EQ(result.error().message, kInvalid);
  }
}

// The two long rows sit on either side of the limit: 16384 bytes pass and 16385 do not. The
// network path fails on its empty first piece, and both drive forms fail on the colon. The last
// row gives its length of 7 explicitly, because a plain literal would end at the NUL and leave
// only "a", an acceptable path.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckRecordPath,
    testing::Values(
        PathCase{"file", "a.mp3", true},
        PathCase{"backslash_folders", "a\\b\\c.mp3", true},
        PathCase{"slash_folders", "a/b.mp3", true},
        PathCase{"non_ascii", "\xc3\xa9t\xc3\xa9/\xe6\xad\x8c.mp3", true},
        PathCase{"longest", std::string(16384, 'a'), true},
        PathCase{"empty", "", false},
        PathCase{"too_long", std::string(16385, 'a'), false},
        PathCase{"rooted_backslash", "\\a.mp3", false},
        PathCase{"rooted_slash", "/a.mp3", false},
        PathCase{"unc", "\\\\srv\\share\\a.mp3", false},
        PathCase{"drive_relative", "C:b.mp3", false},
        PathCase{"drive_absolute", "C:\\b.mp3", false},
        PathCase{"dot_piece", "a/./b.mp3", false},
        PathCase{"dot_dot_piece", "a\\..\\b.mp3", false},
        PathCase{"doubled_separator", "a//b.mp3", false},
        PathCase{"trailing_separator", "a/b.mp3/", false},
        PathCase{"maintenance_folder_any_case", ".usb-Velmarine-Maintenance\\x.mp3", false},
        PathCase{"maintenance_folder_deeper", "a\\.USB-VELMARINE-MAINTENANCE\\x.mp3", false},
        PathCase{"nul_byte", std::string("a\0b.mp3", 7), false}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vm::maintenance
