#pragma once
// The disk-enumeration facility: mounted volumes and what the system knows
// about each. Abstract so that tests can describe any mount table (Linux
// mount points or Windows drive letters and folder mounts alike); the rules
// that combine these readings live in core/src/drives.
//
// Every method reads the system afresh (nothing is cached between calls),
// may be called from any thread, and is read-only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform {

// One mount path of one volume, as the enumeration lists it.
struct VolumeEntry {
  // Volume label; empty when there is none or it is unknown.
  std::string label;
  // Where the volume is mounted ("/media/stick", "/"; "E:\" on Windows).
  std::string mount_path;
  // File-system name in the system's terms: "FAT32" (or "FAT16"/"FAT12"
  // where the exact type is known), "exFAT", "NTFS", else the kernel's name.
  std::string file_system;
  // 0 for both when the sizes cannot be read. free_bytes counts what the
  // calling user may use (f_bavail), not blocks kept for root.
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
  // The device reports itself removable (a USB stick; not a USB hard disk).
  bool removable = false;
};

// What the volume mounted at a root says about itself.
struct VolumeInformation {
  std::string label;
  std::string file_system;
  // The 32-bit volume serial number (FAT and exFAT volume id, the low 32
  // bits of an NTFS serial); nullopt where the file system has none.
  std::optional<std::uint32_t> serial;
  // The file system's own UUID as probed ("6FE1-BF97",
  // "1b4e28ba-2fa1-11d2-883f-b9a761bde3fb"); empty where it has none or it
  // could not be read or confirmed.
  std::string uuid = {};
  // Whether the file system keeps a serial or UUID of its own on the volume,
  // read here or not: true for every file system on a device or image, for
  // ext2, ext3 and ext4 even where their device cannot be seen, and for
  // every FUSE mount but network ones; false for memory, union and network
  // file systems (tmpfs, overlay, nfs), which have none.
  bool has_volume_id = false;
};

struct DiskSpace {
  std::uint64_t total_bytes = 0;
  // Free bytes available to the calling user.
  std::uint64_t available_bytes = 0;
};

class VolumeSource {
 public:
  virtual ~VolumeSource() = default;

  // Every volume the person could choose, one entry per mount path, in the
  // system's order. Left out on Linux: pseudo, memory, network and optical
  // file systems (proc, sysfs, tmpfs, cgroup, overlay, squashfs, iso9660,
  // udf, nfs, cifs, ...), the FUSE kinds that serve another place's files
  // and never a device (the document portal, gvfs, kio-fuse, sshfs, ...),
  // and every mount without a backing block device or image. Never fails:
  // an empty list is an answer.
  virtual std::vector<VolumeEntry> list_volumes() = 0;

  // The root (mount point) of the volume that holds the absolute path
  // `path`. A failure carries the system's error text.
  virtual vm::Result<std::string> volume_root(std::string_view path) = 0;

  // The volume GUID path of the volume mounted at `root`, as the system
  // gives it ("\\?\Volume{...}\"; on Linux built from the partition UUID, or
  // from the file-system UUID where that is a GUID), or nullopt when there
  // is none. Never invented.
  virtual std::optional<std::string> volume_guid_name(std::string_view root) = 0;

  // Label, file-system name and serial of the volume mounted at `root`, or
  // nullopt when the volume's information cannot be read. Where probing the
  // device is not allowed (a desktop user), the serial and UUID are read the
  // ways an unprivileged user can: udev's /dev/disk links, then libblkid's
  // cache. Neither is proof of what the device holds now, so where the
  // kernel makes statfs f_fsid of the UUID (ext2, ext3 and ext4 fold its
  // halves together) a UUID read so is taken only if it folds to f_fsid.
  // A FUSE mount whose file system cannot be probed reports neither (its
  // driver is unknown, so nothing it says could be checked).
  virtual std::optional<VolumeInformation> volume_information(std::string_view root) = 0;

  // Total size and the caller's free bytes of the volume mounted at `root`.
  // A failure carries the system's error text.
  virtual vm::Result<DiskSpace> disk_space(std::string_view root) = 0;

  // Whether the device that holds the volume at `root` is removable.
  virtual bool is_removable(std::string_view root) = 0;

  // The source for the readings of one call (one drive list, one
  // identification, one file-system lookup), made at its start, used on
  // the caller's thread only and dropped at its end. It reads like this
  // one, but what is slow to find out and stays as it is for as long as a
  // mount lives may be found out once for all the call's readings: on
  // Linux, which process serves each FUSE mount that names no device (a
  // walk over every process's open files). What a volume says of itself is
  // still read at every reading, so two readings of one call still tell a
  // swapped device apart. nullptr (the default): the call reads through
  // this source itself.
  virtual std::unique_ptr<VolumeSource> begin_call() { return nullptr; }
};

// The real facility of this build (libmount, libblkid, statvfs, sysfs).
VolumeSource& real_volume_source();

// ---- naming rules of the Linux facility (pure) -----------------------------

// The file-system name in the system's terms, from the kernel's type of the
// mount and what probing its backing found (either may be empty): vfat and
// msdos read "FAT32", or the exact "FAT12"/"FAT16"/"FAT32" where the probe
// tells it; exfat "exFAT"; ntfs, ntfs3 and ntfs-3g "NTFS"; anything else the
// kernel's name. For a FUSE mount (fuse, fuseblk, fuse.NAME) the probed type
// stands in for the kernel's.
std::string file_system_display_name(std::string_view kernel_type, std::string_view probed_type,
                                     std::string_view probed_version);

// The 32-bit volume serial of a file system (named as above) from its UUID
// text: FAT and exFAT write it "XXXX-XXXX"; NTFS has 16 hexadecimal digits,
// of which the low 32 bits are the serial Windows shows. nullopt for other
// file systems and malformed texts.
std::optional<std::uint32_t> volume_serial_from_uuid(std::string_view file_system,
                                                     std::string_view uuid);

// "\\?\Volume{GUID}\" from the partition's UUID when it is a GUID (GPT), else
// from the file system's UUID when that is one; nullopt otherwise (an MBR
// partition id, a FAT serial).
std::optional<std::string> volume_guid_path_from_uuids(std::string_view partition_uuid,
                                                       std::string_view file_system_uuid);

}  // namespace platform
