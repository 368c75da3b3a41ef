/*
 * Checks three pure string conversions that turn what the kernel and a file system probe report
 * about a volume into Windows-style facts: a display name, a 32-bit serial number and a volume
 * GUID path. The first two run as parameterised suites, where a table row supplies the inputs and
 * the expected result; the third lists its cases inline, from the preferred source down to none.
 * No mounted volume is needed, since the inputs are plain strings.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/volumes.h"

namespace platform {
namespace {

struct NameCase {
  // Becomes the last part of the test name, so it must be unique within its table and hold just
  // letters, digits and underscores.
  const char* label;
  const char* kernel_type;
  const char* probed_type;
  const char* probed_version;
  const char* name;
};

class FileSystemDisplayName : public testing::TestWithParam<NameCase> {};

TEST_P(FileSystemDisplayName, UsesTheSystemsTerms) {
  const NameCase& c = GetParam();
  EXPECT_EQ(file_system_display_name(c.kernel_type, c.probed_type, c.probed_version), c.name);
}

// The probe counts where the kernel type leaves the format open. For vfat and msdos the probed
// version picks the name, and a version such as "1.0" falls back to FAT32; for fuseblk the probed
// type decides. A specific type such as ext4 stands even when the probe says vfat.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileSystemDisplayName,
    testing::Values(NameCase{"vfat_without_probe", "vfat", "", "", "FAT32"},
                    NameCase{"vfat_fat16", "vfat", "vfat", "FAT16", "FAT16"},
                    NameCase{"msdos_fat12", "msdos", "vfat", "FAT12", "FAT12"},
                    NameCase{"vfat_odd_version", "vfat", "vfat", "1.0", "FAT32"},
                    NameCase{"exfat_kernel", "exfat", "exfat", "1.0", "exFAT"},
                    NameCase{"ntfs3_kernel", "ntfs3", "ntfs", "", "NTFS"},
                    NameCase{"ntfs_3g_fuseblk", "fuseblk", "ntfs", "", "NTFS"},
                    NameCase{"exfat_fuse", "fuseblk", "exfat", "1.0", "exFAT"},
                    NameCase{"fusefat_image", "fuse.fusefat", "vfat", "FAT32", "FAT32"},
                    NameCase{"fuse_unprobed_keeps_kernel_name", "fuse.sshfs", "", "", "fuse.sshfs"},
                    NameCase{"kernel_type_wins_over_probe", "ext4", "vfat", "FAT32", "ext4"},
                    NameCase{"other_kernel_name", "btrfs", "btrfs", "", "btrfs"}),
    [](const testing::TestParamInfo<NameCase>& info) { return std::string(info.param.label); });

struct SerialCase {
  const char* label;
  const char* file_system;
  const char* uuid;
  // nullopt means that no serial can be read, which differs from a serial of zero.
  std::optional<std::uint32_t> serial;
};

class VolumeSerialFromUuid : public testing::TestWithParam<SerialCase> {};

TEST_P(VolumeSerialFromUuid, ReadsOnlyTheFormsThatCarryASerial) {
  const SerialCase& c = GetParam();
  EXPECT_EQ(volume_serial_from_uuid(c.file_system, c.uuid), c.serial);
}

// FAT and exFAT need the hyphenated form, whose two halves are joined: 1A2B-3C4D gives 0x1A2B3C4D.
// NTFS needs all 16 hex digits and keeps the low 32 bits, so 0123456789ABCDEF gives 0x89ABCDEF,
// while eight digits alone are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, VolumeSerialFromUuid,
    testing::Values(SerialCase{"fat32", "FAT32", "1A2B-3C4D", 0x1A2B3C4Du},
                    SerialCase{"fat16_lower_case", "FAT16", "00ab-12cd", 0x00AB12CDu},
                    SerialCase{"exfat", "exFAT", "6FE3-F639", 0x6FE3F639u},
                    SerialCase{"ntfs_low_32_bits", "NTFS", "0123456789ABCDEF", 0x89ABCDEFu},
                    SerialCase{"ntfs_too_short", "NTFS", "89ABCDEF", std::nullopt},
                    SerialCase{"ntfs_not_hex", "NTFS", "0123456789ABCDEG", std::nullopt},
                    SerialCase{"fat_without_hyphen", "FAT32", "1A2B3C4D", std::nullopt},
                    SerialCase{"fat_not_hex", "FAT32", "1A2B-3C4X", std::nullopt},
                    SerialCase{"fat_missing", "FAT32", "", std::nullopt},
                    SerialCase{"ext4_has_none", "ext4", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9",
                               std::nullopt}),
    [](const testing::TestParamInfo<SerialCase>& info) { return std::string(info.param.label); });

TEST(VolumeGuidPathFromUuids, PrefersThePartitionThenAGuidFileSystemUuidNeverInventing) {
  const char* part = "5B3D8A1E-0C2F-4E6A-9B7D-1F2E3D4C5B6A";
  const char* fs = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
  EXPECT_EQ(volume_guid_path_from_uuids(part, fs),
            "\\\\?\\Volume{5B3D8A1E-0C2F-4E6A-9B7D-1F2E3D4C5B6A}\\");
  // The short partition id is spread over a GUID: its eight digits fill the first group and its
  // suffix ends the last one, with zeros between. It still wins over a file system UUID that is a
  // full GUID.
  EXPECT_EQ(volume_guid_path_from_uuids("5e6f7a8b-01", fs),
            "\\\\?\\Volume{5e6f7a8b-0000-0000-0000-000000000001}\\");
  // The suffix is carried over as hex text, so 0a stays 0a and does not become 10.
  EXPECT_EQ(volume_guid_path_from_uuids("5e6f7a8b-0a", "1A2B-3C4D"),
            "\\\\?\\Volume{5e6f7a8b-0000-0000-0000-00000000000a}\\");
  EXPECT_EQ(volume_guid_path_from_uuids("", fs),
            "\\\\?\\Volume{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}\\");
  // A one-digit suffix does not match the short form and a FAT-style UUID is no GUID, so neither
  // source yields a path.
  EXPECT_EQ(volume_guid_path_from_uuids("5e6f7a8b-1", "1A2B-3C4D"), std::nullopt);
  EXPECT_EQ(volume_guid_path_from_uuids("", "1A2B-3C4D"), std::nullopt);
  EXPECT_EQ(volume_guid_path_from_uuids("", ""), std::nullopt);
}

}  // namespace
}  // namespace platform
