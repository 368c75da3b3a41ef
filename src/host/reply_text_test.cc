#include "reply_text.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace vm::host {
namespace {

// A JSON object holding `text` (its bytes as they are) among enough ASCII
// to pass the one-in-ten rule.
std::string padded(const std::string& text) {
  return R"({"fileName":")" + text + R"(","relativePath":")" + std::string(60, 'a') + R"("})";
}

TEST(AsciiJson, EscapesFewNonAsciiCharactersAndParsesBackToTheSameValue) {
  // A BMP character, one beyond it (a surrogate pair), and a two-byte one.
  const std::string json = padded("河流 🎵 é.mp3");
  auto escaped = ascii_json(json);
  ASSERT_TRUE(escaped.has_value());
  EXPECT_NE(escaped->find(R"(\u6cb3\u6d41 \ud83c\udfb5 \u00e9.mp3)"), std::string::npos) << *escaped;
  for (unsigned char c : *escaped) EXPECT_LT(c, 0x80);
  EXPECT_EQ(vm::Json::parse(*escaped), vm::Json::parse(json));
}

struct Unchanged {
  const char* label;
  std::string json;
};

class AsciiJsonUnchanged : public testing::TestWithParam<Unchanged> {};

TEST_P(AsciiJsonUnchanged, IsSentAsItIs) { EXPECT_EQ(ascii_json(GetParam().json), std::nullopt); }

INSTANTIATE_TEST_SUITE_P(
    Texts, AsciiJsonUnchanged,
    testing::Values(Unchanged{"ascii_already", padded("Track 01.mp3")},
                    Unchanged{"mostly_chinese", vm::to_compact_json(vm::Json{{"t", "周杰伦的歌曲专辑河流夜曲晴天"}})},
                    Unchanged{"stray_continuation_byte", padded("a\x80" "b")},
                    Unchanged{"overlong_slash", padded("a\xc0\xaf" "b")},
                    Unchanged{"encoded_surrogate", padded("a\xed\xa0\x80" "b")},
                    Unchanged{"cut_sequence", padded("a\xe6\xb2")}),
    [](const testing::TestParamInfo<Unchanged>& info) { return std::string(info.param.label); });

TEST(AsciiJson, EscapesUpToOneCharacterInTen) {
  // The quotes count as ASCII: "\"" + 7 letters + "\"" is nine, beside one "é".
  EXPECT_TRUE(ascii_json("\"abcdefgé\"").has_value());
  EXPECT_FALSE(ascii_json("\"abcdefé\"").has_value());
}

}  // namespace
}  // namespace vm::host
