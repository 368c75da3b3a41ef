#pragma once
// The playback-order test written straight into a chosen folder (usually a
// USB drive's root), beside whatever is already there: the four built-in
// clips under fixed names, in the write order 3, 1, 4, 2, each flushed, read
// back and compared by SHA-256 with the built-in bytes, and a test manifest
// that records the four playing orders, every verified clip and the outcome.
//
// Nothing existing is ever overwritten, renamed or deleted: every name is
// refused, ignoring case, before the first byte is written, and every file
// is created new. After a failure the files written so far stay where they
// are and the error text says so. Everything is done through the pinned
// chain's held folder plus names, never through the path text again.
// Texts are the Simplified Chinese sentences the page translates.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/event_sink.h"
#include "base/json.h"
#include "base/result.h"
#include "copy/copy_manifest.h"
#include "copy/copy_records.h"
#include "diagnostic/clips/test_clips.h"
#include "drives/drives.h"
#include "paths/path_rules.h"
#include "platform/file_system.h"
#include "platform/handle.h"

namespace vm::diagnostic {

// Names of clips 1 to 4 in the chosen folder (index = clip number - 1).
inline constexpr std::array<std::string_view, 4> kRootClipNames = {
    "USB-Velmarine-Test-01-tone.mp3",
    "USB-Velmarine-Test-02-tone.mp3",
    "USB-Velmarine-Test-03-tone.mp3",
    "USB-Velmarine-Test-04-tone.mp3",
};
inline constexpr std::string_view kTestManifestName = "USB-Velmarine-Test-manifest.json";

// Free space kept beyond the clips, and what the volume must offer in all.
inline constexpr std::uint64_t kRootReserveBytes = 1'376'256;
inline constexpr std::uint64_t kRootRequiredBytes = kTestClipsTotalBytes + kRootReserveBytes;
// Clips are written, and read back, in pieces of at most this size.
inline constexpr std::size_t kRootPieceBytes = 65'536;

inline constexpr std::string_view kDiagnosticCancelledText = "诊断写入已取消。";

// The three warnings of a successful result, in this order.
inline constexpr std::array<std::string_view, 3> kRootWarnings = {
    "四个测试音频已直接写入所选位置，已有歌曲和目录保持不变。",
    "测试音频不一定出现在最前或最后；已有歌曲也可能穿插其间，只记录四个测试音频彼此的相对顺序。",
    "关闭随机播放再测试。新鲜空 U 盘最容易判断；顺序写入仍不能保证播放器采用该顺序。",
};

// The test manifest "USB-Velmarine-Test-manifest.json". File layout (UTF-8,
// two spaces per level, each order array one number per line, one line
// feed at the end), keys in this order:
//   {
//     "application": "USB Velmarine",
//     "schemaVersion": 1,
//     "kind": "root-diagnostic",
//     "status": "incomplete" | "complete" | "failed" | "cancelled",
//     "verified": true only with "complete",
//     "intendedFiles": 4,
//     "files": [ {"sequence", "audibleIdentity", "outputFile", "sizeBytes",
//                 "sha256"}, ... ]   (verified clips, in write order),
//     "error": null, or the text that ended a failed or cancelled run,
//     "filenameOrder": [1, 2, 3, 4],
//     "writeOrder": [3, 1, 4, 2],
//     "titleOrder": [2, 4, 1, 3],
//     "trackOrder": [4, 3, 2, 1],
//     "note": "Only compare the four test tracks relative to each other. ..."
//   }
// Each order lists the clip numbers (= tone counts) as that playing rule
// plays them.
inline constexpr std::string_view kTestManifestKind = "root-diagnostic";
inline constexpr std::array<std::uint8_t, 4> kFilenameOrder = {1, 2, 3, 4};
inline constexpr std::array<std::uint8_t, 4> kWriteOrder = {3, 1, 4, 2};
inline constexpr std::array<std::uint8_t, 4> kTitleOrder = {2, 4, 1, 3};
inline constexpr std::array<std::uint8_t, 4> kTrackOrder = {4, 3, 2, 1};
inline constexpr std::string_view kTestManifestNote =
    "Only compare the four test tracks relative to each other. Existing audio may appear before, "
    "after, or between them. A fresh empty USB is the clearest test; sequential writes do not "
    "guarantee playback order.";

// One verified clip.
struct DiagnosticManifestFile {
  // 1-based position in write order.
  std::uint64_t sequence = 0;
  // The clip number, which is the number of tones in it.
  std::uint8_t audible_identity = 0;
  // The clip's name in the folder.
  std::string output_file;
  std::uint64_t size_bytes = 0;
  // 64 lower-case hexadecimal digits.
  std::string sha256;
};

struct DiagnosticManifest {
  copy::ManifestStatus status = copy::ManifestStatus::kIncomplete;
  bool verified = false;
  std::uint64_t intended_files = kTestClipCount;
  std::vector<DiagnosticManifestFile> files;
  // Set only after "failed" or "cancelled".
  std::optional<std::string> error;
};

// The manifest as a JSON object, keys in file order (the fixed values above
// filled in).
Json diagnostic_manifest_to_json(const DiagnosticManifest& manifest);

// The exact file content: the indented JSON and one line feed.
std::string diagnostic_manifest_text(const DiagnosticManifest& manifest);

// Replaces the test manifest with `manifest`, whole (ManifestFile::rewrite,
// or rewrite_last for an outcome: the last complete version stays in place
// on any failure). A failed write
// or rename returns the system's error text alone; a failed flush returns
// "无法完整保存诊断状态清单：{system text}".
Result<void> write_diagnostic_manifest(copy::ManifestFile& file, const DiagnosticManifest& manifest);

// Nothing, or "诊断写入已取消。" when the flag is set (a relaxed load; the
// flag is never cleared here).
Result<void> check_diagnostic_cancelled(const CancelFlag& cancel);

// Nothing, or an error when one of `names` is taken in the held `folder`.
// First the folder is listed once and every entry whose name is valid UTF-8
// is compared ignoring case: a match gives "目标中已有同名诊断文件或目录（忽略
// 大小写），不会覆盖：{entry as found}。请先手动确认并移走旧测试文件。" (a listing
// that cannot start gives "无法检查目标已有文件：{}", a failed entry
// "无法完整检查目标已有文件：{}"). Then each name, in the given order, is
// looked up without following links (a link counts, even a dangling one):
// an entry there gives "目标中已有 {name}，不会覆盖；请先手动确认并移走旧测试文件。",
// a failure other than not-found "无法确认 {name} 是否已存在：{system text}".
Result<void> check_diagnostic_names(platform::FileSystem& fs, const platform::Handle& folder,
                                    std::span<const std::string_view> names);

// Writes the four clips into the pinned `folder` in the order 3, 1, 4, 2 and
// records each in `manifest` once verified, rewriting it through
// `manifest_file` (which this borrows and which already holds the first,
// empty version). For each clip: cancel check, name
// check, exclusive create, 65,536-byte pieces (cancel check before each),
// flush, cached pages dropped, folder re-checked by path, the file opened
// again by name (it must be the file written: same device and inode), read
// back through one 65,536-byte buffer and compared by size and SHA-256 with
// the built-in bytes. Five "prepare-progress" events per clip ("copying"
// after the create and after each piece, "verifying" before the read-back
// and after the manifest entry), with totals 4 files and `total_bytes`.
// Ends with the manifest "complete", verified, then one more cancel check.
// The first failure ends the call with its text; what was written stays.
Result<void> write_root_test_tracks(platform::FileSystem& fs, copy::ManifestFile& manifest_file,
                                    DiagnosticManifest& manifest, const paths::PinnedChain& folder,
                                    const CancelFlag& cancel, EventSink& events,
                                    std::uint64_t total_bytes);

// Body of `create_diagnostic_at_root`, on the caller's (blocking worker)
// thread. Checks the folder by the path rules and pins it; with a
// `target_volume` (the drive chosen as the destination) refuses, before
// anything is created, a folder that does not lie on that drive
// (drives::check_chosen_volume, `volumes` identifying the volume); refuses
// any of the five names or the manifest's temporary name that exists
// (ignoring case), requires at least 1,670,259 free bytes ("诊断写入空间不足：需要至少
// 1670259 字节（含保留空间），当前 {} 字节。"; an unreadable amount gives
// "无法确认目标可用空间：{}", a volume that reports no size passes), creates the manifest with its first version and
// writes the clips (write_root_test_tracks).
//
// Success: outputPath = the canonical folder, 4 files, 294,003 bytes,
// verified, manifestPath, and kRootWarnings. A failure before the manifest
// exists is returned as is and leaves nothing new; one of the manifest's
// creation (which names the file it could not write) leaves nothing either
// and is followed, joined as below, by "未在 {folder} 保留任何诊断文件，已有文件未被
// 覆盖或删除。". A failure while
// writing records "cancelled" (when the flag is set at that moment) or
// "failed" with the error in the manifest and returns e, joined as the
// system's joined texts are ("；", or nothing after a full stop), then
// "部分诊断文件已保留在 {folder}，已有文件未被覆盖或删除。" followed by
// "状态清单也未能保存：{}" when that rewrite failed too; that failure carries
// the folder (CopyFailure::folder, the form of outputPath).
copy::CopyOutcome<copy::CopyResult> create_diagnostic_at_root_core(
    platform::FileSystem& fs, platform::VolumeSource& volumes, std::string_view target_path,
    const std::optional<drives::ChosenVolume>& target_volume, const CancelFlag& cancel, EventSink& events);

// The same with this build's real volume enumeration and no chosen drive.
copy::CopyOutcome<copy::CopyResult> create_diagnostic_at_root_core(platform::FileSystem& fs,
                                                                   std::string_view target_path,
                                                                   const CancelFlag& cancel,
                                                                   EventSink& events);

}  // namespace vm::diagnostic
