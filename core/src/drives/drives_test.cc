/*
 * Drives the drive list, volume identification, file system lookup and chosen-drive check against
 * a scripted mount table instead of real devices. FakeVolumeSource holds the script: a test fills
 * its maps, runs one function and checks the result, and in some cases the recorded calls too. A
 * root can be given several states in a row, which is how a stick swapped between two readings is
 * staged. The parameterised suites keep their cases in tables, with a short label becoming the
 * test name. Only the chosen-drive tests also touch real folders, because that check needs a
 * folder that is actually held open.
 */
#include "drives/drives.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "paths/path_rules.h"
#include "platform/file_system.h"
#include "platform/testing/temp_dir.h"

namespace vm::drives {
namespace {

using platform::DiskSpace;
using platform::VolumeEntry;
using platform::VolumeInformation;

// Spelled with a capital V on purpose: it is a valid name that is not yet in lowered form, so a
// test that feeds it in must get kGuidCLower back. The stick's two names are already lowered and
// differ only in their last group.
constexpr const char* kGuidC = "\\\\?\\Volume{11111111-2222-3333-4444-555555555555}\\";
constexpr const char* kGuidCLower = "\\\\?\\volume{11111111-2222-3333-4444-555555555555}\\";
constexpr const char* kGuidStick = "\\\\?\\volume{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}\\";
constexpr const char* kGuidOther = "\\\\?\\volume{aaaaaaaa-bbbb-cccc-dddd-ffffffffffff}\\";

// What one volume says at one reading.
struct VolumeState {
  // The name exactly as the system would give it, not yet normalised; none means the volume has no
  // such name at this reading.
  std::optional<std::string> guid;
  // None means that the reading itself failed. That differs from information that was read but
  // holds no serial, as with ext4.
  std::optional<VolumeInformation> information;
};

// A mount table described by the test, in either grammar. Each root answers
// its states in turn, one per volume_information() call (the last one stays),
// so that a test can change the volume between two readings.
class FakeVolumeSource final : public platform::VolumeSource {
 public:
  // Returned as is by list_volumes(). It is not linked to `states`, so a test that wants a listed
  // drive to have an identity must script its root there as well.
  std::vector<VolumeEntry> entries;
  // Roots by path; a path not listed is its own root.
  std::map<std::string, Result<std::string>> roots;
  std::map<std::string, std::vector<VolumeState>> states;
  // A root without an entry here reports 1000 bytes in total and 400 available, so tests that do
  // not care about capacity still get past that step.
  std::map<std::string, Result<DiskSpace>> spaces;
  std::map<std::string, bool> removable;
  // One word per reading, in the order made. begin_call() is not recorded here, so the list holds
  // readings only.
  std::vector<std::string> calls;

  // With per_call set, begin_call() hands out a source that forwards every
  // reading to this one and counts it in through_call.
  bool per_call = false;
  // Stays at zero unless per_call is set, because begin_call() returns before counting.
  int calls_begun = 0;
  std::size_t through_call = 0;

  // Appends instead of replacing: a second add() for the same root scripts what the second reading
  // will see.
  void add(std::string root, VolumeState state) { states[std::move(root)].push_back(std::move(state)); }

  std::unique_ptr<platform::VolumeSource> begin_call() override;
  std::vector<VolumeEntry> list_volumes() override {
    calls.push_back("list");
    return entries;
  }
  // A scripted failure is handed on like a scripted root, which lets a test choose the error text
  // that must appear in the final message.
  Result<std::string> volume_root(std::string_view path) override {
    calls.push_back("root");
    auto it = roots.find(std::string(path));
    return it != roots.end() ? it->second : Result<std::string>(std::string(path));
  }
  std::optional<std::string> volume_guid_name(std::string_view root) override {
    calls.push_back("guid");
    const VolumeState* state = current(root);
    return state != nullptr ? state->guid : std::nullopt;
  }
  // The state is picked before the counter moves, so a GUID reading and the information reading
  // after it see the same state. With states A and B the sequence guid, information, guid,
  // information gives A, A, B, B, and any later reading gives B again.
  std::optional<VolumeInformation> volume_information(std::string_view root) override {
    calls.push_back("information");
    const VolumeState* state = current(root);
    ++reads_[std::string(root)];
    return state != nullptr ? state->information : std::nullopt;
  }
  Result<DiskSpace> disk_space(std::string_view root) override {
    calls.push_back("space");
    auto it = spaces.find(std::string(root));
    return it != spaces.end() ? it->second : Result<DiskSpace>(DiskSpace{1000, 400});
  }
  bool is_removable(std::string_view root) override {
    calls.push_back("removable");
    auto it = removable.find(std::string(root));
    return it != removable.end() && it->second;
  }

