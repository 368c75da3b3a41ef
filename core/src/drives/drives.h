#pragma once
// The copy core's view of volumes: the drive list the person chooses from,
// the volume that holds a chosen folder (read twice, so that a device
// swapped during the reading is refused), and the file-system name of the
// volume that holds a path. Everything runs on the
// caller's thread, only reads, and keeps nothing between calls. Each of
// list_drives_core, identify_volume and file_system_for_path makes all its
// readings through one source of its own (VolumeSource::begin_call), so
// that what is slow to find out is found out once per call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "platform/file_system.h"
#include "platform/volumes.h"

namespace vm::drives {

// One volume as the page sees it. JSON keys, in declaration order: name,
// mountPoint, fileSystem, totalBytes, availableBytes, removable, volumeId,
// volumeSerial.
struct Drive {
  // Volume label; empty when there is none or it was not readable.
  std::string name;
  // The mount path as listed; from identify_device_core the volume root in
  // display form.
  std::string mount_point;
  // Empty when not readable (identify_device_core only).
  std::string file_system;
  std::uint64_t total_bytes = 0;
  // Listed drives: the volume's free bytes; identified: the caller's.
  std::uint64_t available_bytes = 0;
  bool removable = false;
  // Normalised volume GUID path; null where unknown or where two readings
  // disagreed.
  std::optional<std::string> volume_id;
  // "XXXX-XXXX" (upper-case hexadecimal); null where unknown or where two
  // readings disagreed. Both identity fields are nulled together on a
  // disagreement; each is otherwise reported where it is known (a bare FAT
  // image has a serial but no partition GUID).
  std::optional<std::string> volume_serial;
};

// The compact JSON object of one drive (absent values as null).
Json drive_to_json(const Drive& drive);
// A JSON array of drives, in list order.
Json drives_to_json(const std::vector<Drive>& drives);

// One reading of a volume's identity.
struct VolumeIdentity {
  std::optional<std::string> guid_path;  // normalised
  std::optional<std::uint32_t> serial;
  bool operator==(const VolumeIdentity&) const = default;
};

// ASCII A-Z lowered; the result when it has the exact 49-character form
// "\\?\volume{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}\" (lower-case hex),
// nullopt otherwise.
std::optional<std::string> normalize_volume_guid(std::string_view text);

// The upper and lower 16 bits as four upper-case hexadecimal digits each,
// joined by a hyphen ("00AB-12CD").
std::string format_volume_serial(std::uint32_t serial);

// One identity reading of the volume at `root`: the normalised GUID path
// and the serial; nullopt when neither is known.
std::optional<VolumeIdentity> read_volume_identity_once(platform::VolumeSource& source,
                                                        std::string_view root);

// The identity of the volume that holds `path`, read twice; nullopt when the
// path is not absolute, its root cannot be found, a reading has nothing, or
// the two readings differ.
std::optional<VolumeIdentity> volume_identity(platform::VolumeSource& source,
                                              std::string_view path);

// Clears the drive's identity, then fills it from volume_identity of its
// mount point.
void refresh_volume_identity(platform::VolumeSource& source, Drive& drive);

// One Drive per entry, same order, label, mount path and file-system name
// converted to UTF-8 leniently, each identity refreshed.
std::vector<Drive> drives_from_disks(platform::VolumeSource& source,
                                     const std::vector<platform::VolumeEntry>& entries);

// The drive list: a fresh enumeration, neither filtered, sorted nor merged.
// Never fails.
std::vector<Drive> list_drives_core(platform::VolumeSource& source);

// The root of the volume that holds `path`, or one of "卷路径为空或包含空字符。",
// "无法识别所选位置所属磁盘：{system text}", "系统未返回有效的磁盘根路径。".
Result<std::string> volume_root(platform::VolumeSource& source, std::string_view path);

// The volume that holds `path`, read twice around its capacity and removable
// flag. Fails with volume_root's texts, "无法读取所选磁盘容量，设备可能已移除：{}",
// or "磁盘在识别期间发生变化，请重新选择设备。" when the two readings differ
// (GUID path or serial; labels do not count).
Result<Drive> identify_volume(platform::VolumeSource& source, std::string_view path);

// require_folder of `path` under the path rules (its error unchanged), then
// identify_volume of the canonical folder. Body of `identify_device`.
Result<Drive> identify_device_core(platform::FileSystem& fs, platform::VolumeSource& source,
                                   std::string_view path);

// What the page knows of the drive chosen as a write's destination, from the
// drive list (the write's `targetVolume`: volumeId, volumeSerial, name,
// fileSystem, totalBytes).
struct ChosenVolume {
  std::optional<std::string> volume_id;
  std::optional<std::string> volume_serial;
  std::string name;
  std::string file_system;
  std::uint64_t total_bytes = 0;
};

// The page's test of a drive seen again (its sameVolume): where `chosen`
// has a key (volume id and serial both present and not blank, compared
// trimmed and lower-cased) `found` must have that key; else `found` must
// have no key either and the same volume id and serial (trimmed and
// lower-cased, absent read as empty), label, file system and total size,
// so that another stick, or the system disk under a mount folder left
// empty, never passes for a drive that has no key.
bool same_volume(const ChosenVolume& chosen, const Drive& found);

// Whether the held folder `folder` (pinned for the canonical `path`) lies
// on the chosen volume, for a write that has pinned its target and created
// nothing yet. The volume that holds `path` is identified (identify_volume)
// and proven to be the one the held folder lies on: its mount root, opened
// from "/" before and after the reading, must be on the held folder's
// device (a stick swapped at the mount point, or one unmounted from under
// the folder, is not). Nothing, or "目标位置已不在所选设备上，未写入任何内容：{path}"
// when the volume is another one, or "无法确认目标位置仍在所选设备上，未写入任何内容：
// {reason}" when a reading fails.
Result<void> check_chosen_volume(platform::FileSystem& fs, platform::VolumeSource& volumes,
                                 const platform::Handle& folder, std::string_view path,
                                 const ChosenVolume& chosen);

// The file-system name of the volume that holds the canonical `path`: the
// mount-table entry that holds it (the volume root the system gives for the
// path), whether the drive list shows it or not (a memory file system, or a
// mount below another that the list leaves out, still holds the path and
// sets its rules), as the volume there names itself ("FAT32", "exFAT",
// "NTFS", "ext4", "tmpfs", ...). nullopt when the root or its information
// cannot be read or the name is empty. Reads no volume identity beyond
// that; never fails.
std::optional<std::string> file_system_for_path(platform::VolumeSource& source,
                                                std::string_view path);

}  // namespace vm::drives
