// The Linux volume enumeration. The mount table comes from
// /proc/self/mountinfo through libmount; what a volume says about itself
// (type, exact FAT version, label, UUIDs) from libblkid, probing the mount's
// source device or, for a FUSE mount, the device or image file its daemon
// holds open; sizes from statvfs; the removable flag from sysfs.
//
// A FUSE mount that names no device is backed by whatever its daemon holds
// open: finding the daemon means looking through every process's open
// files, which is done at most once per call of the drive rules (see
// VolumeSource::begin_call), and not at all for the FUSE kinds that serve
// another place's files and never a device (kFuseNeverDrives).
//
// A mount is a volume when a backing block device or image file can be found
// and it is none of the file systems a person cannot choose as a target:
// pseudo and memory file systems (proc, sysfs, tmpfs, devtmpfs, cgroup, ...),
// union views (overlay), network shares (nfs, cifs, sshfs, ...), read-only
// images (squashfs, erofs, cramfs) and optical media (iso9660, udf, and any
// mount of an sr* drive), and memory-backed block devices (ram*, zram*).

#include <blkid/blkid.h>
#include <dirent.h>
#include <libmount/libmount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/volumes.h"

namespace platform {
namespace {

constexpr std::array<std::string_view, 15> kExcludedTypes = {
    "iso9660", "udf",  "squashfs", "erofs", "cramfs", "romfs",  "tmpfs",  "ramfs",
    "overlay", "aufs", "devtmpfs", "proc",  "sysfs",  "autofs", "fusectl"};

struct Mount {
  std::string target;
  std::string source;
  std::string type;
  dev_t device = 0;
  bool pseudo = false;
  bool network = false;
};

// The mount table as it is now, in mountinfo order (parents before what is
// mounted over them). Empty when it cannot be read.
std::vector<Mount> read_mounts() {
  std::vector<Mount> mounts;
  struct libmnt_table* table = mnt_new_table_from_file("/proc/self/mountinfo");
  if (table == nullptr) return mounts;
  struct libmnt_iter* iter = mnt_new_iter(MNT_ITER_FORWARD);
  struct libmnt_fs* fs = nullptr;
  while (iter != nullptr && mnt_table_next_fs(table, iter, &fs) == 0) {
    Mount mount;
    if (const char* target = mnt_fs_get_target(fs)) mount.target = target;
    if (const char* source = mnt_fs_get_source(fs)) mount.source = source;
    if (const char* type = mnt_fs_get_fstype(fs)) mount.type = type;
    mount.device = mnt_fs_get_devno(fs);
    mount.pseudo = mnt_fs_is_pseudofs(fs) != 0 || mnt_fs_is_swaparea(fs) != 0;
    mount.network = mnt_fs_is_netfs(fs) != 0;
    if (!mount.target.empty()) mounts.push_back(std::move(mount));
  }
  mnt_free_iter(iter);
  mnt_unref_table(table);
  return mounts;
}

// The topmost mount at exactly `root`.
const Mount* mount_at(const std::vector<Mount>& mounts, std::string_view root) {
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
    if (it->target == root) return &*it;
  }
  return nullptr;
}

bool is_fuse(std::string_view type) { return type == "fuse" || type == "fuseblk" || type.starts_with("fuse."); }

// FUSE file systems that serve the files of another place, never a device or
// image of their own, so that no daemon of theirs holds a backing: the
// desktop's own views (the document portal, GNOME's gvfs, KDE's kio-fuse),
// network file systems (left out of the list in any case), snap's read-only
// squashfs images and lxcfs's view of /proc. A desktop mounts the first few
// for itself, so that every drive list would otherwise look through every
// process's open files for them.
constexpr std::array<std::string_view, 10> kFuseNeverDrives = {
    "fuse.portal", "fuse.gvfsd-fuse", "fuse.gvfs-fuse-daemon", "fuse.kio-fuse", "fuse.sshfs",
    "fuse.rclone", "fuse.s3fs",       "fuse.curlftpfs",        "fuse.snapfuse", "fuse.lxcfs"};

bool never_a_drive(std::string_view type) {
  return std::find(kFuseNeverDrives.begin(), kFuseNeverDrives.end(), type) != kFuseNeverDrives.end();
}

// The kernel types whose statfs f_fsid is made of the file system's UUID.
bool fsid_from_uuid(std::string_view type) { return type == "ext2" || type == "ext3" || type == "ext4"; }

bool all_hex(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

std::string read_small_file(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// What probing the backing of a volume found (empty where unknown).
struct Probe {
  std::string type;
  std::string version;
  std::string label;
  std::string uuid;
  std::string part_uuid;
  bool found = false;
};

std::string probe_value(blkid_probe probe, const char* name) {
  const char* data = nullptr;
  size_t length = 0;
  if (blkid_probe_lookup_value(probe, name, &data, &length) != 0 || data == nullptr) return {};
  std::string value(data, length);
  while (!value.empty() && value.back() == '\0') value.pop_back();
  return value;
}

// Low-level probe of a device or image (read-only; never modifies it).
Probe probe_superblock(const std::string& path) {
  Probe result;
  blkid_probe probe = blkid_new_probe_from_filename(path.c_str());
  if (probe == nullptr) return result;
  blkid_probe_enable_superblocks(probe, 1);
  blkid_probe_set_superblocks_flags(
      probe, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE | BLKID_SUBLKS_VERSION);
  blkid_probe_enable_partitions(probe, 1);
  blkid_probe_set_partitions_flags(probe, BLKID_PARTS_ENTRY_DETAILS);
  if (blkid_do_safeprobe(probe) == 0) {
    result.type = probe_value(probe, "TYPE");
    result.version = probe_value(probe, "VERSION");
    result.label = probe_value(probe, "LABEL");
    result.uuid = probe_value(probe, "UUID");
    result.part_uuid = probe_value(probe, "PART_ENTRY_UUID");
    result.found = !result.type.empty();
  }
  blkid_free_probe(probe);
  return result;
}

// "\x20"-style escapes of udev's /dev/disk/by-label names.
std::string udev_unescape(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x') {
      const std::string hex(name.substr(i + 2, 2));
      char* end = nullptr;
      const long value = std::strtol(hex.c_str(), &end, 16);
      if (end == hex.c_str() + 2) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(name[i]);
  }
  return out;
}

// The name in /dev/disk/by-<kind> whose link resolves to `device` ("" when
// none does or the folder is missing).
std::string disk_link_name(const char* kind, dev_t device) {
  const std::string folder = std::string("/dev/disk/") + kind;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return {};
  std::string found;
  while (struct dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::stat((folder + "/" + name).c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == device) {
      found = name;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// The statfs f_fsid of `mount` where the kernel makes it of the file
// system's UUID, else nullopt: ext2, ext3 and ext4 report the UUID's two
// 8-byte halves, each read little-endian, joined by exclusive or (val[0]
// the low 32 bits, val[1] the high ones). statfs needs no access to the
// device, only to the mount point.
std::optional<std::uint64_t> uuid_fold_of(const Mount& mount) {
  if (!fsid_from_uuid(mount.type)) return std::nullopt;
  struct statfs st {};
  if (::statfs(mount.target.c_str(), &st) != 0) return std::nullopt;
  const auto word = [&](int i) { return static_cast<std::uint64_t>(static_cast<std::uint32_t>(st.f_fsid.__val[i])); };
  return word(0) | (word(1) << 32);
}

// Whether the UUID text `uuid` (32 hexadecimal digits, hyphens skipped)
// folds to `fold` as the kernel folds it into f_fsid.
bool folds_to(std::string_view uuid, std::uint64_t fold) {
  std::string digits;
  for (char c : uuid) {
    if (c != '-') digits += c;
  }
  if (digits.size() != 32 || !all_hex(digits)) return false;
  std::uint64_t halves[2] = {0, 0};
  for (std::size_t i = 0; i < 16; ++i) {
    const std::uint64_t byte = std::strtoul(digits.substr(2 * i, 2).c_str(), nullptr, 16);
    halves[i / 8] |= byte << (8 * (i % 8));
  }
  return (halves[0] ^ halves[1]) == fold;
}

// What can be learnt of the block device `device` that `mount` is made of
// without opening it (a desktop user may not read the device node): udev's
// links, which udev keeps as devices come and go, then libblkid's cache for
// what they do not tell. Neither is read from the device, and the cache
// holds what root's last blkid run found under the device's name, which a
// loop device or another stick on the same port may have had before. So a
// UUID is taken only where it folds to the f_fsid the kernel made of the
// mounted file system's UUID (where it makes one), and a cache entry only
// where the kernel's type of the mount agrees with it, where its UUID is
// the one taken from udev, if any, and never for a FUSE mount, whose kernel
// type tells nothing.
Probe probe_without_opening(const std::string& device_path, dev_t device, const Mount& mount) {
  Probe result;
  const std::optional<std::uint64_t> fold = uuid_fold_of(mount);
  const auto confirmed = [&](std::string_view uuid) { return !fold || folds_to(uuid, *fold); };
  if (std::string uuid = disk_link_name("by-uuid", device); confirmed(uuid)) result.uuid = std::move(uuid);
  result.label = udev_unescape(disk_link_name("by-label", device));
  result.part_uuid = disk_link_name("by-partuuid", device);
  blkid_cache cache = nullptr;
  if (!mount.type.empty() && !is_fuse(mount.type) && blkid_get_cache(&cache, nullptr) == 0) {
    const auto tag = [&](const char* name) {
      std::string value;
      if (char* text = blkid_get_tag_value(cache, name, device_path.c_str())) {
        value = text;
        std::free(text);
      }
      return value;
    };
    const std::string type = tag("TYPE");
    const std::string uuid = tag("UUID");
    if (!type.empty() && file_system_display_name(type, "", "") == file_system_display_name(mount.type, "", "") &&
        confirmed(uuid) && (result.uuid.empty() || uuid == result.uuid)) {
      result.type = type;
      result.uuid = uuid;
      if (result.label.empty()) result.label = tag("LABEL");
      if (result.part_uuid.empty()) result.part_uuid = tag("PARTUUID");
    }
    blkid_put_cache(cache);
  }
  result.found = !result.type.empty() || !result.uuid.empty() || !result.part_uuid.empty();
  return result;
}

// The backing of a mount: a block device or an image file.
struct Backing {
  std::string path;      // what to probe
  dev_t device = 0;      // st_rdev of a block device, else 0
  bool block = false;
  Probe probe;
};

// The backing at `path` of `mount`, whose kernel type and f_fsid check
// what probe_without_opening reads.
std::optional<Backing> backing_from_path(const std::string& path, const Mount& mount) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode)) return std::nullopt;
  Backing backing;
  backing.path = path;
  backing.block = S_ISBLK(st.st_mode);
  backing.device = backing.block ? st.st_rdev : 0;
  backing.probe = probe_superblock(path);
  if (!backing.probe.found && backing.block) backing.probe = probe_without_opening(path, st.st_rdev, mount);
  return backing;
}

// The value of "fuse_connection:" in an fdinfo text, or -1.
long long fuse_connection_of(const std::string& fdinfo) {
  const std::string key = "fuse_connection:";
  const std::size_t at = fdinfo.find(key);
  if (at == std::string::npos) return -1;
  return std::strtoll(fdinfo.c_str() + at + key.size(), nullptr, 10);
}

std::vector<std::string> numeric_entries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (struct dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos) {
      names.emplace_back(name);
    }
  }
  ::closedir(dir);
  return names;
}

