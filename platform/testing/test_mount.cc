/*
 * Makes, reads and removes real file systems by running shell commands and judging them by their
 * exit status. Whether a folder is mounted is read from the kernel's mount table, so mounting and
 * unmounting both end in a polling wait. Each volume class keeps a flag for the unmount it still
 * owes, and its destructor unmounts before it gives up what lies underneath. Paths go through
 * shell_quoted() on their way into a command.
 */
#include "platform/testing/test_mount.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace platform::test_support {
namespace {

// The standard output of `command`, or nullopt when it failed.
std::optional<std::string> output_of(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((command + " 2>/dev/null").c_str(), "r"), ::pclose);
  if (!pipe) return std::nullopt;
  std::string out;
  std::array<char, 4096> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) out.append(buffer.data(), n);
  // pclose() yields the command's exit status, so it is called by hand here; release() keeps the
  // deleter from closing the pipe a second time.
  if (::pclose(pipe.release()) != 0) return std::nullopt;
  return out;
}

// Compares the text exactly, so `dir` must be spelled as the kernel lists it: absolute, with links
// resolved and no trailing slash.
bool is_mounted(const std::string& dir) { return mount_points().count(dir) != 0; }

}  // namespace

bool fill_device(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Ever smaller blocks once a block no longer fits, down to a sector.
  const std::string block(64 * 1024, 'f');
  // The sizes run 65536, 32768 and so on down to 512. A short or failed write ends one size, and
  // the next smaller one tries to use what is left.
  for (std::size_t size = block.size(); size >= 512; size /= 2) {
    while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  ::close(fd);
  return true;
}

std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the string is closed, an escaped quote
      // added and the string opened again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

bool run_quietly(const std::string& command) {
  // The braces make the redirection cover a whole chain such as "a && b", not just its last
  // command.
  return std::system(("{ " + command + "; } >/dev/null 2>&1").c_str()) == 0;
}

std::set<std::string> mount_points() {
  std::set<std::string> points;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, target;
    fields >> id >> parent >> numbers >> root >> target;
    std::string plain;
    for (std::size_t i = 0; i < target.size(); ++i) {
      // A backslash and three octal digits stand for one byte: \040 is 32, a space, so /mnt/a\040b
      // becomes "/mnt/a b".
      if (target[i] == '\\' && i + 3 < target.size()) {
        plain.push_back(static_cast<char>(std::stoi(target.substr(i + 1, 3), nullptr, 8)));
        i += 3;
      } else {
        plain.push_back(target[i]);
      }
    }
    points.insert(std::move(plain));
  }
  return points;
}

