/*
 * Checks how folders are bound to a root, on a real temporary tree: which folders get a scope
 * file, who is refused because of one, and which bytes read_scope accepts. Most tests write a
 * binding with write_scope or by hand and then ask check_scope from the same root, a parent, a
 * child or a copy. Results are compared as text, with "ok" for success. Crash and call-count tests
 * put a fault layer under an IdentityReader of their own and keep the fixture's reader on the real
 * file system.
 */
#include "maintenance/scope/scope.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "maintenance/file_identity.h"
#include "maintenance/maintenance_test_support.h"
#include "platform/testing/fault_injecting_file_system.h"
#include "platform/testing/temp_dir.h"

namespace vm::maintenance {
namespace {

using platform::test_support::FaultInjectingFileSystem;
using platform::test_support::TempDir;

platform::FileSystem& real() { return platform::real_file_system(); }
platform::VolumeSource& volumes() { return test_support::host_volumes(); }

// Spelled out instead of taken from kScopeFileName, so a change of the name on disk makes these
// tests fail.
const std::string kScope = ".usb-velmarine-scope.json";

// Fills in the old path alone, as the scope folders are derived from nothing else of an entry.
std::vector<Entry> entries(const std::vector<std::string>& froms) {
  std::vector<Entry> out;
  for (const std::string& from : froms) out.push_back(Entry{from, "", "", "", "", {}});
  return out;
}

// What a scope file's stat says of it, to prove it was left alone.
std::string stamp(const std::string& path) {
  // Inode, modification time and size together show both kinds of change: a replacement renamed
  // into place brings another inode, a rewrite in place another time.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_size);
}

// music/ with Album/Disc 1/, Album/Disc 2/ and Other/, each holding a file.
class ScopeTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {"music/Album/Disc 1", "music/Album/Disc 2", "music/Other"}) dir_.make_dir(folder);
    for (const char* file : {"music/a.mp3", "music/Album/Disc 1/b.mp3", "music/Album/Disc 2/c.mp3",
                             "music/Other/d.mp3"}) {
      dir_.write_file(file, "x");
    }
  }
  std::string root() const { return dir_.path("music"); }
  std::string at(std::string_view relative) const { return dir_.path(relative); }
  std::string error_of(const vm::Result<void>& result) const { return result ? "ok" : result.error().message; }
  // The exact bytes write_scope must produce for this root. The identity is read anew from disk,
  // so the folder has to exist when this is called.
  std::string owner_text(const std::string& root) {
    return owner_to_json(Owner{1, *folder_identity(ids_, root), root});
  }

  TempDir dir_;
  IdentityReader ids_{real(), volumes()};
};

TEST_F(ScopeTest, RootWithoutScopeFilesPasses) {
  // Without entries the root is the one folder examined; the next call also walks Album and
  // Album\Disc 1.
  EXPECT_EQ(error_of(check_scope(ids_, root(), {})), "ok");
  EXPECT_EQ(error_of(check_scope(ids_, root(), entries({"a.mp3", "Album\\Disc 1\\b.mp3"}))), "ok");
}

TEST_F(ScopeTest, WrittenIntoTheRootAndEveryFolderDownToAPlannedFile) {
  // The deeper file comes first and a.mp3 adds no folder beyond the root, so the result can't
  // depend on the order of the entries.
  ASSERT_EQ(error_of(write_scope(ids_, root(), entries({"Album\\Disc 1\\b.mp3", "a.mp3"}))), "ok");
  const std::string text = owner_text(root());
  for (const char* folder : {"music", "music/Album", "music/Album/Disc 1"}) {
    EXPECT_EQ(dir_.read_file(std::string(folder) + "/" + kScope), text) << folder;
  }
  for (const char* folder : {"music/Album/Disc 2", "music/Other"}) {
    EXPECT_FALSE(dir_.exists(std::string(folder) + "/" + kScope)) << folder;
  }
  EXPECT_EQ(error_of(check_scope(ids_, root(), entries({"Album\\Disc 1\\b.mp3"}))), "ok");
}

