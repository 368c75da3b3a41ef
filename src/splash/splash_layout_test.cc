/*
 * Checks the decisions behind the splash window without opening a display: where it goes, how
 * large it is, which text it shows and when, and what a close request does. Most tests are tables:
 * a case struct holds the inputs and the exact result, a TEST_P body makes one call, and an
 * INSTANTIATE block supplies the rows. The schedule is also run as a polling loop that carries
 * state from call to call, as the window's own loop does.
 */
#include "splash_layout.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vm::splash {
namespace {

using std::chrono::milliseconds;

constexpr Rect kFullHd{0, 0, 1920, 1080};

struct GeometryCase {
  // Becomes the end of the test's name, so it must be unique within its table and use only
  // letters, digits and underscores.
  std::string label;
  // Null stands for a resource that is not set, which is what XGetDefault returns then.
  const char* xft_dpi;
  Rect screen;
  SplashGeometry expected;
};

class GeometryTest : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(GeometryTest, ScalesByDpiAndCentresOnTheScreen) {
  const auto& param = GetParam();
  EXPECT_EQ(splash_geometry(splash_dpi(param.xft_dpi), param.screen), param.expected);
}

// Sizes scale from 96 DPI with fractions cut, and the position is centred afterwards. At 120 DPI
// the height is 230 * 1.25 = 287.5, cut to 287, and y is (1080 - 287) / 2 = 396. The font size is
// not the 96 DPI result multiplied: 16 becomes 33 at 192 DPI, not 32. An axis on which the window
// does not fit starts at the monitor's own edge, not before it, while the other axis is still
// centred.
INSTANTIATE_TEST_SUITE_P(
    Screens, GeometryTest,
    ::testing::Values(
        GeometryCase{"unset_is_96", nullptr, kFullHd, {{710, 425, 500, 230}, {18, 28, 450, 150}, 16}},
        GeometryCase{"dpi_72_is_raised_to_96", "72", kFullHd, {{710, 425, 500, 230}, {18, 28, 450, 150}, 16}},
        GeometryCase{"dpi_96", "96", kFullHd, {{710, 425, 500, 230}, {18, 28, 450, 150}, 16}},
        GeometryCase{"dpi_120", "120", kFullHd, {{647, 396, 625, 287}, {22, 35, 562, 187}, 20}},
        GeometryCase{"dpi_144", "144", kFullHd, {{585, 367, 750, 345}, {27, 42, 675, 225}, 24}},
        GeometryCase{"dpi_192", "192", kFullHd, {{460, 310, 1000, 460}, {36, 56, 900, 300}, 33}},
        GeometryCase{"screen_smaller_than_the_window", "96", {0, 0, 400, 200},
                     {{0, 0, 500, 230}, {18, 28, 450, 150}, 16}},
        GeometryCase{"screen_only_narrower", "192", {0, 0, 800, 1080},
                     {{0, 310, 1000, 460}, {36, 56, 900, 300}, 33}},
        GeometryCase{"second_monitor_right_of_the_first", "96", {1920, 0, 1280, 1024},
                     {{2310, 397, 500, 230}, {18, 28, 450, 150}, 16}},
        GeometryCase{"small_monitor_keeps_its_own_edge", "96", {1920, 100, 300, 100},
                     {{1920, 100, 500, 230}, {18, 28, 450, 150}, 16}}),
    [](const auto& info) { return info.param.label; });

struct DpiCase {
  std::string label;
  const char* xft_dpi;
  int expected;
};

class DpiTest : public ::testing::TestWithParam<DpiCase> {};

TEST_P(DpiTest, ReadsTheWholePartWithinBounds) { EXPECT_EQ(splash_dpi(GetParam().xft_dpi), GetParam().expected); }

// Infinity gives the default 96 but a huge finite number gives the cap 960, so the two must be
// told apart before the cap is applied.
INSTANTIATE_TEST_SUITE_P(Resources, DpiTest,
                         ::testing::Values(DpiCase{"unset", nullptr, 96}, DpiCase{"empty", "", 96},
                                           DpiCase{"not_a_number", "large", 96}, DpiCase{"negative", "-120", 96},
                                           DpiCase{"below_96", "95", 96}, DpiCase{"fraction_cut", "144.9", 144},
                                           DpiCase{"trailing_text_ignored", "120dpi", 120},
                                           DpiCase{"infinite", "inf", 96}, DpiCase{"not_finite", "nan", 96},
                                           DpiCase{"huge_is_capped", "1e300", 960}),
                         [](const auto& info) { return info.param.label; });

struct ScheduleCase {
  std::string label;
  int elapsed_ms;
  // The count drawn last; 0 means that none has been drawn and the first text still stands.
  int last_shown;
  // No value means that the window keeps its present text and is not redrawn.
  std::optional<int> expected;
};

class ScheduleTest : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(ScheduleTest, ShowsEachWholeSecondFromTheTwelfthOnce) {
  const auto& param = GetParam();
  EXPECT_EQ(waiting_count_to_show(milliseconds(param.elapsed_ms), param.last_shown), param.expected);
}

// A count is due when the whole seconds passed are at least 12 and differ from the last one shown.
// After 15,200 ms with 13 shown the answer is 15; the missed 14 is not made up.
INSTANTIATE_TEST_SUITE_P(
    Seconds, ScheduleTest,
    ::testing::Values(ScheduleCase{"start_keeps_the_first_text", 0, 0, std::nullopt},
                      ScheduleCase{"at_11_9_s_the_first_text_stays", 11'900, 0, std::nullopt},
                      ScheduleCase{"at_12_s_shows_12", 12'000, 0, 12},
                      ScheduleCase{"at_12_5_s_12_is_not_drawn_again", 12'500, 12, std::nullopt},
                      ScheduleCase{"at_13_s_shows_13", 13'000, 12, 13},
                      ScheduleCase{"a_missed_second_shows_the_current_one", 15'200, 13, 15}),
    [](const auto& info) { return info.param.label; });

TEST(ScheduleTest, PollingEvery30MsDrawsEachCountOnce) {
  std::vector<int> drawn;
  int last_shown = 0;
  // The steps do not all land on full seconds: 12,000 is a multiple of 30, but 13 is first seen at
  // 13,020 and 14 at 14,010.
  for (int ms = 0; ms <= 14'500; ms += 30) {
    if (auto count = waiting_count_to_show(milliseconds(ms), last_shown)) {
      drawn.push_back(*count);
      // Without feeding the count back, every poll within the same second would report it again.
      last_shown = *count;
    }
  }
  EXPECT_EQ(drawn, (std::vector<int>{12, 13, 14}));
}

TEST(TextsTest, AreTheProgramsOwn) {
  EXPECT_EQ(kTitle, "USB Velmarine \xC2\xB7 Starting");
  EXPECT_EQ(kFirstText, "USB Velmarine\n\nLoading, please wait\xE2\x80\xA6");
  EXPECT_EQ(waiting_text(12),
            "Starting the interface: 12 seconds.\n\nFirst launch may take longer.\n"
            "If it stalls, close this window and try again.");
  // The middle dot is two bytes in UTF-8 and the single byte B7 in Latin-1. A character outside
  // Latin-1 becomes one question mark, not one for each of its bytes.
  EXPECT_EQ(latin1_or_question_mark(kTitle), "USB Velmarine \xB7 Starting");
  EXPECT_EQ(latin1_or_question_mark("A\xE6\x97\xA5"), "A?");
}

TEST(CloseTest, EndsTheProgramUntilThePageIsReady) {
  // The argument is whether start-up is ready.
  EXPECT_EQ(close_action(false), CloseAction::kExitProgram);
  EXPECT_EQ(close_action(true), CloseAction::kDestroyWindow);
}

struct WrapCase {
  std::string label;
  std::string text;
  int max_width;
  std::vector<std::string> expected;
};

class WrapTest : public ::testing::TestWithParam<WrapCase> {};

// Ten pixels a byte.
TEST_P(WrapTest, BreaksAtLineBreaksAndBetweenWords) {
  const auto& param = GetParam();
  auto measure = [](std::string_view text) { return static_cast<int>(text.size()) * 10; };
  EXPECT_EQ(wrap_lines(param.text, param.max_width, measure), param.expected);
}

// The limit is inclusive: "If it stalls," is 13 bytes, exactly 130 pixels, and stays whole. The
// space at a break is dropped, and empty lines are kept because each one takes up a line's height
// when drawn.
INSTANTIATE_TEST_SUITE_P(
    Texts, WrapTest,
    ::testing::Values(
        WrapCase{"first_text_fits", std::string(kFirstText), 450,
                 {"USB Velmarine", "", "Loading, please wait\xE2\x80\xA6"}},
        WrapCase{"narrow_breaks_between_words", "If it stalls, close this window", 130,
                 {"If it stalls,", "close this", "window"}},
        WrapCase{"word_wider_than_the_line_stands_alone", "a verylongword b", 50, {"a", "verylongword", "b"}},
        WrapCase{"exact_fit_stays_on_one_line", "ab cd", 50, {"ab cd"}},
        WrapCase{"trailing_break_gives_an_empty_line", "name\n", 450, {"name", ""}},
        WrapCase{"empty_text_is_one_empty_line", "", 450, {""}}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace vm::splash