 private:
  // Finds the state that the root shows now, or null for a root that was never scripted. The
  // caller treats null as a volume with neither name nor information.
  const VolumeState* current(std::string_view root) {
    auto it = states.find(std::string(root));
    if (it == states.end() || it->second.empty()) return nullptr;
    const std::size_t read = reads_[std::string(root)];
    // The count is capped at the last index, so a single scripted state serves any number of
    // readings. Subtracting 1 cannot wrap, since an empty list has returned above.
    return &it->second[std::min(read, it->second.size() - 1)];
  }
  // Counts only the information readings, separately for each root. Code that read the GUID twice
  // without reading the information in between would see the same state both times.
  std::map<std::string, std::size_t> reads_;
};

// The source of one call of a FakeVolumeSource.
class OneCallSource final : public platform::VolumeSource {
 public:
  // Keeps a reference, so the FakeVolumeSource must outlive every source it hands out.
  explicit OneCallSource(FakeVolumeSource& whole) : whole_(whole) {}
  std::vector<VolumeEntry> list_volumes() override { return counted().list_volumes(); }
  Result<std::string> volume_root(std::string_view path) override { return counted().volume_root(path); }
  std::optional<std::string> volume_guid_name(std::string_view root) override {
    return counted().volume_guid_name(root);
  }
  std::optional<VolumeInformation> volume_information(std::string_view root) override {
    return counted().volume_information(root);
  }
  Result<DiskSpace> disk_space(std::string_view root) override { return counted().disk_space(root); }
  bool is_removable(std::string_view root) override { return counted().is_removable(root); }

 private:
  // Each forwarded reading adds one here and one to `calls` in the whole source. The two numbers
  // stay equal only as long as no reading goes to the whole source directly.
  FakeVolumeSource& counted() {
    ++whole_.through_call;
    return whole_;
  }
  FakeVolumeSource& whole_;
};

// Defined down here because it needs the complete OneCallSource. Null means there is no separate
// source for the call; tests that leave per_call unset still expect their readings to arrive at
// this object.
std::unique_ptr<platform::VolumeSource> FakeVolumeSource::begin_call() {
  if (!per_call) return nullptr;
  ++calls_begun;
  return std::make_unique<OneCallSource>(*this);
}

// Pass no serial for file systems that have no 32-bit one; a serial of 0 would be a value and not
// an absence.
VolumeInformation volume_info(std::string label, std::string fs, std::optional<std::uint32_t> serial) {
  return VolumeInformation{std::move(label), std::move(fs), serial};
}

// ---- identity texts --------------------------------------------------------

struct GuidCase {
  const char* label;
  std::string text;
  // None where the text must be refused.
  std::optional<std::string> normalised;
};

class NormalizeVolumeGuid : public testing::TestWithParam<GuidCase> {};

TEST_P(NormalizeVolumeGuid, AcceptsOnlyTheExactFormLowered) {
  EXPECT_EQ(normalize_volume_guid(GetParam().text), GetParam().normalised);
}

// The accepted form is 49 characters long. The length cases drop or add one character, while the
// moved hyphen, the letter g and the other head keep the length at 49, so they can be refused only
// by a check of the characters at their positions.
INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizeVolumeGuid,
    testing::Values(
        GuidCase{"lower_case_kept", kGuidCLower, kGuidCLower},
        GuidCase{"upper_case_lowered", "\\\\?\\VOLUME{ABCDEF01-2345-6789-ABCD-EF0123456789}\\",
                 "\\\\?\\volume{abcdef01-2345-6789-abcd-ef0123456789}\\"},
        GuidCase{"no_trailing_backslash", "\\\\?\\volume{11111111-2222-3333-4444-555555555555}",
                 std::nullopt},
        GuidCase{"forty_eight_characters", "\\\\?\\volume{11111111-2222-3333-4444-55555555555}\\",
                 std::nullopt},
        GuidCase{"fifty_characters", "\\\\?\\volume{11111111-2222-3333-4444-5555555555555}\\",
                 std::nullopt},
        GuidCase{"non_hexadecimal_digit", "\\\\?\\volume{1111111g-2222-3333-4444-555555555555}\\",
                 std::nullopt},
        GuidCase{"hyphen_moved", "\\\\?\\volume{1111111-12222-3333-4444-555555555555}\\",
                 std::nullopt},
        GuidCase{"other_head", "\\\\.\\volume{11111111-2222-3333-4444-555555555555}\\",
                 std::nullopt},
        GuidCase{"empty", "", std::nullopt}),
    [](const testing::TestParamInfo<GuidCase>& info) { return std::string(info.param.label); });

// The upper 16 bits come first: 0x00AB12CD splits into 00AB and 12CD. Small values show that both
// groups are padded, so 0xF becomes 0000-000F and not F.
TEST(FormatVolumeSerial, AlwaysFourUpperCaseDigitsPerGroup) {
  EXPECT_EQ(format_volume_serial(0x00AB12CDu), "00AB-12CD");
  EXPECT_EQ(format_volume_serial(0x1A2B3C4Du), "1A2B-3C4D");
  EXPECT_EQ(format_volume_serial(0x0000000Fu), "0000-000F");
  EXPECT_EQ(format_volume_serial(0xFFFFFFFFu), "FFFF-FFFF");
}

TEST(DriveToJson, WritesKeysInOrderWithNullsForUnknownIdentity) {
  Drive drive;
  drive.name = "Music \"A\"";
  drive.mount_point = "E:\\";
  drive.file_system = "FAT32";
  // Larger than 32 bits can hold, so a size narrowed on its way to the text would show up here.
  drive.total_bytes = 16008609792u;
  drive.available_bytes = 7;
  drive.removable = true;
  // The whole text is compared, which fixes the key order as well as the values. An unknown
  // identity must appear as an explicit null; leaving the key out would fail.
  EXPECT_EQ(to_compact_json(drive_to_json(drive)),
            R"({"name":"Music \"A\"","mountPoint":"E:\\","fileSystem":"FAT32",)"
            R"("totalBytes":16008609792,"availableBytes":7,"removable":true,)"
            R"("volumeId":null,"volumeSerial":null})");
  drive.volume_id = kGuidStick;
  drive.volume_serial = "1A2B-3C4D";
  // Only the tail is checked, since the keys before it were compared above. The closing bracket
  // shows that the drive now sits in an array.
  EXPECT_THAT(to_compact_json(drives_to_json({drive})),
              testing::EndsWith(
                  R"("volumeId":"\\\\?\\volume{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}\\",)"
                  R"("volumeSerial":"1A2B-3C4D"}])"));
  EXPECT_EQ(to_compact_json(drives_to_json({})), "[]");
}

