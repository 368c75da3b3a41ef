/*
 * Computes the texts, sizes and decisions of a start-up window from its arguments alone. Nothing
 * is kept between calls, so the caller supplies the elapsed time, the last count shown and the
 * text measure.
 */
#include "splash_layout.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/unicode.h"

namespace vm::splash {
namespace {

constexpr int kBaseDpi = 96;
constexpr int kMaxDpi = 960;

// Multiplies first, since dpi / 96 alone would lose the fraction: 500 at 144 DPI is 72000 / 96 =
// 750.
int scaled(int value, int dpi) { return value * dpi / kBaseDpi; }

// The start of a centred span of `size` within [origin, origin + room):
// never before the origin.
int centred(int origin, int room, int size) { return origin + std::max(0, (room - size) / 2); }

}  // namespace

std::string waiting_text(int seconds) {
  return fmt::format(
      "Starting the interface: {} seconds.\n\nFirst launch may take longer.\n"
      "If it stalls, close this window and try again.",
      seconds);
}

int splash_dpi(const char* xft_dpi) {
  if (xft_dpi == nullptr) return kBaseDpi;
  double value = 0;
  const char* end = xft_dpi + std::strlen(xft_dpi);
  // Reads a leading number whatever the locale, so "120x" gives 120, while an empty string is an
  // error and gives 96.
  auto [rest, error] = std::from_chars(xft_dpi, end, value);
  // "nan" parses without error but would pass both comparisons below and reach the cast.
  if (error != std::errc() || !std::isfinite(value)) return kBaseDpi;
  if (value < kBaseDpi) return kBaseDpi;
  if (value > kMaxDpi) return kMaxDpi;
  return static_cast<int>(value);
}

// At 96 DPI on a 1920 × 1080 screen at 0, 0 the window lands at 710, 425, and the font's 16.5 is
// cut to 16.
SplashGeometry splash_geometry(int dpi, const Rect& screen) {
  int width = scaled(500, dpi);
  int height = scaled(230, dpi);
  return SplashGeometry{
      .window = {centred(screen.x, screen.width, width), centred(screen.y, screen.height, height), width, height},
      .text = {scaled(18, dpi), scaled(28, dpi), scaled(450, dpi), scaled(150, dpi)},
      .font_pixels = dpi * 66 / 384,
  };
}

std::optional<int> waiting_count_to_show(std::chrono::steady_clock::duration elapsed, int last_shown) {
  // Rounds down, so 12.9 s counts as 12. A late call skips counts.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  if (seconds < kFirstWaitingSecond || seconds == last_shown) return std::nullopt;
  return static_cast<int>(seconds);
}

CloseAction close_action(bool page_ready) {
  return page_ready ? CloseAction::kDestroyWindow : CloseAction::kExitProgram;
}

std::vector<std::string> wrap_lines(std::string_view text, int max_width,
                                    const std::function<int(std::string_view)>& measure) {
  std::vector<std::string> lines;
  while (true) {
    std::size_t stop = text.find('\n');
    std::string_view paragraph = text.substr(0, stop);
    std::string line;
    std::size_t start = 0;
    // With <=, an empty paragraph still runs once.
    while (start <= paragraph.size()) {
      std::size_t space = paragraph.find(' ', start);
      std::string_view word = paragraph.substr(start, space == std::string_view::npos ? space : space - start);
      std::string longer = line.empty() ? std::string(word) : line + " " + std::string(word);
      // An empty line takes any word, however wide, so no blank line precedes it.
      if (!line.empty() && measure(longer) > max_width) {
        lines.push_back(std::move(line));
        line = std::string(word);
      } else {
        line = std::move(longer);
      }
      if (space == std::string_view::npos) break;
      start = space + 1;
    }
    lines.push_back(std::move(line));
    if (stop == std::string_view::npos) break;
    text.remove_prefix(stop + 1);
  }
  return lines;
}

std::string latin1_or_question_mark(std::string_view utf8) {
  std::string out;
  // Code points below 0x100 equal their Latin-1 bytes.
  for (char32_t c : utf8_to_utf32(utf8)) out += c < 0x100 ? static_cast<char>(c) : '?';
  return out;
}

}  // namespace vm::splash
