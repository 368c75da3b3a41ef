// Build-time program: synthesizes the sound of the four playback-order test
// clips, encodes it with libmp3lame, frames it with an Info frame and ID3
// tags, and writes a C++ source file that holds the clips' bytes.
//
//   clip_generator OUTPUT.cc
//
// The same repository yields the same bytes on every machine: the samples are
// computed with plain IEEE arithmetic (no libm), every encoder setting is
// pinned, and the encoder's CPU-specific code paths are switched off. The
// build runs it with libm's FMA variants masked as well (see CMakeLists.txt).
//
// Layout of one clip file:
//   ID3v2.3.0 tag: "ID3" 03 00, flags 0, sync-safe size; TIT2 TPE1 TALB TRCK
//     TXXX TSSE text frames (ISO-8859-1, each text ended by one zero byte);
//     10 zero bytes of padding.
//   175 MPEG-1 Layer III frames, 128 kbit/s, 44,100 Hz, mono, no CRC, no bit
//     reservoir (every main_data_begin is 0): first the Info frame (no sound;
//     417 bytes), then the 174 frames of sound.
//   ID3v1.1 tag, 128 bytes.
// Info frame, offsets from its first byte:
//     0  frame header (padding bit clear)      4  side information, zero
//    21  "Info"                                25  flags 0x07: frames, bytes, TOC
//    29  frame count 174 (after this frame)    33  byte count of all 175 frames
//    37  TOC, 100 entries                      137 encoder extension:
//   137  encoder name (9 bytes)                146 tag revision 0, method 1 (CBR)
//   147  lowpass / 100 Hz                      148 peak, radio and audiophile
//                                                  gain: 0 (not measured)
//   156  flags and ATH type                    157 bitrate in kbit/s
//   158  encoder delay and end padding, 12 bits each
//   161  noise shaping, stereo mode, unwise settings, source rate
//   162  MP3 gain                              163 preset and surround
//   165  music length (= byte count)           169 CRC-16 of the 174 sound frames
//   171  CRC-16 of bytes 0 to 170              173 zero to the end of the frame

#include <lame/lame.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <numbers>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostic/clips/clip_catalog.h"

namespace {

using namespace vm::diagnostic::clips;

using Bytes = std::vector<unsigned char>;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "clip_generator: %s\n", message.c_str());
  std::exit(1);
}

void check(bool ok, const std::string& message) {
  if (!ok) die(message);
}

// sin(2π·k/period) from its Taylor series on the angle reduced to (−π, π].
double sine_of_turn(long k, long period) {
  k %= period;
  if (2 * k > period) k -= period;
  const double x = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(period);
  const double x2 = x * x;
  double term = x;
  double sum = x;
  for (int n = 1; n <= 18; ++n) {
    term *= -x2 / static_cast<double>((2 * n) * (2 * n + 1));
    sum += term;
  }
  return sum;
}

// 0 → 0, 1 → 1 with zero first and second derivatives at both ends, so a
// fade neither clicks nor thumps.
double smootherstep(double t) { return t * t * t * (t * (t * 6.0 - 15.0) + 10.0); }

// A clip's samples: `tones` sine tones at half of full scale (−6 dBFS), each
// faded in and out over 15 ms and starting at phase 0; silence elsewhere.
std::vector<short> synthesize(int tones) {
  constexpr int kFade = kSampleRate * 15 / 1000;
  constexpr double kAmplitude = 16384.0;
  std::vector<short> pcm(kClipSamples, 0);
  for (int tone = 0; tone < tones; ++tone) {
    const int start = kFirstToneStart + tone * kToneSpacing;
    for (int i = 0; i < kToneLength; ++i) {
      double envelope = 1.0;
      if (i < kFade) envelope = smootherstep(static_cast<double>(i) / kFade);
      const int to_end = kToneLength - 1 - i;
      if (to_end < kFade) envelope = smootherstep(static_cast<double>(to_end) / kFade);
      const double value =
          kAmplitude * envelope * sine_of_turn(static_cast<long>(i) * kToneHz, kSampleRate);
      // Round half away from zero (the conversion truncates).
      pcm[static_cast<std::size_t>(start + i)] =
          static_cast<short>(value < 0 ? value - 0.5 : value + 0.5);
    }
  }
  return pcm;
}

void quiet(const char*, va_list) {}
void to_stderr(const char* format, va_list args) { std::vfprintf(stderr, format, args); }