// ---- the drive list -----------------------------------------------------------

TEST(ListDrivesCore, KeepsTheFacilitysOrderAndListsAVolumeOncePerMountPath) {
  FakeVolumeSource source;
  source.entries = {
      {"System", "C:\\", "NTFS", 500, 100, false},
      {"STICK", "E:\\", "FAT32", 16, 8, true},
      {"STICK", "C:\\Mount\\Stick\\", "FAT32", 16, 8, true},
  };
  // The name goes in with a capital V and is expected back lowered, so the list has to normalise
  // what the source reports.
  source.add("C:\\", {kGuidC, volume_info("System", "NTFS", 0x12345678u)});
  const VolumeState stick{kGuidStick, volume_info("STICK", "FAT32", 0x00AB12CDu)};
  source.add("E:\\", stick);
  // One volume reachable at two paths, with the same state at both. Neither entry may be merged
  // away, although their identities are equal.
  source.add("C:\\Mount\\Stick\\", stick);

  const std::vector<Drive> drives = list_drives_core(source);
  ASSERT_EQ(drives.size(), 3u);
  EXPECT_EQ(drives[0].mount_point, "C:\\");
  EXPECT_EQ(drives[0].volume_id, kGuidCLower);
  EXPECT_EQ(drives[0].volume_serial, "1234-5678");
  // 100 comes from the listed entry. Had the list asked disk_space() instead, the default of 400
  // would be here.
  EXPECT_EQ(drives[0].available_bytes, 100u);
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(drives[i].name, "STICK");
    EXPECT_EQ(drives[i].file_system, "FAT32");
    EXPECT_TRUE(drives[i].removable);
    EXPECT_EQ(drives[i].volume_id, kGuidStick);
    EXPECT_EQ(drives[i].volume_serial, "00AB-12CD");
  }
  EXPECT_EQ(drives[2].mount_point, "C:\\Mount\\Stick\\");
}

// What the real layer finds out once per call (which process serves each
// FUSE mount) serves every reading only if each call makes all its readings
// through the one source it began.
TEST(DrivesOneCall, EachCallMakesEveryReadingThroughTheSourceItBegan) {
  FakeVolumeSource source;
  source.per_call = true;
  source.entries = {{"A", "/media/a", "FAT32", 16, 8, true}, {"B", "/media/b", "exFAT", 16, 8, true}};
  source.add("/media/a", {kGuidStick, volume_info("A", "FAT32", 7)});
  source.add("/media/b", {kGuidOther, volume_info("B", "exFAT", 8)});
  // Without this entry the folder would count as its own root, for which no state is scripted, and
  // the file system lookup below would find nothing.
  source.roots["/media/a/Music"] = std::string("/media/a");

  EXPECT_EQ(list_drives_core(source).size(), 2u);
  // One source for the whole list, not one for each of the two drives.
  EXPECT_EQ(source.calls_begun, 1);
  EXPECT_TRUE(identify_volume(source, "/media/a/Music"));
  EXPECT_EQ(source.calls_begun, 2);
  EXPECT_EQ(file_system_for_path(source, "/media/a/Music"), "FAT32");
  EXPECT_EQ(source.calls_begun, 3);
  // Both numbers add up over the three calls above. A single reading made on the original source
  // would raise only the right side, and the printed list helps to find which one it was.
  EXPECT_EQ(source.through_call, source.calls.size()) << testing::PrintToString(source.calls);
}

TEST(ListDrivesCore, ConvertsFacilityTextsLeniently) {
  FakeVolumeSource source;
  // The bytes FF and FE never occur in valid UTF-8. Each must turn into the replacement character
  // U+FFFD, whose bytes are EF BF BD, and the drive must stay in the list. No state is scripted
  // either, so a drive without an identity is listed too.
  source.entries = {{"bad\xff label", "/media/bad\xfe", "ext4", 0, 0, false}};
  const std::vector<Drive> drives = list_drives_core(source);
  ASSERT_EQ(drives.size(), 1u);
  EXPECT_EQ(drives[0].name, "bad\xEF\xBF\xBD label");
  EXPECT_EQ(drives[0].mount_point, "/media/bad\xEF\xBF\xBD");
}

struct IdentityCase {
  const char* label;
  // A single entry stands for two equal readings, because the last state stays.
  std::vector<VolumeState> readings;
  std::optional<std::string> volume_id;
  std::optional<std::string> volume_serial;
};

class RefreshVolumeIdentity : public testing::TestWithParam<IdentityCase> {};

