/*
 * Scans temporary trees with scan_folder and checks the tracks, warnings, errors and JSON that
 * come back. What a real disk will not do on demand is supplied by FaultyFileSystem, which passes
 * calls to the real layer unless a switch is set. Most switches name their target by inode, so a
 * test creates the folder or file first, then reads its inode, sets the switch and scans. The last
 * tests leave the walk out and call parse_item_number and library_scan_to_json directly. Expected
 * messages are mostly written out, so changing a text in scan_messages.h fails tests here.
 */
#include "scan/scan_folder.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "paths/native_path.h"
#include "platform/testing/temp_dir.h"
#include "scan/library_scan.h"
#include "scan/tag_reader.h"
#include "scan/testing/audio_fixtures.h"

namespace vm::scan {
namespace {

using platform::DirectoryEntry;
using platform::DirectoryListing;
using platform::FileInfo;
using platform::FileSystem;
using platform::FileType;
using platform::Handle;
using platform::test_support::TempDir;
using testing::flac_bytes;
using testing::mp3_bytes;
using ::testing::ElementsAre;

// Writes `bytes` to `relative` under `dir`, making the folders on the way.
void write_file(const TempDir& dir, std::string_view relative, std::string_view bytes) {
  // When parent_path gives nothing, the file goes straight into `dir` and no folder is made.
  if (const auto parent = paths::parent_path(relative)) dir.make_dir(*parent);
  dir.write_file(relative, bytes);
}

// Throws because gtest's ASSERT macros work only in functions returning void; a missing path
// therefore ends the test instead of arming a switch with a meaningless inode.
std::uint64_t inode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat " + path);
  return st.st_ino;
}

// The search resumes behind the inserted value, so a value that itself holds the token is not
// expanded again: "@/x" with "@" replaced by "/tmp/a@b" becomes "/tmp/a@b/x" and the next search
// starts at offset 8. The token must not be empty, since an empty one is found at every offset and
// the loop would not end.
std::string replace_all(std::string text, const std::string& token, const std::string& value) {
  for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size())) {
    text.replace(at, token.size(), value);
  }
  return text;
}

// The real layer with faults and fakes switched on where a test asks:
// failing attribute reads, failing reads of open files, listings that fail
// or that return made-up names (which then stat as small regular files and
// cannot be opened).
class FaultyFileSystem final : public FileSystem {
 public:
  // The overrides also use this for their own inode lookups, so a switched-on fault cannot disturb
  // the test that decides whether it applies.
  FileSystem& real = platform::real_file_system();
  // Folder (by inode) whose listing fails to start.
  std::optional<std::uint64_t> fail_listing_of;
  // Folder (by inode) whose every read fails, `endless_failures` times,
  // before the listing ends.
  std::optional<std::uint64_t> failing_reads_of;
  // Finite, so that a walk which kept retrying would still end, with its warnings filled up to the
  // cap, and fail the comparison instead of hanging.
  int endless_failures = 1000;
  // Folder (by inode) listed as `fake_count` names "t000000.mp3" ...
  std::optional<std::uint64_t> fake_listing_of;
  std::size_t fake_count = 0;
  // Entry names that stat_at refuses with EIO.
  std::function<bool(std::string_view)> stat_fails = [](std::string_view) { return false; };
  // Files (by inode) whose reads fail with EIO.
  std::optional<std::uint64_t> failing_file;

