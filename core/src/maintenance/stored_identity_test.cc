#include "maintenance/stored_identity.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "maintenance/file_identity.h"
#include "maintenance/maintenance_test_support.h"
#include "paths/native_path.h"
#include "platform/testing/temp_dir.h"

namespace vm::maintenance {
namespace {

using platform::VolumeInformation;
using platform::test_support::TempDir;
using test_support::ChosenVolumes;
using test_support::ExfatVolume;

platform::FileSystem& real() { return platform::real_file_system(); }
platform::VolumeSource& volumes() { return platform::real_volume_source(); }

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The stored relative path of `path` on a volume mounted at "/".
std::string from_slash(const std::string& path) {
  std::string out;
  for (std::string_view name : paths::path_components(path)) {
    if (!out.empty()) out += '\\';
    out += name;
  }
  return out;
}

struct VolumeNumberCase {
  const char* label;
  std::optional<VolumeInformation> info;
  std::string expected;  // the number in hexadecimal, or the error text
};

TEST(StoredVolumeNumber, SerialThenUuidThenDeviceWhereThereIsNeither) {
  const std::uint64_t device = 0x2b;
  const std::string refused = "maintenance:volumeUnidentified";
  const std::string no_uuid = refused + ": uuid";
  const std::string no_serial = refused + ": serial";
  const auto ext4 = [](std::string uuid) { return VolumeInformation{"", "ext4", std::nullopt, std::move(uuid), true}; };
  for (const VolumeNumberCase& c : {
           VolumeNumberCase{"fat_serial", VolumeInformation{"", "FAT32", 0x6FE1BF97u, "6FE1-BF97"}, "6fe1bf97"},
           VolumeNumberCase{"ntfs_low_32_bits", VolumeInformation{"", "NTFS", 0x89ABCDEFu, "0123456789ABCDEF"},
                            "89abcdef"},
           // What every earlier build stored for these volumes, whose runs
           // must still be found.
           VolumeNumberCase{"ext4_uuid_first_four_bytes", ext4("1b4e28ba-2fa1-11d2-883f-b9a761bde3fb"), "1b4e28ba"},
           VolumeNumberCase{"ext4_not_the_kernels_fold", ext4("11223344-5566-7788-99aa-bbccddeeff00"), "11223344"},
           VolumeNumberCase{"btrfs_uuid_first_four_bytes",
                            VolumeInformation{"", "btrfs", std::nullopt, "1b4e28ba-2fa1-11d2-883f-b9a761bde3fb"},
                            "1b4e28ba"},
           VolumeNumberCase{"hyphen_inside_the_first_bytes",
                            VolumeInformation{"", "odd", std::nullopt, "1b4e-28ba-99"}, "1b4e28ba"},
           VolumeNumberCase{"uuid_too_short", VolumeInformation{"", "odd", std::nullopt, "1b4e28b"}, "2b"},
           VolumeNumberCase{"uuid_not_hexadecimal", VolumeInformation{"", "odd", std::nullopt, "1b4e28bx-00"}, "2b"},
           VolumeNumberCase{"tmpfs_has_neither", VolumeInformation{"", "tmpfs", std::nullopt, ""}, "2b"},
           // The text names what the drive keeps: a UUID, or a serial number.
           VolumeNumberCase{"ext4_uuid_that_cannot_be_read", ext4(""), no_uuid},
           VolumeNumberCase{"serial_that_cannot_be_read", VolumeInformation{"", "fuseblk", std::nullopt, "", true},
                            no_serial},
           VolumeNumberCase{"fat_serial_that_cannot_be_read", VolumeInformation{"", "FAT32", std::nullopt, "", true},
                            no_serial},
           VolumeNumberCase{"ntfs_serial_that_cannot_be_read", VolumeInformation{"", "NTFS", std::nullopt, "", true},
                            no_serial},
           VolumeNumberCase{"btrfs_uuid_that_cannot_be_read", VolumeInformation{"", "btrfs", std::nullopt, "", true},
                            no_uuid},
           VolumeNumberCase{"nothing_known", std::nullopt, refused},
       }) {
    auto number = stored_volume_number(c.info, device);
    EXPECT_EQ(number ? fmt::format("{:x}", *number) : number.error().message, c.expected) << c.label;
  }
}

TEST(FatPathIndex, FirstEightBytesOfTheDigestBigEndian) {
  // SHA-256("") begins e3b0c44298fc1c14.
  EXPECT_EQ(fat_path_index(""), 0xe3b0c44298fc1c14u);
  // SHA-256("abc") begins ba7816bf8f01cfea.
  EXPECT_EQ(fat_path_index("abc"), 0xba7816bf8f01cfeau);
  EXPECT_NE(fat_path_index("Mix\\Song.mp3"), fat_path_index("Mix\\song.mp3"));
}

TEST(FatFamily, NamesInTheSystemsTerms) {
  for (const char* name : {"FAT32", "fat", "FAT", "FAT12", "FAT16", "exFAT", "EXFAT", "msdos"}) {
    EXPECT_TRUE(is_fat_family_name(name)) << name;
  }
  for (const char* name : {"NTFS", "ReFS", "FA", "EXFAT32", "", "ext4", "vfat2", "fuseblk"}) {
    EXPECT_FALSE(is_fat_family_name(name)) << name;
  }
}

class StoredIdentityTest : public testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(StoredIdentityTest, InodeVolumesKeepTheInodeNumber) {
  dir_.make_dir("Mix");
  dir_.write_file("Mix/Song.mp3", "a");
  platform::VolumeSource& host = test_support::host_volumes();
  IdentityReader ids(real(), host);
  auto root = host.volume_root(dir_.path());
  ASSERT_TRUE(root.has_value());
  const std::uint64_t volume = stored_volume_number(host.volume_information(*root), stat_of(*root).st_dev).value();

