/*
 * Exercises the plan checks mostly against real temporary folders, so that case folding, links and
 * open handles are met as the disk presents them. planned() builds entries with the hidden names a
 * run would use, and the tests hand these to the collision check or to the folder pinning.
 * Refusals are compared by their full text where that text is fixed, which also shows that
 * path-rule messages pass through unchanged. The folders need a case-sensitive file system, since
 * one test keeps "A.mp3" beside "a.mp3".
 */
#include "maintenance/plan_checks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "platform/testing/fault_injecting_file_system.h"
#include "platform/testing/temp_dir.h"

namespace vm::maintenance {
namespace {

using platform::test_support::TempDir;

platform::FileSystem& real() { return platform::real_file_system(); }

struct TrackCase {
  const char* label;
  std::string track;
  std::string expected;  // the relative path, or the error text
};

class RelativeTrackPath : public testing::TestWithParam<TrackCase> {};

// relative_track_path works on text alone, so "/m/Music" need not exist.
TEST_P(RelativeTrackPath, PlacesTracksUnderTheRoot) {
  auto relative = relative_track_path("/m/Music", GetParam().track);
  EXPECT_EQ(relative ? *relative : relative.error().message, GetParam().expected);
}

// Only the last component takes the Windows file-name test, which is why a folder called "con"
// passes, while a ":" is refused in a folder name too. The root matches by whole components:
// "/m/Music2" shares its first letters with the root but lies outside it.
INSTANTIATE_TEST_SUITE_P(
    Cases, RelativeTrackPath,
    testing::Values(
        TrackCase{"file_in_root", "/m/Music/a.mp3", "a.mp3"},
        TrackCase{"file_in_subfolder", "/m/Music/Album/01.mp3", "Album\\01.mp3"},
        TrackCase{"repeated_separators_and_dots", "/m//Music/./Album//01.mp3", "Album\\01.mp3"},
        TrackCase{"root_itself", "/m/Music", "maintenance:invalidPath"},
        TrackCase{"inside_maintenance_folder", "/m/Music/.usb-velmarine-maintenance/x.mp3",
                  "maintenance:invalidPath"},
        TrackCase{"colon_in_a_folder_name", "/m/Music/a:b/x.mp3", "maintenance:unsupportedName: /m/Music/a:b/x.mp3"},
        TrackCase{"reserved_folder_name_is_kept", "/m/Music/con/x.mp3", "con\\x.mp3"},
        TrackCase{"sibling_with_root_as_prefix", "/m/Music2/a.mp3", "maintenance:outsideSource"},
        TrackCase{"root_in_other_case", "/m/music/a.mp3", "maintenance:outsideSource"},
        TrackCase{"relative_track", "Music/a.mp3", "maintenance:outsideSource"},
        TrackCase{"name_with_backslash", "/m/Music/a\\b.mp3", "maintenance:unsupportedName: /m/Music/a\\b.mp3"},
        TrackCase{"name_not_utf8", "/m/Music/\xff.mp3", "maintenance:invalidPath"}),
    [](const auto& info) { return std::string(info.param.label); });

// Builds an entry whose hidden names lie in the folder of `from`. For "Album\c.mp3" and index 1,
// `folder` is "Album\", `number` is "00001" and the temporary name is
// "Album\.usb-velmarine-t-00001.tmp". Four zeros are simply put in front, so the index must be a
// single digit to give the usual five. The folder is taken before `from` is moved into the entry.
Entry planned(std::string from, std::string to, std::uint64_t index) {
  const std::string folder = from.rfind('\\') == std::string::npos ? "" : from.substr(0, from.rfind('\\') + 1);
  const std::string number = "0000" + std::to_string(index);
  Entry entry;
  entry.from = std::move(from);
  entry.to = std::move(to);
  entry.temporary = folder + ".usb-velmarine-t-" + number + ".tmp";
  entry.undo = folder + ".usb-velmarine-t-" + number + ".undo";
  return entry;
}

class PlanChecksTest : public testing::Test {
 protected:
  vm::Result<void> check(const std::vector<Entry>& entries) {
    return check_plan_collisions(real(), dir_.path(), entries);
  }
  TempDir dir_;
};

TEST_F(PlanChecksTest, FreeNamesSwapsAndUnchangedNamesPass) {
  dir_.make_dir("Album");
  dir_.write_file("a.mp3", "a");
  dir_.write_file("b.mp3", "b");
  dir_.write_file("Album/c.mp3", "c");
  // A name that is not UTF-8 takes no part.
  dir_.write_file("\xff.mp3", "x");
  // In the swap each `to` exists on disk, but it is also the `from` of the other entry, so the
  // first pass moves it away. An unchanged name passes by the same rule, being its own `from`.
  EXPECT_TRUE(check({planned("a.mp3", "b.mp3", 0), planned("b.mp3", "a.mp3", 1)}).has_value());
  EXPECT_TRUE(check({planned("a.mp3", "a.mp3", 0)}).has_value());
  EXPECT_TRUE(check({planned("a.mp3", "000001_JVX_a.mp3", 0), planned("Album\\c.mp3", "Album\\000002_JVX_c.mp3", 1)})
                  .has_value());
  // The same name in another folder is another path.
  EXPECT_TRUE(check({planned("a.mp3", "x.mp3", 0), planned("Album\\c.mp3", "Album\\x.mp3", 1)}).has_value());
}

struct CollisionCase {
  const char* label;
  std::vector<Entry> entries;
};

class PlanCollision : public testing::TestWithParam<CollisionCase> {};

// Each case runs in a fresh folder with the same files, and needs just one name of its plan to
// clash.
TEST_P(PlanCollision, IsRefused) {
  TempDir dir;
  dir.make_dir("Album");
  dir.write_file("a.mp3", "a");
  dir.write_file("b.mp3", "b");
  dir.write_file("Other.mp3", "not in the plan");
  // The name ends in lower-case Greek alpha and beta; the case aimed at it uses the capitals, so a
  // fold limited to ASCII would miss the clash.
  dir.write_file("000001_jvx_\xce\xb1\xce\xb2.mp3", "not in the plan");
  dir.make_dir("000001_JVX_folder.mp3");
  // This folds to the temporary name of index 0. The other cases therefore number their entries
  // from 1; with index 0 they would collide here and no longer prove their own point.
  dir.write_file(".USB-VELMARINE-T-00000.TMP", "left over");
  auto result = check_plan_collisions(real(), dir.path(), GetParam().entries);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "maintenance:collision");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlanCollision,
    testing::Values(
        CollisionCase{"two_targets_differ_in_case", {planned("a.mp3", "x.mp3", 1), planned("b.mp3", "X.mp3", 2)}},
        CollisionCase{"target_is_a_file_not_in_plan", {planned("a.mp3", "Other.mp3", 1)}},
        CollisionCase{"target_is_a_file_not_in_plan_other_case", {planned("a.mp3", "other.MP3", 1)}},
        CollisionCase{"target_matches_in_greek_case", {planned("a.mp3", "000001_JVX_\xce\x91\xce\x92.mp3", 1)}},
        CollisionCase{"target_is_a_folder", {planned("a.mp3", "000001_JVX_folder.mp3", 1)}},
        CollisionCase{"temporary_exists_in_other_case", {planned("a.mp3", "z.mp3", 0)}},
        CollisionCase{"undo_exists", [] {
                        // "b.mp3" is the `from` of the second entry, which would excuse a `to` of
                        // that name. An undo name gets no such excuse, so the plan is still
                        // refused.
                        Entry e = planned("a.mp3", "z.mp3", 1);
                        e.undo = "b.mp3";
                        return std::vector<Entry>{e, planned("b.mp3", "y.mp3", 2)};
                      }()}),
    [](const auto& info) { return std::string(info.param.label); });

// Three entries give nine names to look up, yet they lie in two folders, Album and the root, so
// two listings must do. The tracks are never created: the check reads folder listings and does not
// ask whether a `from` exists.
TEST_F(PlanChecksTest, EachFolderIsListedOncePerCheck) {
  dir_.make_dir("Album");
  platform::test_support::FaultInjectingFileSystem fs(real());
  const std::vector<Entry> entries = {planned("Album\\1.mp3", "Album\\x.mp3", 0),
                                      planned("Album\\2.mp3", "Album\\y.mp3", 1), planned("3.mp3", "z.mp3", 2)};
  ASSERT_TRUE(check_plan_collisions(fs, dir_.path(), entries).has_value());
  EXPECT_EQ(fs.calls(platform::test_support::Op::kListDirectory), 2u);
}

// The refusal comes from require_folder inside index_folder_names, when the first target's folder
// is about to be listed.
TEST_F(PlanChecksTest, TrackUnderALinkIsRefusedByThePathRules) {
  dir_.make_dir("real");
  dir_.write_file("real/a.mp3", "a");
  dir_.make_symlink("real", "linked");
  auto result = check(std::vector<Entry>{planned("linked\\a.mp3", "linked\\000001_JVX_a.mp3", 0)});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "为保护文件，不使用符号链接：" + dir_.path("linked"));
}

