// What every FileSystem must do, run against the real layer and against the
// fault layer with no faults set up (which must be indistinguishable).

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/testing/fault_injecting_file_system.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/test_mount.h"

namespace platform {
namespace {

using test_support::FaultInjectingFileSystem;
using test_support::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The span points into the caller's text and copies nothing, so that text must outlive the call
// the span is handed to; the string literals passed in these tests do.
std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span<const char>(text.data(), text.size()));
}

// Works on any Result<T>, so one check serves calls that give a handle, a number or nothing. The
// ASSERT returns from this helper alone: it keeps error() from being asked of a success, but the
// calling test goes on with its next line.
template <class T>
void expect_errno(const Result<T>& result, int code) {
  ASSERT_FALSE(result.has_value()) << "expected " << strerrorname_np(code);
  EXPECT_EQ(result.error().os_code, code) << result.error().message;
  // The message has to be the system's text for the code and nothing more, so a layer that adds a
  // path or a call name fails here.
  EXPECT_EQ(result.error().message, system_error_text(code));
}

enum class LayerKind { kReal, kFaultLayerWithoutFaults };

// GoogleTest finds this by argument-dependent lookup, so it must stay in the enum's namespace;
// without it a failure would show the parameter's raw value.
void PrintTo(LayerKind kind, std::ostream* os) {
  *os << (kind == LayerKind::kReal ? "real layer" : "fault layer without faults");
}

// GoogleTest builds a new fixture for each test and parameter, so no test sees another's files.
// The fault layer wraps the real one, so both work on the same disk, and tmp_ can lay out and
// check files without going through the layer under test.
class FileSystemContract : public ::testing::TestWithParam<LayerKind> {
 protected:
  FileSystemContract() : fault_(real_file_system()) {}

  // Picks the layer by the test's parameter. A step that must happen behind that layer's back
  // calls real_file_system() directly instead, as HeldFolderFollowsARename does.
  FileSystem& fs() { return GetParam() == LayerKind::kReal ? real_file_system() : fault_; }

  // The temporary folder (or a folder in it) held through the layer under test.
  Handle held(std::string_view relative = "") {
    auto handle = test_support::open_directory_path(fs(), tmp_.path(relative));
    EXPECT_TRUE(handle.has_value()) << handle.error().message;
    // A function that returns a value cannot use ASSERT, so a failed open is recorded above and an
    // empty handle is returned.
    return handle ? std::move(*handle) : Handle();
  }

  // Reads from the file's present position, not from its start, so callers seek first when they
  // have written or read before.
  std::string read_all(const Handle& file) {
    std::string content;
    std::byte buffer[7];  // small, so reads are continued
    for (;;) {
      auto n = fs().read(file, buffer);
      EXPECT_TRUE(n.has_value()) << n.error().message;
      // A read of zero bytes is the end of the file. A failed read also ends the loop, so an error
      // cannot keep it going for ever.
      if (!n || *n == 0) return content;
      // Only the first *n bytes belong to this read; the rest of the buffer may be left over from
      // the one before.
      content.append(reinterpret_cast<const char*>(buffer), *n);
    }
  }

  TempDir tmp_;
  FaultInjectingFileSystem fault_;
};

// Lays out a link to a folder, a link to a file and a link to nothing, and tries each kind of open
// on all three.
TEST_P(FileSystemContract, LinksAreRefusedAtTheLastComponent) {
  tmp_.make_dir("folder");
  tmp_.write_file("file", "data");
  tmp_.make_symlink("folder", "to_folder");
  tmp_.make_symlink("file", "to_file");
  tmp_.make_symlink("missing", "dangling");
  const Handle dir = held();

  for (const char* link : {"to_folder", "to_file", "dangling"}) {
    SCOPED_TRACE(link);
    // Following the links would give three different answers here: a folder, ENOTDIR and ENOENT.
    // ELOOP for all of them shows that the link itself was refused, whatever it points at.
    expect_errno(fs().open_directory_at(dir, link), ELOOP);
    expect_errno(fs().open_file_at(dir, link, Access::kRead), ELOOP);
    expect_errno(fs().open_file_at(dir, link, Access::kReadWrite), ELOOP);
    // stat_at describes the link and not its target, which is why it succeeds even for the
    // dangling one.
    auto info = fs().stat_at(dir, link);
    ASSERT_TRUE(info.has_value()) << info.error().message;
    EXPECT_EQ(info->type, FileType::kSymlink);
  }
  // Something in the way that is no link is simply not a folder.
  expect_errno(fs().open_directory_at(dir, "file"), ENOTDIR);
  EXPECT_EQ(tmp_.read_file("file"), "data");
}

