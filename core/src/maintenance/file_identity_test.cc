/*
 * Runs fingerprints, identity reads and renames against real files in a temporary folder. A test
 * first gets a held file from open_for_rename, then changes the folder by path behind that handle,
 * and checks both the returned error and what is left on disk. Where timing matters, the call goes
 * through a FaultInjectingFileSystem, which counts calls, fails one, or runs a hook just before
 * one. Many errors are compared as whole texts, so a change of wording breaks these tests. A
 * second fixture repeats the main promises on an exFAT mount.
 */
#include "maintenance/file_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/sha256.h"
#include "maintenance/maintenance_test_support.h"
#include "platform/testing/fault_injecting_file_system.h"
#include "platform/testing/temp_dir.h"

namespace vm::maintenance {
namespace {

using platform::test_support::FaultInjectingFileSystem;
using platform::test_support::Op;
using platform::test_support::TempDir;

platform::FileSystem& real() { return platform::real_file_system(); }
platform::VolumeSource& volumes() { return test_support::host_volumes(); }

// Appends bytes to a file behind the engine's back (a test-only system call).
void append_bytes(const std::string& path, std::string_view bytes) {
  // Without O_CREAT a wrong path fails here instead of making a new file, and O_APPEND puts the
  // bytes after the current end, so the size grows.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
  // A failed ASSERT leaves only this helper; the calling test runs on, though it is already marked
  // as failed.
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Tests keep their handles in local variables, so these are closed before dir_ is destroyed with
// the fixture. gtest builds a new fixture for each test, so a flag set in cancel_ does not reach
// the next one.
class FileIdentityTest : public testing::Test {
 protected:
  // Opens through the real file system even in tests that inject faults, so the calls made here do
  // not count towards the call numbers those tests rely on.
  RenameHandle open(std::string_view relative) {
    auto handle = open_for_rename(real(), dir_.path(relative));
    EXPECT_TRUE(handle.has_value()) << (handle ? "" : handle.error().message);
    // value() throws on an error, which ends the test as a failure.
    return std::move(handle).value();
  }

  TempDir dir_;
  IdentityReader ids_{real(), volumes()};
  CancelFlag cancel_{false};
};

TEST_F(FileIdentityTest, FingerprintsEmptyAndMultiBlockFiles) {
  // 2 * 131072 + 12345 = 274489 bytes: two full blocks and a part of a third, so the hash must
  // carry over block borders and take in a short last block.
  const std::string big(kFingerprintBlock * 2 + 12345, 'z');
  // The empty content checks that a file without bytes still gets size 0 and the hash of empty
  // input, rather than an error.
  for (const std::string& content : {std::string(), std::string("hello"), big}) {
    dir_.write_file("a.mp3", content);
    RenameHandle handle = open("a.mp3");
    auto print = file_fingerprint(ids_, handle.file(), cancel_);
    ASSERT_TRUE(print.has_value()) << print.error().message;
    EXPECT_EQ(print->size, content.size());
    EXPECT_EQ(print->sha256, sha256_hex(content));
    auto by_path = file_identity_at(ids_, dir_.path("a.mp3"));
    ASSERT_TRUE(by_path.has_value());
    // Reading by descriptor and reading by path must agree, or an untouched file would look like a
    // different one when the two are compared.
    EXPECT_EQ(print->identity, *by_path);
    // A second fingerprint starts again at offset 0.
    EXPECT_EQ(file_fingerprint(ids_, handle.file(), cancel_)->sha256, print->sha256);
  }
}

TEST_F(FileIdentityTest, SecondHardLinkIsRefusedBeforeAnyRead) {
  dir_.write_file("a.mp3", "bytes");
  // The second name raises the link count to 2, while a fingerprint accepts only 1.
  ASSERT_EQ(::link(dir_.path("a.mp3").c_str(), dir_.path("b.mp3").c_str()), 0);
  // Opening still succeeds: the link count is tested by file_fingerprint, not by open_for_rename.
  RenameHandle handle = open("a.mp3");
  FaultInjectingFileSystem fs(real());
  IdentityReader ids(fs, volumes());
  auto print = file_fingerprint(ids, handle.file(), cancel_);
  ASSERT_FALSE(print.has_value());
  EXPECT_EQ(print.error().message, "maintenance:hardLink");
  EXPECT_EQ(fs.calls(Op::kRead), 0u);
}

TEST_F(FileIdentityTest, CancelIsTestedBeforeEveryRead) {
  dir_.write_file("a.mp3", std::string(kFingerprintBlock * 3, 'q'));
  RenameHandle handle = open("a.mp3");

  // With the flag set before the call, not even the first block may be read.
  cancel_ = true;
  FaultInjectingFileSystem before(real());
  IdentityReader before_ids(before, volumes());
  EXPECT_EQ(file_fingerprint(before_ids, handle.file(), cancel_).error().message, "maintenance:cancelled");
  EXPECT_EQ(before.calls(Op::kRead), 0u);

  // The fixture's flag is still set from the first half and would stop the next fingerprint before
  // it reads.
  cancel_ = false;
  FaultInjectingFileSystem midway(real());
  // The flag goes up at the second read. Three full blocks need at least three reads, so a count
  // of exactly 2 shows that cancelling ended the loop and not the end of the file.
  midway.cancel_at(cancel_, Op::kRead, 2);
  IdentityReader midway_ids(midway, volumes());
  EXPECT_EQ(file_fingerprint(midway_ids, handle.file(), cancel_).error().message, "maintenance:cancelled");
  EXPECT_EQ(midway.calls(Op::kRead), 2u);
}

TEST_F(FileIdentityTest, SizeThatMovesWhileHashingIsChanged) {
  // `op` and `nth` pick the call just before which the file changes; `grow` chooses between
  // appending and truncating.
  struct Case {
    const char* label;
    Op op;
    std::uint64_t nth;
    bool grow;
  };
  // The file has 131072 + 10 = 131082 bytes, so the second read is due to fetch the last 10.
  // Growing then makes it 131086 bytes; shrinking to 5 leaves nothing at offset 131072. In the
  // third case all bytes were already read, and only the second metadata read can notice the new
  // size.
  for (const Case& c : {Case{"grows_between_reads", Op::kRead, 2, true},
                        Case{"shrinks_between_reads", Op::kRead, 2, false},
                        Case{"grows_after_the_last_read", Op::kStat, 2, true}}) {
    dir_.write_file("a.mp3", std::string(kFingerprintBlock + 10, 'q'));
    RenameHandle handle = open("a.mp3");
    FaultInjectingFileSystem fs(real());
    const std::string path = dir_.path("a.mp3");
    // The hook refers to `c` and `path` by reference, which works because `fs` is destroyed in the
    // same loop round, before either of them.
    fs.before_call(c.op, c.nth, [&](const auto&) {
      if (c.grow) {
        append_bytes(path, "more");
      } else {
        // Truncating by path changes the same file the handle holds, so its identity stays and the
        // size alone gives the change away.
        ASSERT_EQ(::truncate(path.c_str(), 5), 0);
      }
    });
    IdentityReader ids(fs, volumes());
    auto print = file_fingerprint(ids, handle.file(), cancel_);
    ASSERT_FALSE(print.has_value()) << c.label;
    EXPECT_EQ(print.error().message, "maintenance:changed") << c.label;
  }
}

TEST_F(FileIdentityTest, OnlyRegularFilesAreOpenedForRename) {
  dir_.make_dir("folder");
  dir_.write_file("real.mp3", "x");
  // The link leads to a regular file, so notRegularFile can only come from looking at the link
  // itself.
  dir_.make_symlink("real.mp3", "link.mp3");
  // A plain read-only open of a FIFO waits for a writer. There is none here, so an open that
  // blocks would hang this test instead of failing it.
  dir_.make_fifo("pipe.mp3");
  for (const char* name : {"folder", "link.mp3", "pipe.mp3"}) {
    auto handle = open_for_rename(real(), dir_.path(name));
    ASSERT_FALSE(handle.has_value()) << name;
    EXPECT_EQ(handle.error().message, "maintenance:notRegularFile") << name;
  }
  auto missing = open_for_rename(real(), dir_.path("gone.mp3"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            "maintenance:io: Open rename handle [" + dir_.path("gone.mp3") +
                "]: No such file or directory (os error 2)");
  // A link on the way to the file is never followed either.
  dir_.make_dir("real_folder");
  dir_.write_file("real_folder/a.mp3", "x");
  dir_.make_symlink("real_folder", "linked_folder");
  auto behind_link = open_for_rename(real(), dir_.path("linked_folder/a.mp3"));
  ASSERT_FALSE(behind_link.has_value());
  // Only the start is compared, which keeps the test independent of the system error a refused
  // link produces.
  EXPECT_TRUE(behind_link.error().message.starts_with("maintenance:io: Open rename handle ["))
      << behind_link.error().message;
}

TEST_F(FileIdentityTest, IdentityByPathRefusesLinksAndFolders) {
  dir_.write_file("real.mp3", "x");
  dir_.make_symlink("real.mp3", "link.mp3");
  dir_.make_dir("folder");
  EXPECT_EQ(file_identity_at(ids_, dir_.path("link.mp3")).error().message, "maintenance:notRegularFile");
  // A folder gets the system error here, while open_for_rename reports the same folder as
  // notRegularFile.
  EXPECT_EQ(file_identity_at(ids_, dir_.path("folder")).error().message,
            "maintenance:io: Is a directory (os error 21)");

  auto folder = folder_identity(ids_, dir_.path("folder"));
  ASSERT_TRUE(folder.has_value()) << folder.error().message;
  auto file = file_identity_at(ids_, dir_.path("real.mp3"));
  ASSERT_TRUE(file.has_value());
  // Both entries lie on one volume, so `index` alone has to tell them apart.
  EXPECT_EQ(folder->volume, file->volume);
  EXPECT_NE(folder->index, file->index);
  // folder_identity passes the path rules' texts on unchanged.
  EXPECT_EQ(folder_identity(ids_, dir_.path("real.mp3")).error().message,
            "请选择文件夹：" + dir_.path("real.mp3"));
}

TEST_F(FileIdentityTest, RenameKeepsTheIdentityAndFollowsTheName) {
  dir_.write_file("a.mp3", "song");
  RenameHandle handle = open("a.mp3");
  // Taken before the first rename, as the value that both routes must still give after the second.
  const Identity before = *file_identity_at(ids_, dir_.path("a.mp3"));

  ASSERT_TRUE(rename_by_handle(real(), handle, dir_.path("a.mp3"), dir_.path(".t.tmp")).has_value());
  // This rename starts from the name the first one left in the handle. Had the handle kept
  // "a.mp3", the check of the held entry would fail, as that name is gone.
  ASSERT_TRUE(rename_by_handle(real(), handle, dir_.path(".t.tmp"), dir_.path("000001_JVX_a.mp3")).has_value());

  EXPECT_EQ(handle.name(), "000001_JVX_a.mp3");
  EXPECT_EQ(handle.path(), dir_.path("000001_JVX_a.mp3"));
  // Listing the whole folder also proves that neither the old nor the temporary name remains.
  EXPECT_EQ(dir_.list(), std::vector<std::string>{"000001_JVX_a.mp3"});
  EXPECT_EQ(dir_.read_file("000001_JVX_a.mp3"), "song");
  EXPECT_EQ(handle_identity(ids_, handle.file())->identity, before);
  EXPECT_EQ(*file_identity_at(ids_, dir_.path("000001_JVX_a.mp3")), before);
}

TEST_F(FileIdentityTest, RenameOntoAnExistingNameLeavesBothFiles) {
  dir_.write_file("a.mp3", "first");
  dir_.write_file("b.mp3", "second");
  RenameHandle handle = open("a.mp3");
  auto renamed = rename_by_handle(real(), handle, dir_.path("a.mp3"), dir_.path("b.mp3"));
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error().message, "maintenance:io: SetFileInformationByHandle [" + dir_.path("a.mp3") +
                                         " -> " + dir_.path("b.mp3") + "]: File exists (os error 17)");
  EXPECT_EQ(dir_.read_file("a.mp3"), "first");
  EXPECT_EQ(dir_.read_file("b.mp3"), "second");
  // A refused rename leaves the handle on its old name, so it can be used for another target.
  EXPECT_EQ(handle.name(), "a.mp3");
}

// Puts another file under `relative`, keeping the original as "<relative>.orig".
void swap_in_impostor(const TempDir& dir, const std::string& relative) {
  // The original is moved aside, not deleted, so its inode stays in use and the new file cannot
  // receive the same number and pass for the held one.
  ASSERT_EQ(::rename(dir.path(relative).c_str(), dir.path(relative + ".orig").c_str()), 0);
  dir.write_file(relative, "impostor");
}

TEST_F(FileIdentityTest, FileSwappedBeforeTheRenameIsChangedAndNothingMoves) {
  dir_.write_file("a.mp3", "song");
  RenameHandle handle = open("a.mp3");
  // The swap happens before the call, so the check ahead of the rename has to catch it.
  swap_in_impostor(dir_, "a.mp3");
  auto renamed = rename_by_handle(real(), handle, dir_.path("a.mp3"), dir_.path("b.mp3"));
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error().message, "maintenance:changed");
  EXPECT_EQ(dir_.read_file("a.mp3"), "impostor");
  EXPECT_EQ(dir_.read_file("a.mp3.orig"), "song");
  EXPECT_FALSE(dir_.exists("b.mp3"));
}

TEST_F(FileIdentityTest, FileSwappedBetweenCheckAndRenameIsChanged) {
  dir_.write_file("a.mp3", "song");
  RenameHandle handle = open("a.mp3");
  FaultInjectingFileSystem fs(real());
  // The hook runs after the first check has passed, so the rename moves the impostor to b.mp3.
  // Only the check of the target afterwards can see that this is not the held file, and the move
  // is not undone.
  fs.before_call(Op::kRenameAt, 1, [&](const auto&) { swap_in_impostor(dir_, "a.mp3"); });
  auto renamed = rename_by_handle(fs, handle, dir_.path("a.mp3"), dir_.path("b.mp3"));
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error().message, "maintenance:changed");
  // Both files still exist, each with its bytes; nothing was replaced.
  EXPECT_EQ(dir_.read_file("b.mp3"), "impostor");
  EXPECT_EQ(dir_.read_file("a.mp3.orig"), "song");
}

TEST_F(FileIdentityTest, RenameRefusesTargetsItCannotForm) {
  dir_.write_file("a.mp3", "song");
  RenameHandle handle = open("a.mp3");
  // In turn: a path with no name to rename to, a path that is not absolute, and a last name of
  // "..".
  for (const std::string& target : {std::string("/"), std::string("b.mp3"), dir_.path("..")}) {
    auto renamed = rename_by_handle(real(), handle, dir_.path("a.mp3"), target);
    ASSERT_FALSE(renamed.has_value()) << target;
    EXPECT_EQ(renamed.error().message, "maintenance:invalidPath") << target;
  }
  // The message names the folder that could not be opened, not the whole target.
  auto no_folder = rename_by_handle(real(), handle, dir_.path("a.mp3"), dir_.path("missing/b.mp3"));
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error().message, "maintenance:io: Protect rename directory [" + dir_.path("missing") +
                                           "]: No such file or directory (os error 2)");

