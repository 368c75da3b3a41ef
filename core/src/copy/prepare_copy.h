#pragma once
// The ordered copy from end to end (body of `prepare_usb`): the request and
// every track are checked and planned, free space and names are checked, a
// new output folder is created (or the copies go straight into the chosen
// folder), the manifest is created, every track is copied and verified in
// order (copy_files.h), and the manifest is closed with its outcome.
//
// Everything that can be refused is refused before anything is written.
// Nothing is ever overwritten or deleted: a failure leaves what was written
// in place, and the error text names the unfinished folder. Texts are the
// Simplified Chinese sentences the page translates; paths in them are in
// display form.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/event_sink.h"
#include "base/result.h"
#include "copy/copy_files.h"
#include "copy/copy_records.h"
#include "paths/path_rules.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/volumes.h"

namespace vm::copy {

inline constexpr std::size_t kMaxTracks = 100'000;
// Kept free per planned file and once overall.
inline constexpr std::uint64_t kReservePerFile = 65'536;
inline constexpr std::uint64_t kReserveOverall = 1'048'576;
// Files of this size or more cannot be written to FAT32.
inline constexpr std::uint64_t kFat32FileLimit = 4'294'967'296;

// Always the first warning of a result.
inline constexpr std::string_view kOrderWarning =
    "已按所选顺序逐个复制并校验；实际播放仍受设备的文件名、标签、随机播放和缓存规则影响。";
// Added when the target's file system is unknown.
inline constexpr std::string_view kUnknownFileSystemWarning =
    "无法识别目标文件系统；写入时仍可能受文件大小或设备限制影响。";

// Runs the whole copy for `request` on the caller's thread. `volumes` gives
// the file-system name of the target's volume (for the FAT32 size limit),
// `clock` the time in the name of a manifest written straight into the
// chosen folder. The cancel flag is only read; "prepare-progress" events go
// to `events`.
//
// A request with a target volume (a drive chosen from the list) is refused
// right after the target folder is pinned, before anything is created, when
// the volume under the held folder is not that drive
// (drives::check_chosen_volume); every later step works through the held
// folder, so the write cannot move to another stick after that.
//
// On success every planned file is in the output folder, verified, and the
// manifest reads "complete"; the result carries outputPath (the new folder,
// or the target followed by "/" when folderName is empty), the file and
// byte counts, verified true, the manifest's path and the warnings. On
// failure: refusals before any work leave the disk unchanged (a new output
// folder that was already made stays, empty); a failure or cancel during
// the copy leaves every verified file, the manifest with status "failed" or
// "cancelled" (decided by the flag) and the error, and the text names the
// unfinished folder. A failure that leaves the output folder behind, or
// that finds the new folder's name taken, carries that folder
// (CopyFailure::folder, the form of outputPath).
CopyOutcome<CopyResult> prepare_copy(platform::FileSystem& fs, platform::VolumeSource& volumes,
                                     platform::Clock& clock, PrepareRequest request,
                                     const CancelFlag& cancel, EventSink& events);

// The same with this build's real volume enumeration.
CopyOutcome<CopyResult> prepare_copy(platform::FileSystem& fs, platform::Clock& clock,
                                     PrepareRequest request, const CancelFlag& cancel,
                                     EventSink& events);

// Nothing, or "容量计算溢出。" when the reserve arithmetic leaves 64 bits, or
// "目标可用空间不足：需要至少 {needed} 字节（含保留空间），当前 {available} 字节。"
// when `available` is below total + file_count × 65,536 + 1,048,576 (equal
// passes).
Result<void> check_free_space(std::uint64_t available, std::uint64_t total,
                              std::uint64_t file_count);

// Nothing, or "{file_name} 达到或超过 4 GiB，不能写入 FAT32。请选择 exFAT 目标。"
// when `file_system` is "vfat" or "fat32" (ASCII case-blind, so the system's
// "FAT32" counts) and `size` is 2^32 or more. Other or unknown file systems
// have no limit here.
Result<void> check_fat32_limit(std::optional<std::string_view> file_system, std::uint64_t size,
                               std::string_view file_name);

// Nothing, or an error when one of `names` is already taken in the held
// output folder, ignoring case (Unicode lower-casing): first every listed
// entry is compared ("目标中已有同名文件或目录（忽略大小写），不会覆盖：{entry
// as found}"; entries that are not valid UTF-8 are skipped; a listing that
// cannot start gives "无法检查目标已有文件：{}", a failed entry
// "无法完整检查目标已有文件：{}"), then each name is looked up in the folder
// without following links (the same text with the planned name; a failure
// other than not-found gives "无法检查目标路径：{}").
Result<void> check_target_names(platform::FileSystem& fs, const paths::PinnedChain& output,
                                std::span<const std::string_view> names);

// The output names of `plan`, in plan order (views into the plan).
std::vector<std::string_view> plan_output_names(std::span<const CopyPlanItem> plan);

}  // namespace vm::copy