// The identity is read twice and kept only if both readings match, so that a volume changed in
// between never gets a mixture of old and new values.
TEST_P(RefreshVolumeIdentity, ReportsOnlyWhatTwoReadingsAgreeOn) {
  const IdentityCase& c = GetParam();
  FakeVolumeSource source;
  source.states["/media/stick"] = c.readings;
  Drive drive;
  // Filled in beforehand to show that old values are overwritten or cleared. A refresh that merely
  // skipped an unreadable volume would leave "stale" behind.
  drive.mount_point = "/media/stick";
  drive.volume_id = "stale";
  drive.volume_serial = "stale";
  refresh_volume_identity(source, drive);
  EXPECT_EQ(drive.volume_id, c.volume_id);
  EXPECT_EQ(drive.volume_serial, c.volume_serial);
}

// A difference in either half drops both: in guid_differs the serial agrees and is still not
// reported. A label or file system that changes is no difference. When the information cannot be
// read, a readable GUID is not reported on its own either, unlike the case where the information
// is there but holds no serial.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefreshVolumeIdentity,
    testing::Values(
        IdentityCase{"both_readings_agree",
                     {{kGuidStick, volume_info("A", "FAT32", 0x1A2B3C4Du)}},
                     kGuidStick,
                     "1A2B-3C4D"},
        IdentityCase{"a_changed_label_does_not_count",
                     {{kGuidStick, volume_info("A", "FAT32", 7)}, {kGuidStick, volume_info("B", "exFAT", 7)}},
                     kGuidStick,
                     "0000-0007"},
        IdentityCase{"serial_differs",
                     {{kGuidStick, volume_info("A", "FAT32", 7)}, {kGuidStick, volume_info("A", "FAT32", 8)}},
                     std::nullopt,
                     std::nullopt},
        IdentityCase{"guid_differs",
                     {{kGuidStick, volume_info("A", "FAT32", 7)}, {kGuidOther, volume_info("A", "FAT32", 7)}},
                     std::nullopt,
                     std::nullopt},
        IdentityCase{"second_reading_has_nothing",
                     {{kGuidStick, volume_info("A", "FAT32", 7)}, {std::nullopt, std::nullopt}},
                     std::nullopt,
                     std::nullopt},
        IdentityCase{"information_unreadable", {{kGuidStick, std::nullopt}}, std::nullopt,
                     std::nullopt},
        IdentityCase{"malformed_guid_is_no_guid",
                     {{"\\\\?\\Volume{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}", volume_info("A", "ext4",
                                                                                  std::nullopt)}},
                     std::nullopt,
                     std::nullopt},
        // A bare FAT image has a volume id but no partition GUID; an ext4
        // volume has a GUID but no 32-bit serial. Each is reported alone.
        IdentityCase{"serial_without_guid", {{std::nullopt, volume_info("A", "FAT32", 0xBEEFu)}},
                     std::nullopt, "0000-BEEF"},
        IdentityCase{"guid_without_serial", {{kGuidC, volume_info("", "ext4", std::nullopt)}},
                     kGuidCLower, std::nullopt}),
    [](const testing::TestParamInfo<IdentityCase>& info) { return std::string(info.param.label); });

// Only a full path can name a volume. On Windows "E:" and "\music" depend on the current folder or
// drive, so they would mean different places at different times. The last path is complete, but
// its root lookup fails, and that too ends in no identity instead of an error.
TEST(VolumeIdentity, IsNoneForRelativePathsAndRootsThatCannotBeFound) {
  FakeVolumeSource source;
  source.add("E:\\", {kGuidStick, volume_info("A", "FAT32", 1)});
  source.roots["\\\\?\\E:\\gone"] = fail("gone (os error 2)", 2);
  EXPECT_TRUE(volume_identity(source, "E:\\"));
  EXPECT_FALSE(volume_identity(source, "E:"));
  EXPECT_FALSE(volume_identity(source, "music\\a"));
  EXPECT_FALSE(volume_identity(source, "\\music"));
  EXPECT_FALSE(volume_identity(source, "\\\\?\\E:\\gone"));
}

// ---- identify_volume -----------------------------------------------------------

TEST(IdentifyVolume, ReadsTwiceAroundCapacityAndRemovableInThatOrder) {
  FakeVolumeSource source;
  source.roots["\\\\?\\E:\\Music"] = std::string("\\\\?\\E:\\");
  source.add("\\\\?\\E:\\", {kGuidStick, volume_info("STICK", "FAT32", 0x00AB12CDu)});
  source.spaces["\\\\?\\E:\\"] = DiskSpace{16000, 9000};
  source.removable["\\\\?\\E:\\"] = true;

  Result<Drive> drive = identify_volume(source, "\\\\?\\E:\\Music");
  ASSERT_TRUE(drive) << drive.error().message;
  // The matcher demands exactly these readings in this order. Capacity and the removable flag lie
  // between the two identity readings, so a swap that happens while they are read shows up in the
  // second pair and cannot mix one stick's size with another's name.
  EXPECT_THAT(source.calls, testing::ElementsAre("root", "guid", "information", "space",
                                                 "removable", "guid", "information"));
  EXPECT_EQ(to_compact_json(drive_to_json(*drive)),
            R"({"name":"STICK","mountPoint":"E:\\","fileSystem":"FAT32","totalBytes":16000,)"
            R"("availableBytes":9000,"removable":true,)"
            R"("volumeId":"\\\\?\\volume{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}\\",)"
            R"("volumeSerial":"00AB-12CD"})");
}

struct DisplayCase {
  const char* label;
  const char* root;
  const char* mount_point;
};

class IdentifyVolumeMountPoint : public testing::TestWithParam<DisplayCase> {};