// The encoder's settings. Whatever lame_init leaves to a default that matters
// to the bytes is set here explicitly.
constexpr int kQuality = 2;
constexpr int kLowpassHz = 16'000;
// What libmp3lame 3.100 records in its own encoder extension for exactly these
// settings: noise shaping 2 (quality 2), "unwise" set (no bit reservoir),
// NS psychoacoustics on, preset = the CBR bitrate.
constexpr unsigned char kNoiseShaping = 2;
constexpr unsigned char kUnwiseSettings = 1;
constexpr unsigned char kNsPsyTune = 1;
constexpr int kPreset = kBitrateKbps;

struct Encoded {
  Bytes mpeg;  // the 174 frames of sound
  int lowpass_hz = 0;
  int ath_type = 0;
};

Encoded encode(const std::vector<short>& pcm) {
  lame_t lame = lame_init();
  check(lame != nullptr, "lame_init failed");
  lame_set_errorf(lame, to_stderr);
  lame_set_debugf(lame, quiet);
  lame_set_msgf(lame, quiet);
  lame_set_num_samples(lame, static_cast<unsigned long>(pcm.size()));
  lame_set_in_samplerate(lame, kSampleRate);
  lame_set_out_samplerate(lame, kSampleRate);
  lame_set_num_channels(lame, 1);
  lame_set_mode(lame, MONO);
  lame_set_VBR(lame, vbr_off);
  lame_set_brate(lame, kBitrateKbps);
  lame_set_quality(lame, kQuality);
  lame_set_lowpassfreq(lame, kLowpassHz);
  lame_set_highpassfreq(lame, -1);
  lame_set_scale(lame, 1.0f);
  // Without the reservoir every frame holds all of its own sound
  // (main_data_begin 0), so a frame without sound can lead the stream.
  lame_set_disable_reservoir(lame, 1);
  lame_set_bWriteVbrTag(lame, 0);
  lame_set_write_id3tag_automatic(lame, 0);
  lame_set_findReplayGain(lame, 0);
  lame_set_decode_on_the_fly(lame, 0);
  lame_set_error_protection(lame, 0);
  lame_set_copyright(lame, 0);
  lame_set_original(lame, 1);
  lame_set_extension(lame, 0);
  lame_set_emphasis(lame, 0);
  lame_set_free_format(lame, 0);
  lame_set_strict_ISO(lame, 0);
  // The SIMD kernels are picked by CPU probing at run time; the portable
  // ones give the same bytes on every machine.
  lame_set_asm_optimizations(lame, MMX, 0);
  lame_set_asm_optimizations(lame, AMD_3DNOW, 0);
  lame_set_asm_optimizations(lame, SSE, 0);
  check(lame_init_params(lame) >= 0, "lame_init_params refused the settings");
  check(lame_get_encoder_delay(lame) == kEncoderDelay, "unexpected encoder delay");

  Bytes out(pcm.size() * 5 / 4 + 7200 + 8 * kFrameSamples);
  const int written = lame_encode_buffer(lame, pcm.data(), nullptr, static_cast<int>(pcm.size()),
                                         out.data(), static_cast<int>(out.size()));
  check(written >= 0, "lame_encode_buffer failed: " + std::to_string(written));
  const int flushed = lame_encode_flush(lame, out.data() + written,
                                        static_cast<int>(out.size()) - written);
  check(flushed >= 0, "lame_encode_flush failed: " + std::to_string(flushed));
  out.resize(static_cast<std::size_t>(written + flushed));

  check(lame_get_frameNum(lame) == kAudioFrames,
        "encoder wrote " + std::to_string(lame_get_frameNum(lame)) + " frames");
  check(lame_get_encoder_padding(lame) == kEndPadding,
        "unexpected end padding " + std::to_string(lame_get_encoder_padding(lame)));
  Encoded encoded{std::move(out), lame_get_lowpassfreq(lame), lame_get_ATHtype(lame)};
  lame_close(lame);
  return encoded;
}

struct Frame {
  std::size_t offset;
  std::size_t size;
};