bool wait_mounted(const std::string& dir, bool wanted) {
  for (int i = 0; i < 1200; ++i) {
    if (is_mounted(dir) == wanted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return is_mounted(dir) == wanted;
}

bool unmount_retrying(const std::string& command, const std::string& dir) {
  // The table decides, not the command: the loop also ends when the mount has gone although the
  // command failed, and a folder that is not mounted runs no command.
  for (int i = 0; i < 600 && is_mounted(dir); ++i) {
    if (run_quietly(command)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return wait_mounted(dir, false);
}

TestMount::TestMount(const TempDir& temp, MountKind kind, std::uint64_t bytes) : kind_(kind) {
  temp.make_dir("mnt");
  path_ = temp.path("mnt");
  if (kind == MountKind::kFusefat) {
    if (!run_quietly("test -r /dev/fuse -a -w /dev/fuse")) {
      unavailable_ = "FUSE is not available (/dev/fuse)";
      return;
    }
    if (!run_quietly("command -v fusefat && command -v mkfs.vfat && command -v fusermount && "
             "command -v fatsort && command -v mtype && command -v fsck.vfat")) {
      unavailable_ = "fusefat, mkfs.vfat, fusermount, fatsort, mtools or fsck.vfat is not installed";
      return;
    }
    // In memory where there is room: fusefat flushes the image at every
    // fsync, which on a disk makes a copy of a few hundred files take
    // minutes.
    std::string pattern = "/dev/shm/vm-test-fat32-XXXXXX";
    if (::access("/dev/shm", W_OK) == 0 && ::mkdtemp(pattern.data()) != nullptr) {
      image_folder_ = pattern;
      image_ = pattern + "/fat32.img";
    } else {
      image_ = temp.path("fat32.img");
    }
    if (!run_quietly("mkfs.vfat -C -F 32 " + shell_quoted(image_) + " " + std::to_string(bytes / 1024))) {
      unavailable_ = "mkfs.vfat could not make the image";
      return;
    }
    if (!run_quietly("fusefat -o rw+ " + shell_quoted(image_) + " " + shell_quoted(path_))) {
      unavailable_ = "fusefat could not mount the image (FUSE refused here)";
      return;
    }
  } else {
    if (!run_quietly("command -v mount && command -v umount") ||
        !run_quietly("mount -t tmpfs -o size=" + std::to_string(bytes) + " vm-test " + shell_quoted(path_))) {
      unavailable_ = "this machine does not allow a tmpfs mount here";
      return;
    }
  }
  // Set before the wait, so that the destructor still tries to unmount when the mount shows up
  // late.
  mounted_ = true;
  if (!wait_mounted(path_, true)) unavailable_ = "the mount did not appear in the mount table";
}

TestMount::~TestMount() {
  unmount();
  // The image goes only when nothing is mounted from it any more. This also covers a constructor
  // that gave up after making the folder.
  if (!image_folder_.empty() && !mounted_) {
    ::unlink(image_.c_str());
    ::rmdir(image_folder_.c_str());
  }
}

bool TestMount::unmount() {
  if (!mounted_) return true;
  const std::string command =
      (kind_ == MountKind::kFusefat ? "fusermount -u " : "umount ") + shell_quoted(path_);
  mounted_ = !unmount_retrying(command, path_);
  return !mounted_;
}

// Only works out the paths; prepare() does the work on the disk. `dir` is kept by reference and
// must still exist then.
ExfatVolume::ExfatVolume(const TempDir& dir, std::uint64_t bytes)
    : dir_(dir), bytes_(bytes), image_(dir.path("exfat.img")), root_(dir.path("mnt")) {}

ExfatVolume::~ExfatVolume() {
  // The mount sits on the loop device, so it has to go first. loop_ is empty when prepare() did
  // not get as far as attaching one.
  if (mounted_) unmount();
  if (!loop_.empty()) run_quietly("losetup -d " + shell_quoted(loop_));
}

std::optional<std::string> ExfatVolume::prepare() {
  if (!run_quietly("test -w /dev/fuse && command -v mkfs.exfat && command -v mount.exfat-fuse && "
           "command -v losetup && command -v fusermount")) {
    return "no FUSE, mkfs.exfat, mount.exfat-fuse, fusermount or losetup here";
  }
  dir_.make_dir("mnt");
  if (!run_quietly("truncate -s " + std::to_string(bytes_) + " " + shell_quoted(image_) + " && mkfs.exfat " +
           shell_quoted(image_))) {
    return "cannot make an exFAT image here";
  }
  // The redirection inside the command wins over the one run_quietly() adds, so the device name
  // that losetup prints lands in the file "loop".
  if (!run_quietly("losetup -f --show " + shell_quoted(image_) + " > " + shell_quoted(dir_.path("loop")))) {
    return "cannot attach a loop device here";
  }
  // The file ends in a newline, as in "/dev/loop0\n"; left in place, it would be quoted into later
  // commands as part of the name.
  loop_ = dir_.read_file("loop");
  while (!loop_.empty() && loop_.back() == '\n') loop_.pop_back();
  if (!mount()) return "this machine does not allow the exFAT mount";
  return std::nullopt;
}

bool ExfatVolume::mount() {
  mounted_ = run_quietly("mount.exfat-fuse " + shell_quoted(loop_) + " " + shell_quoted(root_)) &&
             wait_mounted(root_, true);
  return mounted_;
}

bool ExfatVolume::unmount() {
  if (unmount_retrying("fusermount -u " + shell_quoted(root_), root_)) mounted_ = false;
  return !mounted_;
}

std::optional<std::vector<std::string>> fat_directory_order(const std::string& image,
                                                            std::string_view folder) {
  // fatsort -l prints each folder's path on a line of its own, then its
  // entries in on-disk order, then an empty line.
  std::optional<std::string> listing = output_of("fatsort -l " + shell_quoted(image));
  if (!listing) return std::nullopt;
  std::vector<std::string> entries;
  std::istringstream lines(*listing);
  std::string line;
  bool inside = false;
  // `folder` must equal the heading line exactly, trailing slash included. Its entries end at the
  // empty line or with the output. A folder listed without entries gives an empty list, one that
  // is not listed gives nullopt.
  while (std::getline(lines, line)) {
    if (!inside) {
      inside = line == folder;
    } else if (line.empty()) {
      return entries;
    } else {
      entries.push_back(line);
    }
  }
  if (!inside) return std::nullopt;
  return entries;
}

std::optional<std::string> fat_file_bytes(const std::string& image, std::string_view path) {
  // For mtype "::" is the image named by -i, so "/Music/a.json" is asked for as "::/Music/a.json".
  return output_of("mtype -i " + shell_quoted(image) + " " + shell_quoted("::" + std::string(path)));
}

bool fat_image_checks_clean(const std::string& image) { return run_quietly("fsck.vfat -n " + shell_quoted(image)); }

}  // namespace platform::test_support