// What stands at a name that a create is asked for.
struct ExistingEntry {
  // Shown in the failure trace, and "plain_file" is also compared as text in the test below:
  // changing that label alone would silently drop the check of the file's content.
  const char* label;
  // A plain function pointer, so the lambdas given for it cannot capture anything.
  void (*make)(const TempDir& tmp);  // lays out "target" (and what it needs)
};

TEST_P(FileSystemContract, CreateNeverReusesAnExistingName) {
  const std::vector<ExistingEntry> cases = {
      {"plain_file", [](const TempDir& t) { t.write_file("target", "keep me"); }},
      {"dangling_link", [](const TempDir& t) { t.make_symlink("landing", "target"); }},
      {"link_to_file",
       [](const TempDir& t) {
         t.write_file("landing", "keep me");
         t.make_symlink("landing", "target");
       }},
      {"folder", [](const TempDir& t) { t.make_dir("target"); }},
      {"fifo", [](const TempDir& t) { t.make_fifo("target"); }},
  };
  for (const ExistingEntry& entry : cases) {
    SCOPED_TRACE(entry.label);
    // Each case gets a folder of its own, so one case's "target" is not in the way of the next and
    // the listing shows this case alone.
    TempDir tmp;
    entry.make(tmp);
    // For the dangling link this is just "target". A create that followed the link would make
    // "landing" as well, and the comparison below would show it.
    const std::vector<std::string> before = tmp.list();
    auto dir = test_support::open_directory_path(fs(), tmp.path());
    ASSERT_TRUE(dir.has_value());

    // The answer is EEXIST whatever stands there, even a folder or a FIFO, so a caller needs only
    // one check for a taken name.
    expect_errno(fs().create_file_at(*dir, "target"), EEXIST);
    expect_errno(fs().make_directory_at(*dir, "target"), EEXIST);

    // Nothing was created through a link, nothing was emptied.
    EXPECT_EQ(tmp.list(), before);
    // Only the link_to_file case has a "landing"; its content shows that the link's target was not
    // emptied.
    if (tmp.exists("landing")) {
      EXPECT_EQ(tmp.read_file("landing"), "keep me");
    }
    if (std::string(entry.label) == "plain_file") {
      EXPECT_EQ(tmp.read_file("target"), "keep me");
    }
  }
}

TEST_P(FileSystemContract, FifoOpensWithoutBlockingAndIsReportedAsOther) {
  tmp_.make_fifo("pipe");
  const Handle dir = held();

  // Without O_NONBLOCK either open would wait for a writer for ever.
  for (Access access : {Access::kRead, Access::kReadWrite}) {
    auto pipe = fs().open_file_at(dir, "pipe", access);
    ASSERT_TRUE(pipe.has_value()) << pipe.error().message;
    auto info = fs().stat(*pipe);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->type, FileType::kOther);
    // It stays non-blocking: a caller that reads anyway is not held up.
    std::byte buffer[4];
    auto n = fs().read(*pipe, buffer);
    // Opened for both, the descriptor is itself a writer, so the empty pipe means "nothing yet"
    // (EAGAIN). Opened for reading only, the pipe has no writer, and a read finds the end at once.
    if (access == Access::kReadWrite) {
      expect_errno(n, EAGAIN);
    } else {
      // A read into four bytes can never give 99, so a failed read cannot pass for the expected 0.
      EXPECT_EQ(n.value_or(99), 0u);
    }
  }
  auto info = fs().stat_at(dir, "pipe");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->type, FileType::kOther);
}