// Splits the encoder's output into frames and checks that every one is what
// the clip layout needs.
std::vector<Frame> split_frames(const Bytes& mpeg) {
  std::vector<Frame> frames;
  std::size_t offset = 0;
  while (offset < mpeg.size()) {
    const std::string where = "frame " + std::to_string(frames.size());
    check(offset + 6 <= mpeg.size(), where + " is cut off");
    const unsigned char* h = &mpeg[offset];
    check(h[0] == 0xFF && h[1] == 0xFB, where + ": not MPEG-1 Layer III without CRC");
    check((h[2] >> 4) == 9 && ((h[2] >> 2) & 3) == 0, where + ": not 128 kbit/s at 44.1 kHz");
    check((h[3] >> 6) == 3, where + ": not mono");
    const int main_data_begin = (h[4] << 1) | (h[5] >> 7);
    check(main_data_begin == 0, where + " borrows from the bit reservoir");
    const std::size_t size = 417 + ((h[2] >> 1) & 1);
    check(offset + size <= mpeg.size(), where + " is cut off");
    frames.push_back({offset, size});
    offset += size;
  }
  check(frames.size() == static_cast<std::size_t>(kAudioFrames), "encoder output holds " + std::to_string(frames.size()) +
                                           " frames");
  return frames;
}

// CRC-16 as the encoder extension uses it (polynomial 0x8005, reflected,
// initial value 0).
std::uint16_t crc16(std::span<const unsigned char> data) {
  std::uint16_t crc = 0;
  for (unsigned char byte : data) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                                                        : static_cast<std::uint16_t>(crc >> 1);
  }
  return crc;
}

void put_be(Bytes& out, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) {
    out[at + static_cast<std::size_t>(i)] =
        static_cast<unsigned char>(value >> (8 * (width - 1 - i)));
  }
}

Bytes info_frame(const Encoded& encoded, const std::vector<Frame>& frames) {
  constexpr std::size_t kSize = 417;
  Bytes frame(kSize, 0);
  frame[0] = 0xFF;
  frame[1] = encoded.mpeg[1];
  frame[2] = static_cast<unsigned char>(encoded.mpeg[2] & ~0x02);  // no padding
  frame[3] = encoded.mpeg[3];
  const std::string_view marker = "Info";
  std::copy(marker.begin(), marker.end(), frame.begin() + 21);
  put_be(frame, 25, 0x07, 4);
  put_be(frame, 29, kAudioFrames, 4);
  put_be(frame, 33, kMpegBytes, 4);
  // Entry i: where the frame that holds i percent of the sound begins, in
  // 256ths of the byte count. Entry 0 is the stream's start.
  std::vector<std::size_t> starts;
  std::size_t position = kSize;
  for (const Frame& f : frames) {
    starts.push_back(position);
    position += f.size;
  }
  check(position == kMpegBytes, "the frames add up to " + std::to_string(position) + " bytes");
  for (std::size_t i = 1; i < 100; ++i) {
    const std::size_t start = starts[i * kAudioFrames / 100];
    frame[37 + i] = static_cast<unsigned char>(std::min<std::size_t>(255, start * 256 / kMpegBytes));
  }
  std::copy(kEncoderName.begin(), kEncoderName.end(), frame.begin() + 137);
  frame[146] = 0x01;
  frame[147] = static_cast<unsigned char>((encoded.lowpass_hz + 50) / 100);
  frame[156] = static_cast<unsigned char>((kNsPsyTune << 4) | (encoded.ath_type & 0x0F));
  frame[157] = kBitrateKbps;
  put_be(frame, 158, (static_cast<std::uint32_t>(kEncoderDelay) << 12) | kEndPadding, 3);
  constexpr unsigned char kMonoMode = 0;
  constexpr unsigned char kSource44100 = 1;
  frame[161] = static_cast<unsigned char>(kNoiseShaping | (kMonoMode << 2) |
                                          (kUnwiseSettings << 5) | (kSource44100 << 6));
  put_be(frame, 163, kPreset, 2);
  put_be(frame, 165, kMpegBytes, 4);
  put_be(frame, 169, crc16(encoded.mpeg), 2);
  put_be(frame, 171, crc16(std::span(frame).first(171)), 2);
  return frame;
}

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

void append_frame(Bytes& tag, std::string_view id, const Bytes& payload) {
  append(tag, id);
  const std::size_t at = tag.size();
  tag.resize(at + 6, 0);  // size and two zero flag bytes
  put_be(tag, at, payload.size(), 4);
  tag.insert(tag.end(), payload.begin(), payload.end());
}

Bytes text_payload(std::initializer_list<std::string_view> parts) {
  Bytes payload{0x00};  // ISO-8859-1
  for (std::string_view part : parts) {
    append(payload, part);
    payload.push_back(0);
  }
  return payload;
}

