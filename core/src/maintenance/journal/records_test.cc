/*
 * Checks the JSON writers against literal bytes, and the readers against input they must take or
 * refuse. A sample record and its literal text are shared: the writer must turn the one into the
 * other, and the parameterized tests change one spot of the text, then expect a matching record or
 * the refusal. Since the yardstick is literal text and not the writer's own output, a change of
 * form made in writer and reader alike still fails.
 */
#include "maintenance/journal/records.h"

#include <gtest/gtest.h>

#include <string>

namespace vm::maintenance {
namespace {

using namespace std::string_literals;

// Only the form of a digest matters here: 64 lower-case hexadecimal digits. It has to stay above
// kSampleText, which is built from it at start-up in order of definition.
const std::string kDigest(64, 'a');

Record sample_record() {
  Record record;
  record.format = 3;
  record.token = "18c2f-1f-0";
  record.root_identity = {2049, 7};
  Entry entry;
  // Each backslash is one byte in memory and two in the JSON text, so these paths exercise
  // escaping as well.
  entry.from = "a\\Song.mp3";
  entry.to = "a\\000001_JVX_Song.mp3";
  entry.temporary = "a\\.usb-velmarine-18c2f-1f-0-00000.tmp";
  entry.undo = "a\\.usb-velmarine-18c2f-1f-0-00000.undo";
  entry.base = "Song.mp3";
  entry.fingerprint = {{2049, 12}, 5, kDigest};
  record.entries.push_back(entry);
  return record;
}

// What record_to_json(sample_record()) must be, byte for byte.
const std::string kSampleText =
    R"({"format":3,"token":"18c2f-1f-0","root_identity":{"volume":2049,"index":7},)"
    R"("entries":[{"from":"a\\Song.mp3","to":"a\\000001_JVX_Song.mp3",)"
    R"("temporary":"a\\.usb-velmarine-18c2f-1f-0-00000.tmp",)"
    R"("undo":"a\\.usb-velmarine-18c2f-1f-0-00000.undo","base":"Song.mp3",)"
    R"("fingerprint":{"identity":{"volume":2049,"index":12},"size":5,"sha256":")" +
    kDigest + R"("}}]})";

const std::string kOwnerText =
    R"({"format":1,"root_identity":{"volume":0,"index":0},"original_selection":"/media/USB/Music"})";

TEST(RecordWriter, GoldenBytes) {
  EXPECT_EQ(record_to_json(sample_record()), kSampleText);

  // Format 1 and the identity 0, 0 come from the member defaults, so this comparison pins those
  // defaults too.
  Owner owner;
  owner.original_selection = "/media/USB/Music";
  EXPECT_EQ(owner_to_json(owner), kOwnerText);

  // A run without entries still writes the key with [], because the reader refuses a record that
  // lacks a key.
  Record empty = sample_record();
  empty.entries.clear();
  EXPECT_EQ(record_to_json(empty),
            R"({"format":3,"token":"18c2f-1f-0","root_identity":{"volume":2049,"index":7},"entries":[]})");
}

TEST(RecordWriter, EscapesOnlyQuoteBackslashAndControlBytes) {
  Owner owner;
  owner.original_selection = "q\"b\\t\tc\x01/\x7f\xc3\xa9\n";
  EXPECT_EQ(owner_to_json(owner),
            "{\"format\":1,\"root_identity\":{\"volume\":0,\"index\":0},"
            "\"original_selection\":\"q\\\"b\\\\t\\tc\\u0001/\x7f\xc3\xa9\\n\"}");
}

TEST(RecordReader, RoundTripsEveryRecord) {
  Record full = sample_record();
  full.entries.push_back(full.entries[0]);
  full.entries[1].from = "b/\xe6\xad\x8c.flac";
  // UINT64_MAX has no exact double, so a reader or writer that went through floating point would
  // change it and fail here.
  full.entries[1].fingerprint = {{UINT64_MAX, UINT64_MAX}, UINT64_MAX, kDigest};
  Record empty = sample_record();
  empty.entries.clear();
  for (const Record& record : {sample_record(), full, empty}) {
    const std::string text = record_to_json(record);
    auto read = record_from_json(text);
    ASSERT_TRUE(read.has_value()) << text;
    EXPECT_EQ(*read, record);
    // Goes back from the value to bytes, so reading a written file and writing it again must not
    // alter it.
    EXPECT_EQ(record_to_json(*read), text);
  }

  // The selection holds a backslash directly before a quote, where escaping the two in the wrong
  // order would give different text.
  Owner owner{1, {3, 4}, "/m\\\"x\""};
  auto read = owner_from_json(owner_to_json(owner));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, owner);
}

// A variant of the sample text: `find` replaced by `replace` (once).
struct Mutation {
  // Also serves as the test name through label(), so it may hold only letters, digits and
  // underscores and must be unique within its suite.
  const char* label;
  std::string find;
  std::string replace;
};