TEST_P(FileSystemContract, HeldFolderFollowsARename) {
  tmp_.make_dir("before");
  const Handle folder = held("before");
  const Handle parent = held();

  // Renamed behind the holder's back: the held descriptor stays on the folder.
  ASSERT_TRUE(real_file_system().rename_at(parent, "before", parent, "after").has_value());
  tmp_.make_dir("before");  // a new folder under the old name

  // Both names exist now. A layer that remembered the path "before" would put the file into the
  // new folder; through the descriptor it must land in "after".
  auto file = fs().create_file_at(folder, "new.mp3");
  ASSERT_TRUE(file.has_value()) << file.error().message;
  EXPECT_TRUE(tmp_.exists("after/new.mp3"));
  EXPECT_THAT(tmp_.list("before"), IsEmpty());

  // The path is where the folder is now, not the one it was opened by.
  auto where = fs().path_of(folder);
  ASSERT_TRUE(where.has_value());
  EXPECT_EQ(*where, tmp_.path("after"));
}

TEST_P(FileSystemContract, RenameNeverReplaces) {
  tmp_.make_dir("sub");
  tmp_.write_file("a", "first");
  tmp_.write_file("b", "second");
  tmp_.make_symlink("nowhere", "dangling");
  const Handle dir = held();

  // The three targets are a file, a folder and a link to nothing. A plain rename would replace the
  // file and the link without a word, so EEXIST must come from a rename that refuses to replace.
  expect_errno(fs().rename_at(dir, "a", dir, "b"), EEXIST);
  expect_errno(fs().rename_at(dir, "a", dir, "sub"), EEXIST);
  expect_errno(fs().rename_at(dir, "a", dir, "dangling"), EEXIST);
  expect_errno(fs().rename_at(dir, "missing", dir, "c"), ENOENT);
  EXPECT_EQ(tmp_.read_file("a"), "first");
  EXPECT_EQ(tmp_.read_file("b"), "second");
  EXPECT_THAT(tmp_.list(), ElementsAre("a", "b", "dangling", "sub"));

  // Into another held folder: same file, new place.
  const Handle sub = held("sub");
  auto before = fs().stat_at(dir, "a");
  ASSERT_TRUE(before.has_value());
  ASSERT_TRUE(fs().rename_at(dir, "a", sub, "a2").has_value());
  auto after = fs().stat_at(sub, "a2");
  ASSERT_TRUE(after.has_value());
  // The same device and inode under the new name show that the file was moved and not copied.
  EXPECT_EQ(after->inode, before->inode);
  EXPECT_EQ(after->device, before->device);
  EXPECT_FALSE(tmp_.exists("a"));
  EXPECT_EQ(tmp_.read_file("sub/a2"), "first");
}

// What can_rename_without_replacing answers is what a rename that must not
// replace then does: it works in the temporary folder, and on the FUSE
// mounts of a FAT or exFAT stick the driver refuses it (EINVAL).
struct RenameGround {
  // Becomes the last part of the test's name through the generator below, so it may hold only
  // letters, digits and underscores.
  const char* label;
  // Mounts a file system at "mnt" of the temporary folder, or says why it
  // cannot; nullptr renames in the temporary folder itself.
  std::function<std::optional<std::string>(TempDir&, std::unique_ptr<test_support::TestMount>&,
                                           std::unique_ptr<test_support::ExfatVolume>&)>
      mount;
  // Both the answer expected from can_rename_without_replacing and whether the rename then
  // succeeds; where it is false the rename must fail with EINVAL.
  bool renames;
};

// Its parameter is the file system beneath and not the layer, so it stands apart from
// FileSystemContract and runs on the real layer only.
class RenameWithoutReplacing : public ::testing::TestWithParam<RenameGround> {};

