#include "maintenance/stored_identity.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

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

TEST(StoredVolumeNumber, SerialThenExtFoldThenUuidThenDeviceWhereThereIsNone) {
  const std::uint64_t device = 0x2b;
  const std::string refused = "maintenance:volumeUnidentified";
  const auto ext4 = [](std::string uuid, std::optional<std::uint64_t> fsid) {
    return VolumeInformation{"", "ext4", std::nullopt, std::move(uuid), fsid, true};
  };
  for (const VolumeNumberCase& c : {
           VolumeNumberCase{"fat_serial", VolumeInformation{"", "FAT32", 0x6FE1BF97u, "6FE1-BF97"}, "6fe1bf97"},
           VolumeNumberCase{"ntfs_low_32_bits", VolumeInformation{"", "NTFS", 0x89ABCDEFu, "0123456789ABCDEF"},
                            "89abcdef"},
           // What statfs reported for an ext4 image made with this UUID.
           VolumeNumberCase{"ext4_from_statfs", ext4("", 0x8888888888888888u), "88888888"},
           VolumeNumberCase{"ext4_uuid_folded_as_the_kernel_does",
                            ext4("11223344-5566-7788-99aa-bbccddeeff00", std::nullopt), "88888888"},
           VolumeNumberCase{"ext4_statfs_comes_first", ext4("11223344-5566-7788-99aa-bbccddeeff00", 0x1234u), "1234"},
           VolumeNumberCase{"ext4_with_nothing_read", ext4("", std::nullopt), refused},
           VolumeNumberCase{"btrfs_uuid_first_four_bytes",
                            VolumeInformation{"", "btrfs", std::nullopt, "1b4e28ba-2fa1-11d2-883f-b9a761bde3fb"},
                            "1b4e28ba"},
           VolumeNumberCase{"hyphen_inside_the_first_bytes",
                            VolumeInformation{"", "odd", std::nullopt, "1b4e-28ba-99"}, "1b4e28ba"},
           VolumeNumberCase{"uuid_too_short", VolumeInformation{"", "odd", std::nullopt, "1b4e28b"}, "2b"},
           VolumeNumberCase{"uuid_not_hexadecimal", VolumeInformation{"", "odd", std::nullopt, "1b4e28bx-00"}, "2b"},
           VolumeNumberCase{"tmpfs_has_neither", VolumeInformation{"", "tmpfs", std::nullopt, ""}, "2b"},
           VolumeNumberCase{"serial_that_cannot_be_read",
                            VolumeInformation{"", "fuseblk", std::nullopt, "", std::nullopt, true}, refused},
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

// The stored volume number of `path` as a process without privileges reads
// it (a desktop user, who may not read the device node), in hexadecimal, or
// the error text.
std::string unprivileged_volume_of(const std::string& path) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    std::string answer = "cannot drop privileges";
    constexpr uid_t kNobody = 65534;
    if (::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
        ::setresuid(kNobody, kNobody, kNobody) == 0) {
      IdentityReader ids(real(), volumes());
      auto identity = folder_identity(ids, path);
      answer = identity ? fmt::format("{:x}", identity->volume) : identity.error().message;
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

// Real volumes read by root and by a process without privileges, which can
// open neither the loop device nor find a blkid cache or udev links here.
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

// ext4 is known by the fold of its UUID that statfs reports, which anyone
// can read: both processes store the same number, the one an image made
// with this UUID has wherever it is mounted.
TEST_F(UnprivilegedReaderTest, Ext4OnALoopDeviceReadsAlikeForEveryUser) {
  dir_.make_dir("ext4");
  const std::string image = dir_.path("ext4.img");
  const std::string uuid = "11223344-5566-7788-99aa-bbccddeeff00";
  if (!test_support::run_quietly("truncate -s 8M '" + image + "' && mkfs.ext4 -q -U " + uuid + " '" + image +
                                 "' && losetup -f --show '" + image + "' > '" + dir_.path("loop") + "'")) {
    GTEST_SKIP() << "cannot make an ext4 image on a loop device here";
  }
  loop_ = dir_.read_file("loop");
  while (!loop_.empty() && loop_.back() == '\n') loop_.pop_back();
  mounted_ = test_support::run_quietly("mount -t ext4 " + loop_ + " '" + dir_.path("ext4") + "'");
  if (!mounted_) GTEST_SKIP() << "this machine does not allow the ext4 mount";
  ASSERT_EQ(::chmod(dir_.path("ext4").c_str(), 0755), 0);
  EXPECT_EQ(volume_of(dir_.path("ext4")), "88888888");
  EXPECT_EQ(unprivileged_volume_of(dir_.path("ext4")), "88888888");
}

// exfat-fuse names no file system to anyone who cannot probe its device:
// its serial cannot be read, and that is said, not papered over with st_dev.
TEST_F(UnprivilegedReaderTest, ExfatThroughFuseIsRefusedWhereItsSerialCannotBeRead) {
  ExfatVolume volume(dir_);
  if (auto why = volume.prepare()) GTEST_SKIP() << *why;
  const std::string root_reading = volume_of(volume.root());
  EXPECT_EQ(root_reading.size(), 8u) << root_reading;
  EXPECT_EQ(unprivileged_volume_of(volume.root()), "maintenance:volumeUnidentified");
}

}  // namespace
}  // namespace vm::maintenance