TEST_P(IdentifyVolumeMountPoint, IsTheRootInDisplayForm) {
  FakeVolumeSource source;
  source.roots["path"] = std::string(GetParam().root);
  // No state is scripted for the root, so name, file system and identity stay unknown in these
  // cases. The identification still succeeds and reports the mount point.
  source.roots["\\\\?\\X:\\path"] = std::string(GetParam().root);
  Result<Drive> drive = identify_volume(source, "\\\\?\\X:\\path");
  ASSERT_TRUE(drive) << drive.error().message;
  EXPECT_EQ(drive->mount_point, GetParam().mount_point);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IdentifyVolumeMountPoint,
    testing::Values(DisplayCase{"verbatim_drive", "\\\\?\\E:\\", "E:\\"},
                    DisplayCase{"verbatim_unc", "\\\\?\\UNC\\nas\\music\\", "\\\\nas\\music\\"},
                    DisplayCase{"volume_guid_root", kGuidC, kGuidC},
                    DisplayCase{"plain_drive", "E:\\", "E:\\"},
                    DisplayCase{"posix_mount", "/media/stick", "/media/stick"}),
    [](const testing::TestParamInfo<DisplayCase>& info) { return std::string(info.param.label); });

TEST(IdentifyVolume, UnreadableInformationGivesEmptyTextsNullIdentityAndTheCapacity) {
  FakeVolumeSource source;
  // The GUID is readable and only the information is not. The identity must still be empty as a
  // whole, while capacity and the removable flag, which are read separately, come through.
  source.add("/media/stick", {kGuidStick, std::nullopt});
  source.spaces["/media/stick"] = DiskSpace{64, 32};
  source.removable["/media/stick"] = true;
  Result<Drive> drive = identify_volume(source, "/media/stick");
  ASSERT_TRUE(drive) << drive.error().message;
  EXPECT_EQ(drive->name, "");
  EXPECT_EQ(drive->file_system, "");
  EXPECT_EQ(drive->volume_id, std::nullopt);
  EXPECT_EQ(drive->volume_serial, std::nullopt);
  EXPECT_EQ(drive->total_bytes, 64u);
  EXPECT_EQ(drive->available_bytes, 32u);
  EXPECT_TRUE(drive->removable);
}

// The reverse of the case above: a missing GUID takes nothing else away, and the serial is
// reported alone.
TEST(IdentifyVolume, UnreadableGuidStillGivesNameAndFileSystem) {
  FakeVolumeSource source;
  source.add("/media/stick", {std::nullopt, volume_info("STICK", "exFAT", 0x12345678u)});
  Result<Drive> drive = identify_volume(source, "/media/stick");
  ASSERT_TRUE(drive) << drive.error().message;
  EXPECT_EQ(drive->name, "STICK");
  EXPECT_EQ(drive->file_system, "exFAT");
  EXPECT_EQ(drive->volume_id, std::nullopt);
  EXPECT_EQ(drive->volume_serial, "1234-5678");
}

struct ChangeCase {
  const char* label;
  // What the root shows from the second information reading on; the first state is the same for
  // all cases.
  VolumeState second;
  bool refused;
};

class IdentifyVolumeSwap : public testing::TestWithParam<ChangeCase> {};

TEST_P(IdentifyVolumeSwap, RefusesADifferentVolumeAtTheSecondReading) {
  FakeVolumeSource source;
  source.add("/media/stick", {kGuidStick, volume_info("OLD", "FAT32", 0x11112222u)});
  // Added after the first state, so it is the one met by the identity reading that follows the
  // capacity.
  source.add("/media/stick", GetParam().second);
  Result<Drive> drive = identify_volume(source, "/media/stick");
  if (GetParam().refused) {
    ASSERT_FALSE(drive);
    EXPECT_EQ(drive.error().message, "磁盘在识别期间发生变化，请重新选择设备。");
  } else {
    ASSERT_TRUE(drive) << drive.error().message;
    EXPECT_EQ(drive->name, "OLD") << "the first reading names the drive";
  }
}

// Losing the GUID or the information counts as a change even if the remaining half still matches,
// because the second reading then no longer confirms the first. A new label alone is accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, IdentifyVolumeSwap,
    testing::Values(
        ChangeCase{"other_stick", {kGuidOther, volume_info("NEW", "FAT32", 0x33334444u)}, true},
        ChangeCase{"same_guid_other_serial", {kGuidStick, volume_info("OLD", "FAT32", 0x33334444u)}, true},
        ChangeCase{"guid_gone", {std::nullopt, volume_info("OLD", "FAT32", 0x11112222u)}, true},
        ChangeCase{"information_gone", {kGuidStick, std::nullopt}, true},
        ChangeCase{"label_renamed", {kGuidStick, volume_info("RENAMED", "FAT32", 0x11112222u)}, false}),
    [](const testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.label); });

struct RootFailureCase {
  const char* label;
  std::string path;
  // What the source answers for the path. The first two cases give a usable root here, so their
  // refusal has to come from the path itself.
  Result<std::string> root;
  std::string message;
};

class IdentifyVolumeRootFailure : public testing::TestWithParam<RootFailureCase> {};

TEST_P(IdentifyVolumeRootFailure, GivesTheRootText) {
  const RootFailureCase& c = GetParam();
  FakeVolumeSource source;
  source.roots[c.path] = c.root;
  Result<Drive> drive = identify_volume(source, c.path);
  ASSERT_FALSE(drive);
  EXPECT_EQ(drive.error().message, c.message);
}