TEST_P(RenameWithoutReplacing, IsAnsweredAsTheDriverThenRenames) {
  TempDir tmp;
  // Declared after tmp and before the handles. Destruction runs the other way, so the handles
  // close first, then the mount goes, then the folder that holds the mount point.
  std::unique_ptr<test_support::TestMount> fat;
  std::unique_ptr<test_support::ExfatVolume> exfat;
  std::string folder = tmp.path();
  if (GetParam().mount) {
    // A returned text is the reason the mount cannot be had, and the test is skipped with it;
    // nullopt means that "mnt" is ready.
    if (auto why = GetParam().mount(tmp, fat, exfat)) GTEST_SKIP() << *why;
    folder = tmp.path("mnt");
  }
  FileSystem& fs = real_file_system();
  auto dir = test_support::open_directory_path(fs, folder);
  ASSERT_TRUE(dir.has_value()) << dir.error().message;
  // Only the source is made. "b.mp3" does not exist, so a refused rename cannot be due to a taken
  // name.
  auto created = fs.create_file_at(*dir, "a.mp3");
  ASSERT_TRUE(created.has_value()) << created.error().message;

  // Asked before the rename, as a caller would, and then held against what the rename really does.
  auto answer = fs.can_rename_without_replacing(*dir);
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(*answer, GetParam().renames);
  auto renamed = fs.rename_at(*dir, "a.mp3", *dir, "b.mp3");
  if (GetParam().renames) {
    EXPECT_TRUE(renamed.has_value()) << renamed.error().message;
  } else {
    expect_errno(renamed, EINVAL);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Grounds, RenameWithoutReplacing,
    ::testing::Values(
        RenameGround{"temporary_folder", nullptr, true},
        RenameGround{"fusefat",
                     [](TempDir& tmp, auto& fat, auto&) -> std::optional<std::string> {
                       fat = std::make_unique<test_support::TestMount>(tmp, test_support::MountKind::kFusefat,
                                                                       8u << 20);
                       if (!fat->unavailable().empty()) return fat->unavailable();
                       return std::nullopt;
                     },
                     false},
        RenameGround{"exfat_fuse",
                     [](TempDir& tmp, auto&, auto& exfat) {
                       exfat = std::make_unique<test_support::ExfatVolume>(tmp);
                       return exfat->prepare();
                     },
                     false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_P(FileSystemContract, PathOfReportsWhereAnEntryIsNow) {
  tmp_.make_dir("music");
  auto root = fs().open_root();
  ASSERT_TRUE(root.has_value());
  // "?" stands in for a failure in these comparisons; it is not an absolute path, so it cannot
  // match an expected one.
  EXPECT_EQ(fs().path_of(*root).value_or("?"), "/");

  const Handle music = held("music");
  EXPECT_EQ(fs().path_of(music).value_or("?"), tmp_.path("music"));
  // Linux adds " (deleted)" to the path it shows for a removed file that is still open. A living
  // file whose real name ends that way must still be reported in full, so the ending alone cannot
  // decide.
  auto file = fs().create_file_at(music, "a (deleted)");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(fs().path_of(*file).value_or("?"), tmp_.path("music/a (deleted)"));

  // Removed while held: no path, even though the kernel's text looks like one.
  ASSERT_TRUE(fs().remove_file_at(music, "a (deleted)").has_value());
  expect_errno(fs().path_of(*file), ENOENT);
  const Handle dir = held();
  // The folder is empty again, so it can be removed although a handle to it is still open.
  ASSERT_TRUE(fs().remove_directory_at(dir, "music").has_value());
  expect_errno(fs().path_of(music), ENOENT);
}

TEST_P(FileSystemContract, ListingGivesEveryEntryOnce) {
  tmp_.make_dir("list/folder");
  tmp_.write_file("list/.hidden", "");
  tmp_.write_file("list/\xff\xfe raw", "");  // not UTF-8: passed through as bytes
  tmp_.make_symlink("nowhere", "list/link");
  const Handle dir = held("list");

  auto listing = fs().list_directory(dir);
  ASSERT_TRUE(listing.has_value()) << listing.error().message;
  std::vector<std::string> names;
  for (;;) {
    // Three outcomes: an error, an entry, or success without an entry, which is the end.
    auto entry = (*listing)->next();
    ASSERT_TRUE(entry.has_value()) << entry.error().message;
    if (!entry->has_value()) break;
    names.push_back((*entry)->name);
  }
  // A folder gives its entries in no fixed order. Strings compare by unsigned byte, so the name
  // that starts with 0xff sorts last. The list also shows that "." and ".." are left out.
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre(".hidden", "folder", "link", "\xff\xfe raw"));
  // Asking again after the end must give the end again, not an error or a second round.
  auto again = (*listing)->next();
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());

  tmp_.make_dir("empty");
  // The handle passed here is a temporary that is gone after this statement, so the listing must
  // go on without it.
  auto empty = fs().list_directory(held("empty"));
  ASSERT_TRUE(empty.has_value());
  auto first = (*empty)->next();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());
}

TEST_P(FileSystemContract, AvailableBytesOfTheHeldVolume) {
  auto bytes = fs().available_bytes(held());
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
  struct statvfs sv {};
  ASSERT_EQ(::statvfs(tmp_.path().c_str(), &sv), 0);
  // Free space can change between two calls, so the test asks for bounds and not for an equal
  // number: more than nothing, and at most the volume's whole size, its block count times its
  // fragment size.
  EXPECT_GT(*bytes, 0u);
  EXPECT_LE(*bytes, static_cast<std::uint64_t>(sv.f_blocks) * sv.f_frsize);
}

TEST_P(FileSystemContract, FileContentAndIdentityRoundTrip) {
  const Handle dir = held();
  auto file = fs().create_file_at(dir, "song.mp3");
  ASSERT_TRUE(file.has_value()) << file.error().message;
  ASSERT_TRUE(fs().write_all(*file, bytes_of("hello, world")).has_value());
  // The range is the twelve bytes just written. The call gives no result to check; the sync below
  // is what must succeed.
  fs().start_writeback(*file, 0, 12);
  ASSERT_TRUE(fs().sync(*file).has_value());
  // Offset 7 is just past "hello, ", so the read to the end gives "world".
  ASSERT_TRUE(fs().seek(*file, 7).has_value());
  EXPECT_EQ(read_all(*file), "world");
  ASSERT_TRUE(fs().truncate(*file, 5).has_value());
  // Cutting the file does not move the position, which the last read left at 12, beyond the new
  // end at 5. Without this seek the next read would find nothing.
  ASSERT_TRUE(fs().seek(*file, 0).has_value());
  // Dropping cached pages may cost a new read from the disk but must not change what is read.
  fs().drop_cache(*file);
  EXPECT_EQ(read_all(*file), "hello");

  // The name and the descriptor are the same file: (device, inode) agree.
  auto by_handle = fs().stat(*file);
  auto by_name = fs().stat_at(dir, "song.mp3");
  ASSERT_TRUE(by_handle.has_value() && by_name.has_value());
  EXPECT_EQ(by_handle->type, FileType::kRegular);
  EXPECT_EQ(by_handle->size, 5u);
  EXPECT_EQ(by_handle->links, 1u);
  EXPECT_EQ(by_handle->device, by_name->device);
  EXPECT_EQ(by_handle->inode, by_name->inode);
  EXPECT_EQ(by_handle->modified_ns, by_name->modified_ns);

  // Opened for reading only: reads work, writes are refused.
  auto reader = fs().open_file_at(dir, "song.mp3", Access::kRead);
  ASSERT_TRUE(reader.has_value());
  // An open that must not wait on a FIFO needs O_NONBLOCK, but the flag must not stay on a regular
  // file's descriptor.
  EXPECT_EQ(::fcntl(reader->fd(), F_GETFL) & O_NONBLOCK, 0) << "a regular file reads normally";
  EXPECT_EQ(read_all(*reader), "hello");
  expect_errno(fs().write_all(*reader, bytes_of("x")), EBADF);
  EXPECT_EQ(tmp_.read_file("song.mp3"), "hello");

  // A name given as "" is the held folder itself.
  auto self = fs().stat_at(dir, "");
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->type, FileType::kDirectory);
  expect_errno(fs().open_file_at(dir, "missing", Access::kRead), ENOENT);
}

