#pragma once
// The playback-order test in a new folder (body of `create_diagnostic`): the
// four built-in clips are written into a private temporary folder and then
// copied by the ordered copy, numbering off, into the new folder
// `folder_name` inside the target, in the write order 3, 1, 4, 2. The new
// folder therefore holds exactly what an ordinary copy produces: the copy
// manifest and the four verified clips under their own names
// ("03-tone.mp3", "01-tone.mp3", "04-tone.mp3", "02-tone.mp3", created in
// that order).
//
// The temporary folder "usb-velmarine-diagnostic-XXXXXX" lives only for the
// call. Cleaning it up removes only the clip files this call wrote, each
// after proving (by device and inode) that the entry is still the file that
// was written, and then the folder itself if it is empty. Anything else found
// in it (a link planted there, a clip swapped for another entry) stays, and
// so does the folder; nothing is ever followed or removed beyond it.

#include <optional>
#include <string_view>

#include "base/cancel.h"
#include "base/event_sink.h"
#include "base/result.h"
#include "copy/copy_records.h"
#include "drives/drives.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/volumes.h"

namespace vm::diagnostic {

inline constexpr std::string_view kDiagnosticFolderCancelledText =
    "诊断已取消，未创建诊断文件夹。";
// Prefix of the temporary folder; the file layer adds six random characters.
inline constexpr std::string_view kDiagnosticTemporaryPrefix = "usb-velmarine-diagnostic-";

// Runs the test on the caller's (blocking worker) thread.
//
// Order: the folder name is checked (validate_folder_name, its text
// unchanged); a set cancel flag gives "诊断已取消，未创建诊断文件夹。"; the
// temporary folder is made ("无法创建诊断临时目录：{system text}") in the
// system's temporary folder as the file layer holds it (a link in $TMPDIR
// is the person's own setting and followed there, once) and held, its
// canonical path read
// ("无法读取诊断临时目录：{system text}"); the clips 3, 1, 4, 2 are created
// new ("无法创建诊断样本 {clip name}：{}"), written in one piece and flushed
// ("无法写入诊断样本 {clip name}：{}"), with the cancel check before each;
// then prepare_copy runs with sourceRoot = the temporary folder, the clips
// as tracks in that order, numbering off, the same cancel flag and `events`.
// Its outcome is this call's outcome, unchanged (its own cancel text
// "操作已取消。…" and the folder a failure names included). Nothing in the
// target exists before prepare_copy runs, so every earlier failure leaves
// the target untouched.
//
// The temporary folder is cleaned up on every way out once it was made; a
// failed clean-up is ignored. `volumes` names the target's file system for
// the copy, `clock` is the copy's clock; `target_volume`, the drive chosen
// as the destination, goes into the copy's request, which refuses a target
// on another volume before it creates anything.
copy::CopyOutcome<copy::CopyResult> create_diagnostic_folder(
    platform::FileSystem& fs, platform::VolumeSource& volumes, platform::Clock& clock,
    std::string_view target_path, std::string_view folder_name, const CancelFlag& cancel,
    EventSink& events, std::optional<drives::ChosenVolume> target_volume = std::nullopt);

// The same with this build's real volume enumeration and no chosen drive.
copy::CopyOutcome<copy::CopyResult> create_diagnostic_folder(platform::FileSystem& fs, platform::Clock& clock,
                                                             std::string_view target_path,
                                                             std::string_view folder_name,
                                                             const CancelFlag& cancel, EventSink& events);

}  // namespace vm::diagnostic