std::string link_target(const std::string& link) {
  std::array<char, 4096> buffer{};
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size() - 1);
  return n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string();
}

// Which process serves each FUSE connection: a daemon holds /dev/fuse open
// for it, and the kernel shows the connection number in that descriptor's
// fdinfo. Found by one walk over every process's open files, at the first
// question; the walk costs a readlink per open file of the machine.
class FuseDaemons {
 public:
  // The process id that serves `connection` (the first one in /proc order
  // where several hold it), or nullopt.
  std::optional<std::string> serving(long long connection) {
    if (!walked_) walk();
    const auto it = daemons_.find(connection);
    if (it == daemons_.end()) return std::nullopt;
    return it->second;
  }

 private:
  void walk() {
    walked_ = true;
    for (const std::string& pid : numeric_entries("/proc")) {
      const std::string fd_folder = "/proc/" + pid + "/fd";
      for (const std::string& fd : numeric_entries(fd_folder)) {
        if (link_target(fd_folder + "/" + fd) != "/dev/fuse") continue;
        const long long connection = fuse_connection_of(read_small_file("/proc/" + pid + "/fdinfo/" + fd));
        if (connection >= 0) daemons_.emplace(connection, pid);
      }
    }
  }

  bool walked_ = false;
  std::map<long long, std::string> daemons_;
};