// Five entries give three keys: the two spellings of "a.mp3" share one, the name that is not UTF-8
// is skipped, and the folder "Sub" counts like a file.
TEST_F(PlanChecksTest, FolderIndexGroupsNamesByFoldedCase) {
  dir_.make_dir("Album");
  dir_.write_file("Album/A.mp3", "1");
  dir_.write_file("Album/a.mp3", "2");
  dir_.write_file("Album/\xce\xa3.mp3", "3");
  dir_.write_file("Album/\xfe.mp3", "skipped");
  dir_.make_dir("Album/Sub");
  auto index = index_folder_names(real(), dir_.path(), dir_.path("Album"));
  ASSERT_TRUE(index.has_value()) << index.error().message;
  ASSERT_EQ(index->size(), 3u);
  const std::vector<std::string>& as = index->at("a.mp3");
  // Compared as sets because the listing order of the two files is up to the file system.
  EXPECT_EQ(std::set<std::string>(as.begin(), as.end()), (std::set<std::string>{"Album\\A.mp3", "Album\\a.mp3"}));
  // Capital sigma folds to the ordinary small sigma here, not the final form, since no letter
  // stands before it.
  EXPECT_EQ(index->at("\xcf\x83.mp3"), std::vector<std::string>{"Album\\\xce\xa3.mp3"});
  EXPECT_EQ(index->at("sub"), std::vector<std::string>{"Album\\Sub"});

  // A real folder, so require_folder accepts it and the failure comes from the missing root
  // prefix.
  TempDir elsewhere;
  EXPECT_EQ(index_folder_names(real(), dir_.path(), elsewhere.path()).error().message,
            "maintenance:io: prefix not found");
  dir_.write_file("file.mp3", "x");
  EXPECT_EQ(index_folder_names(real(), dir_.path(), dir_.path("file.mp3")).error().message,
            "请选择文件夹：" + dir_.path("file.mp3"));
}