TEST_P(FileSystemContract, NamesThatLeaveTheHeldFolderAreRefused) {
  tmp_.make_dir("inner");
  const Handle dir = held("inner");
  // The explicit length 3 keeps the NUL and the "b" after it. A C call would stop at the NUL and
  // quietly act on "a", another name than the one given.
  const std::vector<std::string> names = {"", ".", "..", "a/b", std::string("a\0b", 3)};
  for (const std::string& name : names) {
    SCOPED_TRACE("name \"" + name + "\"");
    expect_errno(fs().open_directory_at(dir, name), EINVAL);
    expect_errno(fs().make_directory_at(dir, name), EINVAL);
    expect_errno(fs().open_file_at(dir, name, Access::kRead), EINVAL);
    expect_errno(fs().create_file_at(dir, name), EINVAL);
    expect_errno(fs().rename_at(dir, name, dir, "x"), EINVAL);
    // Empty FileInfos are enough, for the name must be refused before any file is looked at. Since
    // "x" does not exist, a layer that looked first could answer ENOENT instead.
    expect_errno(fs().replace_file_at(dir, name, FileInfo{}, "x", FileInfo{}), EINVAL);
    expect_errno(fs().replace_file_at(dir, "x", FileInfo{}, name, FileInfo{}), EINVAL);
    expect_errno(fs().remove_file_at(dir, name), EINVAL);
    expect_errno(fs().remove_directory_at(dir, name), EINVAL);
    // The empty name is left out because stat_at takes it to mean the held folder itself.
    if (!name.empty()) expect_errno(fs().stat_at(dir, name), EINVAL);
  }
  // Both levels are checked: nothing was made beside "inner" by a name that leads out, and nothing
  // within it.
  EXPECT_THAT(tmp_.list(), ElementsAre("inner"));
  EXPECT_THAT(tmp_.list("inner"), IsEmpty());
}

