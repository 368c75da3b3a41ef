// The drive rules on this machine's real volume layer, and on a real FAT32
// file system mounted through FUSE.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "drives/drives.h"
#include "paths/path_rules.h"
#include "platform/file_system.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/test_mount.h"
#include "platform/volumes.h"

namespace vm::drives {
namespace {

using platform::test_support::mount_points;
using platform::test_support::run_quietly;
using platform::test_support::shell_quoted;
using platform::test_support::TempDir;
using platform::test_support::unmount_retrying;
using platform::test_support::wait_mounted;

bool is_serial_form(const std::string& text) {
  if (text.size() != 9 || text[4] != '-') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != 4 && !((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'A' && text[i] <= 'F'))) {
      return false;
    }
  }
  return true;
}

TEST(ListDrivesOnThisMachine, ListsRealMountsWithFieldsFilledOrNullNeverInvented) {
  std::set<std::string> targets = mount_points();
  const std::set<std::string> left_out = {"proc",   "sysfs",   "tmpfs",   "devtmpfs", "devpts",
                                          "cgroup", "cgroup2", "overlay", "squashfs", "iso9660",
                                          "udf",    "mqueue",  "fuseblk", "vfat",     "exfat",
                                          "ntfs",   "ntfs3"};
  const std::vector<Drive> drives = list_drives_core(platform::real_volume_source());
  // Other tests may mount and unmount meanwhile: a mount seen before or after
  // the listing counts.
  targets.merge(mount_points());
  for (const Drive& drive : drives) {
    SCOPED_TRACE(to_compact_json(drive_to_json(drive)));
    EXPECT_EQ(targets.count(drive.mount_point), 1u) << "not a mount point of this machine";
    EXPECT_FALSE(drive.file_system.empty());
    EXPECT_EQ(left_out.count(drive.file_system), 0u);
    EXPECT_FALSE(drive.file_system.starts_with("fuse"));
    EXPECT_LE(drive.available_bytes, drive.total_bytes);
    if (drive.volume_id) {
      EXPECT_EQ(normalize_volume_guid(*drive.volume_id), drive.volume_id);
    }
    if (drive.volume_serial) {
      EXPECT_TRUE(is_serial_form(*drive.volume_serial));
      EXPECT_TRUE(drive.file_system.starts_with("FAT") || drive.file_system == "exFAT" ||
                  drive.file_system == "NTFS")
          << "only FAT, exFAT and NTFS carry a 32-bit serial";
    }
  }
}

TEST(IdentifyDeviceOnThisMachine, AnswersForTheRootFolderAndRefusesAMissingOne) {
  platform::FileSystem& fs = platform::real_file_system();
  Result<Drive> root = identify_device_core(fs, platform::real_volume_source(), "/");
  ASSERT_TRUE(root) << root.error().message;
  EXPECT_EQ(root->mount_point, "/");
  EXPECT_FALSE(root->file_system.empty());

  TempDir temp;
  Result<Drive> missing =
      identify_device_core(fs, platform::real_volume_source(), temp.path("no-such-folder"));
  ASSERT_FALSE(missing);
  Result<std::string> rule = vm::paths::require_folder(fs, temp.path("no-such-folder"));
  ASSERT_FALSE(rule);
  EXPECT_EQ(missing.error().message, rule.error().message) << "the path rule's text, unchanged";
}

// A memory file system mounted below another: no drive of the list, yet it
// holds the path and answers with its own name.
TEST(FileSystemForPathOnDisk, AMountBelowAnotherAnswersWithItsOwnName) {
  TempDir temp;
  temp.make_dir("mnt");
  const std::string mount = temp.path("mnt");
  if (!run_quietly("command -v mount && command -v umount") ||
      !run_quietly("mount -t tmpfs -o size=1m vm-test " + shell_quoted(mount))) {
    GTEST_SKIP() << "this machine does not allow a tmpfs mount here";
  }
  temp.make_dir("mnt/Music");
  const std::optional<std::string> inside =
      file_system_for_path(platform::real_volume_source(), mount + "/Music");
  EXPECT_TRUE(run_quietly("umount " + shell_quoted(mount)));
  EXPECT_EQ(inside, "tmpfs");
}

// A real file system in an image, mounted for the test the way users' systems
// mount them: FAT32 through fusefat (which names no device), exFAT through
// exfat-fuse on a loop device (fuseblk), ext4 by the kernel on a loop device.
struct VolumeCase {
  const char* label;
  // Shell commands; IMG and DIR stand for the image and the mount folder.
  const char* tools;
  const char* make;
  const char* mount;
  const char* unmount;
  const char* file_system;
  const char* volume_label;
  // The serial the image was made with, or none.
  std::optional<std::string> serial;
  std::optional<std::string> volume_id;
  bool needs_fuse = true;
  // mkfs.exfat picks its own volume id: read it back with the blkid tool.
  bool serial_from_blkid = false;
};