  // Opening is passed through unchanged, also for a folder whose listing is set to fail: the scan
  // can still pin it, and the failure appears at the listing step, which has its own message.
  Result<Handle> open_root() override { return real.open_root(); }
  Result<Handle> open_directory_at(const Handle& dir, std::string_view name) override {
    return real.open_directory_at(dir, name);
  }
  Result<void> make_directory_at(const Handle& dir, std::string_view name) override {
    return real.make_directory_at(dir, name);
  }
  // The handle carries no name to compare, so the folder is recognised by its inode. An empty
  // optional compares unequal to every number, so a switch that is not set matches no folder.
  Result<std::unique_ptr<DirectoryListing>> list_directory(const Handle& dir) override {
    const std::uint64_t inode = real.stat(dir)->inode;
    if (fail_listing_of == inode) return vm::fail(platform::os_error(EACCES));
    if (failing_reads_of == inode) {
      return std::unique_ptr<DirectoryListing>(new FailingListing(endless_failures));
    }
    if (fake_listing_of == inode) return std::unique_ptr<DirectoryListing>(new FakeListing(fake_count));
    return real.list_directory(dir);
  }
  Result<void> sync_directory(const Handle& dir) override { return real.sync_directory(dir); }
  Result<FileInfo> stat_at(const Handle& dir, std::string_view name) override {
    // Decided by name alone and before anything else, so it applies in every folder of the tree.
    if (stat_fails(name)) return vm::fail(platform::os_error(EIO));
    // The made-up names are not on the disk, and a real stat would turn each into an attribute
    // warning instead of a track. The name checks come first to spare the extra stat of the
    // folder, and testing fake_listing_of at the front is what allows it to be dereferenced at the
    // end.
    if (fake_listing_of && name.starts_with("t") && name.ends_with(".mp3") &&
        real.stat(dir)->inode == *fake_listing_of) {
      FileInfo info;
      info.type = FileType::kRegular;
      info.size = 10;
      return info;
    }
    return real.stat_at(dir, name);
  }
  Result<FileInfo> stat(const Handle& handle) override { return real.stat(handle); }
  Result<std::string> path_of(const Handle& handle) override { return real.path_of(handle); }
  Result<std::uint64_t> available_bytes(const Handle& dir) override { return real.available_bytes(dir); }
  Result<std::uint64_t> name_max(const Handle& dir) override { return real.name_max(dir); }
  Result<bool> can_rename_without_replacing(const Handle& dir) override {
    return real.can_rename_without_replacing(dir);
  }
  // Not faked: opening a made-up name fails in the real folder, so such a track is listed without
  // tags and adds one kTagsUnreadable warning.
  Result<Handle> open_file_at(const Handle& dir, std::string_view name, platform::Access access) override {
    return real.open_file_at(dir, name, access);
  }
  Result<Handle> create_file_at(const Handle& dir, std::string_view name) override {
    return real.create_file_at(dir, name);
  }
  Result<std::size_t> read(const Handle& file, std::span<std::byte> buffer) override {
    // Stat and open still succeed for this file, so the error first shows while the tags are read,
    // after the track has its size and names.
    if (failing_file && real.stat(file)->inode == *failing_file) return vm::fail(platform::os_error(EIO));
    return real.read(file, buffer);
  }
  Result<void> write_all(const Handle& file, std::span<const std::byte> data) override {
    return real.write_all(file, data);
  }
  Result<void> seek(const Handle& file, std::uint64_t offset) override { return real.seek(file, offset); }
  Result<void> truncate(const Handle& file, std::uint64_t length) override {
    return real.truncate(file, length);
  }
  Result<void> sync(const Handle& file) override { return real.sync(file); }
  Result<void> reserve_space(const Handle& file, std::uint64_t length) override { return real.reserve_space(file, length); }
  void drop_cache(const Handle& file) override { real.drop_cache(file); }
  void start_writeback(const Handle& file, std::uint64_t offset, std::uint64_t length) override {
    real.start_writeback(file, offset, length);
  }
  Result<void> rename_at(const Handle& from_dir, std::string_view from, const Handle& to_dir,
                         std::string_view to) override {
    return real.rename_at(from_dir, from, to_dir, to);
  }
  Result<void> replace_file_at(const Handle& dir, std::string_view from, const FileInfo& from_file,
                               std::string_view to, const FileInfo& to_file) override {
    return real.replace_file_at(dir, from, from_file, to, to_file);
  }
  Result<void> remove_file_at(const Handle& dir, std::string_view name) override {
    return real.remove_file_at(dir, name);
  }
  Result<void> remove_directory_at(const Handle& dir, std::string_view name) override {
    return real.remove_directory_at(dir, name);
  }
  Result<platform::TemporaryDirectory> make_temporary_directory(std::string_view prefix) override {
    return real.make_temporary_directory(prefix);
  }

 private:
  class FailingListing final : public DirectoryListing {
   public:
    explicit FailingListing(int failures) : left_(failures) {}
    Result<std::optional<DirectoryEntry>> next() override {
      // With left_ at 2, two calls fail (2 > 0, then 1 > 0) and the third sees 0 and reports the
      // end. A successful result holding an empty optional is how a listing says it is finished.
      if (left_-- > 0) return vm::fail(platform::os_error(EIO));
      return std::optional<DirectoryEntry>();
    }

   private:
    int left_;
  };

  class FakeListing final : public DirectoryListing {
   public:
    explicit FakeListing(std::size_t count) : count_(count) {}
    Result<std::optional<DirectoryEntry>> next() override {
      // Counts from zero, so 100,001 entries run from t000000.mp3 to t100000.mp3. All have six
      // digits, which makes the byte order the scan sorts by equal to the numeric order.
      if (next_ == count_) return std::optional<DirectoryEntry>();
      char name[32];
      std::snprintf(name, sizeof name, "t%06zu.mp3", next_++);
      return std::optional<DirectoryEntry>(DirectoryEntry{name});
    }