  auto file = file_identity_at(ids, dir_.path("Mix/Song.mp3"));
  ASSERT_TRUE(file.has_value()) << file.error().message;
  EXPECT_EQ(*file, (Identity{volume, stat_of(dir_.path("Mix/Song.mp3")).st_ino}));
  auto folder = folder_identity(ids, dir_.path("Mix"));
  ASSERT_TRUE(folder.has_value()) << folder.error().message;
  EXPECT_EQ(*folder, (Identity{volume, stat_of(dir_.path("Mix")).st_ino}));
  EXPECT_FALSE(ids.is_fat_family_volume(dir_.path()));
}

TEST_F(StoredIdentityTest, TmpfsIsKnownByItsDeviceAndInodes) {
  dir_.make_dir("tmpfs");
  const std::string mount_point = dir_.path("tmpfs");
  if (::mount("vm-test", mount_point.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "this machine does not allow a tmpfs mount";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { EXPECT_EQ(::umount(path.c_str()), 0); }
  } unmount{mount_point};
  dir_.write_file("tmpfs/a.mp3", "a");
  IdentityReader ids(real(), volumes());
  auto file = file_identity_at(ids, dir_.path("tmpfs/a.mp3"));
  ASSERT_TRUE(file.has_value()) << file.error().message;
  const struct stat st = stat_of(dir_.path("tmpfs/a.mp3"));
  EXPECT_EQ(*file, (Identity{st.st_dev, st.st_ino}));
  EXPECT_FALSE(ids.is_fat_family_volume(mount_point));
}

TEST_F(StoredIdentityTest, FatFamilyIndexIsThePathDigest) {
  dir_.make_dir("Mix");
  dir_.write_file("Mix/Song.mp3", "a");
  dir_.write_file("Mix/Other.mp3", "b");
  ChosenVolumes exfat("exFAT", 0x1234ABCDu);
  IdentityReader ids(real(), exfat);
  EXPECT_TRUE(ids.is_fat_family_volume(dir_.path()));

  auto file = file_identity_at(ids, dir_.path("Mix/Song.mp3"));
  ASSERT_TRUE(file.has_value()) << file.error().message;
  EXPECT_EQ(*file, (Identity{0x1234ABCDu, fat_path_index(from_slash(dir_.path("Mix/Song.mp3")))}));
  EXPECT_EQ(*folder_identity(ids, dir_.path("Mix")),
            (Identity{0x1234ABCDu, fat_path_index(from_slash(dir_.path("Mix")))}));

  // By handle it is the same value; another name is another index, and so
  // is the same file once renamed.
  auto handle = open_for_rename(real(), dir_.path("Mix/Song.mp3"));
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(handle_identity(ids, handle->file())->identity, *file);
  EXPECT_NE(*file_identity_at(ids, dir_.path("Mix/Other.mp3")), *file);
  ASSERT_TRUE(rename_by_handle(real(), *handle, dir_.path("Mix/Song.mp3"), dir_.path("Mix/New.mp3")));
  EXPECT_EQ(handle_identity(ids, handle->file())->identity,
            (Identity{0x1234ABCDu, fat_path_index(from_slash(dir_.path("Mix/New.mp3")))}));
}

// On a case-sensitive volume two names that fold alike are two files, each
// spelled as it stands.
TEST_F(StoredIdentityTest, NamesThatFoldAlikeStayApartWhereBothExist) {
  dir_.write_file("song.mp3", "a");
  dir_.write_file("SONG.mp3", "b");
  ChosenVolumes exfat("exFAT", 1);
  IdentityReader ids(real(), exfat);
  EXPECT_EQ(file_identity_at(ids, dir_.path("SONG.mp3"))->index, fat_path_index(from_slash(dir_.path("SONG.mp3"))));
  EXPECT_EQ(file_identity_at(ids, dir_.path("song.mp3"))->index, fat_path_index(from_slash(dir_.path("song.mp3"))));
}

class ExfatIdentityTest : public testing::Test {
 protected:
  void SetUp() override {
    if (auto why = volume_.prepare()) GTEST_SKIP() << *why;
  }
  std::string at(std::string_view relative) const { return paths::join_path(volume_.root(), relative); }

  TempDir dir_;
  ExfatVolume volume_{dir_};
};

TEST_F(ExfatIdentityTest, NamesAreSpelledAsStored) {
  dir_.make_dir("mnt/Mix");
  dir_.write_file("mnt/Mix/Song.mp3", "a");
  IdentityReader ids(real(), volumes());
  EXPECT_TRUE(ids.is_fat_family_volume(volume_.root()));
  auto stored = file_identity_at(ids, at("Mix/Song.mp3"));
  ASSERT_TRUE(stored.has_value()) << stored.error().message;
  EXPECT_EQ(stored->index, fat_path_index("Mix\\Song.mp3"));
  // The driver gives the typed spelling another live inode; the stored
  // identity is that of the name on disk.
  ASSERT_NE(stat_of(at("MIX/song.MP3")).st_ino, stat_of(at("Mix/Song.mp3")).st_ino);
  IdentityReader fresh(real(), volumes());
  EXPECT_EQ(*file_identity_at(fresh, at("MIX/song.MP3")), *stored);
  EXPECT_EQ(*folder_identity(fresh, at("mix")), *folder_identity(fresh, at("Mix")));
}

TEST_F(ExfatIdentityTest, IdentitiesSurviveARemount) {
  dir_.make_dir("mnt/Mix");
  dir_.write_file("mnt/Mix/a.mp3", "a");
  dir_.write_file("mnt/Mix/b.mp3", "b");
  dir_.write_file("mnt/other.mp3", "o");
  const auto read_all = [&] {
    IdentityReader ids(real(), volumes());
    return std::vector<Identity>{*folder_identity(ids, volume_.root()), *folder_identity(ids, at("Mix")),
                                 *file_identity_at(ids, at("Mix/a.mp3")), *file_identity_at(ids, at("Mix/b.mp3"))};
  };
  const auto live = [&] {
    return std::vector<ino_t>{stat_of(at("Mix")).st_ino, stat_of(at("Mix/a.mp3")).st_ino,
                              stat_of(at("Mix/b.mp3")).st_ino};
  };
  const std::vector<Identity> before = read_all();
  const std::vector<ino_t> live_before = live();

  ASSERT_TRUE(volume_.unmount());
  ASSERT_TRUE(volume_.mount());
  // Another entry looked up first takes the low number the driver hands out.
  (void)stat_of(at("other.mp3"));
  EXPECT_NE(live(), live_before);
  EXPECT_EQ(read_all(), before);
}

// What a desktop user's process is given to learn a volume's UUID from,
// short of its device: udev's /dev/disk/by-uuid links and libblkid's cache.
struct DesktopView {
  std::string device;                   // the device node, which only root may open ("": none)
  std::vector<std::string> uuid_links;  // names in /dev/disk/by-uuid that lead to it
  std::string cache;                    // libblkid's cache, in its own format ("": none)
};

constexpr std::string_view kNoPrivateFolders = "no private /dev and /run";

// The stored volume number of `path` as a process without privileges reads
// it, in hexadecimal, or the error text; kNoPrivateFolders where this
// machine cannot give the process folders of its own. The process sees
// only what `view` lays out, in a mount namespace of its own: a fresh /dev,
// and a fresh /run that holds libblkid's cache, so that nothing of this
// machine's udev links or blkid cache is read, and nothing of them changed.
std::string unprivileged_volume_of(const std::string& path, const DesktopView& view = {}) {
  struct stat device {};
  if (!view.device.empty() && ::stat(view.device.c_str(), &device) != 0) return "no device " + view.device;
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    const auto lay_out = [&] {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("vm-test-dev", "/dev", "tmpfs", 0, "mode=0755") != 0 || ::mkdir("/dev/disk", 0755) != 0 ||
          ::mkdir("/dev/disk/by-uuid", 0755) != 0 || ::mount("vm-test-run", "/run", "tmpfs", 0, "mode=0755") != 0 ||
          ::mkdir("/run/blkid", 0755) != 0) {
        return false;
      }
      if (!view.cache.empty()) {
        std::ofstream("/run/blkid/blkid.tab") << view.cache;
        if (::chmod("/run/blkid/blkid.tab", 0644) != 0) return false;
      }
      if (view.device.empty()) return true;
      if (::mknod(view.device.c_str(), S_IFBLK | 0600, device.st_rdev) != 0) return false;
      for (const std::string& name : view.uuid_links) {
        if (::symlink(view.device.c_str(), ("/dev/disk/by-uuid/" + name).c_str()) != 0) return false;
      }
      return true;
    };
    std::string answer(kNoPrivateFolders);
    constexpr uid_t kNobody = 65534;
    if (lay_out()) {
      answer = "cannot drop privileges";
      if (::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
          ::setresuid(kNobody, kNobody, kNobody) == 0) {
        IdentityReader ids(real(), volumes());
        auto identity = folder_identity(ids, path);
        answer = identity ? fmt::format("{:x}", identity->volume) : identity.error().message;
      }
    }
    (void)!::write(pipe_ends[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string answer;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) {
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return answer;
}

std::string volume_of(const std::string& path) {
  IdentityReader ids(real(), volumes());
  auto identity = folder_identity(ids, path);
  return identity ? fmt::format("{:x}", identity->volume) : identity.error().message;
}

// Real volumes read by root and by a process without privileges, which
// cannot open the device.
class UnprivilegedReaderTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can mount the volumes and drop to another user";
    // The unprivileged process must reach the mount point.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  }
  ~UnprivilegedReaderTest() override {
    if (mounted_) test_support::run_quietly("umount '" + dir_.path("ext4") + "'");
    if (!loop_.empty()) test_support::run_quietly("losetup -d " + loop_);
  }

  TempDir dir_;
  std::string loop_;
  bool mounted_ = false;
};

struct DesktopCase {
  const char* label;
  std::vector<std::string> uuid_links;
  std::string cached_uuid;  // of an ext4 entry for the device; "": no entry
  std::string expected;
};

// ext4 is known by the first four bytes of its UUID, as every earlier build
// stored it. A desktop user reads the UUID from udev's links or the blkid
// cache, each taken only where it folds to the f_fsid that statfs reports
// (a stale link or entry, left by another file system that had the device
// before, is not), and is refused where nothing true is to be read.
TEST_F(UnprivilegedReaderTest, Ext4ReadsTheUuidRootReadsWhereAUserCanConfirmIt) {
  const std::string uuid = "11223344-5566-7788-99aa-bbccddeeff00";
  const std::string stale = "99aabbcc-5566-7788-99aa-bbccddeeff00";
  dir_.make_dir("ext4");
  const std::string image = dir_.path("ext4.img");
  if (!test_support::run_quietly("truncate -s 8M '" + image + "' && mkfs.ext4 -q -U " + uuid + " '" + image +
                                 "' && losetup -f --show '" + image + "' > '" + dir_.path("loop") + "'")) {
    GTEST_SKIP() << "cannot make an ext4 image on a loop device here";
  }
  loop_ = dir_.read_file("loop");
  while (!loop_.empty() && loop_.back() == '\n') loop_.pop_back();
  mounted_ = test_support::run_quietly("mount -t ext4 " + loop_ + " '" + dir_.path("ext4") + "'");
  if (!mounted_) GTEST_SKIP() << "this machine does not allow the ext4 mount";
  ASSERT_EQ(::chmod(dir_.path("ext4").c_str(), 0755), 0);
  const std::string root = dir_.path("ext4");
  // Not the kernel's fold of the UUID's halves (88888888).
  ASSERT_EQ(volume_of(root), "11223344");

  struct stat device {};
  ASSERT_EQ(::stat(loop_.c_str(), &device), 0);
  const auto cache_entry = [&](const std::string& cached) {
    return fmt::format("<device DEVNO=\"0x{:04x}\" TIME=\"{}.0\" UUID=\"{}\" TYPE=\"ext4\">{}</device>\n",
                       static_cast<unsigned long long>(device.st_rdev), ::time(nullptr), cached, loop_);
  };
  const std::string refused = "maintenance:volumeUnidentified: uuid";
  for (const DesktopCase& c : {
           DesktopCase{"nothing_to_read", {}, "", refused},
           DesktopCase{"udev_link", {uuid}, "", "11223344"},
           DesktopCase{"blkid_cache", {}, uuid, "11223344"},
           DesktopCase{"stale_udev_link", {stale}, "", refused},
           DesktopCase{"stale_blkid_cache", {}, stale, refused},
           DesktopCase{"stale_link_then_the_cache", {stale}, uuid, "11223344"},
       }) {
    const DesktopView view{loop_, c.uuid_links, c.cached_uuid.empty() ? "" : cache_entry(c.cached_uuid)};
    const std::string answer = unprivileged_volume_of(root, view);
    if (answer == kNoPrivateFolders) GTEST_SKIP() << "this machine gives no process a /dev and /run of its own";
    EXPECT_EQ(answer, c.expected) << c.label;
  }
}

// exfat-fuse names no file system to anyone who cannot probe its device:
// its serial cannot be read, and that is said, not papered over with st_dev.
TEST_F(UnprivilegedReaderTest, ExfatThroughFuseIsRefusedWhereItsSerialCannotBeRead) {
  ExfatVolume volume(dir_);
  if (auto why = volume.prepare()) GTEST_SKIP() << *why;
  const std::string root_reading = volume_of(volume.root());
  EXPECT_EQ(root_reading.size(), 8u) << root_reading;
  const std::string answer = unprivileged_volume_of(volume.root());
  if (answer == kNoPrivateFolders) GTEST_SKIP() << "this machine gives no process a /dev and /run of its own";
  EXPECT_EQ(answer, "maintenance:volumeUnidentified: serial");
}

}  // namespace
}  // namespace vm::maintenance