TEST_P(FileSystemContract, FoldersAreMadeAndRemovedOnlyAsAsked) {
  tmp_.write_file("landing", "keep me");
  tmp_.make_symlink("landing", "link");
  const Handle dir = held();

  ASSERT_TRUE(fs().make_directory_at(dir, "new").has_value());
  ASSERT_TRUE(fs().sync_directory(dir).has_value());
  EXPECT_EQ(fs().stat_at(dir, "new").value_or(FileInfo{}).type, FileType::kDirectory);
  // This file is what makes the folder refuse removal below; nothing may be removed along with a
  // folder.
  auto inside = fs().create_file_at(held("new"), "x");
  ASSERT_TRUE(inside.has_value());

  expect_errno(fs().remove_directory_at(dir, "new"), ENOTEMPTY);
  // Each removal takes only its own kind: a folder is not removed by the call for files.
  expect_errno(fs().remove_file_at(dir, "new"), EISDIR);
  // Removing a link removes the link, never what it points at.
  ASSERT_TRUE(fs().remove_file_at(dir, "link").has_value());
  EXPECT_EQ(tmp_.read_file("landing"), "keep me");
  EXPECT_THAT(tmp_.list(), ElementsAre("landing", "new"));
}

TEST_P(FileSystemContract, TemporaryFoldersArePrivateAndNewInTheHeldTemporaryFolder) {
  tmp_.make_dir("real");
  tmp_.make_symlink(tmp_.path("real"), "link");
  const char* old = ::getenv("TMPDIR");
  // Copied because setenv may invalidate the text that getenv returned; after this, old only tells
  // whether the variable was set at all.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", tmp_.path("real").c_str(), 1);
  auto first = fs().make_temporary_directory("vm-diag-");
  auto second = fs().make_temporary_directory("vm-diag-");
  // A prefix with a slash could lead out of the temporary folder; it has to be refused with
  // EINVAL, which is checked at the end.
  auto bad = fs().make_temporary_directory("../escape-");
  // A temporary folder reached through a link is the person's setting: the
  // link is followed and the path reported is the folder's own.
  ::setenv("TMPDIR", tmp_.path("link").c_str(), 1);
  auto linked = fs().make_temporary_directory("vm-diag-");
  // Restored before the first ASSERT, since a failing one returns at once and would leave the
  // whole process, later tests included, with the changed TMPDIR. A variable that was not set is
  // removed again, not set to empty.
  if (old != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }

  ASSERT_TRUE(first.has_value() && second.has_value() && linked.has_value());
  EXPECT_NE(first->path, second->path);
  EXPECT_EQ(first->path, tmp_.path("real/" + first->name));
  // The prefix is kept and six letters or digits follow it, so two calls with the same prefix give
  // different names.
  EXPECT_THAT(first->name, ::testing::MatchesRegex("vm-diag-[A-Za-z0-9]{6}"));
  EXPECT_EQ(linked->path, tmp_.path("real/" + linked->name));
  for (const TemporaryDirectory* made : {&*first, &*linked}) {
    // The parent handle and the name must together lead to the new folder, so a caller can work on
    // it without going through the path again.
    EXPECT_EQ(fs().path_of(made->parent).value_or("?"), tmp_.path("real"));
    auto info = fs().stat_at(made->parent, made->name);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->type, FileType::kDirectory);
  }
  struct stat st {};
  ASSERT_EQ(::stat(first->path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Only the owner may enter, read or write: the folder may lie in a place that other users share.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  expect_errno(bad, EINVAL);
}

TEST_P(FileSystemContract, ReplaceFileAtMovesOnlyProvenFilesOverEachOtherAndNeverFollowsALink) {
  tmp_.write_file("old", "old");
  tmp_.write_file("new", "new");
  tmp_.write_file("other", "theirs");
  tmp_.write_file("elsewhere", "kept");
  tmp_.make_symlink(tmp_.path("elsewhere"), "link");
  const Handle dir = held();
  // These records, taken while every name still holds its first file, are what later calls use to
  // say which file they expect at a name.
  const FileInfo old_file = fs().stat_at(dir, "old").value_or(FileInfo{});
  const FileInfo new_file = fs().stat_at(dir, "new").value_or(FileInfo{});
  const FileInfo linked_file = fs().stat_at(dir, "elsewhere").value_or(FileInfo{});

  // A name holding another file than the one named is left as it is.
  expect_errno(fs().replace_file_at(dir, "new", new_file, "other", old_file), EEXIST);
  // The mismatch can be on either side: here the source name holds another file than the one
  // expected.
  expect_errno(fs().replace_file_at(dir, "other", new_file, "old", old_file), EEXIST);
  expect_errno(fs().replace_file_at(dir, "new", new_file, "gone", old_file), ENOENT);
  expect_errno(fs().replace_file_at(dir, "missing", new_file, "old", old_file), ENOENT);
  expect_errno(fs().replace_file_at(dir, "new", new_file, "..", old_file), EINVAL);
  // A link is neither replaced nor followed, even to the file named.
  expect_errno(fs().replace_file_at(dir, "new", new_file, "link", linked_file), EEXIST);
  // After all the refusals every name is still there, so no refused call moved anything halfway.
  EXPECT_THAT(tmp_.list(), ElementsAre("elsewhere", "link", "new", "old", "other"));
  auto link = fs().stat_at(dir, "link");
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->type, FileType::kSymlink);
  EXPECT_EQ(tmp_.read_file("elsewhere"), "kept");

  // Now both names hold the files they are said to hold. The move takes "new" away, so four names
  // remain and "old" has the new content.
  ASSERT_TRUE(fs().replace_file_at(dir, "new", new_file, "old", old_file).has_value());
  EXPECT_THAT(tmp_.list(), ElementsAre("elsewhere", "link", "old", "other"));
  EXPECT_EQ(tmp_.read_file("old"), "new");
  EXPECT_EQ(tmp_.read_file("other"), "theirs");
}