  FaultInjectingFileSystem fs(real());
  fs.fail_call(Op::kRenameAt, 1, EACCES);
  auto refused = rename_by_handle(fs, handle, dir_.path("a.mp3"), dir_.path("b.mp3"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message.starts_with("maintenance:io: SetFileInformationByHandle ["));
  // The errno travels beside the text, so code can tell causes apart without parsing the message.
  EXPECT_EQ(refused.error().os_code, EACCES);
  // The same handle has now been through five refused renames and still names the original entry.
  EXPECT_EQ(handle.name(), "a.mp3");
  EXPECT_EQ(dir_.list(), std::vector<std::string>{"a.mp3"});
}

// A real exFAT volume, mounted as users' systems often mount one: an image on
// a loop device through exfat-fuse. Skipped where this machine cannot.
class ExfatVolumeTest : public testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running, so the body can count on a mounted
  // volume.
  void SetUp() override {
    if (auto why = volume_.prepare()) GTEST_SKIP() << *why;
  }

  std::string root() const { return volume_.root(); }

  // dir_ must stay ahead of volume_, which is built from it. Members are destroyed in reverse
  // order, so volume_ goes first, while its folder still exists.
  TempDir dir_;
  test_support::ExfatVolume volume_{dir_};
  IdentityReader ids_{real(), volumes()};
  CancelFlag cancel_{false};
};