// A FUSE file system that names no device (fusefat reports just "fusefat")
// is served by a daemon that holds its device or image open beside
// /dev/fuse. The one descriptor of that process on which libblkid finds a
// file system is the backing; none, or more than one, leaves it unknown.
// Each descriptor is probed now, whenever the daemon was found.
std::optional<Backing> fuse_daemon_backing(const Mount& mount, FuseDaemons& daemons) {
  const long long connection =
      (static_cast<long long>(major(mount.device)) << 20) | static_cast<long long>(minor(mount.device));
  const std::optional<std::string> pid = daemons.serving(connection);
  if (!pid) return std::nullopt;
  const std::string fd_folder = "/proc/" + *pid + "/fd";
  std::optional<Backing> found;
  for (const std::string& fd : numeric_entries(fd_folder)) {
    const std::string target = link_target(fd_folder + "/" + fd);
    if (target.empty() || target == "/dev/fuse" || target.front() != '/') continue;
    // Probe through the descriptor's own link: it reaches the very file
    // the daemon holds, even if its name has changed since.
    std::optional<Backing> candidate = backing_from_path(fd_folder + "/" + fd, mount);
    if (!candidate || !candidate->probe.found || candidate->probe.type.empty()) continue;
    if (found) return std::nullopt;
    candidate->path = target;
    found = std::move(candidate);
  }
  return found;
}