// A held file answers stat() as the file it is, yet is not open for
// reading or writing (O_PATH), and a link is refused as everywhere.
TEST_P(FileSystemContract, AHeldFileIsTheFileButNeitherReadNorWritten) {
  tmp_.write_file("song.mp3", "bytes");
  tmp_.make_symlink(tmp_.path("song.mp3"), "link.mp3");
  const Handle dir = held();
  auto hold = fs().open_file_at(dir, "song.mp3", Access::kHold);
  ASSERT_TRUE(hold.has_value()) << hold.error().message;
  EXPECT_EQ(::fcntl(hold->fd(), F_GETFL) & O_PATH, O_PATH);
  auto by_hold = fs().stat(*hold);
  auto by_name = fs().stat_at(dir, "song.mp3");
  ASSERT_TRUE(by_hold.has_value() && by_name.has_value());
  // Even without read access the handle serves to prove identity, by comparing it with what stands
  // at the name now.
  EXPECT_TRUE(same_file(*by_hold, *by_name));
  EXPECT_EQ(by_hold->size, 5u);
  std::byte buffer[8];
  // The kernel refuses reads and writes on an O_PATH descriptor with EBADF, as if it were not open
  // at all.
  expect_errno(fs().read(*hold, buffer), EBADF);
  expect_errno(fs().write_all(*hold, bytes_of("x")), EBADF);
  expect_errno(fs().open_file_at(dir, "link.mp3", Access::kHold), ELOOP);
  expect_errno(fs().open_file_at(dir, "missing", Access::kHold), ENOENT);
}