TEST_F(ScopeTest, SecondWriteLeavesExistingScopeFilesUntouched) {
  ASSERT_EQ(error_of(write_scope(ids_, root(), entries({"Album\\Disc 1\\b.mp3"}))), "ok");
  std::map<std::string, std::string> before;
  for (const char* folder : {"music", "music/Album", "music/Album/Disc 1"}) {
    before[folder] = stamp(at(std::string(folder) + "/" + kScope)) + dir_.read_file(std::string(folder) + "/" + kScope);
  }
  // The larger plan shares three folders with the first one and adds Disc 2, the single folder in
  // which a file may now appear.
  ASSERT_EQ(error_of(write_scope(ids_, root(), entries({"Album\\Disc 1\\b.mp3", "Album\\Disc 2\\c.mp3"}))), "ok");
  for (const auto& [folder, was] : before) {
    EXPECT_EQ(stamp(at(folder + "/" + kScope)) + dir_.read_file(folder + "/" + kScope), was) << folder;
  }
  EXPECT_EQ(dir_.read_file("music/Album/Disc 2/" + kScope), owner_text(root()));
}

// A write stopped at any of its calls, a torn one included, never leaves a
// scope file that refuses the root: each folder has a whole one or none,
// and the next write completes what the stopped one began.
TEST_F(ScopeTest, WriteStoppedAtAnyCallLeavesNoTornScopeFile) {
  const std::vector<Entry> planned = entries({"Album\\Disc 1\\b.mp3"});
  const std::vector<std::string> folders = {"music", "music/Album", "music/Album/Disc 1"};
  // Moves the crash one call further each round, until write_scope gets through before reaching
  // it. The limit of 100 turns a write that never succeeds into a failure instead of an endless
  // loop.
  for (std::uint64_t crash_point = 1;; ++crash_point) {
    ASSERT_LT(crash_point, 100u) << "write_scope never finished";
    SCOPED_TRACE(crash_point);
    // Removes what the last round left, temporaries included, so that call number n means the same
    // step in each round.
    for (const std::string& folder : folders) {
      for (const std::string& name : {kScope, std::string(kScopeTemporaryName)}) {
        if (dir_.exists(folder + "/" + name)) {
          ASSERT_EQ(std::remove(at(folder + "/" + name).c_str()), 0);
        }
      }
    }
    FaultInjectingFileSystem fs(real());
    fs.crash_after(crash_point);
    // A torn write can leave a temporary that holds just the beginning of the owner text.
    // check_scope must accept that as an unfinished binding to this root.
    fs.tear_crashing_write(7);
    IdentityReader ids(fs, volumes());
    const bool finished = write_scope(ids, root(), planned).has_value();

    // Uses the fixture's reader on the real file system, as a program started again after the
    // crash would.
    EXPECT_EQ(error_of(check_scope(ids_, root(), planned)), "ok");
    for (const std::string& folder : folders) {
      if (dir_.exists(folder + "/" + kScope)) {
        EXPECT_EQ(dir_.read_file(folder + "/" + kScope), owner_text(root()));
      }
    }
    ASSERT_EQ(error_of(write_scope(ids_, root(), planned)), "ok");
    for (const std::string& folder : folders) {
      EXPECT_EQ(dir_.read_file(folder + "/" + kScope), owner_text(root())) << folder;
      // Completing a binding renames the temporary into place, so none may remain beside the scope
      // file.
      EXPECT_FALSE(dir_.exists(folder + "/" + std::string(kScopeTemporaryName))) << folder;
    }
    // Comes after the checks, so the round that finished is held to them too.
    if (finished) break;
  }
}

TEST_F(ScopeTest, ParentAndChildOfAMaintainedRootAreRefused) {
  // The child was maintained on its own; its parent's plan reaches into it.
  ASSERT_EQ(error_of(write_scope(ids_, at("music/Album"), entries({"Disc 1\\b.mp3"}))), "ok");
  // With no entries the check stays in music, which has no scope file, and does not see the
  // binding in Album.
  EXPECT_EQ(error_of(check_scope(ids_, root(), {})), "ok") << "the parent itself has no scope file";
  EXPECT_EQ(error_of(check_scope(ids_, root(), entries({"Album\\Disc 1\\b.mp3"}))),
            "maintenance:selectOriginalFolder");
  // The root sorts before Album and gets its scope file before the refusal. That doesn't disturb
  // the last check, which starts from Disc 1 and meets the file binding it to Album.
  EXPECT_EQ(error_of(write_scope(ids_, root(), entries({"Album\\Disc 1\\b.mp3"}))),
            "maintenance:selectOriginalFolder");
  // A child of the maintained folder is refused by its first check.
  EXPECT_EQ(error_of(check_scope(ids_, at("music/Album/Disc 1"), {})), "maintenance:selectOriginalFolder");
}

