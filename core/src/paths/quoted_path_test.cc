#include "paths/quoted_path.h"

#include <gtest/gtest.h>

#include <string>

#include "base/unicode.h"

namespace vm::paths {
namespace {

struct QuoteCase {
  const char* label;
  std::string path;
  std::string quoted;
  friend std::ostream& operator<<(std::ostream& os, const QuoteCase& c) { return os << c.label; }
};

class QuotedPathShort : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuotedPathShort, IsTheWholeTextWithControlCharactersEscaped) {
  EXPECT_EQ(quoted_path(GetParam().path), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, QuotedPathShort,
    testing::Values(
        QuoteCase{"plain", "/media/you/USB/Música/01 曲.mp3", "/media/you/USB/Música/01 曲.mp3"},
        QuoteCase{"nul", std::string("/tmp/a\0b", 8), "/tmp/a\\u0000b"},
        QuoteCase{"bel_esc_del", "/tmp/\a\x1b[31m\x7f", "/tmp/\\u0007\\u001b[31m\\u007f"},
        QuoteCase{"line_breaks", "/a\nb\rc\td", "/a\\u000ab\\u000dc\\u0009d"},
        QuoteCase{"c1", "/a\u0085b\u009fc", "/a\\u0085b\\u009fc"},
        // U+00A0 follows C1 and is shown as it is.
        QuoteCase{"after_c1", "/a\u00a0b", "/a\u00a0b"},
        // Characters that reorder or break the text around them.
        QuoteCase{"directional_marks", "/a\u200e\u200fb", "/a\\u200e\\u200fb"},
        QuoteCase{"embeddings_and_overrides", "/\u202a\u202b\u202c\u202d\u202e3pm.exe",
                  "/\\u202a\\u202b\\u202c\\u202d\\u202e3pm.exe"},
        QuoteCase{"isolates", "/\u2066\u2067\u2068\u2069x", "/\\u2066\\u2067\\u2068\\u2069x"},
        QuoteCase{"line_and_paragraph_separators", "/a\u2028b\u2029c", "/a\\u2028b\\u2029c"},
        // Their neighbours are shown as they are: the zero-width joiner of
        // emoji, the hyphenation point, the narrow no-break space, and the
        // characters just outside the isolates.
        QuoteCase{"beside_the_layout_characters", "/a\u200d\u2027\u202f\u2065\u206ab",
                  "/a\u200d\u2027\u202f\u2065\u206ab"},
        // The UTF-8 form of a lone surrogate (U+D800) is ill-formed: each of
        // its bytes becomes U+FFFD, as display_path shows it.
        QuoteCase{"lone_surrogate", "/tmp/a\xed\xa0\x80z", "/tmp/a\uFFFD\uFFFD\uFFFDz"},
        QuoteCase{"stray_byte", "/m/a\xff.mp3", "/m/a\uFFFD.mp3"},
        QuoteCase{"at_the_bound", "/" + std::string(kQuotedWholeBytes - 1, 'x'),
                  "/" + std::string(kQuotedWholeBytes - 1, 'x')}),
    [](const auto& info) { return std::string(info.param.label); });

// The start and the end of `text` around the elision, each of at most
// kQuotedEndBytes bytes.
void expect_cut(const std::string& quoted, std::string_view start, std::string_view end) {
  SCOPED_TRACE(quoted.substr(0, 80));
  const std::size_t elision = quoted.find(kQuotedElision);
  ASSERT_NE(elision, std::string::npos);
  EXPECT_TRUE(is_valid_utf8(quoted));
  EXPECT_LE(elision, kQuotedEndBytes);
  EXPECT_LE(quoted.size() - elision - kQuotedElision.size(), kQuotedEndBytes);
  EXPECT_TRUE(quoted.starts_with(start));
  EXPECT_TRUE(quoted.ends_with(end));
}

TEST(QuotedPathLong, OneLongNameKeepsItsStartAndEnd) {
  // "/" and one name of 10,000,000 bytes: the quote stays small.
  std::string path = "/" + std::string(10'000'000, 'n');
  path.replace(1, 5, "start");
  path.replace(path.size() - 3, 3, "end");
  const std::string quoted = quoted_path(path);
  expect_cut(quoted, "/start", "end");
  EXPECT_EQ(quoted,
            "/start" + std::string(kQuotedEndBytes - 6, 'n') + "…" + std::string(kQuotedEndBytes - 3, 'n') + "end");
}

TEST(QuotedPathLong, OneByteOverTheBoundIsCut) {
  const std::string path = "/" + std::string(kQuotedWholeBytes, 'x');
  const std::string quoted = quoted_path(path);
  expect_cut(quoted, "/xxx", "xxx");
  EXPECT_EQ(quoted.size(), 2 * kQuotedEndBytes + kQuotedElision.size());
}

TEST(QuotedPathLong, ManyComponentsAreCutBetweenWholeCharacters) {
  // Three-byte characters whose boundaries do not meet the cut: no
  // character is shown broken at either end.
  std::string path;
  for (int i = 0; i < 2'000; ++i) path += "/曲";
  const std::string quoted = quoted_path(path);
  expect_cut(quoted, "/曲/曲", "/曲/曲");
  EXPECT_EQ(quoted.find("\uFFFD"), std::string::npos);
}

TEST(QuotedPathLong, EscapesAreNeverCutAndCountTowardsTheBound) {
  // 300 NULs are 300 bytes, but 1,800 when shown: cut like a long text,
  // between whole escapes.
  const std::string path = "/a" + std::string(300, '\0') + "z";
  const std::string quoted = quoted_path(path);
  expect_cut(quoted, "/a\\u0000", "\\u0000z");
  const std::size_t elision = quoted.find(kQuotedElision);
  EXPECT_EQ((elision - 2) % 6, 0u) << "the start ends after a whole escape";
  EXPECT_EQ((quoted.size() - elision - kQuotedElision.size() - 1) % 6, 0u) << "the end begins with a whole escape";

  // A long text with control characters at both cuts.
  const std::string controls = "/" + std::string(5'000, '\x1b');
  const std::string long_quoted = quoted_path(controls);
  expect_cut(long_quoted, "/\\u001b", "\\u001b");

  // And with overrides, three bytes each and six when shown.
  std::string overrides = "/";
  for (int i = 0; i < 2'000; ++i) overrides += "\u202e";
  expect_cut(quoted_path(overrides), "/\\u202e", "\\u202e");
}

TEST(QuotedPathLong, IllFormedBytesAtTheCutsStayReplacementCharacters) {
  const std::string path = "/" + std::string(3'000, '\xff');
  const std::string quoted = quoted_path(path);
  expect_cut(quoted, "/\uFFFD", "\uFFFD");
}

}  // namespace
}  // namespace vm::paths
