#include "maintenance/stored_identity.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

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
  std::uint64_t expected;
};

TEST(StoredVolumeNumber, SerialThenUuidThenDevice) {
  const std::uint64_t device = 0x2b;
  for (const VolumeNumberCase& c : {
           VolumeNumberCase{"fat_serial", VolumeInformation{"", "FAT32", 0x6FE1BF97u, "6FE1-BF97"}, 0x6FE1BF97u},
           VolumeNumberCase{"ntfs_low_32_bits", VolumeInformation{"", "NTFS", 0x89ABCDEFu, "0123456789ABCDEF"},
                            0x89ABCDEFu},
           VolumeNumberCase{"ext4_uuid_first_four_bytes",
                            VolumeInformation{"", "ext4", std::nullopt, "1b4e28ba-2fa1-11d2-883f-b9a761bde3fb"},
                            0x1b4e28bau},
           VolumeNumberCase{"hyphen_inside_the_first_bytes",
                            VolumeInformation{"", "odd", std::nullopt, "1b4e-28ba-99"}, 0x1b4e28bau},
           VolumeNumberCase{"uuid_too_short", VolumeInformation{"", "odd", std::nullopt, "1b4e28b"}, device},
           VolumeNumberCase{"uuid_not_hexadecimal", VolumeInformation{"", "odd", std::nullopt, "1b4e28bx-00"}, device},
           VolumeNumberCase{"tmpfs_has_neither", VolumeInformation{"", "tmpfs", std::nullopt, ""}, device},
           VolumeNumberCase{"nothing_known", std::nullopt, device},
       }) {
    EXPECT_EQ(stored_volume_number(c.info, device), c.expected) << c.label;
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
  IdentityReader ids(real(), volumes());
  auto root = volumes().volume_root(dir_.path());
  ASSERT_TRUE(root.has_value());
  const std::uint64_t volume = stored_volume_number(volumes().volume_information(*root), stat_of(*root).st_dev);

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

}  // namespace
}  // namespace vm::maintenance