   private:
    std::size_t count_;
    std::size_t next_ = 0;
  };
};

// Keeps the scan's order, so comparing with ElementsAre checks the sorting as well as the
// contents.
std::vector<std::string> relative_paths(const LibraryScan& scan) {
  std::vector<std::string> out;
  for (const LibraryTrack& t : scan.tracks) out.push_back(t.relative_path);
  return out;
}

// ---- the whole record on a small tree -------------------------------------

TEST(ScanFolder, FixtureTreeGivesTheExactJson) {
  TempDir dir;
  // The number before the slash is kept: "2/10" must come out as track 2.
  const std::string tagged = mp3_bytes({{"TITLE", "Beta"}, {"ARTIST", "Band"}, {"ALBUM", "Album"},
                                        {"TRACKNUMBER", "2/10"}, {"DISCNUMBER", "1"}});
  const std::string untagged = mp3_bytes({});
  // "+1" must give 1, while the unparsable disc number "x" gives null without a warning. The
  // artist holds a non-ASCII letter, which stays as it is in the JSON, and quotes, which must be
  // escaped.
  const std::string flac = flac_bytes({{"TITLE", "Intro"}, {"ARTIST", "Ärtist \"Q\""},
                                       {"TRACKNUMBER", "+1"}, {"DISCNUMBER", "x"}});
  // ID3v2 is the primary tag of MP3: its fields are taken alone, never
  // filled up from the ID3v1 tag behind it.
  const std::string both = mp3_bytes({{"TITLE", "Song"}}, 24, {{"TITLE", "v1"}, {"ARTIST", "V1 Artist"}});
  // The counterpart: with no ID3v2 fields given, the ID3v1 title and number do come through.
  const std::string v1_only = mp3_bytes({}, 24, {{"TITLE", "Old"}, {"TRACKNUMBER", "7"}});

  write_file(dir, "B.mp3", tagged);
  write_file(dir, "a.mp3", untagged);
  // This file and the __MACOSX folder make up the expected skippedMetadata of 2. The folder counts
  // once, and the x.mp3 inside it is never reached because the folder is not put on the walk's
  // stack.
  write_file(dir, "._a.mp3", untagged);
  write_file(dir, "__MACOSX/x.mp3", untagged);
  // The maintenance folder is matched without regard to ASCII case and leaves no trace: no track,
  // no warning, no count.
  write_file(dir, ".Usb-Velmarine-Maintenance/y.mp3", untagged);
  // Metadata names are matched with their exact case, so this one is not ".DS_Store". It is
  // dropped as a file without an audio extension, and the metadata count stays at 2.
  write_file(dir, ".ds_store", "junk");
  write_file(dir, "notes.txt", "text");
  // The upper-case extension is accepted as audio and stored as "mp3". The 24 bytes match no audio
  // format, so the track is listed with null tags and a warning.
  write_file(dir, "Fake.MP3", "this is not audio at all");
  write_file(dir, "back\\slash.mp3", untagged);
  // 0xFF cannot occur in UTF-8. The warning for it names no path, and it comes last because names
  // are handled in byte order and 0xFF sorts behind all the others.
  write_file(dir, "\xff.mp3", untagged);
  // The link, pipe and socket carry an audio extension, so it is the check of the entry type that
  // keeps them out of the tracks.
  dir.make_symlink(dir.path("a.mp3"), "link.mp3");
  dir.make_fifo("pipe.mp3");
  dir.make_socket("socket.mp3");
  write_file(dir, "Album/01 Intro.flac", flac);
  write_file(dir, "Album/Disc 2/02 Song.mp3", both);
  write_file(dir, "Album/only-v1.mp3", v1_only);

  auto scan = scan_folder(platform::real_file_system(), dir.path());
  ASSERT_TRUE(scan.has_value()) << scan.error().message;

  // Tracks are in compare_names order, so "a.mp3" stands before the Album entries and "B.mp3"
  // after them, while warnings stay in the order of the walk. The ids can be literals because they
  // hash only the relative path, with "\" as its separator; what changes with the folder or the
  // fixtures is a token between "@" signs.
  std::string expected = R"({"rootPath":"@ROOT@","tracks":[)"
      R"({"id":"d5e42b11634fa8f63943a92a3a847b1c165c8b0b2b9dc3a1ad284ac1003a034c","path":"@ROOT@/a.mp3","relativePath":"a.mp3","fileName":"a.mp3","extension":"mp3","sizeBytes":@UNTAGGED@,"title":null,"artist":null,"album":null,"trackNumber":null,"discNumber":null,"durationSeconds":0.626},)"
      R"({"id":"8bbb78d09b4a5c4df935570cb55b49b7cf767769b8d89bd07b2e7fab9f7620cc","path":"@ROOT@/Album/01 Intro.flac","relativePath":"Album\\01 Intro.flac","fileName":"01 Intro.flac","extension":"flac","sizeBytes":@FLAC@,"title":"Intro","artist":"Ärtist \"Q\"","album":null,"trackNumber":1,"discNumber":null,"durationSeconds":2.0},)"
      R"({"id":"0f0c42729ad8f2991996a7576d005c49f6785304aedcd24bb8f91b7943c5ef4e","path":"@ROOT@/Album/Disc 2/02 Song.mp3","relativePath":"Album\\Disc 2\\02 Song.mp3","fileName":"02 Song.mp3","extension":"mp3","sizeBytes":@BOTH@,"title":"Song","artist":null,"album":null,"trackNumber":null,"discNumber":null,"durationSeconds":0.626},)"
      R"({"id":"d950069c568fb9967a908094c87dbd04157a6cd17ee93e9d262d0112b0d3e9cc","path":"@ROOT@/Album/only-v1.mp3","relativePath":"Album\\only-v1.mp3","fileName":"only-v1.mp3","extension":"mp3","sizeBytes":@V1@,"title":"Old","artist":null,"album":null,"trackNumber":7,"discNumber":null,"durationSeconds":0.626},)"
      R"({"id":"ed5f1dccf34bbe18e8e209732bebcedf88491de670469526dc7e8ff4d9c8d96c","path":"@ROOT@/B.mp3","relativePath":"B.mp3","fileName":"B.mp3","extension":"mp3","sizeBytes":@TAGGED@,"title":"Beta","artist":"Band","album":"Album","trackNumber":2,"discNumber":1,"durationSeconds":0.626},)"
      R"({"id":"a6e39df70a2ff0a4f7fbc3cf625f5c864a2746db993552a61bb362bdea28be48","path":"@ROOT@/Fake.MP3","relativePath":"Fake.MP3","fileName":"Fake.MP3","extension":"mp3","sizeBytes":24,"title":null,"artist":null,"album":null,"trackNumber":null,"discNumber":null,"durationSeconds":null})"
      R"(],"skippedMetadata":2,"warnings":[)"
      R"("列表顺序不是文件在磁盘上的顺序，播放器也可能按其他顺序播放。",)"
      R"("无法读取音频标签/时长（文件仍在列表中）：Fake.MP3；无法识别音频格式，或文件已损坏。",)"
      R"("已跳过名称包含反斜杠（\\）的项目：@ROOT@/back\\slash.mp3",)"
      R"("未跟随符号链接：@ROOT@/link.mp3",)"
      R"("已跳过特殊文件（命名管道、套接字或设备）：@ROOT@/pipe.mp3",)"
      R"("已跳过特殊文件（命名管道、套接字或设备）：@ROOT@/socket.mp3",)"
      R"("已跳过无法用 Unicode 准确表示的文件路径。"]})";
  // The order of these replacements does not matter: "@TAGGED@" is not found inside "@UNTAGGED@",
  // because the leading "@" is part of the token.
  expected = replace_all(expected, "@ROOT@", dir.path());
  expected = replace_all(expected, "@UNTAGGED@", std::to_string(untagged.size()));
  expected = replace_all(expected, "@TAGGED@", std::to_string(tagged.size()));
  expected = replace_all(expected, "@FLAC@", std::to_string(flac.size()));
  expected = replace_all(expected, "@BOTH@", std::to_string(both.size()));
  expected = replace_all(expected, "@V1@", std::to_string(v1_only.size()));
  EXPECT_EQ(library_scan_to_json(*scan), expected);
}