TEST_F(ScopeTest, CopyOfAMaintainedFolderNamesTheOldRoot) {
  ASSERT_EQ(error_of(write_scope(ids_, root(), entries({"a.mp3"}))), "ok");
  dir_.make_dir("copy");
  // The bytes are a valid owner, but they name the identity of music, and the copied folder has
  // one of its own.
  dir_.write_file("copy/" + kScope, dir_.read_file("music/" + kScope));
  EXPECT_EQ(error_of(check_scope(ids_, at("copy"), {})), "maintenance:selectOriginalFolder");
}

struct NestedCase {
  const char* label;
  const char* entry;  // created under music/
  bool folder;
  std::string expected;
};

// Takes the tree from ScopeTest and the case from WithParamInterface, since TestWithParam would
// bring in a second testing::Test base.
class NestedMaintenanceFolder : public ScopeTest, public testing::WithParamInterface<NestedCase> {};

TEST_P(NestedMaintenanceFolder, BelowTheRootIsRefusedInAnyCase) {
  const std::string path = "music/" + std::string(GetParam().entry);
  if (GetParam().folder) {
    dir_.make_dir(path);
  } else {
    dir_.write_file(path, "");
  }
  // This plan examines music, Album and Disc 1, so an entry placed under Other is not looked at.
  EXPECT_EQ(error_of(check_scope(ids_, root(), entries({"Album\\Disc 1\\b.mp3"}))), GetParam().expected);
}

// The root may hold a maintenance folder of its own, while below it a folder or a file of that
// name is refused. The comparison ignores ASCII case but needs the full length, so the name with a
// 2 appended passes.
INSTANTIATE_TEST_SUITE_P(
    Cases, NestedMaintenanceFolder,
    testing::Values(NestedCase{"in_the_root", ".usb-velmarine-maintenance", true, "ok"},
                    NestedCase{"folder_below", "Album/.usb-velmarine-maintenance", true,
                               "maintenance:selectOriginalFolder"},
                    NestedCase{"file_below_in_other_case", "Album/Disc 1/.USB-Velmarine-Maintenance", false,
                               "maintenance:selectOriginalFolder"},
                    NestedCase{"in_a_folder_off_the_plan", "Other/.usb-velmarine-maintenance", true, "ok"},
                    NestedCase{"longer_name_below", "Album/.usb-velmarine-maintenance2", true, "ok"}),
    [](const auto& info) { return std::string(info.param.label); });

struct ReadCase {
  const char* label;
  std::function<void(const TempDir&, const std::string& owner)> lay_out;
  std::string expected;  // "none", "owner", or the error text
};

class ReadScope : public ScopeTest, public testing::WithParamInterface<ReadCase> {};

void write(const TempDir& dir, const std::string& bytes) { dir.write_file("music/" + kScope, bytes); }

TEST_P(ReadScope, AcceptsOnlyABoundedPlainOwner) {
  // The valid owner text is handed to each case, which writes it as it is, alters it or ignores
  // it.
  GetParam().lay_out(dir_, owner_text(root()));
  auto folder = paths::pin_directory_chain(real(), root());
  ASSERT_TRUE(folder.has_value());
  auto read = read_scope(real(), *folder);
  // Tells three results apart: an error gives its text, a value holding an owner gives "owner",
  // and an empty value, meaning no scope file, gives "none".
  EXPECT_EQ(!read ? read.error().message : *read ? "owner" : "none", GetParam().expected);
}

// The owner text padded with white space to exactly `size` bytes.
std::string padded(const std::string& owner, std::size_t size) { return owner + std::string(size - owner.size(), ' '); }

