#pragma once
// The four playback-order test clips built into the program. Clip n holds n
// audible tones; the clips' file names, title tags, track numbers and the
// write order are arranged so that each playing rule (file name, write order,
// title tag, track number) plays them in its own sequence of tone counts.
// Each clip is an MP3 file of exactly 4.5 seconds: an ID3v2.3 tag, an Info
// frame with gapless information, 174 frames of sound, an ID3v1.1 tag.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vm::diagnostic {

inline constexpr int kTestClipCount = 4;
// Sizes of the four clips added up (73,500 + 3 × 73,501).
inline constexpr std::uint64_t kTestClipsTotalBytes = 294'003;
// The clip numbers in the order the test writes them to the device.
inline constexpr std::array<int, 4> kTestClipWriteOrder = {3, 1, 4, 2};

struct TestClip {
  int number;                  // 1 to 4
  std::string_view file_name;  // "01-tone.mp3" to "04-tone.mp3"
  std::string_view title;      // the title tag, e.g. "03 - 1 tone"
  std::string_view track_tag;  // the track tag, e.g. "4/4"
  int tone_count;              // equals number
  std::span<const std::byte> bytes;
};

// Clip `n`, 1 to 4. Everything it refers to lives as long as the program;
// safe from any thread. Any other `n` is a programming error and aborts.
const TestClip& test_clip(int n);

// All four clips, clip 1 first.
std::span<const TestClip, 4> test_clips();

}  // namespace vm::diagnostic
