// The ordered copy from end to end on real temporary folders: the copy
// itself, every refusal before anything is written, the free-space and
// FAT32 limits, the outcome wordings, cancellation, a source that changes,
// a crash loop, and a real FAT32 file system through FUSE.

#include "copy/prepare_copy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/sha256.h"
#include "copy/engine_test_support.h"
#include "paths/name_rules.h"
#include "platform/testing/fault_injecting_file_system.h"
#include "platform/testing/fixed_clock.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/test_mount.h"

namespace vm::copy {
namespace {

namespace stdfs = std::filesystem;
using platform::test_support::Call;
using platform::test_support::ExfatVolume;
using platform::test_support::FaultInjectingFileSystem;
using platform::test_support::FixedClock;
using platform::test_support::fat_directory_order;
using platform::test_support::fat_file_bytes;
using platform::test_support::fat_image_checks_clean;
using platform::test_support::MountKind;
using platform::test_support::Op;
using platform::test_support::TempDir;
using platform::test_support::TestMount;
using test_support::FakeVolumes;
using test_support::progress_events;
using test_support::read_manifest;
using test_support::snapshot;
using test_support::TreeSnapshot;
using testing::ElementsAre;
using testing::MatchesRegex;

// Written out here instead of taken from kFat32FileLimit, so a changed limit in the header makes
// the FAT32 cases below fail rather than moving along with them.
constexpr std::uint64_t kFourGiB = 4'294'967'296;

// Each byte is the seed plus a value from 0 to 22: with seed 'a' the first three are 'a', 'n' (13)
// and 'd' (26 % 23 = 3). The i / 1021 term shifts the cycle every 1,021 bytes, so the whole
// pattern repeats only after 23,483 bytes. Blocks that were swapped, repeated or left out by a
// copy therefore give different bytes and another hash.
std::string pattern_bytes(std::size_t n, char seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + (i * 13 + i / 1021) % 23);
  return out;
}

// Extends an empty file to `size` without writing any content. Where the file system keeps holes,
// a 4 GiB track takes almost no room and no time, which suits the limit tests: planning only looks
// at the size.
void make_sparse(const std::string& path, std::uint64_t size) {
  std::ofstream(path, std::ios::binary).close();
  stdfs::resize_file(path, size);
}

// The warning text is spelled out instead of formatted from kAdjustedWarning, so the tests hold
// the wording itself. `count` is the number of outputs whose name differs from the source's file
// name, not the number of tracks copied.
std::string adjusted_warning(int count) {
  return fmt::format("{} 个输出文件名已添加序号或按目标磁盘的文件系统规则调整；来源文件名保持不变。", count);
}

// Source folder Music with two tracks, target folder USB holding one file
// of the person's; the volume list calls the whole temporary folder exFAT.
class PrepareCopyTest : public testing::Test {
 public:
  // The two sizes carry the numbers used further down: 300,000 + 1,000 = 301,000 bytes in total,
  // and b.mp3 is long enough to need three block reads per pass, which the tests that stop at the
  // n-th read or sync count on. Changing a size or adding a file here means recounting those.
  void SetUp() override {
    temp_.make_dir("Music/Album");
    temp_.make_dir("USB");
    temp_.write_file("Music/Album/b.mp3", pattern_bytes(300'000, 'b'));
    temp_.write_file("Music/a.mp3", pattern_bytes(1'000, 'a'));
    temp_.write_file("USB/keep.txt", "the person's file");
    // Mounting the temporary folder itself gives source and target a known file system, so no
    // unknown-file-system warning appears and no FAT32 limit applies unless a test passes its own
    // volume list.
    volumes_.mount(temp_.path(), "exFAT");
  }

  // at("") is the temporary folder without a trailing slash; the test that cuts a manifest path
  // down to its relative part adds one to its length for that reason.
  std::string at(std::string_view relative) const { return temp_.path(relative); }

  // Album/b.mp3 then a.mp3 into the new folder USB/Out, numbered.
  PrepareRequest request() const {
    // The fields go by position: source, target, folder name, tracks, numbering. The tracks are
    // not in name order, so a copy that sorted them would fail the order checks. No target volume
    // is set, which leaves out the chosen-drive check.
    return PrepareRequest{at("Music"), at("USB"), "Out",
                          {at("Music/Album/b.mp3"), at("Music/a.mp3")}, true};
  }

  // Returning a Result keeps the message but not the folder a CopyFailure carries. Tests that look
  // at the folder call prepare_copy themselves and hold a CopyOutcome.
  Result<CopyResult> run(PrepareRequest request) {
    return prepare_copy(fs_, volumes_, clock_, std::move(request), cancel_, events_);
  }

  // A helper that returns a value cannot use ASSERT, so an unreadable manifest is reported with
  // EXPECT and an empty Json is handed back. The caller's comparisons then fail as well instead of
  // the test reading through an empty optional.
  Json manifest(std::string_view relative) {
    auto json = read_manifest(at(relative));
    EXPECT_TRUE(json) << "manifest " << relative << " is not whole JSON";
    return json ? *json : Json();
  }

  TempDir temp_;
  // Has to stay above fs_: members are initialised in the order they are declared, and fs_ is
  // built on this reference.
  platform::FileSystem& real_ = platform::real_file_system();
  // Passes calls on to the real file system, logs them and counts them per operation, so a test
  // can fail, cancel or run code at the n-th call of one kind. The numbers given to it depend on
  // the exact sequence of calls in the copy; an added sync or create in the engine shifts them.
  FaultInjectingFileSystem fs_{real_};
  FakeVolumes volumes_;
  // The hexadecimal digits matter: a manifest written straight into the chosen folder has this
  // time in its name as 18c200001234abcd.
  FixedClock clock_{vm::Uint128(0x18c2'0000'1234'abcdULL)};
  CancelFlag cancel_{false};
  RecordingEventSink events_;
};

TEST_F(PrepareCopyTest, CopiesTheTracksInTheRequestedOrderIntoANewFolderWithACompleteManifest) {
  // One track covers three edge cases. It is empty, so it adds a file but no bytes; its extension
  // is in capitals, so the output gets .ogg; and it already carries a number, which is replaced by
  // its position: 000009_JVX_z.OGG becomes 000003_JVX_z.ogg.
  temp_.write_file("Music/000009_JVX_z.OGG", "");
  PrepareRequest r = request();
  r.track_paths.push_back(at("Music/000009_JVX_z.OGG"));
  // Taken after the third track is written and before the run, so what differs later is the copy's
  // doing alone.
  const TreeSnapshot before = snapshot(at(""));

  Result<CopyResult> result = run(r);
  ASSERT_TRUE(result) << result.error().message;

  EXPECT_EQ(result->output_path, at("USB/Out"));
  EXPECT_EQ(result->manifest_path, at("USB/Out/USB-Velmarine-manifest.json"));
  EXPECT_EQ(result->files_copied, 3u);
  EXPECT_EQ(result->bytes_copied, 301'000u);
  EXPECT_TRUE(result->verified);
  // All three names change, two by gaining a number and one by getting a new number and extension,
  // so the count is 3. The volume list names exFAT, hence no warning between the two.
  EXPECT_THAT(result->warnings, ElementsAre(kOrderWarning, adjusted_warning(3)));

  // Created one after another in the requested order, the manifest first;
  // each version of the manifest is written aside and moved into place.
  const std::string temporary = "create_file_at USB-Velmarine-manifest.temp";
  const std::string replace = "replace_file_at USB-Velmarine-manifest.temp -> USB-Velmarine-manifest.json";
  // For n tracks the manifest has n + 2 versions: the first, one after each track and the outcome.
  // With three tracks that is five temporaries. The first goes into place by rename_at, the other
  // four by replace_file_at. The spare for the next version is created before the track's own
  // file, so it already exists when that track is copied.
  EXPECT_THAT(fs_.log_lines({Op::kMakeDirectoryAt, Op::kCreateFileAt, Op::kRenameAt, Op::kReplaceFileAt}),
              ElementsAre("make_directory_at Out", temporary,
                          "rename_at USB-Velmarine-manifest.temp -> USB-Velmarine-manifest.json",
                          temporary, "create_file_at 000001_JVX_b.mp3", replace, temporary,
                          "create_file_at 000002_JVX_a.mp3", replace, temporary,
                          "create_file_at 000003_JVX_z.ogg", replace, temporary, replace));
  EXPECT_THAT(temp_.list("USB/Out"), ElementsAre("000001_JVX_b.mp3", "000002_JVX_a.mp3",
                                                 "000003_JVX_z.ogg", "USB-Velmarine-manifest.json"));
  EXPECT_EQ(temp_.read_file("USB/Out/000001_JVX_b.mp3"), pattern_bytes(300'000, 'b'));
  EXPECT_EQ(temp_.read_file("USB/Out/000002_JVX_a.mp3"), pattern_bytes(1'000, 'a'));
  EXPECT_EQ(temp_.read_file("USB/Out/000003_JVX_z.ogg"), "");

  const Json m = manifest("USB/Out/USB-Velmarine-manifest.json");
  EXPECT_EQ(m["status"], "complete");
  EXPECT_EQ(m["verified"], true);
  EXPECT_EQ(m["intendedFiles"], 3);
  EXPECT_TRUE(m["error"].is_null());
  ASSERT_EQ(m["files"].size(), 3u);
  // Relative paths are stored with a backslash between components whatever the host's separator,
  // which is why Album/b.mp3 is expected as "Album\\b.mp3". The original path keeps the .OGG in
  // capitals; only the output name is adjusted.
  const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
      {"Album\\b.mp3", "000001_JVX_b.mp3", pattern_bytes(300'000, 'b')},
      {"a.mp3", "000002_JVX_a.mp3", pattern_bytes(1'000, 'a')},
      {"000009_JVX_z.OGG", "000003_JVX_z.ogg", ""}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Json& f = m["files"][i];
    const auto& [relative, output, bytes] = expected[i];
    // Sequence numbers start at 1 and match the number in the output name when numbering is on.
    EXPECT_EQ(f["sequence"], i + 1);
    EXPECT_EQ(f["originalRelativePath"], relative);
    EXPECT_EQ(f["outputFile"], output);
    EXPECT_EQ(f["sizeBytes"], bytes.size());
    EXPECT_EQ(f["sha256"], sha256_hex(bytes));
  }

  const std::vector<Json> events = progress_events(events_);
  ASSERT_FALSE(events.empty());
  // The last event is compared as whole text, so the order of its keys counts as well as their
  // values. It still has the phase "verifying", with completedFiles equal to totalFiles; success
  // is told by the returned result, not by a further event.
  EXPECT_EQ(events.back().dump(),
            R"({"phase":"verifying","completedFiles":3,"totalFiles":3,"copiedBytes":301000,)"
            R"("totalBytes":301000,"currentFile":"000003_JVX_z.ogg"})");

  // Nothing outside the new folder changed.
  TreeSnapshot after = snapshot(at(""));
  // The prefix removes the new folder's own entry and everything in it. What remains must equal
  // the first snapshot, which covers the sources and the person's keep.txt.
  std::erase_if(after, [](const auto& entry) { return entry.first.starts_with("USB/Out"); });
  EXPECT_EQ(after, before);
}

TEST_F(PrepareCopyTest, CopiesStraightIntoTheChosenFolderWithAUniqueManifestName) {
  PrepareRequest r = request();
  r.folder_name = "";
  r.numbered_names = false;

  Result<CopyResult> result = run(r);
  ASSERT_TRUE(result) << result.error().message;

  // Joining the target with an empty folder name leaves a trailing separator, so the output path
  // tells a copy straight into the folder from one into a new folder.
  EXPECT_EQ(result->output_path, at("USB") + "/");
  // The chosen folder may hold manifests of earlier runs, so here the name is made of the clock's
  // time and the process id, both in hexadecimal, and a further hexadecimal part that the test can
  // only match by its form. In a new folder the plain fixed name is enough.
  const std::string prefix = at("USB") + "/USB-Velmarine-manifest-18c200001234abcd-" +
                             fmt::format("{:x}", platform::current_process_id()) + "-";
  EXPECT_THAT(result->manifest_path, testing::StartsWith(prefix));
  EXPECT_THAT(result->manifest_path.substr(prefix.size()), MatchesRegex("[0-9a-f]+\\.json"));
  EXPECT_THAT(result->warnings, ElementsAre(kOrderWarning)) << "no name was changed";
  EXPECT_EQ(temp_.read_file("USB/keep.txt"), "the person's file");
  EXPECT_EQ(temp_.read_file("USB/b.mp3"), pattern_bytes(300'000, 'b'));
  EXPECT_EQ(temp_.read_file("USB/a.mp3"), pattern_bytes(1'000, 'a'));
  // The manifest helper takes a path relative to the temporary folder; the + 1 drops the slash
  // after that folder's path.
  const Json m = manifest(result->manifest_path.substr(at("").size() + 1));
  EXPECT_EQ(m["status"], "complete");
  EXPECT_EQ(m["files"].size(), 2u);
}

TEST_F(PrepareCopyTest, WarnsWhenTheFileSystemIsUnknownAndCountsOnlyChangedNames) {
  // With no volume mounted in the list the file system of the target comes back as unknown. That
  // adds a warning but stops nothing.
  FakeVolumes nothing_known;
  temp_.write_file("Music/SONG.MP3", "x");
  temp_.write_file("Music/000002_JVX_kept.mp3", "y");
  const std::vector<std::string> tracks = {at("Music/SONG.MP3"), at("Music/000002_JVX_kept.mp3")};

  // Numbering off: SONG.MP3 becomes SONG.mp3; the other name stays.
  Result<CopyResult> off = prepare_copy(fs_, nothing_known, clock_,
                                        {at("Music"), at("USB"), "Off", tracks, false}, cancel_,
                                        events_);
  ASSERT_TRUE(off) << off.error().message;
  // The order of warnings is fixed: the general one first, then the unknown file system, then the
  // adjusted names, which are counted only once planning has finished.
  EXPECT_THAT(off->warnings,
              ElementsAre(kOrderWarning, kUnknownFileSystemWarning, adjusted_warning(1)));
  EXPECT_TRUE(temp_.exists("USB/Off/SONG.mp3"));

  // Numbering on: the second track already carries its own numbered name.
  Result<CopyResult> on = run({at("Music"), at("USB"), "On", tracks, true});
  ASSERT_TRUE(on) << on.error().message;
  // With numbering on, the second track is at position 2 and its name already starts with
  // 000002_JVX_, so its output equals its source name and is not counted. Only SONG.MP3, now
  // 000001_JVX_SONG.mp3, counts. The folder has to be a new one, as "Off" would be refused as
  // existing.
  EXPECT_THAT(on->warnings, ElementsAre(kOrderWarning, adjusted_warning(1)));
  EXPECT_THAT(temp_.list("USB/On"), ElementsAre("000001_JVX_SONG.mp3", "000002_JVX_kept.mp3",
                                                "USB-Velmarine-manifest.json"));
}

// Each refusal comes before anything is written: the whole temporary
// folder, source and target alike, is unchanged afterwards.
struct Refusal {
  const char* label;
  // Runs on the fixture and on a copy of the default request, before the snapshot is taken. It may
  // lay out files, set a fault or cancel, or change request fields; what it writes counts as the
  // state that must stay as it is.
  std::function<void(PrepareCopyTest&, PrepareRequest&)> arrange;
  // A function instead of a string, because many texts hold the path of the temporary folder,
  // which does not exist yet when the cases are listed.
  std::function<std::string(const PrepareCopyTest&)> expected;
  // Found by GoogleTest when it prints a parameter, so a failing case shows its label.
  friend std::ostream& operator<<(std::ostream& os, const Refusal& c) { return os << c.label; }
};

class PrepareCopyRefusal : public PrepareCopyTest, public testing::WithParamInterface<Refusal> {};

TEST_P(PrepareCopyRefusal, RefusesWithItsTextAndWritesNothing) {
  PrepareRequest r = request();
  // Has to come before the snapshot: the files a case lays out would otherwise look like something
  // the copy wrote.
  GetParam().arrange(*this, r);
  const TreeSnapshot before = snapshot(at(""));

  Result<CopyResult> result = run(r);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, GetParam().expected(*this));
  EXPECT_EQ(snapshot(at("")), before);
  // The counters catch what the snapshot cannot, a folder or file that was made and then removed
  // again. Files laid out by the cases go through temp_ and are not counted here.
  EXPECT_EQ(fs_.calls(Op::kMakeDirectoryAt) + fs_.calls(Op::kCreateFileAt), 0u);
}

std::string missing_text(const PrepareCopyTest& t, std::string_view relative) {
  return "无法访问 " + t.at(relative) + "：" + platform::system_error_text(ENOENT);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrepareCopyRefusal,
    testing::Values(
        Refusal{"OutputFolderExists",
                [](PrepareCopyTest& t, PrepareRequest&) { t.temp_.make_dir("USB/Out"); },
                [](const PrepareCopyTest& t) {
                  // The name is looked up right after the target is pinned and checked, before any
                  // track is planned, so a taken folder name is reported ahead of any fault in the
                  // tracks.
                  return "目标已存在，不会覆盖：" + t.at("USB/Out") + "。请换一个新文件夹名称。";
                }},
        Refusal{"OutputNameIsAFile",
                [](PrepareCopyTest& t, PrepareRequest&) { t.temp_.write_file("USB/Out", "f"); },
                [](const PrepareCopyTest& t) {
                  return "目标已存在，不会覆盖：" + t.at("USB/Out") + "。请换一个新文件夹名称。";
                }},
        Refusal{"OutputNameIsADanglingLink",
                [](PrepareCopyTest& t, PrepareRequest&) {
                  // A lookup that followed links would report ENOENT for this one and take the
                  // name for free. The lookup is made on the entry itself, so a link to nowhere
                  // counts as taken like a file or a folder does.
                  t.temp_.make_symlink("/nonexistent/place", "USB/Out");
                },
                [](const PrepareCopyTest& t) {
                  return "目标已存在，不会覆盖：" + t.at("USB/Out") + "。请换一个新文件夹名称。";
                }},
        Refusal{"NameTakenIgnoringCaseInTheChosenFolder",
                [](PrepareCopyTest& t, PrepareRequest& r) {
                  // Numbering must be off for the clash: the planned output is then b.mp3, which
                  // equals B.MP3 after lower-casing. With numbers it would be 000001_JVX_b.mp3 and
                  // go through. The listing finds the entry first, so the text shows the person's
                  // spelling and not the planned name.
                  t.temp_.write_file("USB/B.MP3", "theirs");
                  r.folder_name = "";
                  r.numbered_names = false;
                },
                [](const PrepareCopyTest&) {
                  return std::string("目标中已有同名文件或目录（忽略大小写），不会覆盖：B.MP3");
                }},
        Refusal{"TrackOutsideTheSource",
                [](PrepareCopyTest& t, PrepareRequest& r) {
                  t.temp_.make_dir("Other");
                  t.temp_.write_file("Other/x.mp3", "x");
                  // Added as the third track, after two that pass. Planning covers every track
                  // before anything is created, so a bad last track still leaves the target
                  // untouched.
                  r.track_paths.push_back(t.at("Other/x.mp3"));
                },
                [](const PrepareCopyTest&) {
                  return std::string("音频路径不属于明确选择的来源文件夹。");
                }},
        Refusal{"LinkedFolderOnTheTracksPath",
                [](PrepareCopyTest& t, PrepareRequest& r) {
                  t.temp_.make_symlink(t.at("Music/Album"), "Music/Linked");
                  // The link is in the middle of the path and the track behind it is a real file.
                  // The text names the linked folder, the component that was refused, and not the
                  // track.
                  r.track_paths = {t.at("Music/Linked/b.mp3")};
                },
                [](const PrepareCopyTest& t) {
                  return "为保护文件，不使用符号链接：" + t.at("Music/Linked");
                }},
        Refusal{"TrackIsALink",
                [](PrepareCopyTest& t, PrepareRequest& r) {
                  t.temp_.make_symlink(t.at("Music/a.mp3"), "Music/l.mp3");
                  r.track_paths.push_back(t.at("Music/l.mp3"));
                },
                [](const PrepareCopyTest& t) {
                  return "为保护文件，不使用符号链接：" + t.at("Music/l.mp3");
                }},
        Refusal{"MacResourceFork",
                [](PrepareCopyTest& t, PrepareRequest& r) {
                  t.temp_.write_file("Music/._a.mp3", "fork");
                  // The name ends in .mp3 and so gets past the audio test; it is the leading "._"
                  // that refuses it, with a text of its own.
                  r.track_paths.push_back(t.at("Music/._a.mp3"));
                },
                [](const PrepareCopyTest&) { return std::string("不能复制 macOS 资源元数据文件。"); }},
        Refusal{"NotAudio",
                [](PrepareCopyTest& t, PrepareRequest& r) {
                  t.temp_.write_file("Music/notes.txt", "n");
                  r.track_paths.push_back(t.at("Music/notes.txt"));
                },
                [](const PrepareCopyTest& t) {
                  return "不是来源文件夹内的受支持音频：" + t.at("Music/notes.txt");
                }},
        Refusal{"BackslashInANameOfTheRelativePath",
                [](PrepareCopyTest& t, PrepareRequest& r) {
                  // The doubled backslash is one character in the name. No stored relative path
                  // can be made from such a name, as the backslash is the separator there, and the
                  // refusal shares its text with files that are not audio.
                  t.temp_.write_file("Music/a\\b.mp3", "n");
                  r.track_paths.push_back(t.at("Music/a\\b.mp3"));
                },
                [](const PrepareCopyTest& t) {
                  return "不是来源文件夹内的受支持音频：" + t.at("Music/a\\b.mp3");
                }},
        Refusal{"FolderThatLooksLikeAudio",
                [](PrepareCopyTest& t, PrepareRequest& r) {
                  t.temp_.make_dir("Music/folder.mp3");
                  // A folder with an audio extension passes each test on the name. It is only
                  // refused when the plan opens it as a regular file to read its size, hence the
                  // different text.
                  r.track_paths.push_back(t.at("Music/folder.mp3"));
                },
                [](const PrepareCopyTest& t) {
                  return "不是普通文件：" + t.at("Music/folder.mp3");
                }},
        Refusal{"MissingTrack",
                [](PrepareCopyTest& t, PrepareRequest& r) {
                  r.track_paths.push_back(t.at("Music/gone.mp3"));
                },
                [](const PrepareCopyTest& t) { return missing_text(t, "Music/gone.mp3"); }},
        Refusal{"SameTrackTwiceInAnotherSpelling",
                [](PrepareCopyTest& t, PrepareRequest& r) {
                  // "./" and the doubled slash vanish in the canonical path, so the set of planned
                  // sources finds it already there before the file is opened. The text gives only
                  // the file name.
                  r.track_paths.push_back(t.at("Music/./Album//b.mp3"));
                },
                [](const PrepareCopyTest&) { return std::string("同一首音频被重复选择：b.mp3"); }},
        Refusal{"SameFileUnderASecondName",
                [](PrepareCopyTest& t, PrepareRequest& r) {
                  // What a case-blind volume does with "B.mp3" for "b.mp3":
                  // another path text, the same file.
                  ASSERT_EQ(::link(t.at("Music/Album/b.mp3").c_str(),
                                   t.at("Music/Album/b2.mp3").c_str()),
                            0);
                  // The canonical paths differ, so the first duplicate test lets it through. The
                  // second compares device and inode, which a hard link shares with its first
                  // name, and reports the name that came second.
                  r.track_paths.push_back(t.at("Music/Album/b2.mp3"));
                },
                [](const PrepareCopyTest&) { return std::string("同一首音频被重复选择：b2.mp3"); }},
        Refusal{"FlattenedNamesEqualIgnoringCase",
                [](PrepareCopyTest& t, PrepareRequest& r) {
                  t.temp_.make_dir("Music/A");
                  t.temp_.make_dir("Music/B");
                  t.temp_.write_file("Music/A/song.mp3", "1");
                  t.temp_.write_file("Music/B/Song.MP3", "2");
                  r.track_paths = {t.at("Music/A/song.mp3"), t.at("Music/B/Song.MP3")};
                  // Without numbers the outputs are song.mp3 and Song.mp3, equal once lower-cased
                  // and so unable to share a folder that ignores case. The text shows Song.mp3,
                  // not Song.MP3, because the extension is adjusted before the names are compared.
                  // With numbers they would differ in their prefix.
                  r.numbered_names = false;
                },
                [](const PrepareCopyTest&) {
                  return std::string(
                      "展平后的文件名重复：Song.mp3。请启用数字前缀或调整来源文件名。");
                }},
        Refusal{"TooLittleFreeSpace",
                [](PrepareCopyTest& t, PrepareRequest&) {
                  // One byte short of the need: 301,000 for the files, 2 × 65,536 = 131,072 for
                  // the two of them and 1,048,576 overall make 1,480,648. The exact amount is
                  // shown to pass in a later test.
                  t.fs_.set_available_bytes(301'000 + 2 * 65'536 + 1'048'576 - 1);
                },
                [](const PrepareCopyTest&) {
                  return std::string(
                      "目标可用空间不足：需要至少 1480648 字节（含保留空间），当前 1480647 字节。");
                }},
        Refusal{"FreeSpaceUnknown",
                [](PrepareCopyTest& t, PrepareRequest&) {
                  // A failed query refuses the copy. This is not the same as a volume that answers
                  // but reports no size, which goes ahead.
                  t.fs_.fail_call(Op::kAvailableBytes, 1, EIO);
                },
                [](const PrepareCopyTest&) {
                  return "无法确认目标可用空间：" + platform::system_error_text(EIO);
                }},
        Refusal{"NoTracks", [](PrepareCopyTest&, PrepareRequest& r) { r.track_paths.clear(); },
                [](const PrepareCopyTest&) { return std::string("请至少选择一首音频。"); }},
        Refusal{"MoreThan100000Tracks",
                [](PrepareCopyTest& t, PrepareRequest& r) {
                  // The same track over and over would also be a duplicate, but the count is
                  // tested before planning starts, so the text about the limit is the one that
                  // appears.
                  r.track_paths.assign(100'001, t.at("Music/a.mp3"));
                },
                [](const PrepareCopyTest&) {
                  return std::string("每次最多准备 100,000 首音频。");
                }},
        Refusal{"NewFolderInsideTheSource",
                [](PrepareCopyTest& t, PrepareRequest& r) { r.target_path = t.at("Music"); },
                [](const PrepareCopyTest&) {
                  return std::string(
                      "新输出文件夹与来源文件夹不能互相包含；请选择来源以外的目标位置。");
                }},
        Refusal{"TargetIsTheSourceWithoutFolderName",
                [](PrepareCopyTest& t, PrepareRequest& r) {
                  r.target_path = t.at("Music");
                  r.folder_name = "";
                },
                [](const PrepareCopyTest&) {
                  return std::string(
                      "新输出文件夹与来源文件夹不能互相包含；请选择来源以外的目标位置。");
                }},
        Refusal{"TargetContainsTheSourceWithoutFolderName",
                [](PrepareCopyTest& t, PrepareRequest& r) {
                  // Without a folder name the output is the temporary folder itself, which holds
                  // Music, so the source would lie inside the output. With a folder name the same
                  // target would be accepted, since a new folder beside Music contains neither.
                  r.target_path = t.at("");
                  r.folder_name = "";
                },
                [](const PrepareCopyTest&) {
                  return std::string(
                      "新输出文件夹与来源文件夹不能互相包含；请选择来源以外的目标位置。");
                }},
        Refusal{"InvalidFolderName",
                [](PrepareCopyTest&, PrepareRequest& r) { r.folder_name = "Music."; },
                [](const PrepareCopyTest&) {
                  // Compares with what the name rules say themselves. The case checks that their
                  // error is passed on unchanged; the wording is not held here.
                  return paths::validate_folder_name("Music.").error().message;
                }},
        Refusal{"SourceIsAFile",
                [](PrepareCopyTest& t, PrepareRequest& r) { r.source_root = t.at("Music/a.mp3"); },
                [](const PrepareCopyTest& t) { return "请选择文件夹：" + t.at("Music/a.mp3"); }},
        Refusal{"TargetMissing",
                [](PrepareCopyTest& t, PrepareRequest& r) { r.target_path = t.at("Stick"); },
                [](const PrepareCopyTest& t) { return missing_text(t, "Stick"); }},
        Refusal{"CancelledBeforeTheStart",
                [](PrepareCopyTest& t, PrepareRequest&) { t.cancel_ = true; },
                [](const PrepareCopyTest&) { return std::string("操作已取消。"); }},
        Refusal{"CancelledWhilePlanning",
                [](PrepareCopyTest& t, PrepareRequest&) {
                  // The first track's file is opened for its size; the
                  // flag is seen at the next track.
                  t.fs_.cancel_at(t.cancel_, Op::kOpenFileAt, 1);
                },
                [](const PrepareCopyTest&) { return std::string("操作已取消。"); }}),
    [](const auto& info) { return std::string(info.param.label); });

// A drive chosen from the list is written to only while it is the volume
// under the target: another one there is refused before anything is made.
TEST_F(PrepareCopyTest, ADriveChosenAsTheTargetIsWrittenOnlyWhileItIsTheVolumeThere) {
  // Two runs with one request. The first names a drive whose second and third values differ from
  // what the volume list reports, while file system and size agree; the second names the volume as
  // listed. As the first creates nothing, the second can use the same folder name.
  PrepareRequest r = request();
  // What the volume list says of the target's volume: no identity, no label,
  // exFAT, no size.
  r.target_volume = drives::ChosenVolume{std::nullopt, "6FE1-BF97", "STICK", "exFAT", 0};
  const TreeSnapshot before = snapshot(at(""));
  Result<CopyResult> other = run(r);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "目标位置已不在所选设备上，未写入任何内容：" + at("USB"));
  EXPECT_EQ(snapshot(at("")), before);
  EXPECT_EQ(fs_.calls(Op::kMakeDirectoryAt) + fs_.calls(Op::kCreateFileAt), 0u);

  r.target_volume = drives::ChosenVolume{std::nullopt, std::nullopt, "", "exFAT", 0};
  Result<CopyResult> same = run(r);
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(manifest("USB/Out/USB-Velmarine-manifest.json")["status"], "complete");
}

// Which failures give the folder they concern, beside their text: the
// output folder once it exists (made by this copy, or found under the new
// folder's name), in the form of outputPath; none where nothing was left.
struct FolderCase {
  const char* label;
  std::function<void(PrepareCopyTest&, PrepareRequest&)> arrange;
  // Relative to the temporary folder; nullopt: the failure gives none.
  std::optional<std::string> folder;
  friend std::ostream& operator<<(std::ostream& os, const FolderCase& c) { return os << c.label; }
};

class PrepareCopyFailureFolder : public PrepareCopyTest, public testing::WithParamInterface<FolderCase> {};

// Calls prepare_copy directly, as the folder is lost once the outcome is turned into a plain
// Result.
TEST_P(PrepareCopyFailureFolder, GivesTheFolderItLeftOrFound) {
  PrepareRequest r = request();
  GetParam().arrange(*this, r);
  CopyOutcome<CopyResult> result = prepare_copy(fs_, volumes_, clock_, std::move(r), cancel_, events_);
  ASSERT_FALSE(result);
  const std::optional<std::string> expected =
      GetParam().folder ? std::optional<std::string>(at(*GetParam().folder)) : std::nullopt;
  // Compares optionals, so a folder given where none is expected fails just like a missing or
  // different one.
  EXPECT_EQ(result.error().folder, expected) << result.error().message;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrepareCopyFailureFolder,
    testing::Values(
        FolderCase{"NewFolderNameTaken", [](PrepareCopyTest& t, PrepareRequest&) { t.temp_.make_dir("USB/Out"); },
                   "USB/Out"},
        FolderCase{"NewFolderNameTakenByAFile",
                   [](PrepareCopyTest& t, PrepareRequest&) { t.temp_.write_file("USB/Out", "f"); }, "USB/Out"},
        FolderCase{"FolderAppearedJustBeforeItWasMade",
                   [](PrepareCopyTest& t, PrepareRequest&) {
                     // Runs between the lookup that found the name free and the call that makes
                     // the folder. The creation then fails with EEXIST, and the folder is reported
                     // although this copy did not make it, because it does exist under the
                     // requested name.
                     t.fs_.before_call(Op::kMakeDirectoryAt, 1, [&t](const Call&) { t.temp_.make_dir("USB/Out"); });
                   },
                   "USB/Out"},
        FolderCase{"NameCheckFailedInTheNewFolder",
                   [](PrepareCopyTest& t, PrepareRequest&) { t.fs_.fail_call(Op::kListDirectory, 1, EIO); },
                   "USB/Out"},
        FolderCase{"CancelledBeforeTheManifest",
                   [](PrepareCopyTest& t, PrepareRequest&) { t.fs_.cancel_at(t.cancel_, Op::kListDirectory, 1); },
                   "USB/Out"},
        FolderCase{"CopyFailed", [](PrepareCopyTest& t, PrepareRequest&) { t.fs_.fail_call(Op::kRead, 1, EIO); },
                   "USB/Out"},
        FolderCase{"CopyFailedStraightIntoTheTarget",
                   [](PrepareCopyTest& t, PrepareRequest& r) {
                     // Nothing was newly made, yet the manifest and perhaps part of a track are in
                     // the chosen folder by now, so the failure carries the target, in the form
                     // with a trailing slash.
                     r.folder_name = "";
                     t.fs_.fail_call(Op::kRead, 1, EIO);
                   },
                   "USB/"},
        FolderCase{"CancelledAfterTheLastFile",
                   [](PrepareCopyTest& t, PrepareRequest&) { t.fs_.cancel_at(t.cancel_, Op::kSync, 5); }, "USB/Out"},
        FolderCase{"FinalManifestNotFlushed",
                   [](PrepareCopyTest& t, PrepareRequest&) { t.fs_.fail_call(Op::kSync, 6, EIO); }, "USB/Out"},
        FolderCase{"FolderCouldNotBeMade",
                   [](PrepareCopyTest& t, PrepareRequest&) { t.fs_.fail_call(Op::kMakeDirectoryAt, 1, EACCES); },
                   std::nullopt},
        FolderCase{"NothingSelected", [](PrepareCopyTest&, PrepareRequest& r) { r.track_paths.clear(); },
                   std::nullopt},
        FolderCase{"NameTakenStraightInTheTarget",
                   [](PrepareCopyTest& t, PrepareRequest& r) {
                     // The clash is found by the name check before the manifest is created.
                     // Without a new folder nothing is left behind at that point, so no folder is
                     // given; the same check failing inside a new folder does give it.
                     t.temp_.write_file("USB/000001_JVX_b.mp3", "theirs");
                     r.folder_name = "";
                   },
                   std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

// The text quotes a long path with its middle left out; the folder is given
// whole, so that the page can still tell which folder it was.
TEST_F(PrepareCopyTest, ATakenFolderUnderALongPathIsGivenWholeBesideTheShortenedText) {
  // Six levels of 200 characters each add 1,206 characters with their slashes. Each name stays
  // below the usual limit of 255 bytes, so the folders can be made, while the whole path is long
  // enough for the quoted form to drop its middle.
  std::string relative = "USB";
  for (int level = 0; level < 6; ++level) relative += "/" + std::string(200, static_cast<char>('a' + level));
  temp_.make_dir(relative + "/Out");
  PrepareRequest r = request();
  r.target_path = at(relative);
  CopyOutcome<CopyResult> result = prepare_copy(fs_, volumes_, clock_, std::move(r), cancel_, events_);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message, testing::HasSubstr("…"));
  EXPECT_THAT(result.error().message, testing::Not(testing::HasSubstr(at(relative + "/Out"))));
  EXPECT_EQ(result.error().folder, at(relative + "/Out"));
}

// A volume that reports no size at all (fusefat) has unknown free space,
// not none: the copy goes ahead.
TEST_F(PrepareCopyTest, AVolumeThatReportsNoSizeIsNotRefusedAsFull) {
  // This value stands for "no size reported" and leaves out the free-space check altogether. A
  // reported 0 is different: it is an amount, and it is refused as too little.
  fs_.set_available_bytes(platform::kUnknownAvailableBytes);
  Result<CopyResult> result = run(request());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(manifest("USB/Out/USB-Velmarine-manifest.json")["status"], "complete");
}

// How a copy straight into the chosen folder ends.
struct EndingCase {
  const char* label;
  // Takes only the fixture, since the request is the same for each ending: the default tracks,
  // numbered, without a folder name.
  std::function<void(PrepareCopyTest&)> arrange;
  // The manifest's status afterwards; "" where none was written.
  const char* status;
  friend std::ostream& operator<<(std::ostream& os, const EndingCase& c) { return os << c.label; }
};

class PrepareCopyEnding : public PrepareCopyTest, public testing::WithParamInterface<EndingCase> {};

// Straight into the person's folder, whatever the ending, the manifest's
// temporary file never stays beside their files.
TEST_P(PrepareCopyEnding, StraightIntoTheFolderLeavesNoTemporaryFile) {
  GetParam().arrange(*this);
  PrepareRequest r = request();
  r.folder_name = "";
  Result<CopyResult> result = run(r);
  // Only "complete" goes with a success. A failed, cancelled or incomplete manifest, or none at
  // all, must come with an error.
  EXPECT_EQ(result.has_value(), std::string_view(GetParam().status) == "complete")
      << (result ? "" : result.error().message);
  std::vector<std::string> manifests;
  for (const std::string& name : temp_.list("USB")) {
    EXPECT_FALSE(name.ends_with(".temp")) << name << " was left";
    // The trailing dash is part of the pattern: manifests written into a chosen folder go on with
    // time and process id after it.
    if (name.starts_with("USB-Velmarine-manifest-")) manifests.push_back(name);
  }
  EXPECT_EQ(temp_.read_file("USB/keep.txt"), "the person's file");
  if (std::string_view(GetParam().status).empty()) {
    EXPECT_THAT(manifests, testing::IsEmpty());
  } else {
    // One manifest and no more: the rewrites replace it in place and leave no older version beside
    // it.
    ASSERT_EQ(manifests.size(), 1u);
    EXPECT_EQ(manifest("USB/" + manifests[0])["status"], GetParam().status);
  }
}

// Creations through the layer: the first version (1), the spare (2), the
// first track (3), the spare after its rewrite (4), the second track (5).
INSTANTIATE_TEST_SUITE_P(
    Endings, PrepareCopyEnding,
    testing::Values(
        EndingCase{"success", [](PrepareCopyTest&) {}, "complete"},
        EndingCase{"failure", [](PrepareCopyTest& t) { t.fs_.fail_call(Op::kCreateFileAt, 5, EIO); },
                   "failed"},
        EndingCase{"cancel", [](PrepareCopyTest& t) { t.fs_.cancel_at(t.cancel_, Op::kCreateFileAt, 5); },
                   "cancelled"},
        // The device fills up at the second track, and the outcome finds no
        // room either: the version before stays.
        EndingCase{"failure_whose_outcome_cannot_be_written",
                   [](PrepareCopyTest& t) {
                     // Refusing to set room aside makes the spare's room get written instead.
                     // Then, just before the second track is created, each later write is made to
                     // fail, counted from the writes made so far. The track fails and so does the
                     // rewrite with the outcome, leaving the version that says "incomplete".
                     t.fs_.fail_call(Op::kReserveSpace, 1, EOPNOTSUPP, platform::test_support::Repeat::kFromThenOn);
                     t.fs_.before_call(Op::kCreateFileAt, 5, [&t](const Call&) {
                       t.fs_.fail_call(Op::kWriteAll, t.fs_.calls(Op::kWriteAll) + 1, ENOSPC,
                                       platform::test_support::Repeat::kFromThenOn);
                     });
                   },
                   "incomplete"},
        EndingCase{"first_version_cannot_be_written",
                   [](PrepareCopyTest& t) { t.fs_.fail_call(Op::kWriteAll, 1, ENOSPC); }, ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(PrepareCopyTest, ExactlyTheNeededFreeSpacePassesAnd100000TracksPassTheCount) {
  // Exactly 1,480,648 bytes, one more than the refused case: the check is "less than needed", so
  // equality is enough.
  fs_.set_available_bytes(301'000 + 2 * 65'536 + 1'048'576);
  Result<CopyResult> result = run(request());
  ASSERT_TRUE(result) << result.error().message;

  // 100,000 tracks get past the count; the first missing one then stops
  // the plan.
  PrepareRequest r = request();
  // The first run left USB/Out behind, and an existing folder would be refused before the tracks
  // are looked at.
  r.folder_name = "Many";
  r.track_paths.assign(100'000, at("Music/gone.mp3"));
  Result<CopyResult> many = run(r);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message, missing_text(*this, "Music/gone.mp3"));
}

struct SpaceArithmetic {
  const char* label;
  // `total` is the bytes of the files alone; the reserve is added by the function from the count.
  std::uint64_t available, total, count;
  const char* expected;  // "" passes
  friend std::ostream& operator<<(std::ostream& os, const SpaceArithmetic& c) {
    return os << c.label;
  }
};

class FreeSpaceArithmetic : public testing::TestWithParam<SpaceArithmetic> {};

TEST_P(FreeSpaceArithmetic, ReservesPerFileAndOverallAndRefusesOverflow) {
  const SpaceArithmetic& c = GetParam();
  Result<void> checked = check_free_space(c.available, c.total, c.count);
  if (std::string_view(c.expected).empty()) {
    EXPECT_TRUE(checked) << checked.error().message;
  } else {
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, c.expected);
  }
}

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// One file reserves 65,536 + 1,048,576 = 1,114,112 bytes, even when it is empty. The largest count
// is 2^48 - 17, whose reserve is 2^64 - 65,536; one file more makes it 2^64, which no longer fits.
// In the last two cases total plus reserve comes to 2^64, which overflows, and to 2^64 - 1, which
// just fits and equals what is available.
INSTANTIATE_TEST_SUITE_P(
    Cases, FreeSpaceArithmetic,
    testing::Values(
        SpaceArithmetic{"ZeroByteFileNeedsItsReserve", 1'114'111, 0, 1,
                        "目标可用空间不足：需要至少 1114112 字节（含保留空间），当前 1114111 字节。"},
        SpaceArithmetic{"LargestFileCountThatFits", kMax, 0, 281'474'976'710'639, ""},
        SpaceArithmetic{"OneFileMoreOverflows", kMax, 0, 281'474'976'710'640, "容量计算溢出。"},
        SpaceArithmetic{"TotalPlusReserveOverflows", kMax, kMax - 1'114'111, 1, "容量计算溢出。"},
        SpaceArithmetic{"TotalPlusReserveJustFits", kMax, kMax - 1'114'112, 1, ""}),
    [](const auto& info) { return std::string(info.param.label); });

// The FAT32 limit as the plan applies it, for the names the volume layer
// reports. A file that passes goes on to the free-space check, which is
// made to fail so that nothing of 4 GiB is ever copied.
struct Fat32Case {
  const char* label;
  // Empty means that no volume is mounted in the list, so the plan gets no file-system name and
  // applies no limit.
  std::optional<std::string> file_system;
  std::uint64_t size;
  bool refused;
  friend std::ostream& operator<<(std::ostream& os, const Fat32Case& c) { return os << c.label; }
};

class PrepareCopyFat32 : public PrepareCopyTest, public testing::WithParamInterface<Fat32Case> {};

TEST_P(PrepareCopyFat32, RefusesFilesOfFourGiBOrMoreOnlyForFat32) {
  const Fat32Case& c = GetParam();
  FakeVolumes volumes;
  if (c.file_system) volumes.mount(at("USB"), *c.file_system);
  make_sparse(at("Music/big.flac"), c.size);
  // Zero bytes available stops each case that gets past the size limit at the next check. Both
  // groups therefore fail, and only the text tells whether the limit was applied.
  fs_.set_available_bytes(0);
  const TreeSnapshot before = snapshot(at(""));

  Result<CopyResult> result = prepare_copy(
      fs_, volumes, clock_, {at("Music"), at("USB"), "Out", {at("Music/big.flac")}, true}, cancel_,
      events_);
  ASSERT_FALSE(result);
  if (c.refused) {
    EXPECT_EQ(result.error().message, "big.flac 达到或超过 4 GiB，不能写入 FAT32。请选择 exFAT 目标。");
  } else {
    EXPECT_THAT(result.error().message, testing::StartsWith("目标可用空间不足："));
  }
  EXPECT_EQ(snapshot(at("")), before);
}

// The limit starts at 2^32 itself: 4,294,967,296 is refused and one byte less passes. The name is
// compared without regard to ASCII case, and "vfat" counts as FAT32 too.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrepareCopyFat32,
    testing::Values(Fat32Case{"Fat32AtFourGiB", "FAT32", kFourGiB, true},
                    Fat32Case{"Fat32JustBelow", "FAT32", kFourGiB - 1, false},
                    Fat32Case{"KernelNameVfat", "vfat", kFourGiB, true},
                    Fat32Case{"LowerCaseFat32", "fat32", kFourGiB + 1, true},
                    Fat32Case{"ExFatHasNoLimit", "exFAT", kFourGiB, false},
                    Fat32Case{"UnknownFileSystemHasNoLimit", std::nullopt, kFourGiB, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(PrepareCopyTest, AFolderThatAppearsBeforeItIsMadeIsNeverReused) {
  // The person's folder comes into being after the name was found free. Creating the folder must
  // fail on it instead of going on inside, or the copies would land among files that are not the
  // copy's.
  fs_.before_call(Op::kMakeDirectoryAt, 1, [&](const Call&) {
    temp_.make_dir("USB/Out");
    temp_.write_file("USB/Out/theirs.mp3", "theirs");
  });
  Result<CopyResult> result = run(request());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "无法创建新目标文件夹（不会复用已有目录）：" + platform::system_error_text(EEXIST));
  EXPECT_THAT(temp_.list("USB/Out"), ElementsAre("theirs.mp3"));
}

// After the new folder is made, every way out names it.
TEST_F(PrepareCopyTest, AFailedNameCheckInTheNewFolderNamesTheFolderLeftBehind) {
  // The first listing is the name check in the folder that was just made. The folder is not
  // removed again, so the text has two parts, the cause and the folder left.
  fs_.fail_call(Op::kListDirectory, 1, EIO);
  Result<CopyResult> result = run(request());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "无法检查目标已有文件：" + platform::system_error_text(EIO) +
                                        "；未完成目录：" + at("USB/Out"));
  EXPECT_THAT(temp_.list("USB/Out"), ElementsAre());
}

TEST_F(PrepareCopyTest, ACancelBeforeTheManifestNamesTheEmptyNewFolder) {
  // The flag is raised during the name check, and the check after it sees the cancel. No manifest
  // exists yet that could record it, so the text is the only trace.
  fs_.cancel_at(cancel_, Op::kListDirectory, 1);
  Result<CopyResult> result = run(request());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "操作已取消。未完成目录已保留：" + at("USB/Out"));
  EXPECT_THAT(temp_.list("USB/Out"), ElementsAre());
}

TEST_F(PrepareCopyTest, ACancelAtABlockKeepsFinishedCopiesAndMarksTheManifestCancelled) {
  temp_.write_file("Music/c.mp3", pattern_bytes(300'000, 'c'));
  PrepareRequest r = request();
  r.track_paths = {at("Music/Album/b.mp3"), at("Music/c.mp3"), at("Music/a.mp3")};
  // Reads of b: 1-3 (source), 4-6 (check); c's second block is read 8.
  fs_.cancel_at(cancel_, Op::kRead, 8);

  Result<CopyResult> result = run(r);
  ASSERT_FALSE(result);
  // The cancel text ends in a full stop, so the part about the folder follows directly. A cause
  // without one, as in the source-change test, is joined with "；".
  EXPECT_EQ(result.error().message,
            "操作已取消。未完成目录已保留（不会自动删除文件）：" + at("USB/Out"));
  const Json m = manifest("USB/Out/USB-Velmarine-manifest.json");
  EXPECT_EQ(m["status"], "cancelled");
  EXPECT_EQ(m["verified"], false);
  EXPECT_EQ(m["error"], "操作已取消。");
  // Only b.mp3 was read back and verified, so it alone is listed. The unfinished c.mp3 is on the
  // disk but not in the manifest, which is how a partial copy can be told from a whole one.
  ASSERT_EQ(m["files"].size(), 1u);
  EXPECT_EQ(m["files"][0]["outputFile"], "000001_JVX_b.mp3");
  EXPECT_EQ(temp_.read_file("USB/Out/000001_JVX_b.mp3"), pattern_bytes(300'000, 'b'));
  EXPECT_TRUE(temp_.exists("USB/Out/000002_JVX_c.mp3")) << "the file in progress stays";
  EXPECT_FALSE(temp_.exists("USB/Out/000003_JVX_a.mp3"));
  EXPECT_EQ(temp_.read_file("Music/c.mp3"), pattern_bytes(300'000, 'c'));
}

TEST_F(PrepareCopyTest, ACancelAfterTheLastFileLeavesEveryFileAndACancelledManifest) {
  // Syncs: the new manifest (1), then per file the copy and the manifest;
  // the fifth is the manifest rewrite after the last file.
  fs_.cancel_at(cancel_, Op::kSync, 5);
  Result<CopyResult> result = run(request());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "操作已取消。未完成目录已保留：" + at("USB/Out"));
  const Json m = manifest("USB/Out/USB-Velmarine-manifest.json");
  // Both files are whole and listed, yet the status and the missing `verified` follow the flag,
  // which is looked at once more after the copy loop. The text is the shorter one for a cancel
  // after the copies, not the one for a loop that stopped.
  EXPECT_EQ(m["status"], "cancelled");
  EXPECT_EQ(m["verified"], false);
  EXPECT_EQ(m["error"], "操作已取消。");
  EXPECT_EQ(m["files"].size(), 2u);
}

struct SourceChange {
  const char* label;
  // Gets the path of b.mp3 and changes the file while its copy is under way, after the first block
  // has been read.
  std::function<void(const std::string& path)> change;
  const char* error;
  friend std::ostream& operator<<(std::ostream& os, const SourceChange& c) { return os << c.label; }
};

class PrepareCopySourceChange : public PrepareCopyTest,
                                public testing::WithParamInterface<SourceChange> {};

TEST_P(PrepareCopySourceChange, FailsTheRunAndRecordsTheTextInTheManifest) {
  const std::string path = at("Music/Album/b.mp3");
  // Just before b's second block is read.
  fs_.before_call(Op::kRead, 2, [&](const Call&) { GetParam().change(path); });

  Result<CopyResult> result = run(request());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, std::string(GetParam().error) +
                                        "；未完成目录已保留（不会自动删除文件）：" + at("USB/Out"));
  const Json m = manifest("USB/Out/USB-Velmarine-manifest.json");
  EXPECT_EQ(m["status"], "failed");
  // The manifest takes the cause alone. The part about the folder that stays is added only to the
  // returned text, so the two must be compared separately.
  EXPECT_EQ(m["error"], GetParam().error);
  EXPECT_EQ(m["files"].size(), 0u);
  EXPECT_FALSE(temp_.exists("USB/Out/000002_JVX_a.mp3")) << "the run ends at the first failure";
}

// The two cases are told apart by different checks. Appending makes the file longer than the
// planned size; moving the time back by an hour leaves size and content as they were, so only the
// modification time recorded in the plan gives it away.
INSTANTIATE_TEST_SUITE_P(
    Changes, PrepareCopySourceChange,
    testing::Values(
        SourceChange{"Grown",
                     [](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; },
                     "来源文件在复制期间变大：Album\\b.mp3"},
        SourceChange{"TimeChanged",
                     [](const std::string& p) {
                       stdfs::last_write_time(p, stdfs::last_write_time(p) -
                                                     std::chrono::hours(1));
                     },
                     "来源文件在复制期间发生变化：Album\\b.mp3"}),
    [](const auto& info) { return std::string(info.param.label); });

// How the outcome is worded when a manifest rewrite fails too.
TEST_F(PrepareCopyTest, AFailedCopyWhoseManifestAlsoFailsSaysBoth) {
  // The read error stays the first thing said, followed by the folder and then by the manifest's
  // own failure. The full disk must not hide why the copy stopped.
  fs_.fail_call(Op::kRead, 1, EIO);
  // Writes: the first manifest, then the outcome.
  fs_.fail_call(Op::kWriteAll, 2, ENOSPC);
  Result<CopyResult> result = run(request());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "读取 Album\\b.mp3 失败：" + platform::system_error_text(EIO) +
                "；未完成目录已保留（不会自动删除文件）：" + at("USB/Out") +
                "；状态清单也未能保存：写入 USB-Velmarine-manifest.json 失败：磁盘已满：" +
                platform::system_error_text(ENOSPC));
}

TEST_F(PrepareCopyTest, AFinalManifestThatCannotBeFlushedMeansTheOutputIsNotComplete) {
  // Syncs: manifest (1), b (2), manifest (3), a (4), manifest (5), final (6).
  fs_.fail_call(Op::kSync, 6, EIO);
  // Both tracks are copied and verified by then, but without a flushed final manifest the run
  // cannot be reported as done. The text therefore says that the output does not count as
  // complete.
  Result<CopyResult> result = run(request());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "无法将清单写入磁盘：" + platform::system_error_text(EIO) +
                                        "；输出不能视为完成：" + at("USB/Out"));
}

TEST_F(PrepareCopyTest, AManifestThatCannotBeCreatedNamesTheFolder) {
  // The first file created is the manifest's temporary, before any track, so that name appears in
  // the text. The failure leaves the new folder empty but in place.
  fs_.fail_call(Op::kCreateFileAt, 1, EACCES);
  Result<CopyResult> result = run(request());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "无法新建文件 " + at("USB/Out/USB-Velmarine-manifest.temp") + "（不会覆盖已有文件）：" +
                platform::system_error_text(EACCES) + "；未完成目录：" + at("USB/Out"));
  EXPECT_THAT(temp_.list("USB/Out"), ElementsAre());
}

// The copy run with a crash after its k-th mutating call, for k = 1, 2, ...
// until it finishes. After each crash: nothing that was there before has
// changed, everything new lies in the output, and every copy holds a prefix
// of its source's bytes (whole and verified when the manifest lists it).
struct CrashCase {
  const char* label;
  const char* folder_name;
  friend std::ostream& operator<<(std::ostream& os, const CrashCase& c) { return os << c.label; }
};

// Not built on PrepareCopyTest, because each round of the loop needs its own fresh folder and
// fault layer.
class PrepareCopyCrashLoop : public testing::TestWithParam<CrashCase> {};

TEST_P(PrepareCopyCrashLoop, NeverChangesAnythingButTheNewOutput) {
  const std::string folder_name = GetParam().folder_name;
  // The sizes give a copy of several blocks, one of a single short block and one without content.
  // Keyed by output name, which equals the source name here because numbering is off.
  const std::map<std::string, std::string> sources = {
      {"b.mp3", pattern_bytes(300'000, 'b')}, {"a.mp3", pattern_bytes(10, 'a')}, {"e.mp3", ""}};
  platform::FileSystem& real = platform::real_file_system();
  FixedClock clock(vm::Uint128(1'700'000'000'000'000'000ULL));
  NullEventSink events;
  CancelFlag cancel{false};

  std::uint64_t k = 1;
  // The bound only keeps a run that never succeeds from looping for ever; the loop normally ends
  // at the break after the first success.
  for (; k < 500; ++k) {
    SCOPED_TRACE("crash after mutating call " + std::to_string(k));
    TempDir temp;
    temp.make_dir("Music/Album");
    temp.make_dir("USB");
    temp.write_file("USB/keep.txt", "the person's file");
    temp.write_file("Music/Album/b.mp3", sources.at("b.mp3"));
    temp.write_file("Music/a.mp3", sources.at("a.mp3"));
    temp.write_file("Music/e.mp3", sources.at("e.mp3"));
    const PrepareRequest request{temp.path("Music"),
                                 temp.path("USB"),
                                 folder_name,
                                 {temp.path("Music/Album/b.mp3"), temp.path("Music/a.mp3"),
                                  temp.path("Music/e.mp3")},
                                 false};
    FakeVolumes volumes;
    volumes.mount(temp.path(), "exFAT");
    const TreeSnapshot before = snapshot(temp.path());

    FaultInjectingFileSystem fs(real);
    fs.crash_after(k);
    Result<CopyResult> result = prepare_copy(fs, volumes, clock, request, cancel, events);
    // A failure is accepted only if the planned crash caused it. Otherwise a plain refusal would
    // look like a crash, and each round would pass without testing anything.
    if (!result) {
      ASSERT_TRUE(fs.crashed()) << result.error().message;
    }

    const TreeSnapshot after = snapshot(temp.path());
    for (const auto& [key, value] : before) {
      ASSERT_TRUE(after.contains(key)) << key << " went away";
      EXPECT_EQ(after.at(key), value) << key << " changed";
    }
    const std::string output = folder_name.empty() ? "USB/" : "USB/" + folder_name + "/";
    std::optional<std::string> manifest_key;
    std::size_t copies = 0;
    for (const auto& [key, value] : after) {
      // Skips what was there before and the output folder's own entry, whose key lacks the
      // trailing slash. With the chosen folder as output, USB is already among the earlier
      // entries.
      if (before.contains(key) || key + "/" == output) continue;
      ASSERT_TRUE(key.starts_with(output) && key.find('/', output.size()) == std::string::npos)
          << key << " was created outside the output";
      const std::string name = key.substr(output.size());
      // After a crash a temporary of the manifest may remain, which is allowed. Only a name ending
      // in .json is taken as the manifest to be read.
      if (name.starts_with("USB-Velmarine-manifest")) {
        if (name.ends_with(".json")) manifest_key = key;
        continue;
      }
      ASSERT_TRUE(sources.contains(name)) << key;
      // The first five characters of a snapshot value come before the file's bytes and are cut
      // off. An interrupted copy may be short, but the bytes it has must be the first ones of its
      // source, so an empty file passes too.
      EXPECT_TRUE(sources.at(name).starts_with(value.substr(5))) << key << " is no prefix";
      ++copies;
    }
    // The manifest is one complete version whenever it exists, and it lists
    // every copy but at most the one that was in progress.
    if (manifest_key) {
      auto m = read_manifest(temp.path(*manifest_key));
      ASSERT_TRUE(m) << "the manifest is not one complete JSON document";
      for (const Json& f : (*m)["files"]) {
        const std::string name = f["outputFile"];
        EXPECT_EQ(temp.read_file(output + name), sources.at(name));
        EXPECT_EQ(f["sha256"], sha256_hex(sources.at(name)));
      }
      // The manifest is rewritten after each verified track, so a crash between a copy and its
      // rewrite leaves one file unlisted at the most.
      EXPECT_LE(copies, (*m)["files"].size() + 1);
    } else {
      // The first manifest goes into place before the first track is created, so a crash ahead of
      // it can leave no copy.
      EXPECT_EQ(copies, 0u) << "copies exist, but no manifest records them";
    }
    if (result) break;

    // A second run with the plain layer never reuses the folder.
    if (!folder_name.empty() && temp.exists("USB/" + folder_name)) {
      // A crash can leave the folder in any state, even empty. Starting again with the same name
      // must be refused without touching it, so that what the first run left can still be looked
      // at.
      const TreeSnapshot crashed = snapshot(temp.path());
      Result<CopyResult> again = prepare_copy(real, volumes, clock, request, cancel, events);
      ASSERT_FALSE(again);
      EXPECT_THAT(again.error().message, testing::StartsWith("目标已存在，不会覆盖："));
      EXPECT_EQ(snapshot(temp.path()), crashed);
    }
  }
  // If the fault layer counted no calls, the first round would succeed and the loop would prove
  // nothing; this lower bound notices that.
  EXPECT_GT(k, 10u) << "the run made fewer mutating calls than expected";
  EXPECT_LT(k, 500u) << "the run never finished";
}

INSTANTIATE_TEST_SUITE_P(Outputs, PrepareCopyCrashLoop,
                         testing::Values(CrashCase{"NewFolder", "Out"},
                                         CrashCase{"StraightIntoTheTarget", ""}),
                         [](const auto& info) { return std::string(info.param.label); });

// Real FAT32 and exFAT file systems: images mounted through FUSE (fusefat;
// a loop device and exfat-fuse). Each test skips, saying why, where FUSE,
// loop devices or the tools are missing.
class FuseVolumeTest : public testing::Test {
 protected:
  void SetUp() override {
    temp_.make_dir("Music");
    temp_.make_dir("mnt");
    mount_ = temp_.path("mnt");
    image_ = temp_.path("volume.img");
  }

  // GTEST_SKIP only returns from the function it stands in. It works from this helper because the
  // fixtures call it as the last step of their SetUp, and a test skipped there does not run its
  // body. Steps added after the call would still be run on a skip.
  void mount_fat32() {
    fat_.emplace(temp_, MountKind::kFusefat, 64u << 20);
    if (!fat_->unavailable().empty()) GTEST_SKIP() << fat_->unavailable();
    image_ = fat_->image();
  }

  void mount_exfat() {
    exfat_.emplace(temp_, 64u << 20);
    if (auto why = exfat_->prepare()) GTEST_SKIP() << *why;
  }

  Result<CopyResult> run(std::string folder_name, std::vector<std::string> tracks,
                         bool numbered) {
    // Uses the real volume list, so the file-system name comes from the mount itself and the name
    // and size rules are tested with what the system reports.
    return prepare_copy(fs_, platform::real_volume_source(), clock_,
                        {temp_.path("Music"), mount_, std::move(folder_name), std::move(tracks),
                         numbered},
                        cancel_, events_);
  }

  // Declared first and so destroyed last: the mounts below were made with this folder and are gone
  // before it is removed.
  TempDir temp_;
  FaultInjectingFileSystem fs_{platform::real_file_system()};
  std::string mount_;
  std::string image_;
  std::optional<TestMount> fat_;
  std::optional<ExfatVolume> exfat_;
  FixedClock clock_{vm::Uint128(1)};
  CancelFlag cancel_{false};
  NullEventSink events_;
};

class PrepareCopyOnFat32 : public FuseVolumeTest {
 protected:
  void SetUp() override {
    FuseVolumeTest::SetUp();
    mount_fat32();
  }
};

TEST_F(PrepareCopyOnFat32, RefusesAFourGiBTrackBeforeWritingAnything) {
  make_sparse(temp_.path("Music/big.flac"), kFourGiB);
  temp_.write_file("Music/small.mp3", "small");
  // The small track comes first and would be fine by itself; the empty listing at the end shows
  // that it was not copied before the large one was looked at.
  Result<CopyResult> result =
      run("Out", {temp_.path("Music/small.mp3"), temp_.path("Music/big.flac")}, true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "big.flac 达到或超过 4 GiB，不能写入 FAT32。请选择 exFAT 目标。");
  EXPECT_THAT(temp_.list("mnt"), ElementsAre());
}

// Players that play in "write order" follow the directory's own order:
// the manifest's rewrites must leave the tracks' entries in copy order, and
// so must reading each next source ahead while a copy is read back (tracks
// of one block and of several, so that whole blocks are read ahead).
TEST_F(PrepareCopyOnFat32, TheDirectoryKeepsTheTracksInCopyOrder) {
  std::vector<std::string> tracks;
  // Three whole blocks and 11 bytes, so the last read of each long track is a short one.
  const std::size_t blocks = 3 * kCopyBlockBytes + 11;
  for (const auto& [name, size] : std::vector<std::pair<const char*, std::size_t>>{
           {"d.mp3", blocks}, {"b.mp3", blocks}, {"a long name of a track.mp3", 5'000},
           {"c.mp3", blocks}, {"e.mp3", 5'000}}) {
    temp_.write_file(std::string("Music/") + name, pattern_bytes(size, name[0]));
    tracks.push_back(temp_.path(std::string("Music/") + name));
  }
  Result<CopyResult> result = run("Out", tracks, true);
  ASSERT_TRUE(result) << result.error().message;
  // Unmounted first, so that the image holds what was written before its directory is read
  // directly. The mounted folder could not show this, as a listing need not follow the order on
  // the disk.
  ASSERT_TRUE(fat_->unmount());
  EXPECT_THAT(fat_directory_order(image_, "/Out/"),
              testing::Optional(ElementsAre("USB-Velmarine-manifest.json", "000001_JVX_d.mp3",
                                            "000002_JVX_b.mp3", "000003_JVX_a long name of a track.mp3",
                                            "000004_JVX_c.mp3", "000005_JVX_e.mp3")));
}

// The order a player that plays in write order follows, read from the image
// after unmounting: run after run of over a hundred tracks (fusefat scans a
// folder for every name, so more make the test slow), each folder
// holds its manifest ahead of every track, and the tracks in copy order
// (which is not their name order), with nothing left between them. fusefat
// reports no size to statvfs: unknown free space, which refuses nothing.
TEST_F(PrepareCopyOnFat32, RunAfterRunTheImageHoldsTheManifestAndThenTheTracksInCopyOrder) {
  constexpr int kTracks = 120;
  std::vector<std::string> tracks;
  std::vector<std::string> outputs;
  for (int k = 0; k < kTracks; ++k) {
    // As 7 and 120 share no factor, each number from 0 to 119 comes up once: 0, 7, 14 and so on to
    // 119, then 6. The second output is thus 000002_JVX_track 007.mp3.
    const int i = (k * 7) % kTracks;  // copy order differs from name order
    const std::string name = fmt::format("track {:03}.mp3", i);
    temp_.write_file("Music/" + name, pattern_bytes(300 + static_cast<std::size_t>(i) * 11, 'k'));
    tracks.push_back(temp_.path("Music/" + name));
    outputs.push_back(fmt::format("{:06}_JVX_{}", k + 1, name));
  }
  {
    // Released again at once: a folder held on the mount keeps it busy.
    auto mount = platform::test_support::open_directory_path(platform::real_file_system(), mount_);
    ASSERT_TRUE(mount);
    // A failed query turns into 0 here, which is not the value for an unknown size, so an error
    // cannot pass for it.
    EXPECT_EQ(platform::real_file_system().available_bytes(*mount).value_or(0),
              platform::kUnknownAvailableBytes);
  }

  temp_.make_dir("mnt/Mixed");
  temp_.write_file("mnt/Mixed/keep.txt", "the person's file");
  std::vector<std::pair<std::string, std::vector<std::string>>> expected;
  // The empty name is the run straight into the folder Mixed, which already holds a file; the
  // other two make new folders in the root of the volume.
  for (const char* folder : {"Run 1", "Run 2", ""}) {
    SCOPED_TRACE(std::string("folder \"") + folder + "\"");
    Result<CopyResult> result =
        prepare_copy(fs_, platform::real_volume_source(), clock_,
                     {temp_.path("Music"), std::string(folder).empty() ? temp_.path("mnt/Mixed") : mount_,
                      folder, tracks, true},
                     cancel_, events_);
    ASSERT_TRUE(result) << result.error().message;
    std::vector<std::string> entries;
    // The person's file was in the folder before the run, so its entry stays ahead of the manifest
    // and the tracks.
    if (std::string(folder).empty()) entries.push_back("keep.txt");
    // Taken from the result because the manifest's name in the chosen folder cannot be known
    // beforehand.
    entries.push_back(stdfs::path(result->manifest_path).filename().string());
    entries.insert(entries.end(), outputs.begin(), outputs.end());
    expected.emplace_back(std::string(folder).empty() ? "/Mixed/" : "/" + std::string(folder) + "/",
                          std::move(entries));
  }
  ASSERT_TRUE(fat_->unmount());
  for (const auto& [folder, entries] : expected) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(fat_directory_order(image_, folder), entries);
    // The manifest is the second entry in Mixed, after keep.txt, and the first in the other
    // folders.
    auto text = fat_file_bytes(image_, folder + entries[folder == "/Mixed/" ? 1 : 0]);
    ASSERT_TRUE(text);
    const Json json = Json::parse(*text);
    EXPECT_EQ(json["status"], "complete");
    EXPECT_EQ(json["files"].size(), static_cast<std::size_t>(kTracks));
  }
  EXPECT_TRUE(fat_image_checks_clean(image_));
}

// The device fills up just before the 46th of 50 tracks is written
// (another file takes all the room): the manifest still records the
// failure and every track verified before it, and no temporary file stays.
// The spare's room is set aside where the file system can (tmpfs), and
// written where it cannot: tmpfs told that it cannot, and a FAT32 image
// through fusefat, which offers no fallocate (and says EPERM when full).
struct FullDeviceCase {
  const char* label;
  MountKind kind;
  std::uint64_t bytes;
  // False makes the test refuse each attempt to set room aside, so the spare's room has to be
  // written out.
  bool room_set_aside;
  friend std::ostream& operator<<(std::ostream& os, const FullDeviceCase& c) { return os << c.label; }
};

class PrepareCopyOnAFullDevice : public testing::TestWithParam<FullDeviceCase> {
 protected:
  // All tracks together take 50 × 16 KiB = 800 KiB, far less than the smallest device of 8 MiB.
  // The device runs full only when the test fills it.
  static constexpr int kTracks = 50;
  static constexpr std::size_t kTrackBytes = 16 * 1024;

  void SetUp() override {
    device_.emplace(temp_, GetParam().kind, GetParam().bytes);
    if (!device_->unavailable().empty()) GTEST_SKIP() << device_->unavailable();
    temp_.make_dir("Music");
    for (int i = 1; i <= kTracks; ++i) {
      temp_.write_file(fmt::format("Music/track {:02}.mp3", i), pattern_bytes(kTrackBytes, static_cast<char>('a' + i % 20)));
    }
  }

  TempDir temp_;
  std::optional<TestMount> device_;
  FaultInjectingFileSystem fs_{platform::real_file_system()};
  FixedClock clock_{vm::Uint128(1)};
  CancelFlag cancel_{false};
  NullEventSink events_;
};

TEST_P(PrepareCopyOnAFullDevice, TheManifestRecordsTheFailureAndEveryVerifiedTrack) {
  if (!GetParam().room_set_aside) {
    fs_.fail_call(Op::kReserveSpace, 1, EOPNOTSUPP, platform::test_support::Repeat::kFromThenOn);
  }
  fs_.before_call(Op::kCreateFileAt, platform::test_support::kEveryCall, [this](const Call& call) {
    // Filling starts right before the 46th track's file is created. By then the spare for the next
    // manifest version already has its room, and that is what lets the failure still be recorded.
    if (call.name.starts_with("000046_")) ASSERT_TRUE(platform::test_support::fill_device(device_->path()));
  });
  PrepareRequest request{temp_.path("Music"), device_->path(), "Out", {}, true};
  for (int i = 1; i <= kTracks; ++i) request.track_paths.push_back(temp_.path(fmt::format("Music/track {:02}.mp3", i)));
  FakeVolumes volumes;
  volumes.mount(device_->path(), GetParam().kind == MountKind::kTmpfs ? "tmpfs" : "vfat");
  Result<CopyResult> result = prepare_copy(fs_, volumes, clock_, std::move(request), cancel_, events_);
  ASSERT_FALSE(result);

  const auto manifest = read_manifest(device_->path() + "/Out/USB-Velmarine-manifest.json");
  ASSERT_TRUE(manifest) << "the manifest is not one complete JSON document";
  EXPECT_EQ((*manifest)["status"], "failed");
  ASSERT_TRUE((*manifest)["error"].is_string());
  // The track that found no room, as the device said it.
  const std::string cause = (*manifest)["error"].get<std::string>();
  // Said to be full, with the device's own text after it (fusefat says EPERM).
  const std::string system_text = platform::system_error_text(GetParam().kind == MountKind::kTmpfs ? ENOSPC : EPERM);
  // The full device may show up when the file is created or when its content is written, so both
  // texts are accepted. Each must name track 46 and say that the disk is full.
  EXPECT_THAT(cause, MatchesRegex("(写入 000046_JVX_track 46.mp3 失败|无法新建文件 .*000046_JVX_track 46.mp3"
                                  "（不会覆盖已有文件）)：磁盘已满：.*"));
  EXPECT_TRUE(cause.ends_with("：磁盘已满：" + system_text)) << cause;
  EXPECT_EQ(result.error().message,
            cause + "；未完成目录已保留（不会自动删除文件）：" + device_->path() + "/Out");
  ASSERT_EQ((*manifest)["files"].size(), 45u);
  // The tracks are numbered from 1 and the manifest's entries from 0, so entry k holds the bytes
  // made with seed 'a' + (k + 1) % 20.
  for (std::size_t k = 0; k < (*manifest)["files"].size(); ++k) {
    EXPECT_EQ((*manifest)["files"][k]["sha256"],
              sha256_hex(pattern_bytes(kTrackBytes, static_cast<char>('a' + (k + 1) % 20))));
  }
  for (const std::string& name : temp_.list("mnt/Out")) EXPECT_FALSE(name.ends_with(".temp")) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Devices, PrepareCopyOnAFullDevice,
    testing::Values(FullDeviceCase{"tmpfs_room_set_aside", MountKind::kTmpfs, 8u << 20, true},
                    FullDeviceCase{"tmpfs_room_written", MountKind::kTmpfs, 8u << 20, false},
                    FullDeviceCase{"fusefat", MountKind::kFusefat, 34u << 20, false}),
    [](const auto& info) { return std::string(info.param.label); });

class PrepareCopyOnExfat : public FuseVolumeTest {
 protected:
  void SetUp() override {
    FuseVolumeTest::SetUp();
    mount_exfat();
  }
};

TEST_F(PrepareCopyOnExfat, CopiesAndVerifiesUnicodeNames) {
  temp_.make_dir("Music/Música");
  temp_.write_file("Music/Música/Ünïcode 曲.FLAC", pattern_bytes(400'000, 's'));
  Result<CopyResult> result = run("Out", {temp_.path("Music/Música/Ünïcode 曲.FLAC")}, true);
  ASSERT_TRUE(result) << result.error().message;
  // Only the extension and the number change the name, so one output counts as adjusted; the
  // accented and Chinese characters are kept as they are.
  EXPECT_THAT(result->warnings, ElementsAre(kOrderWarning, adjusted_warning(1)))
      << "the file system is known";
  EXPECT_EQ(temp_.read_file("mnt/Out/000001_JVX_Ünïcode 曲.flac"), pattern_bytes(400'000, 's'));
  auto m = read_manifest(temp_.path("mnt/Out/USB-Velmarine-manifest.json"));
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["status"], "complete");
  EXPECT_EQ((*m)["files"][0]["originalRelativePath"], "Música\\Ünïcode 曲.FLAC");
}

TEST_F(PrepareCopyOnExfat, RefusesANameThatDiffersOnlyInCaseFromOneInTheChosenFolder) {
  temp_.write_file("mnt/song.mp3", "the person's song");
  temp_.write_file("Music/Song.mp3", "another song");
  Result<CopyResult> result = run("", {temp_.path("Music/Song.mp3")}, false);
  ASSERT_FALSE(result);
  // The text shows song.mp3, the entry found in the folder, and not the planned Song.mp3.
  EXPECT_EQ(result.error().message, "目标中已有同名文件或目录（忽略大小写），不会覆盖：song.mp3");
  EXPECT_THAT(temp_.list("mnt"), ElementsAre("song.mp3"));
  EXPECT_EQ(temp_.read_file("mnt/song.mp3"), "the person's song");
}

// On a case-blind volume another spelling of a folder or track is the same
// entry: containment, output names, stored paths and the duplicate check
// must follow the disk's own spelling.
TEST_F(PrepareCopyOnExfat, ATargetSpelledInAnotherCaseIsTheSourceAndIsRefused) {
  temp_.make_dir("mnt/Mix exFAT");
  temp_.write_file("mnt/Mix exFAT/Song.mp3", "song");
  const std::string source = mount_ + "/Mix exFAT";
  // The comparison of path texts can only see that the two spellings are one folder because the
  // canonical path takes the disk's spelling. This is checked on its own first, as the refusals
  // below rest on it.
  EXPECT_EQ(paths::require_folder(fs_, mount_ + "/MIX EXFAT").value_or("?"), source)
      << "the canonical path is spelled as stored";
  const TreeSnapshot before = snapshot(temp_.path("mnt"));

  for (const std::string& folder_name : {std::string("Out"), std::string()}) {
    SCOPED_TRACE("folder name \"" + folder_name + "\"");
    Result<CopyResult> result = prepare_copy(
        fs_, platform::real_volume_source(), clock_,
        {source, mount_ + "/MIX EXFAT", folder_name, {source + "/Song.mp3"}, true}, cancel_, events_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "新输出文件夹与来源文件夹不能互相包含；请选择来源以外的目标位置。");
  }
  EXPECT_EQ(snapshot(temp_.path("mnt")), before) << "nothing was written";
}

TEST_F(PrepareCopyOnExfat, ATrackGivenInAnotherCaseIsCopiedUnderItsStoredName) {
  temp_.make_dir("mnt/Mix exFAT/Album");
  temp_.write_file("mnt/Mix exFAT/Album/Song.mp3", "song");
  temp_.make_dir("USB");
  // The track starts with the source folder as the request spells it.
  const std::string typed = mount_ + "/mix exfat/ALBUM/SONG.MP3";
  Result<CopyResult> result =
      prepare_copy(fs_, platform::real_volume_source(), clock_,
                   {mount_ + "/mix exfat", temp_.path("USB"), "Out", {typed}, true}, cancel_, events_);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_THAT(temp_.list("USB/Out"), ElementsAre("000001_JVX_Song.mp3", "USB-Velmarine-manifest.json"));
  auto m = read_manifest(temp_.path("USB/Out/USB-Velmarine-manifest.json"));
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["files"][0]["originalRelativePath"], "Album\\Song.mp3");

  // The same file in two spellings is one track.
  Result<CopyResult> twice = prepare_copy(
      fs_, platform::real_volume_source(), clock_,
      {mount_ + "/mix exfat", temp_.path("USB"), "Twice", {mount_ + "/Mix exFAT/Album/Song.mp3", typed},
       true},
      cancel_, events_);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "同一首音频被重复选择：Song.mp3");
  // The duplicate is found while planning, so the folder for the second run was not made.
  EXPECT_FALSE(temp_.exists("USB/Twice"));
}

// exFAT counts a name in UTF-16 units (255 of them), not in bytes: a
// folder name of 100 CJK characters (300 bytes) and a numbered track name of
// 258 bytes fit.
TEST_F(PrepareCopyOnExfat, NamesLongInBytesButShortInUnitsFit) {
  // The folder name has 300 bytes but 100 units. The output name has 81 × 3 + 11 + 4 = 258 bytes,
  // counting the numbered prefix and the extension, but only 96 units. Both are over 255 in bytes
  // and pass by the second count, which the limit check uses for exFAT.
  std::string folder, stem;
  for (int i = 0; i < 100; ++i) folder += "夹";
  for (int i = 0; i < 81; ++i) stem += "曲";
  temp_.write_file("Music/" + stem + ".mp3", "song");
  Result<CopyResult> result = run(folder, {temp_.path("Music/" + stem + ".mp3")}, true);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_THAT(temp_.list("mnt/" + folder),
              ElementsAre("000001_JVX_" + stem + ".mp3", "USB-Velmarine-manifest.json"));
}

// A bind mount shows the source folder under a second path: the path texts
// differ, the folder is the same.
class PrepareCopyThroughABindMount : public PrepareCopyTest {
 protected:
  void SetUp() override {
    PrepareCopyTest::SetUp();
    temp_.make_dir("bind");
    if (std::system(("mount --bind '" + at("Music") + "' '" + at("bind") + "' >/dev/null 2>&1").c_str()) != 0) {
      // On a skip mounted_ stays false, so TearDown, which still runs, does not try to undo a
      // mount that was not made.
      GTEST_SKIP() << "this machine does not allow a bind mount here";
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) {
      // Has to happen before temp_ is destroyed with the fixture: while the mount stands, removing
      // the folder "bind" would reach the files of Music.
      EXPECT_EQ(std::system(("umount '" + at("bind") + "'").c_str()), 0);
    }
  }
  bool mounted_ = false;
};

TEST_F(PrepareCopyThroughABindMount, TheSourceReachedThroughItIsRefusedAsTarget) {
  const TreeSnapshot before = snapshot(at("Music"));
  // In each case the source folder is in the target's chain: as the target itself in the first
  // two, and as the parent of Album in the third. The texts share no prefix, so only the
  // comparison of the folders finds it.
  const std::vector<std::pair<std::string, std::string>> targets = {
      {at("bind"), ""}, {at("bind"), "Out"}, {at("bind/Album"), "Out"}};
  for (const auto& [target, folder_name] : targets) {
    SCOPED_TRACE(target + " / \"" + folder_name + "\"");
    PrepareRequest r = request();
    r.target_path = target;
    r.folder_name = folder_name;
    Result<CopyResult> result = run(r);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "新输出文件夹与来源文件夹不能互相包含；请选择来源以外的目标位置。");
  }
  // The other way round: the source inside a folder the target reaches.
  PrepareRequest r = request();
  // Here the output is Music and the source's chain passes through it under the name "bind". This
  // is the second half of the containment check, which applies only to an output folder that
  // already exists.
  r.source_root = at("bind/Album");
  r.track_paths = {at("bind/Album/b.mp3")};
  r.target_path = at("Music");
  r.folder_name = "";
  Result<CopyResult> inside = run(r);
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().message, "新输出文件夹与来源文件夹不能互相包含；请选择来源以外的目标位置。");
  EXPECT_EQ(snapshot(at("Music")), before);
  EXPECT_EQ(fs_.calls(Op::kMakeDirectoryAt) + fs_.calls(Op::kCreateFileAt), 0u);
}

// Most Linux file systems refuse a name over 255 bytes. Such names are
// refused before anything is created, naming the file or the folder.
struct NameLimitCase {
  const char* label;
  // Characters of the track's stem and of the folder name.
  int stem_characters;
  int folder_characters;
  bool track_refused;
  friend std::ostream& operator<<(std::ostream& os, const NameLimitCase& c) { return os << c.label; }
};

class PrepareCopyNameLimits : public PrepareCopyTest, public testing::WithParamInterface<NameLimitCase> {};

TEST_P(PrepareCopyNameLimits, RefusesANameTheTargetCannotHoldBeforeCreatingAnything) {
  struct statvfs sv {};
  ASSERT_EQ(::statvfs(at("USB").c_str(), &sv), 0);
  // The expected refusals hold only for a limit of 255, so the test asks the real folder. The
  // volume list below merely names the file system.
  if (sv.f_namemax != 255) GTEST_SKIP() << "the temporary folder's names are not limited to 255 bytes";
  const NameLimitCase& c = GetParam();
  std::string stem, folder;
  for (int i = 0; i < c.stem_characters; ++i) stem += "歌";
  for (int i = 0; i < c.folder_characters; ++i) folder += "夹";
  temp_.write_file("Music/" + stem + ".mp3", "song");
  const TreeSnapshot before = snapshot(at(""));
  // Naming ext4 means that bytes are counted. Under exFAT or NTFS the same names would be measured
  // in UTF-16 units and fit.
  FakeVolumes ext4;
  ext4.mount(at(""), "ext4");

  Result<CopyResult> result = prepare_copy(
      fs_, ext4, clock_, {at("Music"), at("USB"), folder, {at("Music/a.mp3"), at("Music/" + stem + ".mp3")}, true},
      cancel_, events_);
  ASSERT_FALSE(result);
  const std::string too_long = platform::system_error_text(ENAMETOOLONG);
  if (c.track_refused) {
    // The long track is second in the request, hence the prefix 000002_. Its source name has 247
    // bytes and can be created; only the 11 bytes of the prefix take the output over the limit.
    EXPECT_EQ(result.error().message, "无法新建文件 " + at("USB/" + folder + "/000002_JVX_" + stem + ".mp3") +
                                          "（不会覆盖已有文件）：" + too_long);
  } else {
    // The folder name is measured before any track is planned, and the text is the one the
    // system's own refusal would give when creating the folder.
    EXPECT_EQ(result.error().message, "无法创建新目标文件夹（不会复用已有目录）：" + too_long);
  }
  EXPECT_EQ(snapshot(at("")), before);
  EXPECT_EQ(fs_.calls(Op::kMakeDirectoryAt) + fs_.calls(Op::kCreateFileAt), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrepareCopyNameLimits,
    // 81 CJK characters are 243 bytes, and 258 with the numbered prefix and
    // the extension; 100 are 300 bytes.
    testing::Values(NameLimitCase{"NumberedTrackName", 81, 3, true},
                    NameLimitCase{"FolderName", 10, 100, false}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vm::copy
