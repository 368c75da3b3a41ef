#pragma once
// The records of a source-folder scan and their JSON form, the one the page
// reads (`scan_library`'s result).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vm::scan {

// One audio file found by the scan.
struct LibraryTrack {
  // SHA-256 of relative_path's UTF-8 bytes, 64 lower-case hex digits.
  std::string id;
  // The file's native path as text ("/media/usb/Album/01 Song.mp3").
  std::string path;
  // The path below the chosen folder, components joined by "\" on every
  // platform ("Album\01 Song.mp3"), so ids match a Windows build.
  std::string relative_path;
  std::string file_name;
  // Without the dot, Unicode lower-cased; empty when there is none.
  std::string extension;
  // From the entry's own attributes, read during the walk.
  std::uint64_t size_bytes = 0;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::uint32_t> track_number;
  std::optional<std::uint32_t> disc_number;
  std::optional<double> duration_seconds;
};

// The result of one scan.
struct LibraryScan {
  // The canonical path of the chosen folder as text (ill-formed UTF-8
  // becomes U+FFFD).
  std::string root_path;
  // Sorted by relative_path with compare_names.
  std::vector<LibraryTrack> tracks;
  // Entries skipped as macOS metadata, files and folders alike.
  std::uint64_t skipped_metadata = 0;
  // kScanNote first, then the walk's warnings under the cap
  // (push_scan_warning): at most kMaxScanWarnings + 1 entries.
  std::vector<std::string> warnings;
};

// Always the first warning of a scan: the order of the list the person sees
// is neither the order on the drive nor, necessarily, the player's.
inline constexpr std::string_view kScanNote =
    "列表顺序不是文件在磁盘上的顺序，播放器也可能按其他顺序播放。";
// Appended once, in place of the warning that would exceed the cap.
inline constexpr std::string_view kWarningCapText = "警告超过 100 条，更多细节已省略。";
// Warnings kept, the note included.
inline constexpr std::size_t kMaxScanWarnings = 100;

// Appends `warning` while fewer than kMaxScanWarnings entries are held; at
// exactly kMaxScanWarnings appends kWarningCapText instead; beyond that
// drops it.
void push_scan_warning(LibraryScan& scan, std::string warning);

// The compact JSON object of a scan: keys rootPath, tracks, skippedMetadata,
// warnings; each track id, path, relativePath, fileName, extension,
// sizeBytes, title, artist, album, trackNumber, discNumber, durationSeconds,
// in that order, every key present, null for a missing value or a duration
// that is not finite.
std::string library_scan_to_json(const LibraryScan& scan);

}  // namespace vm::scan