TEST(ScanFolder, EmptyFolderHoldsOnlyTheNote) {
  TempDir dir;
  // Finding nothing is a success. The note is there because Walk adds it in its constructor,
  // before any folder is read.
  auto scan = scan_folder(platform::real_file_system(), dir.path());
  ASSERT_TRUE(scan.has_value()) << scan.error().message;
  EXPECT_EQ(library_scan_to_json(*scan),
            R"({"rootPath":")" + dir.path() +
                R"(","tracks":[],"skippedMetadata":0,"warnings":["列表顺序不是文件在磁盘上的顺序，播放器也可能按其他顺序播放。"]})");
}

TEST(ScanFolder, IdsDependOnlyOnTheRelativePath) {
  TempDir first;
  TempDir second;
  write_file(first, "Album/01.mp3", mp3_bytes({}));
  write_file(second, "Album/01.mp3", mp3_bytes({{"TITLE", "Other"}}));
  auto a = scan_folder(platform::real_file_system(), first.path());
  // The trailing "//./" must be gone from root_path and from the track's path, or the comparisons
  // with second.path() below fail. The two files differ in content, which must not affect the id.
  auto b = scan_folder(platform::real_file_system(), second.path() + "//./");
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->tracks.size(), 1u);
  ASSERT_EQ(b->tracks.size(), 1u);
  EXPECT_EQ(a->tracks[0].id, b->tracks[0].id);
  EXPECT_EQ(b->root_path, second.path());
  EXPECT_EQ(b->tracks[0].path, second.path("Album/01.mp3"));
}