std::string mutate(const Mutation& m) {
  std::string text = kSampleText;
  // Finds the first match only. The sample has two identities on volume 2049, so a case has to
  // include index 7 or 12 to reach the one it means.
  const std::size_t at = text.find(m.find);
  EXPECT_NE(at, std::string::npos) << m.label;
  // ASSERT_NE cannot be used in a function that returns a value, so the run goes on after a failed
  // search; replace would throw for npos without this guard.
  if (at != std::string::npos) text.replace(at, m.find.size(), m.replace);
  return text;
}

std::string label(const testing::TestParamInfo<Mutation>& info) { return info.param.label; }

class RecordReaderAccepts : public testing::TestWithParam<Mutation> {};

TEST_P(RecordReaderAccepts, SameRecord) {
  const std::string text = mutate(GetParam());
  auto read = record_from_json(text);
  ASSERT_TRUE(read.has_value()) << text;
  Record expected = sample_record();
  // These two cases change a value and not just its spelling, so the expected record changes with
  // them. The label is wrapped in a string because comparing two char pointers would compare
  // addresses.
  if (std::string(GetParam().label) == "size_zero") expected.entries[0].fingerprint.size = 0;
  if (std::string(GetParam().label) == "size_max") expected.entries[0].fingerprint.size = UINT64_MAX;
  EXPECT_EQ(*read, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordReaderAccepts,
    testing::Values(
        Mutation{"keys_in_another_order", R"({"volume":2049,"index":7})", R"({"index":7,"volume":2049})"},
        Mutation{"record_keys_reordered", R"({"format":3,"token":"18c2f-1f-0",)",
                 R"({"token":"18c2f-1f-0","format":3,)"},
        Mutation{"escaped_letter_in_key", R"("token")", R"("t\u006fken")"},
        Mutation{"identity_as_array", R"({"volume":2049,"index":12})", "[2049,12]"},
        Mutation{"fingerprint_as_array",
                 R"({"identity":{"volume":2049,"index":12},"size":5,"sha256":")" + kDigest + R"("})",
                 R"([[2049,12],5,")" + kDigest + R"("])"},
        Mutation{"white_space_everywhere", R"({"format":3,)", " \t\r\n{ \"format\" :\n3 ,\t"},
        Mutation{"trailing_line_feed_and_spaces", "}]}", "}]}\n  \r\n"},
        Mutation{"size_zero", R"("size":5)", R"("size":0)"},
        Mutation{"size_max", R"("size":5)", R"("size":18446744073709551615)"}),
    label);

TEST(RecordReader, EscapedSolidusDecodes) {
  auto read = record_from_json(mutate({"x", R"("base":"Song.mp3")", R"("base":"S\/\u00e9\ud834\udd1e")"}));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->entries[0].base, "S/\xc3\xa9\xf0\x9d\x84\x9e");
}

class RecordReaderRefuses : public testing::TestWithParam<Mutation> {};

TEST_P(RecordReaderRefuses, AsInvalidRecord) {
  const std::string text = mutate(GetParam());
  auto read = record_from_json(text);
  ASSERT_FALSE(read.has_value()) << text;
  EXPECT_EQ(read.error().message, "maintenance:invalidRecord");
}

