/*
 * Checks the built-in clips in three ways: byte by byte against a hand-written table, by digest,
 * and by ear through external decoders. The layout tests parse the ID3v2 tag, walk the MPEG frames
 * up to the ID3v1 tag and read the Info frame's fields. The set tests check the total size, the
 * sequence each playing rule gives and the digests. The decoding tests write a clip to a temporary
 * folder, run a decoder on it and find the tones in the samples; a decoder that is not installed
 * skips its test.
 */
#include "diagnostic/clips/test_clips.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "platform/file_system.h"
#include "platform/testing/temp_dir.h"

// POSIX leaves this declaration to the program. It stands at global scope to name the C library's
// variable, which hands the test's own environment to the decoders.
extern char** environ;

namespace vm::diagnostic {
namespace {

std::string_view clip_text(const TestClip& clip) {
  return std::string_view(reinterpret_cast<const char*>(clip.bytes.data()), clip.bytes.size());
}

std::vector<std::uint8_t> bytes_of(const TestClip& clip) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(clip.bytes.data());
  return {p, p + clip.bytes.size()};
}

// Reads a big-endian number of up to four bytes: 00 01 1D B5 gives 73,141. Reading past the end
// throws through at(), which fails the test.
std::uint32_t be(const std::vector<std::uint8_t>& b, std::size_t at, int width) {
  std::uint32_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | b.at(at + static_cast<std::size_t>(i));
  return v;
}

// The range must lie inside `b`, because iterator arithmetic is not checked.
std::string text(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t length) {
  return std::string(b.begin() + static_cast<std::ptrdiff_t>(at),
                     b.begin() + static_cast<std::ptrdiff_t>(at + length));
}

// CRC-16 with polynomial 0x8005, reflected, initial value 0.
std::uint16_t crc16(const std::uint8_t* data, std::size_t size) {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    // 0xA001 is 0x8005 with its bits reversed, which lets the low bit leave first. The single byte
    // 0x01 turns the register into 0xA001 after one step and 0xC0C1 after eight.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

struct Id3Frame {
  std::string id;
  std::string payload;
};

// The frames of the ID3v2.3 tag at the start of `b` and the byte count of
// the padding after them; fails the test on a malformed tag.
struct Id3v2 {
  // Bytes after the ten-byte tag header, padding included.
  std::uint32_t size = 0;
  std::vector<Id3Frame> frames;
  std::size_t padding = 0;
};

Id3v2 parse_id3v2(const std::vector<std::uint8_t>& b) {
  Id3v2 tag;
  EXPECT_EQ(text(b, 0, 3), "ID3");
  EXPECT_EQ(b[3], 3);
  EXPECT_EQ(b[4], 0);
  EXPECT_EQ(b[5], 0);
  for (int i = 6; i < 10; ++i) EXPECT_LT(b[static_cast<std::size_t>(i)], 0x80) << "sync-safe size";
  // Seven bits count in each size byte, so 00 00 01 5D is 1 × 128 + 93 = 221, clip 1's tag size.
  tag.size = (b[6] << 21) | (b[7] << 14) | (b[8] << 7) | b[9];
  const std::size_t end = 10 + tag.size;
  std::size_t at = 10;
  // The zero test is what ends the loop at the padding: ten bytes of it would still have room for
  // a frame header.
  while (at + 10 <= end && b[at] != 0) {
    // ID3v2.3 stores frame sizes as plain 32-bit numbers, unlike the seven-bit bytes of the tag
    // size.
    const std::uint32_t size = be(b, at + 4, 4);
    EXPECT_EQ(be(b, at + 8, 2), 0u) << "frame flags";
    tag.frames.push_back({text(b, at, 4), text(b, at + 10, size)});
    at += 10 + size;
  }
  for (std::size_t i = at; i < end; ++i) EXPECT_EQ(b[i], 0) << "padding byte " << i;
  tag.padding = end - at;
  return tag;
}

// A text frame's payload: encoding byte 0, then each text ended by a zero.
std::string latin1(std::initializer_list<std::string> texts) {
  // Built by count, since a "\0" literal would convert to an empty string and lose the encoding
  // byte.
  std::string payload(1, '\0');
  for (const std::string& t : texts) payload += t + '\0';
  return payload;
}

struct MpegFrame {
  std::size_t offset;
  std::size_t size;
};

// Walks the MPEG frames from `start` to `end`, checking every header.
std::vector<MpegFrame> walk_frames(const std::vector<std::uint8_t>& b, std::size_t start,
                                   std::size_t end) {
  std::vector<MpegFrame> frames;
  // A wrong header field is reported but does not stop the walk. Each step moves at least 417
  // bytes, so the loop ends on any input.
  std::size_t at = start;
  while (at < end) {
    SCOPED_TRACE("frame " + std::to_string(frames.size()) + " at " + std::to_string(at));
    if (at + 4 > end) {
      ADD_FAILURE() << "frame header cut off";
      break;
    }
    EXPECT_EQ(b[at], 0xFF) << "sync";
    EXPECT_EQ(b[at + 1] >> 5, 0x7) << "sync";
    EXPECT_EQ((b[at + 1] >> 3) & 3, 3) << "MPEG-1";
    EXPECT_EQ((b[at + 1] >> 1) & 3, 1) << "Layer III";
    EXPECT_EQ(b[at + 1] & 1, 1) << "no CRC";
    EXPECT_EQ(b[at + 2] >> 4, 9) << "128 kbit/s";
    EXPECT_EQ((b[at + 2] >> 2) & 3, 0) << "44,100 Hz";
    EXPECT_EQ(b[at + 3] >> 6, 3) << "single channel";
    // At 128 kbit/s and 44,100 Hz a frame averages 144 × 128,000 / 44,100 = 417.96 bytes. The
    // padding bit adds the extra byte that makes it 418. The formula holds only for the bit rate
    // and sample rate checked above.
    const std::size_t size = 417 + ((b[at + 2] >> 1) & 1);
    frames.push_back({at, size});
    at += size;
  }
  // A last frame that runs over the end leaves `at` beyond it, so this also catches a truncated
  // frame.
  EXPECT_EQ(at, end) << "the last frame must end where the ID3v1 tag begins";
  return frames;
}

struct ClipCase {
  const char* label;
  int number;
  std::string file_name;
  std::size_t size;
  std::string title;
  std::string track_tag;
  std::uint8_t track_byte;
  // As stored in the tag, so without the ten header bytes.
  std::uint32_t tag_size;
};

// Written out by hand rather than taken from the catalogue, so that a wrong catalogue entry shows.
// Clip 1 is one byte shorter than the rest because "tone" lacks the plural s, which also makes its
// tag 221 bytes instead of 222.
const ClipCase kClipCases[] = {
    {"clip1", 1, "01-tone.mp3", 73'500, "03 - 1 tone", "4/4", 4, 221},
    {"clip2", 2, "02-tone.mp3", 73'501, "01 - 2 tones", "3/4", 3, 222},
    {"clip3", 3, "03-tone.mp3", 73'501, "04 - 3 tones", "2/4", 2, 222},
    {"clip4", 4, "04-tone.mp3", 73'501, "02 - 4 tones", "1/4", 1, 222},
};

// gtest finds this through the argument's namespace, so it must stay beside ClipCase. Without it a
// failure would print the parameter as raw bytes.
void PrintTo(const ClipCase& c, std::ostream* out) { *out << c.label; }

class ClipLayoutTest : public ::testing::TestWithParam<ClipCase> {
 protected:
  const TestClip& clip() const { return test_clip(GetParam().number); }
  // Makes a new copy on each call; take it once per test before using offsets or iterators.
  std::vector<std::uint8_t> bytes() const { return bytes_of(clip()); }
  static constexpr std::size_t kId3v1Size = 128;
  // For clip 1 the frames run from 10 + 221 = 231 to 73,500 - 128 = 73,372, which is 73,141 bytes.
  // The other clips gain one byte in both tag and file, so their span is the same.
  std::size_t audio_start() const { return 10 + GetParam().tag_size; }
  std::size_t audio_end() const { return GetParam().size - kId3v1Size; }
};

TEST_P(ClipLayoutTest, DescribesItselfAsTheTableSays) {
  const ClipCase& c = GetParam();
  EXPECT_EQ(clip().number, c.number);
  EXPECT_EQ(clip().file_name, c.file_name);
  EXPECT_EQ(clip().title, c.title);
  EXPECT_EQ(clip().track_tag, c.track_tag);
  EXPECT_EQ(clip().tone_count, c.number);
  EXPECT_EQ(clip().bytes.size(), c.size);
}

TEST_P(ClipLayoutTest, Id3v2TagHoldsTheSixFramesThenTenBytesOfPadding) {
  const ClipCase& c = GetParam();
  const Id3v2 tag = parse_id3v2(bytes());
  EXPECT_EQ(tag.size, c.tag_size);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"TIT2", latin1({c.title})},
      {"TPE1", latin1({"USB Velmarine"})},
      {"TALB", latin1({"Playback rule diagnostic"})},
      {"TRCK", latin1({c.track_tag})},
      {"TXXX",
       latin1({"comment", "Original synthesized tone-count diagnostic; count the audible tones."})},
      {"TSSE", latin1({"Lavf63.1.100"})},
  };
  // Stops here on a wrong count, since the loop indexes both lists.
  ASSERT_EQ(tag.frames.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(tag.frames[i].id, expected[i].first);
    EXPECT_EQ(tag.frames[i].payload, expected[i].second) << expected[i].first;
  }
  EXPECT_EQ(tag.padding, 10u);
}

TEST_P(ClipLayoutTest, Id3v1TagEndsTheFile) {
  const ClipCase& c = GetParam();
  const std::vector<std::uint8_t> b = bytes();
  const std::size_t at = audio_end();
  // Cuts or zero-pads the expected value to the full field width before comparing, so stray bytes
  // after a short text fail too.
  auto field = [&](std::size_t offset, std::string value, std::size_t width) {
    value.resize(width, '\0');
    return text(b, at + offset, width) == value;
  };
  EXPECT_EQ(text(b, at, 3), "TAG");
  EXPECT_TRUE(field(3, c.title, 30)) << "title";
  EXPECT_TRUE(field(33, "USB Velmarine", 30)) << "artist";
  EXPECT_TRUE(field(63, "Playback rule diagnostic", 30)) << "album";
  EXPECT_TRUE(field(93, "", 4)) << "year";
  EXPECT_TRUE(field(97, "Original synthesized tone-co", 28)) << "comment";
  // A zero here followed by a track byte is what marks version 1.1; it leaves 28 of the comment's
  // 30 bytes for text.
  EXPECT_EQ(b[at + 125], 0) << "ID3v1.1 marker";
  EXPECT_EQ(b[at + 126], c.track_byte);
  EXPECT_EQ(b[at + 127], 255) << "genre";
}

TEST_P(ClipLayoutTest, HoldsOneHundredSeventyFiveValidFramesOfTheRightSizes) {
  const std::vector<std::uint8_t> b = bytes();
  const std::vector<MpegFrame> frames = walk_frames(b, audio_start(), audio_end());
  ASSERT_EQ(frames.size(), 175u);
  const auto short_frames =
      std::count_if(frames.begin(), frames.end(), [](const MpegFrame& f) { return f.size == 417; });
  // The sizes must fill the span exactly: 9 × 417 + 166 × 418 = 73,141.
  EXPECT_EQ(short_frames, 9);
  EXPECT_EQ(frames.size() - static_cast<std::size_t>(short_frames), 166u);
  EXPECT_EQ(audio_end() - audio_start(), 73'141u);
  for (const MpegFrame& f : frames) {
    // Without the bit reservoir no frame borrows bytes from the one before,
    // so a player that starts anywhere decodes it whole.
    EXPECT_EQ((b[f.offset + 4] << 1) | (b[f.offset + 5] >> 7), 0) << "main_data_begin at "
                                                                  << f.offset;
  }
}

TEST_P(ClipLayoutTest, InfoFrameDescribesTheStreamAndItsGaplessTrim) {
  const std::vector<std::uint8_t> b = bytes();
  const std::vector<MpegFrame> frames = walk_frames(b, audio_start(), audio_end());
  ASSERT_EQ(frames.size(), 175u);
  const std::size_t f = frames[0].offset;
  // The slice below takes exactly 417 bytes, so the Info frame must be an unpadded one.
  ASSERT_EQ(frames[0].size, 417u);
  const std::vector<std::uint8_t> info(b.begin() + static_cast<std::ptrdiff_t>(f),
                                       b.begin() + static_cast<std::ptrdiff_t>(f + 417));

  // A mono MPEG-1 frame has 17 bytes of side information after its 4-byte header, which puts the
  // "Info" mark at 21.
  for (std::size_t i = 4; i < 21; ++i) EXPECT_EQ(info[i], 0) << "side information byte " << i;
  EXPECT_EQ(text(info, 21, 4), "Info");
  EXPECT_EQ(be(info, 25, 4), 0x07u) << "frames, bytes and TOC present";
  // The frame count leaves out the Info frame itself, while the byte count on the next line
  // includes it.
  EXPECT_EQ(be(info, 29, 4), 174u);
  EXPECT_EQ(be(info, 33, 4), 73'141u);

  // The 100 seek entries fill bytes 37 to 136. Entry i is a position in 256ths of the stream, so
  // entry 50 should be near 128.
  EXPECT_EQ(info[37], 0);
  for (int i = 1; i < 100; ++i) {
    const int entry = info[37 + static_cast<std::size_t>(i)];
    EXPECT_GE(entry, info[36 + static_cast<std::size_t>(i)]) << "TOC entry " << i;
    // A constant bit rate puts i percent of the time at about i percent of
    // the bytes: within about one frame plus the table's rounding.
    EXPECT_NEAR(entry, 256.0 * i / 100, 3.0) << "TOC entry " << i;
  }

  EXPECT_EQ(text(info, 137, 9), "Lavc63.1.");
  EXPECT_EQ(info[146], 0x01) << "revision 0, constant bit rate";
  EXPECT_EQ(info[157], 128) << "bitrate";
  // Two 12-bit numbers share three bytes: 24 05 8E splits into 0x240 = 576 and 0x58E = 1,422.
  const std::uint32_t trim = be(info, 158, 3);
  EXPECT_EQ(trim >> 12, 576u) << "encoder delay";
  EXPECT_EQ(trim & 0xFFF, 1'422u) << "end padding";
  // 174 frames of 1,152 samples make 200,448; taking off both trims leaves 198,450, which is 4.5 s
  // at 44,100 Hz.
  EXPECT_EQ(174u * 1152u - (trim >> 12) - (trim & 0xFFF), 198'450u);
  EXPECT_EQ(info[161] >> 6, 1) << "source sample rate 44.1 kHz";
  EXPECT_EQ((info[161] >> 2) & 7, 0) << "mono";
  EXPECT_EQ(be(info, 165, 4), 73'141u) << "music length";
  const std::size_t sound = frames[1].offset;
  // Covers the sound frames only, from the second frame to the ID3v1 tag.
  EXPECT_EQ(be(info, 169, 2), crc16(b.data() + sound, audio_end() - sound)) << "music CRC";
  // Covers the first 171 bytes, the music CRC among them, so a change in the sound alters this
  // value as well.
  EXPECT_EQ(be(info, 171, 2), crc16(info.data(), 171)) << "tag CRC";
  for (std::size_t i = 173; i < info.size(); ++i) EXPECT_EQ(info[i], 0) << "byte " << i;
}

// The labels become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Clips, ClipLayoutTest, ::testing::ValuesIn(kClipCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(TestClipsTest, SizesAddUpToTheTotal) {
  std::uint64_t total = 0;
  for (const TestClip& clip : test_clips()) total += clip.bytes.size();
  // The literal is checked against both the real bytes and the header's constant, so the two
  // cannot drift together unnoticed.
  EXPECT_EQ(total, 294'003u);
  EXPECT_EQ(kTestClipsTotalBytes, 294'003u);
}

// The point of the clip set: each playing rule, applied to what is actually
// in the files, plays a different sequence of tone counts.
TEST(TestClipsTest, EachPlayingRuleHearsItsOwnSequence) {
  struct Played {
    std::string file_name;
    std::string title;
    int track = 0;
    int tones = 0;
  };
  std::vector<Played> clips;
  for (const TestClip& clip : test_clips()) {
    const Id3v2 tag = parse_id3v2(bytes_of(clip));
    ASSERT_EQ(tag.frames.size(), 6u);
    // The tone count comes from the clip's description; the decoding tests check that this many
    // tones can be heard. Dropping the first character removes the encoding byte.
    Played p{std::string(clip.file_name), tag.frames[0].payload.substr(1), 0, clip.tone_count};
    // Removes the zero that ends the text, leaving "03 - 1 tone" for clip 1.
    p.title.pop_back();
    // stoi stops at the slash, so "4/4" gives 4.
    p.track = std::stoi(tag.frames[3].payload.substr(1));
    clips.push_back(p);
  }
  // Plays the clips in ascending order of `key` and returns their tone counts. By title the order
  // is "01 - 2 tones", "02 - 4 tones", "03 - 1 tone", "04 - 3 tones", hence 2, 4, 1, 3. Keys must
  // differ between clips, because std::sort does not keep the order of equals.
  auto tones_sorted_by = [&](auto key) {
    std::vector<Played> sorted = clips;
    std::sort(sorted.begin(), sorted.end(),
              [&](const Played& a, const Played& b) { return key(a) < key(b); });
    std::vector<int> tones;
    for (const Played& p : sorted) tones.push_back(p.tones);
    return tones;
  };
  EXPECT_EQ(tones_sorted_by([](const Played& p) { return p.file_name; }),
            (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(tones_sorted_by([](const Played& p) { return p.title; }),
            (std::vector<int>{2, 4, 1, 3}));
  EXPECT_EQ(tones_sorted_by([](const Played& p) { return p.track; }),
            (std::vector<int>{4, 3, 2, 1}));
  std::vector<int> written;
  for (int n : kTestClipWriteOrder) written.push_back(test_clip(n).tone_count);
  EXPECT_EQ(written, (std::vector<int>{3, 1, 4, 2}));
}

// The clips are encoded at build time; the same repository must give the
// same bytes on every machine and in every build. A change here is a change
// of the clips themselves (generator, encoder package): make it on purpose.
TEST(TestClipsTest, BytesAreReproducible) {
  const std::map<int, std::string> expected = {
      {1, "60f19cf0033d537562c1428d7c3ab2f61ba773cff18725c9cd527b8c28ca55e5"},
      {2, "6525e2257169604543244a332446b40f6ff5a9e6060db94b46d4f3526dd1bbe3"},
      {3, "9513bd410c0518aa607d3f4502c4a782e8c565d68b7b2ce14aeeb27657c137fa"},
      {4, "d2b534dad49f7af8821224c87ccb13e575edecd3957ff62eb125ee7867d43386"},
  };
  for (const auto& [n, digest] : expected) {
    const TestClip& clip = test_clip(n);
    EXPECT_EQ(sha256_hex(clip_text(clip)), digest) << clip.file_name;
  }
}

// ---- decoding with a real decoder ------------------------------------------

// Raw signed 16-bit little-endian samples.
std::vector<std::int16_t> samples_of(std::string_view raw) {
  std::vector<std::int16_t> samples(raw.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The unsigned casts keep a low byte of 0x80 or more from spreading its sign over the high
    // byte. FE FF becomes 0xFFFE, which is -2. An odd last byte is ignored.
    samples[i] = static_cast<std::int16_t>(static_cast<unsigned char>(raw[2 * i]) |
                                           (static_cast<unsigned char>(raw[2 * i + 1]) << 8));
  }
  return samples;
}

// kRan also covers a program that could not start or that failed, with the test failure already
// recorded. Only kNotInstalled lets the caller skip.
enum class Spawn { kRan, kNotInstalled };

// Runs argv[0] from PATH without a shell and waits; fails the test when it
// cannot start for another reason or exits non-zero.
Spawn run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers refer to the strings in `args`, which must stay unchanged until the spawn
  // returns.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (spawned == ENOENT) return Spawn::kNotInstalled;
  if (spawned != 0) {
    ADD_FAILURE() << args[0] << " did not start: " << platform::system_error_text(spawned);
    return Spawn::kRan;
  }
  int status = 0;
  // A signal can interrupt the wait; trying again keeps the exit status from being missed.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << args[0] << " failed";
  return Spawn::kRan;
}

struct Decoder {
  const char* label;
  // Builds the argument list for reading `in` and writing `out`. A plain function pointer is
  // enough because the lambdas capture nothing.
  std::vector<std::string> (*command)(const std::string& in, const std::string& out);
};

// Both write raw signed 16-bit little-endian mono samples and honour the
// Info frame's encoder delay and end padding.
const Decoder kDecoders[] = {
    {"ffmpeg",
     [](const std::string& in, const std::string& out) -> std::vector<std::string> {
       // -nostdin keeps ffmpeg from reading the input of the test run.
       return {"ffmpeg", "-nostdin", "-v", "error", "-i", in, "-f", "s16le", "-acodec",
               "pcm_s16le", out};
     }},
    {"mpg123",
     [](const std::string& in, const std::string& out) -> std::vector<std::string> {
       return {"mpg123", "-q", "--gapless", "-e", "s16", "-O", out, in};
     }},
};

struct Tone {
  double start;
  double length;
};

// Tones heard in `samples`: runs of 20 ms windows whose RMS is above 5 % of
// full scale. Also reports the loudest window outside every tone.
std::vector<Tone> tones_in(const std::vector<std::int16_t>& samples, double& loudest_silence) {
  // 44,100 × 0.02 = 882 samples. A clip of 198,450 samples gives exactly 225 windows; a shorter
  // remainder at the end is not measured.
  constexpr std::size_t kWindow = 882;
  std::vector<double> rms;
  for (std::size_t at = 0; at + kWindow <= samples.size(); at += kWindow) {
    double sum = 0;
    for (std::size_t i = at; i < at + kWindow; ++i) sum += double(samples[i]) * samples[i];
    rms.push_back(std::sqrt(sum / kWindow) / 32768.0);
  }
  std::vector<Tone> tones;
  loudest_silence = 0;
  for (std::size_t w = 0; w < rms.size(); ++w) {
    const bool on = rms[w] > 0.05;
    const bool was_on = w > 0 && rms[w - 1] > 0.05;
    // A tone starts where a loud window follows a quiet one or opens the recording. Windows 20 to
    // 39 loud give a start of 0.4 s and a length of 0.4 s. One quiet window inside a tone would
    // split it in two and upset the count.
    if (on && !was_on) tones.push_back({w * 0.02, 0});
    if (on) tones.back().length += 0.02;
    // Windows next to a tone hold its fade.
    const bool near_tone = (w > 0 && rms[w - 1] > 0.05) || (w + 1 < rms.size() && rms[w + 1] > 0.05);
    if (!on && !near_tone) loudest_silence = std::max(loudest_silence, rms[w]);
  }
  return tones;
}

class ClipDecodingTest : public ::testing::TestWithParam<std::tuple<int, Decoder>> {};

TEST_P(ClipDecodingTest, LastsFourAndAHalfSecondsAndHoldsItsTones) {
  const auto& [n, decoder] = GetParam();
  const TestClip& clip = test_clip(n);
  platform::test_support::TempDir folder;
  folder.write_file(clip.file_name, clip_text(clip));
  ASSERT_FALSE(HasFailure()) << "the clip could not be written";
  const Spawn ran =
      run(decoder.command(folder.path(clip.file_name), folder.path("decoded.raw")));
  if (ran == Spawn::kNotInstalled) GTEST_SKIP() << decoder.label << " is not installed";
  const std::vector<std::int16_t> samples = samples_of(folder.read_file("decoded.raw"));

  // Leaves room for a decoder that places the trim slightly differently, but one that ignores it
  // returns at least 1,998 samples too many and fails.
  EXPECT_NEAR(static_cast<double>(samples.size()), 198'450.0, 1'152.0)
      << "4.5 s at 44,100 Hz, within one frame";

  double loudest_silence = 0;
  const std::vector<Tone> tones = tones_in(samples, loudest_silence);
  ASSERT_EQ(tones.size(), static_cast<std::size_t>(n));
  for (std::size_t k = 0; k < tones.size(); ++k) {
    // Tones begin every 0.7 s from 0.4 s on, so clip 4's last one starts at 2.5 s. The tolerance
    // admits a start one 20 ms window off, not two.
    EXPECT_NEAR(tones[k].start, 0.4 + 0.7 * static_cast<double>(k), 0.03) << "tone " << k;
    EXPECT_NEAR(tones[k].length, 0.4, 0.05) << "tone " << k;
  }
  // A tenth of the level that counts as a tone.
  EXPECT_LT(loudest_silence, 0.005) << "silence between the tones";
}

// Four clips with two decoders make eight tests, named like clip1_ffmpeg.
INSTANTIATE_TEST_SUITE_P(
    Decoders, ClipDecodingTest,
    ::testing::Combine(::testing::Values(1, 2, 3, 4), ::testing::ValuesIn(kDecoders)),
    [](const auto& info) {
      return "clip" + std::to_string(std::get<0>(info.param)) + "_" +
             std::get<1>(info.param).label;
    });

}  // namespace
}  // namespace vm::diagnostic