// Room set aside stays beyond the file's end until the file is cut to its
// size; where the file system cannot set room aside it says so.
TEST_P(FileSystemContract, ReserveSpaceSetsRoomAsideWithoutChangingTheFile) {
  const Handle dir = held();
  auto file = fs().create_file_at(dir, "spare");
  ASSERT_TRUE(file.has_value()) << file.error().message;
  Result<void> reserved = fs().reserve_space(*file, 256 * 1024);
  // Only EOPNOTSUPP skips the test; any other failure, such as a full disk, fails it below.
  if (!reserved && reserved.error().os_code == EOPNOTSUPP) {
    GTEST_SKIP() << "the temporary folder's file system sets no room aside";
  }
  ASSERT_TRUE(reserved.has_value()) << reserved.error().message;
  // st_blocks counts units of 512 bytes whatever the file system's block size, so 256 KiB set
  // aside shows as at least 512 units.
  const auto allocated = [&] {
    struct stat st {};
    EXPECT_EQ(::fstat(file->fd(), &st), 0);
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
  };
  EXPECT_GE(allocated(), 256u * 1024);
  // The reserved room must not show in the size, or a reader would find zeros that nobody wrote.
  EXPECT_EQ(fs().stat(*file).value_or(FileInfo{}).size, 0u);
  ASSERT_TRUE(fs().write_all(*file, bytes_of("version")).has_value());
  // The file is already seven bytes long, so this changes no content; the call is needed because
  // it frees the blocks beyond the end.
  ASSERT_TRUE(fs().truncate(*file, 7).has_value());
  EXPECT_LT(allocated(), 256u * 1024) << "cutting to its size gives the room back";
  EXPECT_EQ(tmp_.read_file("spare"), "version");
}

TEST_P(FileSystemContract, NameMaxIsTheFileSystemsOwn) {
  struct statvfs sv {};
  ASSERT_EQ(::statvfs(tmp_.path().c_str(), &sv), 0);
  EXPECT_EQ(fs().name_max(held()).value_or(0), sv.f_namemax);
}

INSTANTIATE_TEST_SUITE_P(Layers, FileSystemContract,
                         ::testing::Values(LayerKind::kReal, LayerKind::kFaultLayerWithoutFaults),
                         [](const auto& info) {
                           // The ending of each test's name, so a run can be filtered by layer.
                           return info.param == LayerKind::kReal ? "RealLayer" : "FaultLayerWithoutFaults";
                         });

TEST(SystemErrorText, StrerrorAndTheCode) {
  EXPECT_EQ(system_error_text(ENOENT), "No such file or directory (os error 2)");
  // A code the system does not know still gives a text with its number, not an empty message.
  EXPECT_EQ(system_error_text(9999), "Unknown error 9999 (os error 9999)");
  const vm::Error error = os_error(EEXIST);
  EXPECT_EQ(error.os_code, EEXIST);
  EXPECT_EQ(error.message, "File exists (os error 17)");
}

TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardLimit) {
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  auto raised = raise_open_file_limit();
  // This changes the limit of the whole test process and is not undone, so tests that run later in
  // it have the raised limit too.
  ASSERT_TRUE(raised.has_value()) << raised.error().message;
  struct rlimit after {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(*raised, static_cast<std::uint64_t>(after.rlim_cur));
  EXPECT_GE(after.rlim_cur, before.rlim_cur);
  // With an unlimited hard limit the exact value is not checked, only that the call reports the
  // limit now in force and has not lowered it.
  if (before.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
  }
}

}  // namespace
}  // namespace platform
