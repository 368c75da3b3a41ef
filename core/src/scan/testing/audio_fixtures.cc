#include "scan/testing/audio_fixtures.h"

#include <taglib/flacfile.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/tpropertymap.h>
#include <taglib/xiphcomment.h>

#include <stdexcept>

namespace vm::scan::testing {
namespace {

TagLib::PropertyMap to_properties(const FixtureTags& tags) {
  TagLib::PropertyMap map;
  for (const auto& [key, value] : tags) {
    map[TagLib::String(key, TagLib::String::UTF8)].append(TagLib::String(value, TagLib::String::UTF8));
  }
  return map;
}

std::string bytes_of(TagLib::ByteVectorStream& stream) {
  const TagLib::ByteVector* data = stream.data();
  return std::string(data->data(), data->size());
}

}  // namespace

std::string mp3_bytes(const FixtureTags& id3v2, unsigned frames, const FixtureTags& id3v1) {
  // MPEG-1 Layer III, no CRC, 128 kbit/s, 44.1 kHz, no padding, joint
  // stereo: 144 × 128000 / 44100 = 417 bytes per frame. Silent side
  // information is all zeros, which is what a frame of silence carries.
  constexpr unsigned kFrameBytes = 417;
  std::string audio(static_cast<std::size_t>(frames) * kFrameBytes, '\0');
  for (unsigned i = 0; i < frames; ++i) {
    char* frame = audio.data() + static_cast<std::size_t>(i) * kFrameBytes;
    frame[0] = static_cast<char>(0xFF);
    frame[1] = static_cast<char>(0xFB);
    frame[2] = static_cast<char>(0x90);
    frame[3] = static_cast<char>(0x64);
  }
  if (id3v2.empty() && id3v1.empty()) return audio;

  TagLib::ByteVectorStream stream(TagLib::ByteVector(audio.data(), static_cast<unsigned>(audio.size())));
  TagLib::MPEG::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
  int kinds = TagLib::MPEG::File::NoTags;
  if (!id3v2.empty()) {
    file.ID3v2Tag(true)->setProperties(to_properties(id3v2));
    kinds |= TagLib::MPEG::File::ID3v2;
  }
  if (!id3v1.empty()) {
    file.ID3v1Tag(true)->setProperties(to_properties(id3v1));
    kinds |= TagLib::MPEG::File::ID3v1;
  }
  if (!file.save(kinds, TagLib::File::StripOthers, TagLib::ID3v2::v4, TagLib::File::DoNotDuplicate)) {
    throw std::runtime_error("TagLib could not write the MP3 fixture's tags");
  }
  return bytes_of(stream);
}

std::string flac_bytes(const FixtureTags& comment, std::uint64_t total_samples, unsigned sample_rate) {
  std::string out = "fLaC";
  // STREAMINFO (type 0, not last, 34 bytes).
  out += std::string("\x00\x00\x00\x22", 4);
  const auto put = [&out](std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  put(4096, 2);  // minimum block size
  put(4096, 2);  // maximum block size
  put(0, 3);     // minimum frame size: unknown
  put(0, 3);     // maximum frame size: unknown
  // 20 bits sample rate, 3 bits channels - 1 (stereo), 5 bits bits per
  // sample - 1 (16), 36 bits total samples.
  const std::uint64_t packed = (static_cast<std::uint64_t>(sample_rate & 0xFFFFF) << 44) |
                               (std::uint64_t{1} << 41) | (std::uint64_t{15} << 36) |
                               (total_samples & 0xFFFFFFFFFull);
  put(packed, 8);
  out += std::string(16, '\0');  // MD5 of the audio: unknown
  // PADDING (type 1, last, 16 bytes).
  out += std::string("\x81\x00\x00\x10", 4);
  out += std::string(16, '\0');
  if (comment.empty()) return out;

  TagLib::ByteVectorStream stream(TagLib::ByteVector(out.data(), static_cast<unsigned>(out.size())));
  TagLib::FLAC::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
  file.xiphComment(true)->setProperties(to_properties(comment));
  if (!file.save()) throw std::runtime_error("TagLib could not write the FLAC fixture's tags");
  return bytes_of(stream);
}

}  // namespace vm::scan::testing
