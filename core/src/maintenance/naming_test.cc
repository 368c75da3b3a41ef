/*
 * Checks the three numbering schemes through numbered_name, and the two hidden names directly. One
 * parameterized test serves successes and refusals alike: it compares either the name or the error
 * text with a single expected string. The functions are pure, so the cases need no files and can
 * run in any order.
 */
#include "maintenance/naming.h"

#include <gtest/gtest.h>

#include <string>

namespace vm::maintenance {
namespace {

struct NameCase {
  const char* label;
  std::uint32_t format;
  std::string base;
  std::uint64_t index;
  std::uint64_t count;
  std::string expected;  // the name, or the error text
};

class NumberedName : public testing::TestWithParam<NameCase> {};

TEST_P(NumberedName, FormsTheSchemesName) {
  const NameCase& c = GetParam();
  auto name = numbered_name(c.format, c.base, c.index, c.count);
  EXPECT_EQ(name ? *name : name.error().message, c.expected);
}

// With ".mp3" this base is exactly 240 units, so it would fit alone; the 11 units of "000001_JVX_"
// bring it to 251 and cause the refusal.
const std::string kLong236(236, 'x');

// The scheme 1 width follows `count`, not the entry's number: entry 0 of 10000 becomes "00001".
// The longest accepted name is 11 + 225 + 4 = 240 units.
INSTANTIATE_TEST_SUITE_P(
    Schemes, NumberedName,
    testing::Values(
        NameCase{"dash_pads_to_four_digits", 1, "Song.mp3", 0, 12, "0001 - Song.mp3"},
        NameCase{"dash_three_entries_still_four", 1, "a.mp3", 2, 3, "0003 - a.mp3"},
        NameCase{"dash_9999_entries", 1, "a.mp3", 9998, 9999, "9999 - a.mp3"},
        NameCase{"dash_10000_entries_widen", 1, "a.mp3", 0, 10000, "00001 - a.mp3"},
        NameCase{"dash_10000th_entry", 1, "a.mp3", 9999, 10000, "10000 - a.mp3"},
        NameCase{"dash_keeps_base_unchanged", 1, "000003_JVX_a.mp3", 0, 1, "0001 - 000003_JVX_a.mp3"},
        NameCase{"legacy_capital_prefix_removed", 2, "JVX_000009_XVJ_Song.mp3", 0, 1, "jvx_000001_xvj_Song.mp3"},
        NameCase{"legacy_repeated_prefixes_removed", 2, "jvx_000001_xvj_jvx_000002_xvj_a.mp3", 2, 3,
                 "jvx_000003_xvj_a.mp3"},
        NameCase{"legacy_keeps_numbered_prefix", 2, "000002_JVX_a.mp3", 0, 1, "jvx_000001_xvj_000002_JVX_a.mp3"},
        NameCase{"legacy_bare_prefix_kept", 2, "jvx_000003_xvj_", 0, 1, "jvx_000001_xvj_jvx_000003_xvj_"},
        NameCase{"prefixed_strips_both_forms", 3, "000007_JVX_jvx_000003_xvj_Song.mp3", 0, 1, "000001_JVX_Song.mp3"},
        NameCase{"prefixed_bare_prefix_kept", 3, "000001_JVX_", 0, 1, "000001_JVX_000001_JVX_"},
        NameCase{"prefixed_number_beyond_width", 3, "a.mp3", 999999, 1000000, "1000000_JVX_a.mp3"},
        NameCase{"prefixed_over_240_units_refused", 3, kLong236 + ".mp3", 0, 1, "maintenance:nameTooLong"},
        NameCase{"prefixed_240_units_fit", 3, std::string(225, 'x') + ".mp3", 0, 1,
                 "000001_JVX_" + std::string(225, 'x') + ".mp3"},
        NameCase{"dash_trailing_dot_refused", 1, "a.", 0, 1, "maintenance:nameTooLong"},
        NameCase{"legacy_forbidden_char_refused", 2, "a|b.mp3", 0, 1, "maintenance:nameTooLong"},
        NameCase{"format_zero", 0, "a.mp3", 0, 1, "maintenance:invalidRecord"},
        NameCase{"format_four", 4, "a.mp3", 0, 1, "maintenance:invalidRecord"}),
    [](const auto& info) { return std::string(info.param.label); });

// The hidden names print the index as it is, without the + 1 of the visible names. Five digits are
// a minimum: 7 is padded to "00007", while 123456 keeps its six digits.
TEST(HiddenNames, CarryTokenAndFiveDigitIndex) {
  EXPECT_EQ(temporary_name("18c2f-1f-0", 7), ".usb-velmarine-18c2f-1f-0-00007.tmp");
  EXPECT_EQ(undo_name("18c2f-1f-0", 12345), ".usb-velmarine-18c2f-1f-0-12345.undo");
  EXPECT_EQ(undo_name("a", 123456), ".usb-velmarine-a-123456.undo");
}

}  // namespace
}  // namespace vm::maintenance
