#include "scan/scan_folder.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error_text.h"
#include "base/sha256.h"
#include "base/unicode.h"
#include "paths/name_rules.h"
#include "paths/native_path.h"
#include "paths/path_rules.h"
#include "paths/quoted_path.h"
#include "scan/scan_messages.h"
#include "scan/tag_reader.h"

namespace vm::scan {
namespace {

using platform::FileInfo;
using platform::FileSystem;
using platform::FileType;

constexpr std::string_view kMaintenanceFolder = ".usb-velmarine-maintenance";
constexpr std::array<std::string_view, 5> kMetadataNames = {
    ".Trashes", "__MACOSX", ".DS_Store", ".fseventsd", ".Spotlight-V100"};

bool is_macos_metadata(std::string_view name) {
  return name.starts_with("._") ||
         std::find(kMetadataNames.begin(), kMetadataNames.end(), name) != kMetadataNames.end();
}

// A folder waiting on the walk's stack.
struct PendingFolder {
  std::string path;      // native path under the canonical root
  std::string relative;  // stored form below the root ("" for the root)
  std::uint64_t depth = 0;
};

class Walk {
 public:
  Walk(FileSystem& fs, std::string root) : fs_(fs), root_(std::move(root)) {
    scan_.root_path = paths::display_path(root_);
    scan_.warnings.emplace_back(kScanNote);
  }

  Result<LibraryScan> run() {
    stack_.push_back(PendingFolder{root_, "", 0});
    while (!stack_.empty()) {
      PendingFolder folder = std::move(stack_.back());
      stack_.pop_back();
      VM_TRY_VOID(scan_one_folder(folder));
    }
    sort_tracks();
    return std::move(scan_);
  }

 private:
  void warn(std::string text) { push_scan_warning(scan_, std::move(text)); }
  template <class... Parts>
  void warn(std::string_view pattern, const Parts&... parts) {
    warn(error_text(pattern, parts...).message);
  }

  // The compare_names order, stable. Only identical texts compare equal, so
  // the walk order leaves no trace. Sorting (name_sort_key, text) pairs of
  // indices gives the same order with one case mapping per track instead of
  // two per comparison, and moves each track once.
  void sort_tracks() {
    std::vector<LibraryTrack>& tracks = scan_.tracks;
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(tracks.size());
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      keys.emplace_back(paths::name_sort_key(tracks[i].relative_path), i);
    }
    std::stable_sort(keys.begin(), keys.end(), [&tracks](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first < b.first;
      return tracks[a.second].relative_path < tracks[b.second].relative_path;
    });
    std::vector<LibraryTrack> sorted;
    sorted.reserve(tracks.size());
    for (const auto& key : keys) sorted.push_back(std::move(tracks[key.second]));
    tracks = std::move(sorted);
  }

  // An error ends the whole scan; everything that only concerns this folder
  // becomes a warning.
  Result<void> scan_one_folder(const PendingFolder& folder) {
    const bool is_root = folder.depth == 0;
    if (folder.depth > kMaxScanDepth) {
      warn(kTooDeep, paths::quoted_path(folder.path));
      return {};
    }
    // Pinning applies require_folder first, with its texts.
    auto chain = paths::pin_directory_chain(fs_, folder.path);
    if (!chain) {
      if (is_root) return fail(error_text(kRootUnscannable, chain.error().message));
      warn(chain.error().message);
      return {};
    }
    auto listing = fs_.list_directory(chain->folder());
    if (!listing) {
      if (is_root) return fail(error_text(kRootUnscannable, listing.error().message));
      warn(kFolderUnscannable, paths::quoted_path(folder.path), listing.error());
      return {};
    }

    std::vector<std::string> names;
    for (;;) {
      auto next = (*listing)->next();
      if (!next) {
        // A folder whose reads keep failing would otherwise never end: the
        // rest of this listing is given up after the first failed read.
        warn(kEntryUnreadable, next.error());
        break;
      }
      if (!next->has_value()) break;
      names.push_back(std::move((*next)->name));
    }
    listing->reset();
    // Byte order of the names is the path order within one folder.
    std::sort(names.begin(), names.end());

    const bool folder_is_unicode = is_valid_utf8(folder.path);
    for (const std::string& name : names) {
      VM_TRY_VOID(scan_entry(*chain, folder, folder_is_unicode, name));
    }
    return {};
  }

