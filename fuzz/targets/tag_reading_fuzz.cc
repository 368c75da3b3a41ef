// The scan's tag reading of one file: scan_folder, the very walk the
// scan_library command runs, over a scratch folder that holds one file.
//
// Input: one byte that names the file, then its content. The byte picks one
// of the twelve audio extensions (its value modulo 12) and, by the next bit
// (value / 12, odd), upper-case letters: "track.mp3", "track.MP3", ...
// TagLib detects the format from the content, never from the name, so every
// format's reader meets every extension.
//
// Properties: the scan succeeds with the one track the walk describes (file
// name, lower-case extension, size, relative path and its id); its warnings
// are the note and, exactly when tags and duration could not be read, the
// one tag warning naming the file; a duration is finite and not negative;
// every text is UTF-8; the scan's JSON is JSON and holds the track's values.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/sha256.h"
#include "base/unicode.h"
#include "fuzz_support.h"
#include "paths/name_rules.h"
#include "platform/testing/temp_dir.h"
#include "scan/library_scan.h"
#include "scan/scan_folder.h"
#include "scan/scan_messages.h"

namespace {

using vm::fuzz::require;
using namespace vm::scan;

constexpr std::string_view kExtensions[12] = {"mp3", "m4a", "aac", "wav", "ogg", "wma",
                                              "aif", "aiff", "ape", "flac", "opus", "alac"};

bool utf8_or_absent(const std::optional<std::string>& text) { return !text || vm::is_valid_utf8(*text); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view extension = kExtensions[data[0] % 12];
  const std::string name = "track." + (data[0] / 12 % 2 == 1 ? vm::ascii_upper(extension) : std::string(extension));
  require(vm::paths::is_audio_extension(name), "the file bears an audio extension", name);
  const std::string_view content = vm::fuzz::text_of(data + 1, size - 1);

  platform::test_support::TempDir dir;
  dir.write_file(name, content);
  vm::fuzz::require_fixture_ok();
  auto scan = scan_folder(platform::real_file_system(), dir.path());
  require(scan.has_value(), "the scan of a folder with one file succeeds", scan ? "" : scan.error().message);
  require(scan->tracks.size() == 1, "the scan lists the one file");
  const LibraryTrack& track = scan->tracks.front();
  require(track.file_name == name && track.relative_path == name && track.path == dir.path(name) &&
              track.extension == extension && track.size_bytes == content.size() &&
              track.id == vm::sha256_hex(name),
          "the track is the file the walk met");

  const bool unread = !track.duration_seconds;
  require(!unread || (!track.title && !track.artist && !track.album && !track.track_number && !track.disc_number),
          "a file whose tags cannot be read has none");
  require(scan->warnings.size() == (unread ? 2u : 1u) && scan->warnings.front() == kScanNote,
          "the warnings are the note and one per unreadable file");
  if (unread) {
    const std::string lead = std::string(vm::fuzz::lead_of(kTagsUnreadable)) + name + "；";
    require(scan->warnings.back().starts_with(lead), "the tag warning names the file", scan->warnings.back());
  } else {
    require(std::isfinite(*track.duration_seconds) && *track.duration_seconds >= 0, "a duration is a length");
  }
  require(utf8_or_absent(track.title) && utf8_or_absent(track.artist) && utf8_or_absent(track.album),
          "tag texts are UTF-8");
  for (const std::string& warning : scan->warnings) require(vm::is_valid_utf8(warning), "warnings are UTF-8");

  const std::string json = library_scan_to_json(*scan);
  require(vm::fuzz::is_json(json), "the scan's JSON is JSON", json);
  const nlohmann::json written = nlohmann::json::parse(json).at("tracks").at(0);
  const auto same = [&](const char* key, const auto& value) {
    return value ? written.at(key) == *value : written.at(key).is_null();
  };
  require(same("title", track.title) && same("artist", track.artist) && same("album", track.album) &&
              same("trackNumber", track.track_number) && same("discNumber", track.disc_number) &&
              same("durationSeconds", track.duration_seconds),
          "the scan's JSON holds the track's values", json);
  return 0;
}
