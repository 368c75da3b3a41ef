/*
 * Pins the exact output of the hashing, Unicode and JSON helpers with literal expected values.
 * Each group covers ordinary input first and then the edges: split input, ill-formed bytes, lone
 * surrogates, control characters and values that JSON cannot hold.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/sha256.h"
#include "base/unicode.h"

namespace vm {
namespace {

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Feeding "a" and then "bc" must equal hashing "abc" at once: the result may not depend on how
  // the input is divided.
  Sha256 split;
  split.update(std::string_view("a"));
  split.update(std::string_view("bc"));
  EXPECT_EQ(to_hex(split.finish()), sha256_hex("abc"));
}

struct LowerCase {
  const char* label;
  std::string input;
  std::string expected;
};

class UnicodeLower : public testing::TestWithParam<LowerCase> {};

TEST_P(UnicodeLower, FullDefaultMapping) {
  EXPECT_EQ(unicode_lower(GetParam().input), GetParam().expected);
}

// Lower-casing depends on context and can lengthen a text: a capital sigma at the end of a word
// takes its final form, and U+0130 grows from two bytes to three.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnicodeLower,
    testing::Values(LowerCase{"ascii", "Song.MP3", "song.mp3"},
                    LowerCase{"final_sigma", "ΟΔΟΣ", "οδος"},
                    LowerCase{"dotted_capital_i", "\u0130x", "i\u0307x"},
                    LowerCase{"cjk_unchanged", "歌曲", "歌曲"},
                    LowerCase{"ill_formed_becomes_replacement", "A\xff", "a\uFFFD"}),
    [](const auto& info) { return std::string(info.param.label); });

// Lengths count UTF-16 code units: U+1F3B5 lies above U+FFFF and takes a surrogate pair, hence 2,
// while "é" takes one unit despite its two UTF-8 bytes.
TEST(Unicode, Utf16LengthAndValidity) {
  EXPECT_EQ(utf16_length("abc"), 3u);
  EXPECT_EQ(utf16_length("\U0001F3B5"), 2u);
  EXPECT_EQ(utf16_length("é"), 1u);
  EXPECT_TRUE(is_valid_utf8("héllo"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // an encoded surrogate
  EXPECT_EQ(lossy_utf8("a\xffz"), "a\uFFFDz");
  // Built from single units, because a string literal cannot name a lone surrogate.
  const std::u16string lone = {u'a', char16_t(0xD800), u'b'};
  EXPECT_FALSE(is_valid_utf16(lone));
  EXPECT_EQ(utf16_to_utf8_lossy(lone), "a\uFFFDb");
  EXPECT_EQ(utf16_to_utf8_lossy(utf8_to_utf16("x\U0001F3B5")), "x\U0001F3B5");
}

TEST(Unicode, TrimsWhiteSpaceOfEveryKindAtBothEnds) {
  EXPECT_EQ(trim_unicode_white_space(" \t\r\n a b \n"), "a b");
  EXPECT_EQ(trim_unicode_white_space("\u3000\u00a0\u2028x\u0085\u202f"), "x");
  EXPECT_EQ(trim_unicode_white_space(" \n\u2003 "), "");
  EXPECT_EQ(trim_unicode_white_space(""), "");
  // A zero-width space is no white space; ill-formed bytes stay.
  EXPECT_EQ(trim_unicode_white_space("\u200bx "), "\u200bx");
  EXPECT_EQ(trim_unicode_white_space(" \xff "), "\xff");
}

TEST(Json, EscapesOnlyQuoteBackslashAndControls) {
  EXPECT_EQ(json_quote("a\"b\\c"), R"("a\"b\\c")");
  // 0x7f stays as it is, since only controls below 0x20 are escaped.
  EXPECT_EQ(json_quote(std::string("\b\t\n\f\r\x01\x1f\x7f", 8)), "\"\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\"");
  EXPECT_EQ(json_quote("歌/é"), "\"歌/é\"");
}

// "b" stays before "a" because insertion order is kept, and 180.0 keeps its fraction, so it reads
// back as a double.
TEST(Json, CompactAndPrettyForms) {
  Json doc;
  doc["b"] = 1;
  doc["a"] = Json::array();
  doc["n"] = nullptr;
  doc["d"] = 180.0;
  doc["e"] = 183.27;
  EXPECT_EQ(to_compact_json(doc), R"({"b":1,"a":[],"n":null,"d":180.0,"e":183.27})");
  Json nested;
  nested["files"] = Json::array({Json{{"k", "v"}}});
  EXPECT_EQ(to_pretty_json(nested), "{\n  \"files\": [\n    {\n      \"k\": \"v\"\n    }\n  ]\n}");
  EXPECT_EQ(to_compact_json(Json(std::numeric_limits<double>::infinity())), "null");
}

}  // namespace
}  // namespace vm