std::optional<Backing> backing_of(const Mount& mount, FuseDaemons& daemons) {
  if (!mount.source.empty() && mount.source.front() == '/') {
    if (std::optional<Backing> backing = backing_from_path(mount.source, mount)) return backing;
  }
  if (is_fuse(mount.type) && !never_a_drive(mount.type)) return fuse_daemon_backing(mount, daemons);
  return std::nullopt;
}

// The sysfs folder of a block device ("/sys/dev/block/MAJOR:MINOR").
std::string sysfs_block_folder(dev_t device) {
  return "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

std::string block_device_name(dev_t device) {
  const std::string link = link_target(sysfs_block_folder(device));
  const std::size_t slash = link.rfind('/');
  return slash == std::string::npos ? link : link.substr(slash + 1);
}

bool excluded(const Mount& mount, const std::optional<Backing>& backing) {
  if (mount.pseudo || mount.network) return true;
  const std::string type = backing && !backing->probe.type.empty() ? backing->probe.type : mount.type;
  for (std::string_view name : kExcludedTypes) {
    if (type == name || mount.type == name) return true;
  }
  if (backing && backing->block) {
    const std::string name = block_device_name(backing->device);
    if (name.starts_with("sr") || name.starts_with("ram") || name.starts_with("zram")) return true;
  }
  return false;
}

bool is_guid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !all_hex(text.substr(i, 1))) return false;
  }
  return true;
}

