/*
 * Pins the text form of journal events from both sides: the exact bytes the writer gives, and
 * which lines the reader takes or refuses. Each golden case goes through event_to_json, then
 * parse_event_line, then event_to_json again, so a change on one side alone shows up. The accepted
 * and refused tables then feed hand-written lines to the reader, many of them made from one good
 * Done line by a single replacement. A refused line must give the invalidRecord text whatever is
 * wrong with it.
 */
#include "maintenance/journal/events.h"

#include <gtest/gtest.h>

#include <string>

namespace vm::maintenance {
namespace {

using namespace std::string_literals;

const std::string kDigest(64, 'b');
const Fingerprint kPrint{{2049, 12}, 5, kDigest};
// kPrint spelled out by hand rather than by the writer, so the expected bytes do not depend on the
// code under test. The two must change together: volume 2049, index 12, size 5.
const std::string kPrintText =
    R"({"identity":{"volume":2049,"index":12},"size":5,"sha256":")" + kDigest + R"("})";

// An event and the exact bytes expected for it, without a line feed; the test adds that before it
// reads the text back.
struct Golden {
  const char* label;
  Event event;
  std::string text;
};

class EventText : public testing::TestWithParam<Golden> {};

TEST_P(EventText, WritesGoldenBytesAndReadsBack) {
  const Golden& g = GetParam();
  EXPECT_EQ(event_to_json(g.event), g.text);
  auto read = parse_event_line(g.text + "\n");
  ASSERT_TRUE(read.has_value()) << g.text;
  EXPECT_EQ(*read, g.event);
  // Written again from what was read, so that a value lost or altered by the reader cannot hide
  // behind an equality that overlooks it.
  EXPECT_EQ(event_to_json(*read), g.text);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, EventText,
    testing::Values(
        Golden{"intent", Intent{3, "a\\Song.mp3", "a\\.usb-velmarine-1-2-3-00003.tmp", kPrint},
               R"({"event":"Intent","index":3,"from":"a\\Song.mp3","to":"a\\.usb-velmarine-1-2-3-00003.tmp","fingerprint":)" +
                   kPrintText + "}"},
        Golden{"done", Done{0, kPrint}, R"({"event":"Done","index":0,"fingerprint":)" + kPrintText + "}"},
        Golden{"resolved", Resolved{18446744073709551615u, "x/\"q\"\t\xc3\xa9", kPrint},
               R"({"event":"Resolved","index":18446744073709551615,"path":"x/\"q\"\t)"
               "\xc3\xa9"
               R"(","fingerprint":)" +
                   kPrintText + "}"},
        Golden{"complete", Complete{}, R"({"event":"Complete"})"},
        Golden{"restoring", Restoring{}, R"({"event":"Restoring"})"},
        Golden{"restored", Restored{}, R"({"event":"Restored"})"}),
    [](const auto& info) { return std::string(info.param.label); });

// The label becomes part of the test's name, so it may hold only letters, digits and underscores
// and must not repeat within its table.
struct Line {
  const char* label;
  std::string text;
};

std::string line_label(const testing::TestParamInfo<Line>& info) { return info.param.label; }

// The good line that the refused cases alter in one place; without an alteration it would be read
// as a Done.
const std::string kDone = R"({"event":"Done","index":1,"fingerprint":)" + kPrintText + "}";

class EventLineAccepted : public testing::TestWithParam<Line> {};

TEST_P(EventLineAccepted, Reads) {
  EXPECT_TRUE(parse_event_line(GetParam().text).has_value()) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EventLineAccepted,
    testing::Values(
        Line{"complete_crlf", "{\"event\":\"Complete\"}\r\n"},
        Line{"complete_no_line_feed", R"({"event":"Complete"})"},
        Line{"leading_white_space", " \t{\"event\":\"Restored\"}\n"},
        Line{"complete_extra_keys_any_value",
             R"({"index":-1.5e3,"event":"Complete","x":{"y":[null,true,"z",{"w":{}}]},"x":2})"},
        Line{"restoring_extra_fingerprint_wrong_type", R"({"event":"Restoring","fingerprint":"none"})"},
        Line{"done_index_before_tag", R"({"index":1,"fingerprint":)" + kPrintText + R"(,"event":"Done"})"},
        Line{"escaped_tag_and_key", R"({"\u0065vent":"D\u006fne","index":1,"fingerprint":)" + kPrintText + "}"},
        Line{"fingerprint_as_array", R"({"event":"Done","index":1,"fingerprint":[[2049,12],5,")" + kDigest + R"("]})"},
        Line{"index_max", R"({"event":"Done","index":18446744073709551615,"fingerprint":)" + kPrintText + "}"}),
    line_label);

class EventLineRefused : public testing::TestWithParam<Line> {};

TEST_P(EventLineRefused, AsInvalidRecord) {
  auto read = parse_event_line(GetParam().text);
  // Cut to 120 bytes because the deeply nested cases are over 200,000 bytes long.
  ASSERT_FALSE(read.has_value()) << GetParam().text.substr(0, 120);
  EXPECT_EQ(read.error().message, "maintenance:invalidRecord");
}

// Replaces the first match only. In kDone the text "index":1 also begins the identity's
// "index":12, but the event's own index comes first and is the one changed. The text to find must
// occur: otherwise find gives npos and replace throws std::out_of_range.
std::string with(std::string text, const std::string& find, const std::string& replace) {
  text.replace(text.find(find), find.size(), replace);
  return text;
}

// 18446744073709551616 is 2^64, one more than an index can hold, and -0 is refused although it
// equals 0. A Done may not carry an extra key, unlike a Complete, yet what a Complete ignores must
// still be well-formed JSON in valid UTF-8. The NUL cases need the s suffix: without it the string
// would end at the first NUL and the bytes after it would not be tested.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventLineRefused,
    testing::Values(
        Line{"done_extra_key", with(kDone, R"("index":1,)", R"("index":1,"path":"a",)")},
        Line{"done_without_fingerprint", R"({"event":"Done","index":1})"},
        Line{"done_index_twice", with(kDone, R"("index":1,)", R"("index":1,"index":1,)")},
        Line{"tag_twice", R"({"event":"Complete","event":"Complete"})"},
        Line{"tag_lower_case", with(kDone, R"("Done")", R"("done")")},
        Line{"tag_number", R"({"event":3})"},
        Line{"tag_object", R"({"event":{"x":1}})"},
        Line{"tag_unknown", R"({"event":"Started"})"},
        Line{"tag_missing", R"({"index":1})"},
        Line{"tag_not_at_top_level", R"({"x":{"event":"Complete"}})"},
        Line{"index_negative", with(kDone, R"("index":1)", R"("index":-1)")},
        Line{"index_negative_zero", with(kDone, R"("index":1)", R"("index":-0)")},
        Line{"index_fraction", with(kDone, R"("index":1)", R"("index":1.0)")},
        Line{"index_exponent", with(kDone, R"("index":1)", R"("index":1e3)")},
        Line{"index_beyond_64_bits", with(kDone, R"("index":1)", R"("index":18446744073709551616)")},
        Line{"index_in_quotes", with(kDone, R"("index":1)", R"("index":"1")")},
        Line{"path_null", R"({"event":"Resolved","index":0,"path":null,"fingerprint":)" + kPrintText + "}"},
        Line{"fingerprint_extra_key", with(kDone, R"("size":5)", R"("size":5,"mode":1)")},
        Line{"fingerprint_size_negative", with(kDone, R"("size":5)", R"("size":-5)")},
        Line{"only_line_feed", "\n"},
        Line{"empty", ""},
        Line{"two_objects", "{\"event\":\"Complete\"}{\"event\":\"Complete\"}\n"},
        Line{"trailing_byte", "{\"event\":\"Complete\"}x\n"},
        Line{"array_at_top", R"(["Complete"])"},
        Line{"string_at_top", R"("Complete")"},
        Line{"complete_with_malformed_extra", R"({"event":"Complete","x":[1,]})"},
        Line{"complete_with_bad_escape", R"({"event":"Complete","x":"\q"})"},
        Line{"complete_with_lone_surrogate", R"({"event":"Complete","x":"\ud800"})"},
        Line{"complete_with_raw_control_byte", "{\"event\":\"Complete\",\"x\":\"\x1f\"}"},
        Line{"complete_with_bytes_not_utf8", "{\"event\":\"Complete\",\"x\":\"\xfe\"}"},
        Line{"byte_order_mark", "\xEF\xBB\xBF{\"event\":\"Complete\"}"},
        Line{"truncated", R"({"event":"Complete")"},
        Line{"nul_then_garbage", "{\"event\":\"Complete\"}\0garbage\n"s},
        Line{"nul_alone_after_object", kDone + "\0\n"s},
        Line{"raw_nul_in_ignored_member", "{\"event\":\"Complete\",\"x\":\"\0\"}"s},
        // Input from a drive may nest an ignored value arbitrarily deep.
        Line{"nested_100000_deep",
             R"({"event":"Complete","x":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}"},
        Line{"nested_objects_100000_deep", [] {
               // Opens 100,000 objects, puts 0 in the innermost and closes them again. The result
               // is well-formed JSON, so this is not one more case of broken syntax.
               std::string text = R"({"event":"Complete","x":)";
               for (int i = 0; i < 100'000; ++i) text += R"({"a":)";
               text += "0";
               text += std::string(100'000, '}');
               return text + "}";
             }()}),
    line_label);

// The C++ literal "a\\b.mp3" holds one backslash, while the raw literal searched for holds two, as
// JSON needs.
TEST(EventLine, BackslashPathIsWrittenDoubledAndReadsBack) {
  const Event event = Intent{0, "a\\b.mp3", "a\\c.mp3", kPrint};
  const std::string text = event_to_json(event);
  EXPECT_NE(text.find(R"("from":"a\\b.mp3")"), std::string::npos) << text;
  auto read = parse_event_line(text + "\n");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(std::get<Intent>(*read).from, "a\\b.mp3");
}

}  // namespace
}  // namespace vm::maintenance
