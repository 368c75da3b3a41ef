#pragma once
// The source-folder scan: every audio file below a chosen folder, with size,
// tags and duration, sorted by relative path.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "platform/file_system.h"
#include "scan/library_scan.h"

namespace vm::scan {

// A scan refuses a folder with more audio files than this.
inline constexpr std::size_t kMaxScanTracks = 100'000;
// Folders deeper than this below the chosen one are not listed.
inline constexpr std::uint64_t kMaxScanDepth = 64;

// Walks `path` (the text as the page sent it) through held folder
// descriptors and lists its audio files. Only reads; never follows a link
// and never opens anything but a regular file (a FIFO, socket or device is
// skipped with a warning of its own, so it cannot block the walk). Every folder is checked
// and pinned again from "/" before it is listed, and its chain is held while
// its entries are read.
//
// Fails with the whole error text when the chosen folder fails the path
// rules (their own texts), cannot be pinned or listed
// ("无法扫描所选文件夹：{}"), or holds more than kMaxScanTracks audio files.
// Everything else (unreadable subfolders, entries and tags, links, folders
// deeper than kMaxScanDepth, names that are not valid UTF-8 or that hold a
// "\", entries whose path is longer than paths::kMaxPathBytes, which no
// command could be given back) becomes a warning and the walk goes on; a
// file whose tags cannot be read is still listed. Runs to its end on the
// calling thread; not cancellable.
Result<LibraryScan> scan_folder(platform::FileSystem& fs, std::string_view path);

}  // namespace vm::scan
