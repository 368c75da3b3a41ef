#pragma once
// Identities that mean the same file after the drive was pulled and mounted
// again, for records, events and scope files.
//
// A live (st_dev, st_ino) pair only answers "is this still the file I hold?"
// within one process: a stick may come back under another device number, and
// the Linux FAT and exFAT drivers (the kernel's and the FUSE ones) number
// files anew at every mount. A stored Identity is made of stable values:
//   volume  the volume serial as the volume layer reads it (FAT and exFAT:
//           the boot-sector serial; NTFS: its low 32 bits), else the first
//           four bytes of the file system's UUID (ext2, ext3, ext4, btrfs,
//           ...); st_dev only on volumes that have neither (tmpfs,
//           overlay). A volume that has a serial or UUID that cannot be
//           read is refused (volumeUnidentified) rather than known by
//           st_dev, which changes when the drive comes back on another
//           device;
//   index   st_ino where inode numbers survive a remount (ext4, btrfs, xfs,
//           NTFS, tmpfs while it lives); on FAT-family volumes the first 8
//           bytes, big-endian, of the SHA-256 of the entry's path relative
//           to the volume's mount point, every name spelled as stored on
//           disk and joined with "\". Like a FAT file index on Windows, that
//           value survives a remount and changes when the entry is renamed.
//
// An IdentityReader serves one operation on one thread: it reads each
// volume's facts once, and remembers folder listings for the spelling of
// names, for its own lifetime only. Errors are maintenance texts:
// "maintenance:io: {system text}", changed when the entry moved while its
// identity was read, or volumeUnidentified (stored_volume_number).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "maintenance/journal/records.h"
#include "platform/file_system.h"
#include "platform/volumes.h"

namespace vm::maintenance {

// What the stored identities of one volume are made of.
struct VolumeFacts {
  std::uint64_t device = 0;  // the live st_dev of the mount
  std::uint64_t volume = 0;  // the stored volume number
  std::string file_system;   // in the system's terms ("exFAT", "ext4", "tmpfs")
  std::string mount_root;    // the mount point, as the mount table names it
  bool fat_family = false;   // is_fat_family_name(file_system)
};

// The stored volume number from what the volume says about itself: its
// serial, else the first four bytes of its UUID (the first 8 hexadecimal
// digits, hyphens skipped, read big-endian), else, on a volume without
// either, `device`. volumeUnidentified when the volume has a serial or UUID
// that could not be read (the detail kUnreadSerial or kUnreadUuid says
// which), or, without a detail, when nothing is known of the volume at all.
vm::Result<std::uint64_t> stored_volume_number(const std::optional<platform::VolumeInformation>& info,
                                               std::uint64_t device);

// The FAT-family index of an entry from its "\"-joined path relative to the
// mount point ("" for the mount point itself): the first 8 bytes of the
// path's SHA-256, big-endian.
std::uint64_t fat_path_index(std::string_view stored_relative);

// True for a name that begins with "FAT" (FAT, FAT12, FAT16, FAT32, ...) or
// is exactly "EXFAT" or "MSDOS", ASCII case ignored.
bool is_fat_family_name(std::string_view file_system);

class IdentityReader {
 public:
  // Both must outlive the reader.
  IdentityReader(platform::FileSystem& fs, platform::VolumeSource& volumes)
      : fs_(fs), volumes_(volumes) {}
  IdentityReader(const IdentityReader&) = delete;
  IdentityReader& operator=(const IdentityReader&) = delete;

  platform::FileSystem& fs() const { return fs_; }

  // The stored identity of what `handle` holds, `info` being its live
  // attributes (fs.stat of the handle). The entry's path is what the system
  // reports for the handle.
  vm::Result<Identity> of_handle(const platform::Handle& handle, const platform::FileInfo& info);
  // The same for the entry `name` of the held folder `folder`, `info` being
  // its live attributes (fs.stat_at, a link not followed).
  vm::Result<Identity> of_entry(const platform::Handle& folder, std::string_view name,
                                const platform::FileInfo& info);

  // The facts of the volume that holds `path` (an absolute path, walked
  // without following links). A walk or mount-table failure: I/O form.
  vm::Result<VolumeFacts> volume_at(std::string_view path);
  // Whether the volume that holds `path` is of the FAT family, where a
  // rename may give a file a new index; false when it cannot be told.
  bool is_fat_family_volume(std::string_view path);

 private:
  // The names of one folder: exact, and by Unicode full lower case.
  struct Listing {
    std::unordered_set<std::string> names;
    std::unordered_map<std::string, std::vector<std::string>> by_fold;
    void add(const std::string& name, std::string folded) {
      names.insert(name);
      by_fold[std::move(folded)].push_back(name);
    }
  };

  vm::Result<Identity> identity(const std::string& path, const platform::FileInfo& info);
  vm::Result<VolumeFacts> facts_for(const std::string& path, std::uint64_t device);
  vm::Result<std::string> stored_path(const VolumeFacts& facts, const std::string& path,
                                      const platform::FileInfo& info);
  vm::Result<std::string> stored_spelling(const platform::Handle& folder, const std::string& key,
                                          const std::string& name);

  platform::FileSystem& fs_;
  platform::VolumeSource& volumes_;
  std::vector<VolumeFacts> volumes_seen_;
  std::map<std::string, Listing> listings_;
};

}  // namespace vm::maintenance
