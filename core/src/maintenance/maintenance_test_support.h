#pragma once
// Test helpers for the maintenance suites: a volume source that describes
// every volume as the test chooses, and a real exFAT volume (an image on a
// loop device through exfat-fuse) that can be unmounted and mounted again.
// Test-only: it runs system tools.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/testing/temp_dir.h"
#include "platform/volumes.h"

namespace vm::maintenance::test_support {

// Every volume reports the chosen file system, serial and UUID; mount points,
// sizes and the rest come from the real enumeration, so the held folders and
// the mount table still agree.
class ChosenVolumes final : public platform::VolumeSource {
 public:
  ChosenVolumes(std::string file_system, std::optional<std::uint32_t> serial, std::string uuid = "")
      : info_{"", std::move(file_system), serial, std::move(uuid)} {}

  std::vector<platform::VolumeEntry> list_volumes() override { return real().list_volumes(); }
  Result<std::string> volume_root(std::string_view path) override { return real().volume_root(path); }
  std::optional<std::string> volume_guid_name(std::string_view) override { return std::nullopt; }
  std::optional<platform::VolumeInformation> volume_information(std::string_view) override {
    return info_;
  }
  Result<platform::DiskSpace> disk_space(std::string_view root) override {
    return real().disk_space(root);
  }
  bool is_removable(std::string_view) override { return false; }

 private:
  static platform::VolumeSource& real() { return platform::real_volume_source(); }
  platform::VolumeInformation info_;
};

inline bool run_quietly(const std::string& command) {
  return std::system(("{ " + command + "; } >/dev/null 2>&1").c_str()) == 0;
}

// A 16 MiB exFAT image in `dir`, attached to a loop device and mounted at
// dir/mnt with exfat-fuse. prepare() says why it cannot be had here (no
// FUSE, tools or loop devices), or nothing once it is mounted.
class ExfatVolume {
 public:
  explicit ExfatVolume(const platform::test_support::TempDir& dir)
      : dir_(dir), image_(dir.path("exfat.img")), root_(dir.path("mnt")) {}
  ~ExfatVolume() {
    if (mounted_) unmount();
    if (!loop_.empty()) run_quietly("losetup -d " + loop_);
  }
  ExfatVolume(const ExfatVolume&) = delete;
  ExfatVolume& operator=(const ExfatVolume&) = delete;

  std::optional<std::string> prepare() {
    if (!run_quietly("test -w /dev/fuse && command -v mkfs.exfat && command -v mount.exfat-fuse && "
                     "command -v losetup && command -v fusermount")) {
      return "no FUSE, mkfs.exfat, mount.exfat-fuse, fusermount or losetup here";
    }
    dir_.make_dir("mnt");
    if (!run_quietly("truncate -s 16M '" + image_ + "' && mkfs.exfat '" + image_ + "'")) {
      return "cannot make an exFAT image here";
    }
    if (!run_quietly("losetup -f --show '" + image_ + "' > '" + dir_.path("loop") + "'")) {
      return "cannot attach a loop device here";
    }
    loop_ = dir_.read_file("loop");
    while (!loop_.empty() && loop_.back() == '\n') loop_.pop_back();
    if (!mount()) return "this machine does not allow the exFAT mount";
    return std::nullopt;
  }

  const std::string& root() const { return root_; }

  bool mount() {
    mounted_ = run_quietly("mount.exfat-fuse " + loop_ + " '" + root_ + "'");
    return mounted_;
  }
  bool unmount() {
    if (run_quietly("fusermount -u '" + root_ + "'")) mounted_ = false;
    return !mounted_;
  }

 private:
  const platform::test_support::TempDir& dir_;
  std::string image_;
  std::string root_;
  std::string loop_;
  bool mounted_ = false;
};

}  // namespace vm::maintenance::test_support