// Limits are tested on both sides, at the last accepted size and one byte above. The padding is
// white space after the JSON value, which the format allows, so size alone decides. padded needs a
// size no smaller than the text, or its subtraction wraps around.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadScope,
    testing::Values(
        ReadCase{"none", [](const TempDir&, const std::string&) {}, "none"},
        ReadCase{"owner", [](const TempDir& t, const std::string& o) { write(t, o); }, "owner"},
        ReadCase{"exactly_32768_bytes", [](const TempDir& t, const std::string& o) { write(t, padded(o, 32'768)); }, "owner"},
        ReadCase{"32769_bytes", [](const TempDir& t, const std::string& o) { write(t, padded(o, 32'769)); },
                 "maintenance:invalidRecord"},
        ReadCase{"hard_link",
                 [](const TempDir& t, const std::string& o) {
                   write(t, o);
                   // The second name lies outside music; what counts is the file's number of
                   // links, not where they are.
                   ASSERT_EQ(::link(t.path("music/" + kScope).c_str(), t.path("other").c_str()), 0);
                 },
                 "maintenance:invalidRecord"},
        ReadCase{"format_2",
                 [](const TempDir& t, const std::string& o) {
                   std::string text = o;
                   // The 10 is the length of "format":1 with its quotes, so the replacement leaves
                   // the rest of the text and its size unchanged.
                   text.replace(text.find("\"format\":1"), 10, "\"format\":2");
                   write(t, text);
                 },
                 "maintenance:invalidRecord"},
        ReadCase{"selection_of_16385_bytes",
                 [](const TempDir& t, const std::string&) {
                   // The whole file stays well under 32,768 bytes, so the refusal comes from the
                   // selection's own limit. The identity 1, 2 is arbitrary, because read_scope
                   // does not compare it with any root.
                   write(t, owner_to_json(Owner{1, {1, 2}, std::string(16'385, 's')}));
                 },
                 "maintenance:invalidRecord"},
        ReadCase{"selection_of_16384_bytes",
                 [](const TempDir& t, const std::string&) {
                   write(t, owner_to_json(Owner{1, {1, 2}, std::string(16'384, 's')}));
                 },
                 "owner"},
        ReadCase{"unknown_key",
                 [](const TempDir& t, const std::string& o) { write(t, o.substr(0, o.size() - 1) + ",\"x\":1}"); },
                 "maintenance:invalidRecord"},
        ReadCase{"a_folder", [](const TempDir& t, const std::string&) { t.make_dir("music/" + kScope); },
                 "maintenance:invalidRecord"},
        ReadCase{"a_link",
                 [](const TempDir& t, const std::string& o) {
                   t.write_file("target.json", o);
                   // The link leads to a perfectly valid owner text. It is still refused, since
                   // the entry's own attributes are examined and a link is not a regular file.
                   t.make_symlink(t.path("target.json"), "music/" + kScope);
                 },
                 "maintenance:invalidRecord"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ScopeTest, CaseVariantOfTheScopeFileIsACollision) {
  // Folders are visited in sorted order, here music, Album, Disc 1. The root is written, Album
  // stops the run and Disc 1 is not reached, which is what the last two checks look for.
  dir_.write_file("music/Album/.USB-VELMARINE-SCOPE.JSON", "");
  EXPECT_EQ(error_of(write_scope(ids_, root(), entries({"Album\\Disc 1\\b.mp3"}))), "maintenance:collision");
  EXPECT_TRUE(dir_.exists("music/" + kScope)) << "scope files written before a failure stay";
  EXPECT_FALSE(dir_.exists("music/Album/Disc 1/" + kScope));
}

TEST_F(ScopeTest, RootTooLongForAScopeFileIsRefusedBeforeAnything) {
  std::string long_root = "/";
  while (long_root.size() <= kMaxOriginalSelectionBytes) long_root += std::string(200, 'r') + "/";
  // The text starts at 1 byte and grows by 201 a round, so it leaves the loop at 16,483 after 82
  // rounds. Without the last slash it has 16,482, still over the limit of 16,384.
  long_root.pop_back();
  FaultInjectingFileSystem fs(real());
  IdentityReader ids(fs, volumes());
  EXPECT_EQ(error_of(check_scope(ids, long_root, {})), "maintenance:invalidPath");
  EXPECT_EQ(error_of(write_scope(ids, long_root, entries({"a.mp3"}))), "maintenance:invalidPath");
  // The length is compared before the root is looked at, so neither call may touch the file
  // system.
  EXPECT_EQ(fs.total_calls(), 0u);

  // At the bound the root goes on to be looked at (and here not found).
  std::string bound = long_root.substr(0, kMaxOriginalSelectionBytes);
  // Cut to exactly 16,384 bytes, the path passes the length check and fails later with the path
  // rules' text for a folder that can't be reached.
  EXPECT_TRUE(error_of(check_scope(ids, bound, {})).starts_with("无法访问 /")) << error_of(check_scope(ids, bound, {}));
}

}  // namespace
}  // namespace vm::maintenance