Bytes id3v2(const ClipEntry& clip) {
  Bytes frames;
  append_frame(frames, "TIT2", text_payload({clip.title}));
  append_frame(frames, "TPE1", text_payload({kArtist}));
  append_frame(frames, "TALB", text_payload({kAlbum}));
  append_frame(frames, "TRCK", text_payload({clip.track_tag}));
  append_frame(frames, "TXXX", text_payload({kCommentDescription, kComment}));
  append_frame(frames, "TSSE", text_payload({kTaggingSoftware}));
  frames.resize(frames.size() + 10, 0);
  const std::size_t size = frames.size();
  Bytes tag(10 + size, 0);
  std::copy_n("ID3\x03", 4, tag.begin());  // version 3.0, flags 0
  for (int i = 0; i < 4; ++i) {  // sync-safe: 7 bits a byte
    tag[6 + static_cast<std::size_t>(i)] = static_cast<unsigned char>((size >> (21 - 7 * i)) & 0x7F);
  }
  std::copy(frames.begin(), frames.end(), tag.begin() + 10);
  return tag;
}

void append_field(Bytes& out, std::string_view text, std::size_t width) {
  check(text.size() <= width, "ID3v1 field too long: " + std::string(text));
  append(out, text);
  out.resize(out.size() + width - text.size(), 0);
}

Bytes id3v1(const ClipEntry& clip) {
  Bytes tag;
  append(tag, "TAG");
  append_field(tag, clip.title, 30);
  append_field(tag, kArtist, 30);
  append_field(tag, kAlbum, 30);
  append_field(tag, "", 4);
  append_field(tag, kComment.substr(0, 28), 28);
  tag.push_back(0);
  tag.push_back(clip.track_number);
  tag.push_back(255);
  return tag;
}

Bytes build_clip(const ClipEntry& clip) {
  const Encoded encoded = encode(synthesize(clip.tone_count));
  const std::vector<Frame> frames = split_frames(encoded.mpeg);
  Bytes file = id3v2(clip);
  const Bytes info = info_frame(encoded, frames);
  file.insert(file.end(), info.begin(), info.end());
  file.insert(file.end(), encoded.mpeg.begin(), encoded.mpeg.end());
  const Bytes trailer = id3v1(clip);
  file.insert(file.end(), trailer.begin(), trailer.end());

  std::size_t unpadded = 1;  // the Info frame
  for (const Frame& f : frames) unpadded += f.size == 417;
  check(unpadded == 9, std::string(clip.file_name) + ": " + std::to_string(unpadded) +
                           " frames of 417 bytes");
  check(file.size() == clip.size, std::string(clip.file_name) + ": " +
                                      std::to_string(file.size()) + " bytes");
  return file;
}

void write_source(const std::string& path, const std::vector<Bytes>& clips) {
  // Written beside the target and renamed over it, so an interrupted build
  // never leaves a truncated source that looks up to date.
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    check(out.good(), "cannot create " + temporary);
    out << "// Generated by clip_generator at build time; do not edit.\n"
           "#include \"diagnostic/clips/test_clip_data.h\"\n\n"
           "namespace vm::diagnostic::detail {\nnamespace {\n";
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t n = 0; n < clips.size(); ++n) {
      out << "\nconst unsigned char kClip" << n + 1 << "[" << clips[n].size() << "] = {";
      for (std::size_t i = 0; i < clips[n].size(); ++i) {
        const unsigned char b = clips[n][i];
        out << (i % 16 == 0 ? "\n" : "") << "0x" << kHex[b >> 4] << kHex[b & 15] << ',';
      }
      out << "\n};\n";
    }
    out << "\n}  // namespace\n\nconst std::array<std::span<const unsigned char>, 4> kClipData = {\n"
           "    kClip1, kClip2, kClip3, kClip4};\n\n}  // namespace vm::diagnostic::detail\n";
    out.close();
    check(out.good(), "cannot write " + temporary);
  }
  check(std::rename(temporary.c_str(), path.c_str()) == 0, "cannot rename to " + path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) die("usage: clip_generator OUTPUT.cc");
  std::vector<Bytes> clips;
  for (const ClipEntry& clip : kClipCatalog) clips.push_back(build_clip(clip));
  write_source(argv[1], clips);
  return 0;
}