// ---- the chosen folder ----------------------------------------------------

struct RootCase {
  // Becomes part of the gtest test name, so it has to be unique within the suite and hold only
  // letters, digits and underscores. The same goes for the labels of the other case structs below.
  std::string label;
  // Builds the case in `dir` and returns the path to scan.
  std::function<std::string(const TempDir&)> make;
  // The error, with "@" standing for the temporary folder.
  std::string error;
};

// gtest finds this overload by argument-dependent lookup and prints the label in place of the
// struct's raw bytes.
void PrintTo(const RootCase& c, std::ostream* os) { *os << c.label; }

class ScanRootRefused : public ::testing::TestWithParam<RootCase> {};

// These paths are refused by require_folder before a Walk exists, so the message arrives without
// the kRootUnscannable frame that later failures of the chosen folder get.
TEST_P(ScanRootRefused, WithThePathRuleText) {
  TempDir dir;
  const std::string path = GetParam().make(dir);
  auto scan = scan_folder(platform::real_file_system(), path);
  ASSERT_FALSE(scan.has_value());
  EXPECT_EQ(scan.error().message, replace_all(GetParam().error, "@", dir.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScanRootRefused,
    ::testing::Values(
        RootCase{"RelativePath", [](const TempDir&) { return std::string("music/album"); },
                 "请选择绝对路径。"},
        RootCase{"PlainFile",
                 [](const TempDir& d) {
                   write_file(d, "song.mp3", "x");
                   return d.path("song.mp3");
                 },
                 "请选择文件夹：@/song.mp3"},
        RootCase{"ThroughSymlink",
                 [](const TempDir& d) {
                   // The target is a proper folder with audio in it, so the link is the only
                   // reason left for refusing the path.
                   write_file(d, "real/a.mp3", mp3_bytes({}));
                   d.make_symlink(d.path("real"), "link");
                   return d.path("link");
                 },
                 "为保护文件，不使用符号链接：@/link"},
        RootCase{"Missing", [](const TempDir& d) { return d.path("gone"); },
                 "无法访问 @/gone：" + platform::system_error_text(ENOENT)}),
    [](const auto& info) { return info.param.label; });

// The path rules and the pinning pass here, and the listing fails at depth 0. There is nothing to
// return without the root, so this ends the scan, with the system's text inside the
// kRootUnscannable frame.
TEST(ScanFolder, RootWhoseListingCannotStartIsFatal) {
  TempDir dir;
  FaultyFileSystem fs;
  fs.fail_listing_of = inode_of(dir.path());
  auto scan = scan_folder(fs, dir.path());
  ASSERT_FALSE(scan.has_value());
  EXPECT_EQ(scan.error().message, "无法扫描所选文件夹：" + platform::system_error_text(EACCES));
}

// ---- what becomes a warning -----------------------------------------------

TEST(ScanFolder, SubfolderWhoseListingCannotStartIsAWarning) {
  TempDir dir;
  write_file(dir, "Locked/in.mp3", mp3_bytes({}));
  write_file(dir, "out.mp3", mp3_bytes({}));
  FaultyFileSystem fs;
  // The same fault as in the test above, but at depth 1, where it costs only this folder.
  // Injecting it keeps the test independent of file modes, which a run as root would bypass.
  fs.fail_listing_of = inode_of(dir.path("Locked"));
  auto scan = scan_folder(fs, dir.path());
  ASSERT_TRUE(scan.has_value()) << scan.error().message;
  EXPECT_THAT(relative_paths(*scan), ElementsAre("out.mp3"));
  EXPECT_THAT(scan->warnings,
              ElementsAre(std::string(kScanNote),
                          "无法扫描 " + dir.path("Locked") + "：" + platform::system_error_text(EACCES)));
}

TEST(ScanFolder, ListingThatKeepsFailingEndsAfterOneWarning) {
  TempDir dir;
  write_file(dir, "Bad/in.mp3", mp3_bytes({}));
  write_file(dir, "Good/in.mp3", mp3_bytes({}));
  FaultyFileSystem fs;
  // All 1,000 reads of Bad fail, and the walk gives the listing up after the first, so there is
  // one warning and not a list filled to the cap. The file in Bad is lost, and Good is still
  // scanned.
  fs.failing_reads_of = inode_of(dir.path("Bad"));
  auto scan = scan_folder(fs, dir.path());
  ASSERT_TRUE(scan.has_value()) << scan.error().message;
  EXPECT_THAT(relative_paths(*scan), ElementsAre("Good\\in.mp3"));
  EXPECT_THAT(scan->warnings, ElementsAre(std::string(kScanNote),
                                          "无法读取某个目录项：" + platform::system_error_text(EIO)));
}

TEST(ScanFolder, WarningsStopAtTheCap) {
  TempDir dir;
  for (int i = 0; i < 150; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "bad%03d.mp3", i);
    write_file(dir, name, "");
  }
  FaultyFileSystem fs;
  // Each of the 150 files is refused at the attribute check, so each asks for one warning and none
  // becomes a track.
  fs.stat_fails = [](std::string_view name) { return name.starts_with("bad"); };
  auto scan = scan_folder(fs, dir.path());
  ASSERT_TRUE(scan.has_value()) << scan.error().message;
  EXPECT_TRUE(scan->tracks.empty());
  ASSERT_EQ(scan->warnings.size(), 101u);
  EXPECT_EQ(scan->warnings[0], kScanNote);
  // Entries are handled in byte order of their names.
  EXPECT_EQ(scan->warnings[1], "无法读取 " + dir.path("bad000.mp3") + "：" + platform::system_error_text(EIO));
  // The note takes the first of the 100 places, so 99 warnings fit, bad000 to bad098. bad099 finds
  // 100 entries and is replaced by the cap text, and bad100 to bad149 are dropped.
  EXPECT_EQ(scan->warnings[99], "无法读取 " + dir.path("bad098.mp3") + "：" + platform::system_error_text(EIO));
  EXPECT_EQ(scan->warnings[100], kWarningCapText);
}

TEST(ScanFolder, FoldersBelowDepth64AreSkippedWithOneWarning) {
  TempDir dir;
  // 66 nested folders: the chosen one at depth 0 down to depth 65.
  std::string folder = "d";
  std::string depth_64;
  // `folder` starts at depth 1 and gains one level per pass, so it ends at depth 65 with depth_64
  // as its parent.
  for (int depth = 2; depth <= 65; ++depth) {
    folder += "/d";
    if (depth == 64) depth_64 = folder;
  }
  // Depth 64 itself is still listed, because the walk refuses only depths greater than
  // kMaxScanDepth. The folder at depth 65 is put on the stack and refused when it is taken off, so
  // deeper.mp3 is not seen and the warning names the folder.
  write_file(dir, depth_64 + "/deep.mp3", mp3_bytes({}));
  write_file(dir, folder + "/deeper.mp3", mp3_bytes({}));

  auto scan = scan_folder(platform::real_file_system(), dir.path());
  ASSERT_TRUE(scan.has_value()) << scan.error().message;
  ASSERT_EQ(scan->tracks.size(), 1u);
  EXPECT_EQ(scan->tracks[0].path, dir.path(depth_64 + "/deep.mp3"));
  EXPECT_THAT(scan->warnings,
              ElementsAre(std::string(kScanNote), "子文件夹层级超过 64，已跳过：" + dir.path(folder)));
}

// The held folders reach entries whose paths are longer than any the
// system's calls take, but no command could be given such a path back: the
// scan reports them as unreadable and lists only what the copy can take.
TEST(ScanFolder, EntriesWhosePathsNoCommandTakesAreUnreadable) {
  TempDir dir;
  // A chosen folder of 4,080 bytes, 15 short of the longest path, in long
  // names (few levels to walk).
  std::string root = dir.path();
  while (root.size() < 4'080 - 202) root += "/" + std::string(200, 'x');
  // The loop adds 201 bytes at a time and stops between 3,878 and 4,078, provided the temporary
  // path is shorter than that. This last name therefore gets 201 to 1 letters: never empty, and
  // below the usual limit of 255 bytes for a name.
  root += "/" + std::string(4'080 - root.size() - 1, 'y');
  ASSERT_EQ(root.size(), 4'080u);
  // The helpers take paths below the temporary folder, so its path and the slash behind it are cut
  // off.
  const std::string relative = root.substr(dir.path().size() + 1);
  write_file(dir, relative + "/a.mp3", mp3_bytes({}));        // 4,086 bytes
  write_file(dir, relative + "/sub/b.mp3", mp3_bytes({}));    // 4,090
  dir.make_dir(relative + "/sub/deeper");                     // 4,091
  // Made through held folders: their paths are too long for the system.
  const auto make_at = [](const std::string& folder, const char* name, bool is_folder) {
    // The parent's path still fits, and the calls below hand the system only the short name. A
    // failed ASSERT leaves just this lambda, not the test.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << folder;
    const int made = is_folder ? ::mkdirat(fd, name, 0755) : ::openat(fd, name, O_CREAT | O_EXCL | O_WRONLY, 0644);
    EXPECT_GE(made, 0) << name << ": " << platform::system_error_text(errno);
    // Only openat returns a descriptor. mkdirat returns 0 on success, and closing that would close
    // standard input.
    if (!is_folder && made >= 0) ::close(made);
    ::close(fd);
  };
  // A folder can be too long as well: the length is checked before the entry's type is known, so
  // it is reported once and not walked. The folder sub/deeper, at 4,091 bytes, is entered, and
  // only the file in it is refused.
  make_at(root, "beyond-the-bound", true);                   // 4,097
  make_at(root + "/sub", "long-name.mp3", false);             // 4,098
  make_at(root + "/sub/deeper", "c.mp3", false);              // 4,097

  auto scan = scan_folder(platform::real_file_system(), root);
  ASSERT_TRUE(scan.has_value()) << scan.error().message;
  std::vector<std::string> listed;
  for (const LibraryTrack& track : scan->tracks) listed.push_back(track.relative_path);
  EXPECT_THAT(listed, ElementsAre("a.mp3", "sub\\b.mp3"));
  const std::string too_long = "：" + platform::system_error_text(ENAMETOOLONG);
  // Each quoted by its two ends: paths this long are cut.
  const auto quoted = [](const std::string& path) {
    // Valid only for paths well over 1,000 bytes, as all three are; in a shorter one the two ends
    // would overlap.
    return path.substr(0, 500) + "…" + path.substr(path.size() - 500);
  };
  // The order follows the walk: the root's own entries first, then those of sub, then those of
  // sub/deeper, which is put on the stack while sub is read.
  EXPECT_THAT(scan->warnings,
              ElementsAre(std::string(kScanNote), "无法读取 " + quoted(root + "/beyond-the-bound") + too_long,
                          "无法读取 " + quoted(root + "/sub/long-name.mp3") + too_long,
                          "无法读取 " + quoted(root + "/sub/deeper/c.mp3") + too_long));
}

TEST(ScanFolder, UnreadableAudioIsListedWithTheReadError) {
  TempDir dir;
  const std::string bytes = mp3_bytes({{"TITLE", "Hidden"}});
  write_file(dir, "broken.mp3", bytes);
  FaultyFileSystem fs;
  fs.failing_file = inode_of(dir.path("broken.mp3"));
  auto scan = scan_folder(fs, dir.path());
  ASSERT_TRUE(scan.has_value()) << scan.error().message;
  ASSERT_EQ(scan->tracks.size(), 1u);
  const LibraryTrack& t = scan->tracks[0];
  // The size comes from the entry's attributes, not from reading the file, so it survives the
  // failure. The warning quotes only the file name, not the whole path.
  EXPECT_EQ(t.size_bytes, bytes.size());
  EXPECT_FALSE(t.title || t.artist || t.album || t.track_number || t.disc_number || t.duration_seconds);
  EXPECT_THAT(scan->warnings,
              ElementsAre(std::string(kScanNote), "无法读取音频标签/时长（文件仍在列表中）：broken.mp3；" +
                                                      platform::system_error_text(EIO)));
}

TEST(ScanFolder, TracksSortByCompareNamesWhateverTheWalkOrder) {
  TempDir dir;
  // Needs a temporary folder that tells upper from lower case, or "b.mp3" and "B.mp3" would be one
  // file. The walk meets "B.mp3" before "a.mp3"; sorting puts names that differ only in case side
  // by side, with the upper-case one first by byte value, and "a.mp3" before "a\b.mp3" because "."
  // is below "\".
  for (const char* name : {"b.mp3", "B.mp3", "a.mp3", "A.mp3", "a/b.mp3", "Z/1.mp3"}) {
    write_file(dir, name, mp3_bytes({}));
  }
  auto scan = scan_folder(platform::real_file_system(), dir.path());
  ASSERT_TRUE(scan.has_value()) << scan.error().message;
  EXPECT_THAT(relative_paths(*scan),
              ElementsAre("A.mp3", "a.mp3", "a\\b.mp3", "B.mp3", "b.mp3", "Z\\1.mp3"));
}

// ---- the track limit ------------------------------------------------------

struct LimitCase {
  std::string label;
  std::size_t files;
  bool refused;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.label; }

class ScanTrackLimit : public ::testing::TestWithParam<LimitCase> {};

// The limit is checked before a track is added. The 100,000th file finds 99,999 tracks and is
// accepted; the 100,001st finds 100,000 and fails the whole scan, so no shortened list is
// returned.
TEST_P(ScanTrackLimit, RefusesOnlyBeyond100000) {
  TempDir dir;
  FaultyFileSystem fs;
  // The folder on disk stays empty; the names exist only in the listing, so the test does not have
  // to create 100,000 files.
  fs.fake_listing_of = inode_of(dir.path());
  fs.fake_count = GetParam().files;
  auto scan = scan_folder(fs, dir.path());
  if (GetParam().refused) {
    ASSERT_FALSE(scan.has_value());
    EXPECT_EQ(scan.error().message, "文件超过 100,000 首，请选择更小的来源文件夹。");
  } else {
    ASSERT_TRUE(scan.has_value()) << scan.error().message;
    EXPECT_EQ(scan->tracks.size(), GetParam().files);
    // No made-up file can be opened, so each track asks for a warning: the note, 99 of these and
    // the cap text make 101.
    EXPECT_EQ(scan->warnings.size(), 101u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ScanTrackLimit,
                         ::testing::Values(LimitCase{"Exactly100000", 100'000, false},
                                           LimitCase{"OneMore", 100'001, true}),
                         [](const auto& info) { return info.param.label; });

// ---- the tag reader -------------------------------------------------------

struct NumberCase {
  std::string label;
  std::string text;
  // Empty when the text holds no usable number; such a field is written as null in the JSON.
  std::optional<std::uint32_t> value;
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.label; }

class ItemNumber : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ItemNumber, ParsesDecimalWithOptionalPlus) {
  EXPECT_EQ(parse_item_number(GetParam().text), GetParam().value);
}

// 4294967295 is the largest value 32 bits can hold, and one more must give no value instead of
// wrapping round to 0. A sign other than one leading plus, a space, or a missing number before the
// slash also gives no value.
INSTANTIATE_TEST_SUITE_P(
    Cases, ItemNumber,
    ::testing::Values(NumberCase{"Plain", "7", 7u}, NumberCase{"LeadingZeros", "007", 7u},
                      NumberCase{"Plus", "+7", 7u}, NumberCase{"OfTotal", "3/12", 3u},
                      NumberCase{"Max", "4294967295", 4294967295u},
                      NumberCase{"TooLarge", "4294967296", std::nullopt},
                      NumberCase{"Empty", "", std::nullopt}, NumberCase{"PlusOnly", "+", std::nullopt},
                      NumberCase{"Minus", "-1", std::nullopt},
                      NumberCase{"Space", " 7", std::nullopt},
                      NumberCase{"Letters", "x7", std::nullopt},
                      NumberCase{"TotalOnly", "/12", std::nullopt}),
    [](const auto& info) { return info.param.label; });

// ---- JSON -----------------------------------------------------------------

TEST(LibraryScanJson, DurationsAreShortestRoundTripOrNull) {
  LibraryScan scan;
  scan.root_path = "/m";
  // A whole number keeps its ".0". NaN and infinity have no form in JSON, so they must come out as
  // null, just like a missing duration.
  const std::vector<std::optional<double>> durations = {
      180.0, 183.27, std::nullopt, std::numeric_limits<double>::quiet_NaN(),
      std::numeric_limits<double>::infinity()};
  for (const auto& d : durations) {
    LibraryTrack t;
    t.duration_seconds = d;
    scan.tracks.push_back(t);
  }
  std::string json = library_scan_to_json(scan);
  std::vector<std::string> written;
  for (std::size_t at = json.find("\"durationSeconds\":"); at != std::string::npos;
       at = json.find("\"durationSeconds\":", at + 1)) {
    // 18 is the length of the key with its two quotes and the colon. The value runs up to the
    // closing brace because durationSeconds is the last key of a track; a key added behind it
    // would end up in the text cut out here.
    const std::size_t start = at + 18;
    written.push_back(json.substr(start, json.find('}', start) - start));
  }
  EXPECT_THAT(written, ElementsAre("180.0", "183.27", "null", "null", "null"));
}

}  // namespace
}  // namespace vm::scan