  Result<void> scan_entry(const paths::PinnedChain& chain, const PendingFolder& folder,
                          bool folder_is_unicode, const std::string& name) {
    if (!folder_is_unicode || !is_valid_utf8(name)) {
      warn(std::string(kNotUnicode));
      return {};
    }
    if (ascii_iequals(name, kMaintenanceFolder)) return {};
    if (is_macos_metadata(name)) {
      ++scan_.skipped_metadata;
      return {};
    }
    const std::string entry_path = paths::join_path(folder.path, name);
    // The held folder reaches such an entry, but no later command could be
    // given its path: it is unreadable, as a read by that path would be.
    if (entry_path.size() > paths::kMaxPathBytes) {
      warn(kAttributesUnreadable, paths::quoted_path(entry_path), platform::os_error(ENAMETOOLONG));
      return {};
    }
    auto info = fs_.stat_at(chain.folder(), name);
    if (!info) {
      warn(kAttributesUnreadable, paths::quoted_path(entry_path), info.error());
      return {};
    }
    if (info->type == FileType::kSymlink) {
      warn(kLinkSkipped, paths::quoted_path(entry_path));
      return {};
    }
    if (info->type == FileType::kOther) {
      warn(kSpecialSkipped, paths::quoted_path(entry_path));
      return {};
    }
    const bool is_folder = info->type == FileType::kDirectory;
    if (!is_folder && !paths::is_audio_extension(name)) return {};
    // Stored relative paths use "\" as their separator: a name holding one
    // would give two different files one relativePath and one id.
    if (paths::name_holds_backslash(name)) {
      warn(kBackslashSkipped, paths::quoted_path(entry_path));
      return {};
    }
    std::string relative = folder.relative.empty() ? name : folder.relative + "\\" + name;
    if (is_folder) {
      stack_.push_back(PendingFolder{entry_path, std::move(relative), folder.depth + 1});
      return {};
    }
    if (scan_.tracks.size() >= kMaxScanTracks) return fail(std::string(kTooManyTracks));
    scan_.tracks.push_back(build_track(chain, name, entry_path, std::move(relative), *info));
    return {};
  }

  LibraryTrack build_track(const paths::PinnedChain& chain, const std::string& name,
                           const std::string& entry_path, std::string relative,
                           const FileInfo& info) {
    LibraryTrack track;
    track.id = sha256_hex(relative);
    track.path = entry_path;
    track.relative_path = std::move(relative);
    track.file_name = name;
    track.extension = unicode_lower(paths::name_extension(name).value_or(""));
    track.size_bytes = info.size;

    auto file = paths::open_regular_file_at(fs_, chain, name, /*share_write=*/false);
    if (!file) {
      warn(kTagsUnreadable, paths::quoted_path(name), file.error());
      return track;
    }
    auto meta = read_audio_metadata(fs_, *file);
    file->reset();
    if (!meta) {
      warn(kTagsUnreadable, paths::quoted_path(name), meta.error());
      return track;
    }
    track.title = std::move(meta->title);
    track.artist = std::move(meta->artist);
    track.album = std::move(meta->album);
    track.track_number = meta->track_number;
    track.disc_number = meta->disc_number;
    track.duration_seconds = meta->duration_seconds;
    return track;
  }

  FileSystem& fs_;
  const std::string root_;
  LibraryScan scan_;
  std::vector<PendingFolder> stack_;
};

}  // namespace

Result<LibraryScan> scan_folder(FileSystem& fs, std::string_view path) {
  auto root = paths::require_folder(fs, path);
  if (!root) return fail(root.error());
  return Walk(fs, std::move(*root)).run();
}

}  // namespace vm::scan