// Counts this process's open descriptors through Linux's /proc. The iterator's own descriptor is
// counted as well, but equally in each call, so only differences between two counts mean anything.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// "top.mp3" adds no folder because the root is pinned before the entries are read, and the second
// track in A finds its folder already in the set. The result keeps the order of first appearance.
TEST_F(PlanChecksTest, PinsTheRootAndEachEntryFolderOnce) {
  dir_.make_dir("A");
  dir_.make_dir("B");
  const std::vector<Entry> entries = {planned("A\\1.mp3", "A\\x.mp3", 0), planned("top.mp3", "y.mp3", 1),
                                      planned("B\\2.mp3", "B\\x.mp3", 2), planned("A\\3.mp3", "A\\z.mp3", 3)};
  auto pinned = pin_plan_folders(real(), dir_.path(), entries);
  ASSERT_TRUE(pinned.has_value()) << pinned.error().message;
  std::vector<std::string> paths;
  for (const auto& folder : pinned->folders()) paths.push_back(folder.path);
  EXPECT_EQ(paths, (std::vector<std::string>{dir_.path(), dir_.path("A"), dir_.path("B")}));
  ASSERT_NE(pinned->find(dir_.path("B")), nullptr);
  EXPECT_EQ(pinned->find(dir_.path("C")), nullptr);
}

// The root and A are pinned before the link B is refused, so there are handles to give back. The
// count must return to `before` while the failed result is still in scope.
TEST_F(PlanChecksTest, FailedPinLeavesNoHandleOpen) {
  dir_.make_dir("A");
  dir_.make_dir("real_b");
  dir_.make_symlink("real_b", "B");
  const std::vector<Entry> entries = {planned("A\\1.mp3", "A\\x.mp3", 0), planned("B\\2.mp3", "B\\x.mp3", 1)};
  const std::size_t before = open_descriptors();
  auto pinned = pin_plan_folders(real(), dir_.path(), entries);
  ASSERT_FALSE(pinned.has_value());
  EXPECT_EQ(pinned.error().message, "为保护文件，不使用符号链接：" + dir_.path("B"));
  EXPECT_EQ(open_descriptors(), before);

  // A `from` that climbs out of the root cannot be joined to it, so it fails before its folder is
  // pinned.
  auto escaping = pin_plan_folders(real(), dir_.path(), {planned("..\\x.mp3", "y.mp3", 0)});
  ASSERT_FALSE(escaping.has_value());
  EXPECT_EQ(escaping.error().message, "maintenance:invalidPath");
}

// The path asked about need not exist; only its parent is listed and each name there compared in
// folded form.
TEST_F(PlanChecksTest, CaseVariantOfANewNameIsACollision) {
  dir_.write_file(".USB-Velmarine-Scope.json", "{}");
  // The broken byte reads as U+FFFD, and so does the different one in "\xfe.json", so the two
  // names compare equal.
  dir_.write_file("\xff.json", "x");
  EXPECT_EQ(check_no_case_variant(real(), dir_.path(".usb-velmarine-scope.json")).error().message,
            "maintenance:collision");
  // Broken names compare in their replaced form (U+FFFD for each).
  EXPECT_EQ(check_no_case_variant(real(), dir_.path("\xfe.json")).error().message, "maintenance:collision");
  EXPECT_TRUE(check_no_case_variant(real(), dir_.path(".usb-velmarine-maintenance")).has_value());
  // The file-system root lacks the name and parent the check needs, whereas "missing/x" has both
  // and fails only when its folder is opened.
  EXPECT_EQ(check_no_case_variant(real(), "/").error().message, "maintenance:invalidPath");
  EXPECT_TRUE(check_no_case_variant(real(), dir_.path("missing/x")).error().message.starts_with("maintenance:io: "));
}

}  // namespace
}  // namespace vm::maintenance