bool removable_device(const Backing& backing) {
  if (!backing.block) return false;
  const std::string base = sysfs_block_folder(backing.device);
  // A partition's own folder has a "partition" file; the flag lives on the
  // whole disk, its parent folder.
  std::string disk = base;
  if (::access((base + "/partition").c_str(), F_OK) == 0) disk = base + "/..";
  const std::string flag = read_small_file(disk + "/removable");
  return !flag.empty() && flag.front() == '1';
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class PosixVolumeSource final : public VolumeSource {
 public:
  std::vector<VolumeEntry> list_volumes() override {
    // One walk for all the mounts, even outside a call.
    FuseDaemons own;
    FuseDaemons& daemons = daemons_or(own);
    std::vector<VolumeEntry> entries;
    for (const Mount& mount : read_mounts()) {
      if (mount.pseudo || mount.network) continue;
      const std::optional<Backing> backing = backing_of(mount, daemons);
      if (!backing || excluded(mount, backing)) continue;
      // A file bound over a file is no place to copy into.
      if (!is_directory(mount.target)) continue;
      VolumeEntry entry;
      entry.label = backing->probe.label;
      entry.mount_path = mount.target;
      entry.file_system = file_system_display_name(mount.type, backing->probe.type, backing->probe.version);
      struct statvfs st {};
      if (::statvfs(mount.target.c_str(), &st) == 0) {
        entry.total_bytes = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
        // What the person can use: blocks kept for root (5 % of an ext4
        // volume by default) do not count.
        entry.free_bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
      }
      entry.removable = removable_device(*backing);
      entries.push_back(std::move(entry));
    }
    return entries;
  }

  vm::Result<std::string> volume_root(std::string_view path) override {
    const std::string text(path);
    struct libmnt_table* table = mnt_new_table_from_file("/proc/self/mountinfo");
    if (table == nullptr) return vm::fail(os_error(errno != 0 ? errno : EIO));
    // The nearest mount at or above the path; backward, so that of mounts
    // stacked on one folder the topmost (the visible one) wins.
    struct libmnt_fs* fs = mnt_table_find_mountpoint(table, text.c_str(), MNT_ITER_BACKWARD);
    std::string root;
    if (fs != nullptr && mnt_fs_get_target(fs) != nullptr) root = mnt_fs_get_target(fs);
    mnt_unref_table(table);
    if (root.empty()) return vm::fail(os_error(ENOENT));
    return root;
  }

  std::optional<std::string> volume_guid_name(std::string_view root) override {
    const std::vector<Mount> mounts = read_mounts();
    const Mount* mount = mount_at(mounts, root);
    if (mount == nullptr) return std::nullopt;
    const std::optional<Backing> backing = backing_in_call(*mount);
    if (!backing) return std::nullopt;
    return volume_guid_path_from_uuids(backing->probe.part_uuid, backing->probe.uuid);
  }

  std::optional<VolumeInformation> volume_information(std::string_view root) override {
    const std::vector<Mount> mounts = read_mounts();
    const Mount* mount = mount_at(mounts, root);
    if (mount == nullptr) return std::nullopt;
    const std::optional<Backing> backing = backing_in_call(*mount);
    const Probe probe = backing ? backing->probe : Probe{};
    VolumeInformation info;
    info.label = probe.label;
    info.file_system = file_system_display_name(mount->type, probe.type, probe.version);
    // A FUSE driver's mount names no file system; a UUID found for its
    // device (a udev link, say) could not be told a FAT serial or another
    // kind, and the identities made from it would differ from those made
    // where the device can be probed.
    if (!is_fuse(mount->type) || !probe.type.empty()) {
      info.serial = volume_serial_from_uuid(info.file_system, probe.uuid);
      info.uuid = probe.uuid;
    }
    info.has_volume_id =
        !mount->network && (backing.has_value() || is_fuse(mount->type) || fsid_from_uuid(mount->type));
    return info;
  }

  vm::Result<DiskSpace> disk_space(std::string_view root) override {
    const std::string text(root);
    struct statvfs st {};
    if (::statvfs(text.c_str(), &st) != 0) return vm::fail(os_error(errno));
    DiskSpace space;
    space.total_bytes = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
    space.available_bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    return space;
  }

  bool is_removable(std::string_view root) override {
    const std::vector<Mount> mounts = read_mounts();
    const Mount* mount = mount_at(mounts, root);
    if (mount == nullptr) return false;
    const std::optional<Backing> backing = backing_in_call(*mount);
    return backing && removable_device(*backing);
  }

  std::unique_ptr<VolumeSource> begin_call() override {
    if (call_daemons_) return nullptr;
    auto call = std::make_unique<PosixVolumeSource>();
    call->call_daemons_.emplace();
    return call;
  }

 private:
  // The daemons of the call this source serves, or else `own`, the walk of
  // one reading.
  FuseDaemons& daemons_or(FuseDaemons& own) { return call_daemons_ ? *call_daemons_ : own; }

  // The backing of one mount, through the daemons of the call this source
  // serves, or else through a walk of this reading's own.
  std::optional<Backing> backing_in_call(const Mount& mount) {
    FuseDaemons own;
    return backing_of(mount, daemons_or(own));
  }

  // Set in the source of one call (begin_call) only.
  std::optional<FuseDaemons> call_daemons_;
};

}  // namespace