// The path with a NUL passes its length of 10 explicitly; built from the bare literal it would end
// at the NUL and become the ordinary path /media/a. The last two cases show that a Windows root
// needs its trailing backslash, whereas the plain "/" and "/media/stick" used in this suite have
// none.
INSTANTIATE_TEST_SUITE_P(
    Cases, IdentifyVolumeRootFailure,
    testing::Values(
        RootFailureCase{"empty_path", "", std::string("/"), "卷路径为空或包含空字符。"},
        RootFailureCase{"path_with_nul", std::string("/media/a\0b", 10), std::string("/"),
                        "卷路径为空或包含空字符。"},
        RootFailureCase{"system_refuses", "/media/x", fail("No such file or directory (os error 2)", 2),
                        "无法识别所选位置所属磁盘：No such file or directory (os error 2)"},
        RootFailureCase{"relative_root", "/media/x", std::string("media"),
                        "系统未返回有效的磁盘根路径。"},
        RootFailureCase{"drive_without_backslash", "\\\\?\\E:\\x", std::string("E:"),
                        "系统未返回有效的磁盘根路径。"},
        RootFailureCase{"windows_root_without_trailing_backslash", "\\\\?\\E:\\x",
                        std::string("\\\\?\\E:\\Mount"), "系统未返回有效的磁盘根路径。"}),
    [](const testing::TestParamInfo<RootFailureCase>& info) { return std::string(info.param.label); });

TEST(IdentifyVolume, CapacityFailureNamesTheRemovedDevice) {
  FakeVolumeSource source;
  // The path is its own root here, so the root lookup succeeds and the failure comes from the
  // capacity step alone. The system's text must be kept behind the message.
  source.spaces["/media/stick"] = fail("No such device (os error 19)", 19);
  Result<Drive> drive = identify_volume(source, "/media/stick");
  ASSERT_FALSE(drive);
  EXPECT_EQ(drive.error().message,
            "无法读取所选磁盘容量，设备可能已移除：No such device (os error 19)");
}

// ---- file_system_for_path --------------------------------------------------------

struct FileSystemCase {
  const char* label;
  // The root the system gives for the path, or its failure.
  Result<std::string> root;
  std::optional<VolumeInformation> information;
  // None when nothing can be said. An empty file system name counts as that too and is not passed
  // on as an empty text.
  std::optional<std::string> file_system;
  // Whether the root is good enough for its information to be read.
  bool reads_information = true;
};

class FileSystemForPath : public testing::TestWithParam<FileSystemCase> {};

// The answer comes from the mount that holds the path, whatever the drive
// list shows: here the list holds only the volume above it.
TEST_P(FileSystemForPath, AnswersForTheMountThatHoldsThePath) {
  const FileSystemCase& c = GetParam();
  FakeVolumeSource source;
  source.entries.push_back({"", "/", "ext4", 0, 0, false});
  source.entries.push_back({"", "C:\\", "NTFS", 0, 0, false});
  const std::string path = "/held/path";
  source.roots.emplace(path, c.root);
  // Scripted even for a root that is no valid root ("Mount"), whose NTFS must not come back. A
  // wrong answer is thus possible in that case, and the test can notice it.
  if (c.root) source.add(*c.root, VolumeState{std::nullopt, c.information});
  EXPECT_EQ(file_system_for_path(source, path), c.file_system);
  // No "guid", "space" or "list" may appear, and the information is read just once: this lookup
  // asks only for the root and for what the root says about itself.
  const std::vector<std::string> expected_calls = c.reads_information
                                                      ? std::vector<std::string>{"root", "information"}
                                                      : std::vector<std::string>{"root"};
  EXPECT_EQ(source.calls, expected_calls) << "no identity and no drive list is read";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileSystemForPath,
    testing::Values(
        FileSystemCase{"memory_file_system_below_the_root", std::string("/held"),
                       volume_info("", "tmpfs", std::nullopt), "tmpfs"},
        FileSystemCase{"stick_mounted_below_home", std::string("/held"),
                       volume_info("STICK", "FAT32", 0x1234ABCDu), "FAT32"},
        FileSystemCase{"folder_mount_inside_c", std::string("\\\\?\\C:\\Mount\\Stick\\"),
                       volume_info("", "exFAT", 1u), "exFAT"},
        FileSystemCase{"root_unknown", Result<std::string>(fail("No such file or directory (os error 2)", 2)),
                       std::nullopt, std::nullopt, false},
        FileSystemCase{"root_not_a_root", std::string("Mount"), volume_info("", "NTFS", 1u), std::nullopt,
                       false},
        FileSystemCase{"information_unreadable", std::string("/held"), std::nullopt, std::nullopt},
        FileSystemCase{"no_file_system_name", std::string("/held"), volume_info("", "", 1u),
                       std::nullopt}),
    [](const testing::TestParamInfo<FileSystemCase>& info) { return std::string(info.param.label); });

// ---- the chosen drive --------------------------------------------------------

// A drive as the list shows it: the stick with a key, the keyless bare FAT
// image, and the system disk under a mount folder left empty.
Drive drive(std::optional<std::string> id, std::optional<std::string> serial, std::string name,
            std::string file_system, std::uint64_t total) {
  // Leaves mount point, available bytes and the removable flag at their defaults; they play no
  // part in comparing a drive with the chosen one.
  Drive d;
  d.name = std::move(name);
  d.file_system = std::move(file_system);
  d.total_bytes = total;
  d.volume_id = std::move(id);
  d.volume_serial = std::move(serial);
  return d;
}

