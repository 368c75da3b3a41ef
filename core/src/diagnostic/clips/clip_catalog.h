#pragma once
// What the four playback-order test clips say about themselves and how their
// sound is laid out. One table for both sides: the build-time generator
// writes these texts and timings into the clip files, and the library
// describes the built-in bytes with them.

#include <array>
#include <cstddef>
#include <string_view>

namespace vm::diagnostic::clips {

struct ClipEntry {
  std::string_view file_name;
  std::string_view title;      // TIT2 and the ID3v1 title
  std::string_view track_tag;  // TRCK
  unsigned char track_number;  // the ID3v1.1 track byte
  int tone_count;              // audible tones; also the clip's number
  std::size_t size;            // bytes of the whole file
};

// Clip n is entry n - 1. File names, write order, titles and track numbers
// are arranged so that each playing rule yields its own tone-count sequence:
// by name 1 2 3 4, by write order 3 1 4 2, by title 2 4 1 3, by track 4 3 2 1.
inline constexpr std::array<ClipEntry, 4> kClipCatalog = {{
    {"01-tone.mp3", "03 - 1 tone", "4/4", 4, 1, 73'500},
    {"02-tone.mp3", "01 - 2 tones", "3/4", 3, 2, 73'501},
    {"03-tone.mp3", "04 - 3 tones", "2/4", 2, 3, 73'501},
    {"04-tone.mp3", "02 - 4 tones", "1/4", 1, 4, 73'501},
}};

inline constexpr std::string_view kArtist = "USB Velmarine";
inline constexpr std::string_view kAlbum = "Playback rule diagnostic";
inline constexpr std::string_view kCommentDescription = "comment";
inline constexpr std::string_view kComment =
    "Original synthesized tone-count diagnostic; count the audible tones.";
inline constexpr std::string_view kTaggingSoftware = "Lavf63.1.100";
// The nine-character encoder name of the Info frame's encoder extension.
inline constexpr std::string_view kEncoderName = "Lavc63.1.";

// MPEG-1 Layer III, 128 kbit/s CBR, 44,100 Hz, mono.
inline constexpr int kSampleRate = 44'100;
inline constexpr int kBitrateKbps = 128;
inline constexpr int kFrameSamples = 1'152;
inline constexpr int kAudioFrames = 174;  // after the Info frame
inline constexpr int kEncoderDelay = 576;
inline constexpr int kEndPadding = 1'422;
// 174 × 1,152 − 576 − 1,422: exactly 4.5 seconds.
inline constexpr int kClipSamples = 198'450;
inline constexpr std::size_t kMpegBytes = 73'141;  // all 175 frames

// The sound: tone k (0-based) of a clip starts at kFirstToneStart +
// k × kToneSpacing and lasts kToneLength, in samples; silence elsewhere.
inline constexpr int kToneHz = 880;
inline constexpr int kFirstToneStart = 17'640;  // 0.4 s
inline constexpr int kToneSpacing = 30'870;     // 0.7 s
inline constexpr int kToneLength = 17'640;      // 0.4 s

}  // namespace vm::diagnostic::clips