std::string file_system_display_name(std::string_view kernel_type, std::string_view probed_type,
                                     std::string_view probed_version) {
  std::string_view type = kernel_type;
  if ((is_fuse(type) || type.empty()) && !probed_type.empty()) type = probed_type;
  if (type == "vfat" || type == "msdos") {
    if (probed_version == "FAT12" || probed_version == "FAT16" || probed_version == "FAT32") {
      return std::string(probed_version);
    }
    return "FAT32";
  }
  if (type == "exfat") return "exFAT";
  if (type == "ntfs" || type == "ntfs3" || type == "ntfs-3g") return "NTFS";
  return std::string(type);
}

std::optional<std::uint32_t> volume_serial_from_uuid(std::string_view file_system,
                                                     std::string_view uuid) {
  std::string digits;
  if (file_system.starts_with("FAT") || file_system == "exFAT") {
    if (uuid.size() != 9 || uuid[4] != '-') return std::nullopt;
    digits = std::string(uuid.substr(0, 4)) + std::string(uuid.substr(5));
  } else if (file_system == "NTFS") {
    if (uuid.size() != 16) return std::nullopt;
    if (!all_hex(uuid)) return std::nullopt;
    digits = std::string(uuid.substr(8));
  } else {
    return std::nullopt;
  }
  if (!all_hex(digits)) return std::nullopt;
  return static_cast<std::uint32_t>(std::strtoul(digits.c_str(), nullptr, 16));
}

std::optional<std::string> volume_guid_path_from_uuids(std::string_view partition_uuid,
                                                       std::string_view file_system_uuid) {
  // The partition's GUID names the volume the way Windows' volume GUID does
  // (it survives a reformat). An MBR partition's id is the disk signature and
  // the partition number ("5e6f7a8b-01"): the same two facts Windows keys an
  // MBR volume on, so they are carried into the GUID layout unchanged
  // ("5e6f7a8b-0000-0000-0000-000000000001"). A file system whose own UUID
  // is a GUID (ext4, btrfs, ...) is the last resort. Nothing is made up.
  if (is_guid(partition_uuid)) return "\\\\?\\Volume{" + std::string(partition_uuid) + "}\\";
  if (partition_uuid.size() == 11 && partition_uuid[8] == '-' && all_hex(partition_uuid.substr(0, 8)) &&
      all_hex(partition_uuid.substr(9, 2))) {
    return "\\\\?\\Volume{" + std::string(partition_uuid.substr(0, 8)) + "-0000-0000-0000-0000000000" +
           std::string(partition_uuid.substr(9, 2)) + "}\\";
  }
  if (is_guid(file_system_uuid)) return "\\\\?\\Volume{" + std::string(file_system_uuid) + "}\\";
  return std::nullopt;
}

VolumeSource& real_volume_source() {
  static PosixVolumeSource source;
  return source;
}

}  // namespace platform
