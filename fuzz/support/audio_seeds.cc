// Writes the audio that the tag-reading target's seeds are made from, at
// test time, into an existing folder:
//
//   vm_fuzz_audio_seeds FOLDER
//
//   clip-1.mp3          the first playback-order test clip, as the program
//                       writes it (ID3v2.3, an Info frame, ID3v1.1)
//   tagged.mp3          silent MPEG frames with ID3v2.4 and ID3v1 tags
//   tagged.flac         a FLAC stream header with a Vorbis comment
//
// scripts/fuzz.sh encodes clip-1.mp3 into the other formats with ffmpeg and
// puts the byte that names the extension in front of each file.

#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "diagnostic/clips/test_clips.h"
#include "platform/file_system.h"
#include "platform/testing/temp_dir.h"
#include "scan/testing/audio_fixtures.h"

namespace {

bool write_new(platform::FileSystem& fs, const platform::Handle& folder, std::string_view name,
               std::span<const std::byte> bytes) {
  auto file = fs.create_file_at(folder, name);
  if (!file || !fs.write_all(*file, bytes)) {
    std::fprintf(stderr, "cannot write %.*s\n", static_cast<int>(name.size()), name.data());
    return false;
  }
  return true;
}

std::span<const std::byte> bytes_of(const std::string& text) { return std::as_bytes(std::span(text)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vm_fuzz_audio_seeds FOLDER\n");
    return 2;
  }
  platform::FileSystem& fs = platform::real_file_system();
  auto folder = platform::test_support::open_directory_path(fs, argv[1]);
  if (!folder) {
    std::fprintf(stderr, "cannot open %s: %s\n", argv[1], folder.error().message.c_str());
    return 1;
  }
  using vm::scan::testing::flac_bytes;
  using vm::scan::testing::mp3_bytes;
  const std::string mp3 = mp3_bytes({{"TITLE", "Beta"}, {"ARTIST", "Band"}, {"ALBUM", "Album"},
                                     {"TRACKNUMBER", "3/12"}, {"DISCNUMBER", "+2"}},
                                    6, {{"TITLE", "Old"}, {"TRACKNUMBER", "4"}});
  const std::string flac = flac_bytes({{"TITLE", "Intro"}, {"ARTIST", "\xC3\x84rtist \"Q\""}, {"TRACKNUMBER", "x1"}});
  const bool ok = write_new(fs, *folder, "clip-1.mp3", vm::diagnostic::test_clip(1).bytes) &&
                  write_new(fs, *folder, "tagged.mp3", bytes_of(mp3)) &&
                  write_new(fs, *folder, "tagged.flac", bytes_of(flac));
  return ok ? 0 : 1;
}