std::string expand(std::string command, const std::string& image, const std::string& dir) {
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"IMG", shell_quoted(image)},
                                   std::pair<std::string, std::string>{"DIR", shell_quoted(dir)}}) {
    for (std::size_t at = command.find(key); at != std::string::npos;
         at = command.find(key, at + value.size())) {
      command.replace(at, key.size(), value);
    }
  }
  return command;
}

std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string ascii_upper_text(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

class MountedVolume : public testing::TestWithParam<VolumeCase> {
 protected:
  void SetUp() override {
    const VolumeCase& c = GetParam();
    if (c.needs_fuse && !run_quietly("test -r /dev/fuse -a -w /dev/fuse")) {
      GTEST_SKIP() << "FUSE is not available here (/dev/fuse)";
    }
    if (!run_quietly(c.tools)) GTEST_SKIP() << "a tool is missing: " << c.tools;
    image_ = temp_.path("volume.img");
    temp_.make_dir("mnt");
    mount_ = temp_.path("mnt");
    ASSERT_TRUE(run_quietly(expand(c.make, image_, mount_))) << expand(c.make, image_, mount_);
    if (!run_quietly(expand(c.mount, image_, mount_))) {
      GTEST_SKIP() << "this machine does not allow the mount: " << expand(c.mount, image_, mount_);
    }
    mounted_ = true;
    ASSERT_TRUE(wait_mounted(mount_, true)) << "the mount did not appear";
    serial_ = c.serial;
    if (c.serial_from_blkid) {
      serial_ = ascii_upper_text(command_output("blkid -p -s UUID -o value " + shell_quoted(image_)));
    }
    temp_.make_dir("mnt/Music");
  }

  void TearDown() override {
    if (!mounted_) return;
    EXPECT_TRUE(unmount_retrying(expand(GetParam().unmount, image_, mount_), mount_)) << "could not unmount " << mount_;
  }

  TempDir temp_;
  std::string image_;
  std::string mount_;
  std::optional<std::string> serial_;
  bool mounted_ = false;
};

TEST_P(MountedVolume, IdentifyDeviceReportsTheImagesTypeLabelAndIdentity) {
  const VolumeCase& c = GetParam();
  for (const std::string& folder : {mount_, mount_ + "/Music"}) {
    SCOPED_TRACE(folder);
    Result<Drive> drive =
        identify_device_core(platform::real_file_system(), platform::real_volume_source(), folder);
    ASSERT_TRUE(drive) << drive.error().message;
    EXPECT_EQ(drive->mount_point, mount_);
    EXPECT_EQ(drive->file_system, c.file_system);
    EXPECT_EQ(drive->name, c.volume_label);
    EXPECT_EQ(drive->volume_serial, serial_);
    EXPECT_EQ(drive->volume_id, c.volume_id);
    EXPECT_FALSE(drive->removable) << "an image is no removable device";
  }
}

TEST_P(MountedVolume, IsListedAndDecidesTheFileSystemOfPathsBelowIt) {
  const VolumeCase& c = GetParam();
  const std::vector<Drive> drives = list_drives_core(platform::real_volume_source());
  const auto listed = std::find_if(drives.begin(), drives.end(),
                                   [&](const Drive& d) { return d.mount_point == mount_; });
  ASSERT_NE(listed, drives.end());
  EXPECT_EQ(listed->file_system, c.file_system);
  EXPECT_EQ(listed->name, c.volume_label);
  EXPECT_EQ(listed->volume_serial, serial_);
  EXPECT_EQ(listed->volume_id, c.volume_id);

  EXPECT_EQ(file_system_for_path(platform::real_volume_source(), mount_ + "/Music"), c.file_system);

  // The free space is what the person may use: on ext4 the blocks kept for
  // root (5 % by default) are not free to them.
  struct statvfs sv {};
  ASSERT_EQ(::statvfs(mount_.c_str(), &sv), 0);
  EXPECT_EQ(listed->available_bytes, static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize);
  EXPECT_EQ(listed->total_bytes, static_cast<std::uint64_t>(sv.f_blocks) * sv.f_frsize);
  if (std::string_view(c.file_system) == "ext4") {
    EXPECT_LT(sv.f_bavail, sv.f_bfree);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Images, MountedVolume,
    testing::Values(
        VolumeCase{"fat32_fusefat", "command -v mkfs.vfat && command -v fusefat && command -v fusermount",
                   "mkfs.vfat -C -F 32 -i 1A2B3C4D -n VMTEST IMG 40000", "fusefat -o rw+ IMG DIR",
                   "fusermount -u DIR", "FAT32", "VMTEST", "1A2B-3C4D", std::nullopt},
        VolumeCase{"exfat_fuse_loop",
                   "command -v mkfs.exfat && command -v mount.exfat-fuse && command -v losetup && "
                   "command -v blkid",
                   "truncate -s 20M IMG && mkfs.exfat -L EXTEST IMG",
                   "losetup -f --show IMG > IMG.loop && mount.exfat-fuse \"$(cat IMG.loop)\" DIR",
                   "fusermount -u DIR && losetup -d \"$(cat IMG.loop)\"", "exFAT", "EXTEST",
                   std::nullopt, std::nullopt, true, true},
        VolumeCase{"ext4_kernel_loop", "command -v mkfs.ext4 && command -v mount && command -v umount",
                   "truncate -s 20M IMG && mkfs.ext4 -q -L E4TEST -U "
                   "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9 IMG",
                   "mount -o loop IMG DIR", "umount DIR", "ext4", "E4TEST", std::nullopt,
                   "\\\\?\\volume{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}\\", false}),
    [](const testing::TestParamInfo<VolumeCase>& info) { return std::string(info.param.label); });

// FUSE mounts made with fusefat for one test (read-only: nothing is written
// to the images), unmounted at its end.
class FuseMounts {
 public:
  ~FuseMounts() {
    for (const std::string& folder : folders_) {
      EXPECT_TRUE(unmount_retrying("fusermount -u " + shell_quoted(folder), folder)) << "could not unmount " << folder;
    }
  }
  // Mounts a new FAT32 image with `serial` and `label` at `folder` with the
  // extra fusefat `options`; false when it cannot be had.
  bool add(const TempDir& temp, const std::string& name, const char* serial, const char* label,
           const std::string& options = "") {
    temp.make_dir(name);
    const std::string image = temp.path(name + ".img");
    const std::string folder = temp.path(name);
    if (!run_quietly("mkfs.vfat -C -F 32 -i " + std::string(serial) + " -n " + label + " " +
                     shell_quoted(image) + " 40000") ||
        !run_quietly("fusefat -o ro" + options + " " + shell_quoted(image) + " " + shell_quoted(folder))) {
      return false;
    }
    folders_.push_back(folder);
    return wait_mounted(folder, true);
  }

 private:
  std::vector<std::string> folders_;
};

// The processes are looked through once for the whole list: each FUSE
// mount that names no device must still be told by its own daemon's image.
// A mount of a kind that serves another place's files and never a device
// (the document portal's) is not looked for at all, so it is no drive,
// though here a FAT image stands behind it.
TEST(FuseMountsOnDisk, EachIsListedWithItsOwnImageAndThePortalKindIsNot) {
  if (!run_quietly("test -r /dev/fuse -a -w /dev/fuse")) GTEST_SKIP() << "FUSE is not available here (/dev/fuse)";
  if (!run_quietly("command -v mkfs.vfat && command -v fusefat && command -v fusermount")) {
    GTEST_SKIP() << "mkfs.vfat, fusefat or fusermount is missing";
  }
  TempDir temp;
  FuseMounts mounts;
  const std::vector<std::pair<std::string, std::string>> fat = {
      {"fat1", "1A2B0001"}, {"fat2", "1A2B0002"}, {"fat3", "1A2B0003"}};
  for (const auto& [name, serial] : fat) {
    if (!mounts.add(temp, name, serial.c_str(), "VMFUSE")) GTEST_SKIP() << "this machine does not allow the mount";
  }
  if (!mounts.add(temp, "portal", "1A2B0004", "VMPORTAL", ",subtype=portal,fsname=portal")) {
    GTEST_SKIP() << "this machine does not allow the mount";
  }

  const std::vector<Drive> drives = list_drives_core(platform::real_volume_source());
  for (const auto& [name, serial] : fat) {
    SCOPED_TRACE(name);
    const auto listed = std::find_if(drives.begin(), drives.end(),
                                     [&](const Drive& d) { return d.mount_point == temp.path(name); });
    ASSERT_NE(listed, drives.end());
    EXPECT_EQ(listed->file_system, "FAT32");
    EXPECT_EQ(listed->volume_serial, serial.substr(0, 4) + "-" + serial.substr(4));
  }
  EXPECT_EQ(std::count_if(drives.begin(), drives.end(),
                          [&](const Drive& d) { return d.mount_point == temp.path("portal"); }),
            0);

  // Its folder still has a volume; nothing of an image is read for it.
  Result<Drive> portal =
      identify_device_core(platform::real_file_system(), platform::real_volume_source(), temp.path("portal"));
  ASSERT_TRUE(portal) << portal.error().message;
  EXPECT_EQ(portal->file_system, "fuse.portal");
  EXPECT_EQ(portal->volume_serial, std::nullopt);
}

// A stick chosen from the drive list and held by a write, then swapped at
// its mount point for another: first unmounted lazily from under the held
// folder (the mount point then shows the file system below it), then the
// other stick mounted there. The held folder passes only while its own
// stick is the one at the mount point, whichever of the two was chosen.
TEST(ChosenStickOnDisk, AHeldFolderPassesOnlyWhileItsOwnStickIsAtItsMountPoint) {
  if (!run_quietly("test -r /dev/fuse -a -w /dev/fuse")) GTEST_SKIP() << "FUSE is not available here (/dev/fuse)";
  if (!run_quietly("command -v mkfs.vfat && command -v fusefat && command -v fusermount")) {
    GTEST_SKIP() << "mkfs.vfat, fusefat or fusermount is missing";
  }
  TempDir temp;
  temp.make_dir("stick");
  const std::string stick = temp.path("stick");
  for (const char* serial : {"1A2B00A1", "1A2B00B2"}) {
    ASSERT_TRUE(run_quietly("mkfs.vfat -C -F 32 -i " + std::string(serial) + " -n VMSTICK " +
                            shell_quoted(temp.path(serial) + ".img") + " 40000"));
  }
  // Unmounts whatever is left mounted at the end (after the held folders,
  // declared later, are let go).
  bool mounted = false;
  const std::unique_ptr<bool, std::function<void(bool*)>> unmount_at_end(&mounted, [&](bool* still) {
    if (*still) EXPECT_TRUE(unmount_retrying("fusermount -u " + shell_quoted(stick), stick));
  });
  const auto mount = [&](const char* serial) {
    mounted = run_quietly("fusefat -o ro " + shell_quoted(temp.path(serial) + ".img") + " " + shell_quoted(stick)) &&
              wait_mounted(stick, true);
    return mounted;
  };
  const auto listed = [&]() -> std::optional<ChosenVolume> {
    for (const Drive& d : list_drives_core(platform::real_volume_source())) {
      if (d.mount_point != stick) continue;
      return ChosenVolume{d.volume_id, d.volume_serial, d.name, d.file_system, d.total_bytes};
    }
    return std::nullopt;
  };
  platform::FileSystem& fs = platform::real_file_system();
  const auto check = [&](const paths::PinnedChain& pinned, const ChosenVolume& chosen) {
    return check_chosen_volume(fs, platform::real_volume_source(), pinned.folder(), stick, chosen);
  };
  const std::string refusal = "目标位置已不在所选设备上，未写入任何内容：" + stick;

  if (!mount("1A2B00A1")) GTEST_SKIP() << "this machine does not allow the mount";
  const std::optional<ChosenVolume> first = listed();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->volume_serial, "1A2B-00A1");
  const paths::PinnedChain held = *paths::pin_directory_chain(fs, stick);
  EXPECT_TRUE(check(held, *first));

  ASSERT_TRUE(run_quietly("fusermount -u -z " + shell_quoted(stick)));
  mounted = false;
  ASSERT_TRUE(wait_mounted(stick, false));
  Result<void> left_behind = check(held, *first);
  ASSERT_FALSE(left_behind);
  EXPECT_EQ(left_behind.error().message, refusal);

  ASSERT_TRUE(mount("1A2B00B2"));
  const std::optional<ChosenVolume> second = listed();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->volume_serial, "1A2B-00B2");
  for (const ChosenVolume& chosen : {*first, *second}) {
    Result<void> swapped = check(held, chosen);
    ASSERT_FALSE(swapped) << "the held folder lies on the first stick, no longer mounted";
    EXPECT_EQ(swapped.error().message, refusal);
  }
  // A write that pins the mount point now holds the second stick.
  const paths::PinnedChain fresh = *paths::pin_directory_chain(fs, stick);
  EXPECT_TRUE(check(fresh, *second));
  EXPECT_FALSE(check(fresh, *first)) << "same label and size, another serial";
}

}  // namespace
}  // namespace vm::drives
