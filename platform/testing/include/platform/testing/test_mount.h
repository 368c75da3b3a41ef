#pragma once
// A real file system mounted for one test, and readers of a FAT image that
// need no mount. Test-only: it runs the system's mount and FAT tools
// (mkfs.vfat, fusefat, fusermount, mount, umount, fatsort, mtype,
// fsck.vfat). Where FUSE, a tool or the right to mount is missing the mount
// is not made and unavailable() says why, for GTEST_SKIP.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/testing/temp_dir.h"

namespace platform::test_support {

enum class MountKind {
  // A FAT32 image (mkfs.vfat -C -F 32) mounted through fusefat, as a FAT
  // stick is on many desktops: no vfat driver in the kernel needed.
  kFusefat,
  // A memory file system of a fixed size (mount -t tmpfs -o size=...),
  // which a test can fill to the last byte.
  kTmpfs,
};

class TestMount {
 public:
  // Mounts a new file system of `bytes` (rounded down to whole KiB for an
  // image) at the folder "mnt" of `temp`. A fusefat image is made in a
  // private folder of /dev/shm (removed with the mount), or beside "mnt"
  // where there is none. Waits until the mount shows in the mount table.
  TestMount(const TempDir& temp, MountKind kind, std::uint64_t bytes);
  // Unmounts, when still mounted, and removes an image kept in /dev/shm.
  ~TestMount();
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;

  // Empty once mounted; else why the mount could not be made.
  const std::string& unavailable() const { return unavailable_; }
  // The mount folder (canonical) and, for fusefat, the image file.
  const std::string& path() const { return path_; }
  const std::string& image() const { return image_; }

  // Unmounts (fusefat writes back all it holds) and waits until the mount
  // is gone from the mount table; false when it stays.
  bool unmount();

 private:
  MountKind kind_;
  std::string path_;
  std::string image_;
  // The private folder of the image in /dev/shm; empty when it lies in the
  // test's folder.
  std::string image_folder_;
  std::string unavailable_;
  bool mounted_ = false;
};

// An exFAT image of `bytes` in `dir`, attached to a loop device and mounted
// at dir/mnt with exfat-fuse (mkfs.exfat, losetup, mount.exfat-fuse,
// fusermount). prepare() says why it cannot be had here (no FUSE, tools or
// loop devices), or nothing once it is mounted.
class ExfatVolume {
 public:
  explicit ExfatVolume(const TempDir& dir, std::uint64_t bytes = 16u << 20);
  // Unmounts, when still mounted, and detaches the loop device.
  ~ExfatVolume();
  ExfatVolume(const ExfatVolume&) = delete;
  ExfatVolume& operator=(const ExfatVolume&) = delete;

  std::optional<std::string> prepare();
  const std::string& root() const { return root_; }

  // Mount and unmount again (both wait for the mount table to agree).
  bool mount();
  bool unmount();

 private:
  const TempDir& dir_;
  std::uint64_t bytes_;
  std::string image_;
  std::string root_;
  std::string loop_;
  bool mounted_ = false;
};

// The names of the folder `folder` ("/" or "/Music/") of a FAT image, in the
// order of their directory entries as the image holds them (fatsort -l),
// which is the order a player that plays in "write order" follows: not what
// a driver's listing shows. nullopt when the image cannot be read.
std::optional<std::vector<std::string>> fat_directory_order(const std::string& image,
                                                            std::string_view folder);

// The bytes of the file at `path` ("/Music/a.json") in a FAT image (mtype),
// or nullopt.
std::optional<std::string> fat_file_bytes(const std::string& image, std::string_view path);

// True when fsck.vfat finds nothing to mend in the image (read-only check).
bool fat_image_checks_clean(const std::string& image);

// Takes all the room left on the file system of the folder `dir`: grows a
// new file dir/`name` until a write fails (statvfs is no guide: fusefat
// reports no size). False when the file cannot be made.
bool fill_device(const std::string& dir, const std::string& name = "filler");

// The text in single quotes for the shell, each quote in it written '\''.
std::string shell_quoted(std::string_view text);

// Runs the shell `command` with its output and errors discarded; true when
// it succeeded.
bool run_quietly(const std::string& command);

// The mount points of /proc/self/mountinfo, their octal escapes (of a space,
// say) undone.
std::set<std::string> mount_points();

// Waits, at most about a minute (a slow, busy machine), until `dir` is a
// mount point (`wanted`) or is not.
bool wait_mounted(const std::string& dir, bool wanted);

// Runs the shell `command` that unmounts `dir` until it succeeds, for about
// a minute at most (a FUSE daemon may still be busy with the last requests),
// then waits until `dir` has left the mount table. True once it has.
bool unmount_retrying(const std::string& command, const std::string& dir);

}  // namespace platform::test_support