TEST_F(ExfatVolumeTest, IdentityHoldsAndRenamesNeverReplace) {
  // "mnt/" under dir_ and root() lead to the same folder; files are written through one and opened
  // through the other.
  dir_.write_file("mnt/a.mp3", "first");
  dir_.write_file("mnt/b.mp3", "second");
  auto handle = open_for_rename(real(), root() + "/a.mp3");
  ASSERT_TRUE(handle.has_value()) << handle.error().message;
  auto print = file_fingerprint(ids_, handle->file(), cancel_);
  ASSERT_TRUE(print.has_value()) << print.error().message;
  EXPECT_EQ(print->identity, *file_identity_at(ids_, root() + "/a.mp3"));

  auto onto = rename_by_handle(real(), *handle, root() + "/a.mp3", root() + "/b.mp3");
  ASSERT_FALSE(onto.has_value());
  // EEXIST is expected even from a driver that lacks no-replace renames, because Linux looks for
  // an existing target before it asks the driver.
  EXPECT_EQ(onto.error().os_code, EEXIST) << onto.error().message;
  EXPECT_EQ(dir_.read_file("mnt/a.mp3"), "first");
  EXPECT_EQ(dir_.read_file("mnt/b.mp3"), "second");

  // A FUSE driver without no-replace renames refuses every rename (EINVAL);
  // then the file stays where it was. Where the rename works, the new name
  // holds the same file.
  auto free = rename_by_handle(real(), *handle, root() + "/a.mp3", root() + "/c.mp3");
  // Both outcomes pass, depending on the driver, but each must be complete: either the new name
  // holds the same file, or nothing has moved.
  if (free) {
    EXPECT_EQ(dir_.read_file("mnt/c.mp3"), "first");
    EXPECT_EQ(*file_identity_at(ids_, root() + "/c.mp3"), handle_identity(ids_, handle->file())->identity);
  } else {
    EXPECT_TRUE(free.error().message.starts_with("maintenance:io: SetFileInformationByHandle [")) << free.error().message;
    EXPECT_EQ(dir_.read_file("mnt/a.mp3"), "first");
    EXPECT_FALSE(dir_.exists("mnt/c.mp3"));
    EXPECT_EQ(handle->name(), "a.mp3");
  }
}

TEST(FileNameText, LastNormalPieceOfAStoredPath) {
  // Stored paths may use either separator, so a backslash splits names here although Linux allows
  // it inside a file name.
  EXPECT_EQ(*file_name_text("a\\b.mp3"), "b.mp3");
  EXPECT_EQ(*file_name_text("a/b.mp3"), "b.mp3");
  EXPECT_EQ(*file_name_text("b.mp3"), "b.mp3");
  // The byte 0xff never occurs in valid UTF-8. Its escape ends at the dot; a hex digit right after
  // it would be taken as part of the escape.
  for (std::string_view bad : {"", "a\\..", "\\", "a\\\xff.mp3"}) {
    auto name = file_name_text(bad);
    ASSERT_FALSE(name.has_value()) << bad;
    EXPECT_EQ(name.error().message, "maintenance:invalidPath");
  }
}

}  // namespace
}  // namespace vm::maintenance
