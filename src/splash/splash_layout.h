#pragma once
// The start-up splash's pure rules: its texts, its size and place on the
// screen at a given DPI, when the waiting text changes, what a close request
// does, and how its text breaks into centred lines. No display is needed.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vm::splash {

// The window's class (WM_CLASS, both name and class) and title.
inline constexpr std::string_view kClassName = "RADUvozuvuvoStartup";
inline constexpr std::string_view kTitle = "USB Velmarine \u00b7 Starting";
// Shown from the start until the waiting text replaces it.
inline constexpr std::string_view kFirstText = "USB Velmarine\n\nLoading, please wait\u2026";
// The first whole second of start-up that shows the waiting text.
inline constexpr int kFirstWaitingSecond = 12;

// The waiting text for `seconds` whole seconds of start-up. It replaces the
// first text as a whole, name line included.
std::string waiting_text(int seconds);

// The DPI the splash scales by: the X resource Xft.dpi (`xft_dpi`, null when
// unset), its whole part. Unset, unreadable or below 96 gives 96; above 960
// gives 960, which keeps the window within the sizes X can carry.
int splash_dpi(const char* xft_dpi);

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

struct SplashGeometry {
  Rect window;      // on the screen
  Rect text;        // within the window
  int font_pixels;  // the text's pixel size
  bool operator==(const SplashGeometry&) const = default;
};

// Every size is its value at 96 DPI (window 500 × 230, text at 18, 28 of
// 450 × 150, font 16 px) times dpi / 96, whole pixels; the font is
// dpi × 66 / 384. The window is centred on `screen`; where the screen is
// narrower or lower than the window, that position is the screen's edge.
SplashGeometry splash_geometry(int dpi, const Rect& screen);

// The count to show now, `elapsed` after the window was shown, when
// `last_shown` is the count shown last (0 before any): the whole seconds
// from the 12th on, each once; nothing while the current text stands.
std::optional<int> waiting_count_to_show(std::chrono::steady_clock::duration elapsed, int last_shown);

enum class CloseAction {
  kDestroyWindow,  // the page is ready: only the splash goes
  kExitProgram,    // start-up is abandoned: the whole program ends with 0
};

// What the window manager's close request does, by the start-up flag.
CloseAction close_action(bool page_ready);

// Breaks `text` into the lines to draw: at every line break, and between
// words where a line would be wider than `max_width` by `measure` (a word
// wider than that stands alone). An empty paragraph is an empty line.
std::vector<std::string> wrap_lines(std::string_view text, int max_width,
                                    const std::function<int(std::string_view)>& measure);

// `utf8` in Latin-1, for the legacy title property; characters beyond
// Latin-1 become "?".
std::string latin1_or_question_mark(std::string_view utf8);

}  // namespace vm::splash