// The number cases sit at the edges: 18446744073709551616 is one more than 64 bits hold,
// 4294967296 one more than 32 bits hold, and -0, 5.0 and 5e0 are whole numbers not in plain
// decimal. Bytes ed a0 80 encode a surrogate, and c0 af is a two-byte spelling of the slash. The s
// suffix on the NUL cases keeps the bytes after the NUL; without it "}]}\0garbage" would shrink to
// "}]}" and leave the sample unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordReaderRefuses,
    testing::Values(
        Mutation{"unknown_key", R"("size":5,)", R"("size":5,"mtime":1,)"},
        Mutation{"unknown_top_level_key", R"({"format":3,)", R"({"format":3,"extra":null,)"},
        Mutation{"repeated_key", R"("size":5,)", R"("size":5,"size":5,)"},
        Mutation{"missing_key", R"("base":"Song.mp3",)", ""},
        Mutation{"key_differs_in_case", R"("token")", R"("Token")"},
        Mutation{"string_for_integer", R"("size":5)", R"("size":"5")"},
        Mutation{"integer_for_string", R"("token":"18c2f-1f-0")", R"("token":18)"},
        Mutation{"null_member", R"("token":"18c2f-1f-0")", R"("token":null)"},
        Mutation{"boolean_member", R"("size":5)", R"("size":true)"},
        Mutation{"negative_number", R"("size":5)", R"("size":-5)"},
        Mutation{"negative_zero", R"("size":5)", R"("size":-0)"},
        Mutation{"fraction", R"("size":5)", R"("size":5.0)"},
        Mutation{"exponent", R"("size":5)", R"("size":5e0)"},
        Mutation{"leading_zero", R"("size":5)", R"("size":05)"},
        Mutation{"beyond_64_bits", R"("size":5)", R"("size":18446744073709551616)"},
        Mutation{"format_beyond_32_bits", R"("format":3)", R"("format":4294967296)"},
        Mutation{"identity_array_too_short", R"({"volume":2049,"index":12})", "[2049]"},
        Mutation{"identity_array_too_long", R"({"volume":2049,"index":12})", "[2049,12,0]"},
        Mutation{"record_as_string", R"({"volume":2049,"index":12})", R"("2049:12")"},
        Mutation{"record_as_null", R"({"volume":2049,"index":12})", "null"},
        Mutation{"entries_as_object", R"("entries":[)", R"("entries":{"x":)"},
        Mutation{"entries_as_null", R"("entries":[{)", R"("entries":null,"x":[{)"},
        Mutation{"undefined_escape", R"("base":"Song.mp3")", R"("base":"Song\x.mp3")"},
        Mutation{"lone_high_surrogate_escape", R"("base":"Song.mp3")", R"("base":"\ud834.mp3")"},
        Mutation{"lone_low_surrogate_escape", R"("base":"Song.mp3")", R"("base":"\udd1e.mp3")"},
        Mutation{"raw_control_byte", R"("base":"Song.mp3")", "\"base\":\"So\x01ng.mp3\""},
        Mutation{"raw_tab_in_string", R"("base":"Song.mp3")", "\"base\":\"So\tng.mp3\""},
        Mutation{"bytes_not_utf8", R"("base":"Song.mp3")", "\"base\":\"So\xffng.mp3\""},
        Mutation{"encoded_surrogate_bytes", R"("base":"Song.mp3")", "\"base\":\"\xed\xa0\x80.mp3\""},
        Mutation{"overlong_utf8", R"("base":"Song.mp3")", "\"base\":\"\xc0\xaf.mp3\""},
        Mutation{"trailing_data", "}]}", "}]}x"},
        Mutation{"second_value", "}]}", "}]} {}"},
        Mutation{"trailing_comma", R"("size":5,"sha256")", R"("size":5,,"sha256")"},
        Mutation{"comma_before_brace", "}]}", "},]}"},
        Mutation{"comment", R"({"format":3,)", R"({/*c*/"format":3,)"},
        Mutation{"unquoted_key", R"("format":3)", R"(format:3)"},
        Mutation{"form_feed_as_white_space", R"({"format":3,)", "{\f\"format\":3,"},
        Mutation{"truncated", "}]}", "}]"},
        Mutation{"byte_order_mark", R"({"format":3,)", "\xEF\xBB\xBF{\"format\":3,"},
        // The parser alone would take a raw NUL for the end of the input.
        Mutation{"nul_then_garbage", "}]}", "}]}\0garbage"s},
        Mutation{"nul_then_a_second_record", "}]}", "}]}\0{}"s},
        Mutation{"nul_alone_after_record", "}]}", "}]}\0"s},
        Mutation{"nul_in_white_space", R"({"format":3,)", "{\0\"format\":3,"s},
        Mutation{"raw_nul_in_string", R"("base":"Song.mp3")", "\"base\":\"So\0ng.mp3\""s}),
    label);

TEST(RecordReader, RefusesInputThatIsNotOneRecord) {
  // The empty array and object are valid JSON but lack the members. The long run of '[' would nest
  // 100,000 levels deep and must come back as an ordinary refusal, not exhaust the stack.
  for (std::string text : {std::string(), std::string(" \n\t"), std::string("[]"), std::string("null"),
                           std::string("{}"), std::string(100'000, '['), std::string(100'000, '{')}) {
    auto read = record_from_json(text);
    ASSERT_FALSE(read.has_value()) << text.substr(0, 20);
    EXPECT_EQ(read.error().message, "maintenance:invalidRecord");
  }
}

TEST(OwnerReader, RefusesExtraMissingAndMistypedMembers) {
  // The unchanged text has to be accepted first, or the refusals below could pass for an unrelated
  // reason.
  ASSERT_TRUE(owner_from_json(kOwnerText).has_value());
  // In turn: a missing key, an extra key, an array one value short, and an array where a string
  // belongs. The [0,0] identities are the accepted array form, so they are not what is refused.
  for (const std::string& text : {
           std::string(R"({"format":1,"root_identity":{"volume":0,"index":0}})"),
           std::string(R"({"format":1,"root_identity":[0,0],"original_selection":"x","x":1})"),
           std::string(R"([1,[0,0]])"),
           std::string(R"({"format":1,"root_identity":[0,0],"original_selection":["x"]})"),
       }) {
    EXPECT_FALSE(owner_from_json(text).has_value()) << text;
  }
  // With the s suffix one NUL byte really is appended; a plain "\0" would add nothing.
  EXPECT_FALSE(owner_from_json(kOwnerText + "\0"s + "anything").has_value());
  auto array_form = owner_from_json(R"([1,[5,6],"/x"])");
  ASSERT_TRUE(array_form.has_value());
  // The outer parentheses keep the macro from splitting the braced value at its commas.
  EXPECT_EQ(*array_form, (Owner{1, {5, 6}, "/x"}));
}

}  // namespace
}  // namespace vm::maintenance