// The values are assigned by position. The two optional texts stand side by side, as do name and
// file system, so swapping either pair would still compile.
ChosenVolume chosen_from(const Drive& d) {
  return ChosenVolume{d.volume_id, d.volume_serial, d.name, d.file_system, d.total_bytes};
}

// Agrees with the volume that the CheckChosenVolume fixture scripts: 6FE1-BF97 is the text form of
// 0x6FE1BF97. Change both together, or the checks that should pass will be refused.
const Drive kKeyed = drive(kGuidStick, "6FE1-BF97", "STICK", "FAT32", 16'000'000'000);
// Has a serial but no volume id. A serial alone does not make a key, so this drive is compared by
// all its known facts.
const Drive kKeyless = drive(std::nullopt, "1A2B-3C4D", "BARE", "FAT32", 64'000'000);

struct SameVolumeCase {
  const char* label;
  ChosenVolume chosen;
  Drive found;
  bool same;
};

class SameVolume : public testing::TestWithParam<SameVolumeCase> {};

TEST_P(SameVolume, FollowsThePagesRule) {
  EXPECT_EQ(same_volume(GetParam().chosen, GetParam().found), GetParam().same);
}

// Takes the volume by value, so the shared constants stay untouched and each case changes only its
// own copy.
ChosenVolume with(ChosenVolume volume, const std::function<void(ChosenVolume&)>& change) {
  change(volume);
  return volume;
}

Drive with(Drive d, const std::function<void(Drive&)>& change) {
  change(d);
  return d;
}

// With a key, id and serial must both match, and a drive found without its id is refused. Without
// a key, every fact counts: a size off by 512 bytes is another drive, and so is the label "bare"
// instead of "BARE", though the serial may differ in case. A chosen drive without a key never
// matches a found one that has it, whatever else agrees.
INSTANTIATE_TEST_SUITE_P(
    Cases, SameVolume,
    testing::Values(
        // By the key: the label, size and file system may change.
        SameVolumeCase{"same_key", chosen_from(kKeyed), kKeyed, true},
        SameVolumeCase{"same_key_relabelled", chosen_from(kKeyed),
                       with(kKeyed, [](Drive& d) { d.name = "RENAMED"; d.total_bytes = 1; }), true},
        SameVolumeCase{"same_key_in_another_case_and_padded",
                       with(chosen_from(kKeyed),
                            [](ChosenVolume& v) {
                              // Blanks around the text and upper case must not matter, and the
                              // same goes for the line break after the serial below.
                              v.volume_id = " \\\\?\\VOLUME{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}\\ ";
                              v.volume_serial = "6fe1-bf97\n";
                            }),
                       kKeyed, true},
        SameVolumeCase{"another_serial", chosen_from(kKeyed),
                       with(kKeyed, [](Drive& d) { d.volume_serial = "0000-0001"; }), false},
        SameVolumeCase{"another_id", chosen_from(kKeyed), with(kKeyed, [](Drive& d) { d.volume_id = kGuidOther; }),
                       false},
        SameVolumeCase{"keyed_found_without_key", chosen_from(kKeyed),
                       with(kKeyed, [](Drive& d) { d.volume_id.reset(); }), false},
        // Without a key: everything that is known of it.
        SameVolumeCase{"keyless_same_facts", chosen_from(kKeyless), kKeyless, true},
        SameVolumeCase{"keyless_serial_in_another_case", chosen_from(kKeyless),
                       with(kKeyless, [](Drive& d) { d.volume_serial = "1a2b-3c4d"; }), true},
        SameVolumeCase{"keyless_blank_id_reads_as_none",
                       with(chosen_from(kKeyless), [](ChosenVolume& v) { v.volume_id = "  "; }), kKeyless, true},
        SameVolumeCase{"keyless_other_serial", chosen_from(kKeyless),
                       with(kKeyless, [](Drive& d) { d.volume_serial = "1A2B-0000"; }), false},
        SameVolumeCase{"keyless_other_label", chosen_from(kKeyless),
                       with(kKeyless, [](Drive& d) { d.name = "bare"; }), false},
        SameVolumeCase{"keyless_other_size", chosen_from(kKeyless),
                       with(kKeyless, [](Drive& d) { d.total_bytes += 512; }), false},
        SameVolumeCase{"keyless_other_file_system", chosen_from(kKeyless),
                       with(kKeyless, [](Drive& d) { d.file_system = "exFAT"; }), false},
        SameVolumeCase{"keyless_found_with_a_key", chosen_from(kKeyless),
                       with(kKeyless, [](Drive& d) { d.volume_id = kGuidStick; }), false},
        // Nothing known at all is no match for the system disk, which has a key.
        SameVolumeCase{"nothing_known_is_not_the_system_disk", ChosenVolume{},
                       drive(kGuidC, "0000-0001", "", "ext4", 500'000'000'000), false}),
    [](const testing::TestParamInfo<SameVolumeCase>& info) { return std::string(info.param.label); });

// check_chosen_volume on real folders, the volume readings described by the
// test: a temporary folder is its own root unless the test says otherwise.
class CheckChosenVolume : public testing::Test {
 protected:
  void SetUp() override {
    temp_.make_dir("stick/Music");
    root_ = temp_.path("stick");
    source_.add(root_, {kGuidStick, volume_info("STICK", "FAT32", 0x6FE1BF97u)});
    // The available space of 1 is arbitrary, since a chosen volume carries only the total size.
    source_.spaces[root_] = DiskSpace{16'000'000'000, 1};
  }

  // Pins the folder first and then hands over both the held folder and its path, as the check
  // needs the two to compare them. `chain` lives until the function returns, so the folder stays
  // held throughout the check. A folder that cannot be pinned gives its own error, which the exact
  // message comparisons would tell apart from a refusal.
  Result<void> check(const std::string& folder, const ChosenVolume& chosen) {
    auto chain = paths::pin_directory_chain(fs_, folder);
    if (!chain) return fail(chain.error());
    return check_chosen_volume(fs_, source_, chain->folder(), folder, chosen);
  }

  platform::test_support::TempDir temp_;
  // Real, because the check looks at actual folders; only the volume readings are scripted.
  platform::FileSystem& fs_ = platform::real_file_system();
  FakeVolumeSource source_;
  std::string root_;
};

TEST_F(CheckChosenVolume, PassesTheChosenDriveAndRefusesAnotherNamingThePath) {
  const std::string music = root_ + "/Music";
  // Places Music on the stick. Left out, the folder would be its own root with nothing scripted
  // for it.
  source_.roots[music] = root_;
  EXPECT_TRUE(check(root_, chosen_from(kKeyed)));
  EXPECT_TRUE(check(music, chosen_from(kKeyed)));
  Result<void> other = check(music, with(chosen_from(kKeyed), [](ChosenVolume& v) { v.volume_serial = "0000-0001"; }));
  ASSERT_FALSE(other);
  // The message names the folder that was to be written to, not the root of the drive.
  EXPECT_EQ(other.error().message, "目标位置已不在所选设备上，未写入任何内容：" + music);
}

// A root that the table gives but that the held folder does not lie on: a
// stick swapped at its mount point, or one unmounted from under the folder,
// whose mount point now shows another file system.
TEST_F(CheckChosenVolume, RefusesWhenTheRootOnThePathIsNotOnTheHeldFolder) {
  struct stat held {}, proc {};
  ASSERT_EQ(::stat(root_.c_str(), &held), 0);
  ASSERT_EQ(::stat("/proc", &proc), 0);
  // The test means something only if the two places lie on different devices, so this is made sure
  // of before the check runs.
  ASSERT_NE(held.st_dev, proc.st_dev);
  source_.roots[root_] = std::string("/proc");
  // /proc is given the chosen drive's own identity, label and size. Comparing the volumes would
  // therefore pass, and the refusal can come only from noticing that the held folder does not lie
  // on this root.
  source_.add("/proc", {kGuidStick, volume_info("STICK", "FAT32", 0x6FE1BF97u)});
  source_.spaces["/proc"] = DiskSpace{16'000'000'000, 1};
  Result<void> refused = check(root_, chosen_from(kKeyed));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "目标位置已不在所选设备上，未写入任何内容：" + root_);
}

struct UnconfirmedCase {
  const char* label;
  // Runs after SetUp(), so it changes a script that would otherwise pass.
  std::function<void(FakeVolumeSource&, const std::string& root)> arrange;
  std::string reason;
};

// The base fixture derives from testing::Test alone, so the parameter has to be added through
// WithParamInterface.
class CheckChosenVolumeUnconfirmed : public CheckChosenVolume,
                                     public testing::WithParamInterface<UnconfirmedCase> {};

TEST_P(CheckChosenVolumeUnconfirmed, RefusesWithTheReason) {
  GetParam().arrange(source_, root_);
  // The chosen drive is the one that SetUp() scripted. The refusal thus comes from what `arrange`
  // did and not from a mismatch.
  Result<void> refused = check(root_, chosen_from(kKeyed));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "无法确认目标位置仍在所选设备上，未写入任何内容：" + GetParam().reason);
}

// Each step of the reading that can fail is broken once, and its own text must follow the common
// opening. In root_gone the lookup succeeds but names a folder that does not exist, so the reason
// is the system's text for ENOENT and not one of the drive messages.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckChosenVolumeUnconfirmed,
    testing::Values(
        UnconfirmedCase{"root_unknown",
                        [](FakeVolumeSource& s, const std::string& root) {
                          s.roots[root] = fail("No such file or directory (os error 2)", 2);
                        },
                        "无法识别所选位置所属磁盘：No such file or directory (os error 2)"},
        UnconfirmedCase{"root_gone",
                        [](FakeVolumeSource& s, const std::string& root) { s.roots[root] = root + "/gone"; },
                        platform::system_error_text(ENOENT)},
        UnconfirmedCase{"swapped_while_read",
                        [](FakeVolumeSource& s, const std::string& root) {
                          // Added behind the state from SetUp(): the first reading shows the
                          // chosen stick and the second another one.
                          s.add(root, {kGuidOther, volume_info("OTHER", "FAT32", 0x11112222u)});
                        },
                        "磁盘在识别期间发生变化，请重新选择设备。"},
        UnconfirmedCase{"capacity_unreadable",
                        [](FakeVolumeSource& s, const std::string& root) {
                          s.spaces[root] = fail("No such device (os error 19)", 19);
                        },
                        "无法读取所选磁盘容量，设备可能已移除：No such device (os error 19)"}),
    [](const testing::TestParamInfo<UnconfirmedCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vm::drives
