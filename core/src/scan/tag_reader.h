#pragma once
// The audio-metadata reader of the scan: tags and duration of one open audio
// file, read through TagLib from the file's held descriptor.

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/file_system.h"

namespace vm::scan {

// What the scan takes from a file's chosen tag and its audio properties.
struct AudioMetadata {
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::uint32_t> track_number;
  std::optional<std::uint32_t> disc_number;
  // Whole seconds plus nanoseconds / 1e9; 0.0 when the format gives none.
  double duration_seconds = 0.0;
};

// Reads `file` (an open regular file; its position is moved) through `fs`.
// The format is detected from the content, never from a name. The chosen tag
// is the file's first tag of the format's primary tag type, else its first
// tag; with no tag at all only the duration is set. On failure the error
// holds a reason that can be shown after the file's name (a system error
// text when a read failed). Never throws; any thread.
Result<AudioMetadata> read_audio_metadata(platform::FileSystem& fs, const platform::Handle& file);

// A track or disc number item: decimal digits with an optional leading "+",
// fitting 32 bits. The "n/total" form that ID3v2, APE and MP4 give counts by
// its part before the "/". Anything else is absent.
std::optional<std::uint32_t> parse_item_number(std::string_view text);

}  // namespace vm::scan
