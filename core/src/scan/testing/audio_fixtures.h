#pragma once
// Small tagged audio files made in memory, for the scan's tests and its
// benchmark. The audio is synthesised (silent MPEG frames, a FLAC stream
// header), so every byte and every duration is known in advance; TagLib
// writes the tags.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vm::scan::testing {

// Tag items by TagLib property name ("TITLE", "TRACKNUMBER", ...), written
// verbatim, so raw forms such as "3/12" or "+7" can be tested.
using FixtureTags = std::vector<std::pair<std::string, std::string>>;

// An MPEG-1 Layer III file of `frames` silent 128 kbit/s 44.1 kHz frames
// (417 bytes each, no Xing header), with an ID3v2 tag holding `id3v2` when
// it is not empty and an ID3v1 tag holding `id3v1` when that is not empty.
// TagLib's duration of it is frames × 417 × 8 / 128 milliseconds, rounded
// to whole milliseconds (24 frames: 0.626 s).
std::string mp3_bytes(const FixtureTags& id3v2, unsigned frames = 24,
                      const FixtureTags& id3v1 = {});

// A FLAC file with a STREAMINFO block for `total_samples` at `sample_rate`
// Hz (no audio frames follow), with a Vorbis comment holding `comment`
// when it is not empty. TagLib's duration is total_samples / sample_rate.
std::string flac_bytes(const FixtureTags& comment, std::uint64_t total_samples = 88200,
                       unsigned sample_rate = 44100);

}  // namespace vm::scan::testing
