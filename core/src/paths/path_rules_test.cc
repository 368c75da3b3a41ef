/*
 * Checks the path rules against real entries in a temporary folder and compares the refusals with
 * the expected text, so rewording a message breaks these tests too. A fixture builds the same
 * small tree for each test, and the rules receive the file system as an argument. Where a test has
 * to count calls, fail one or change the tree between two of them, it passes a wrapper around the
 * real file system. Pinned chains are also used after a rename, to show that the work follows the
 * held handle and not the path text.
 */
#include "paths/path_rules.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <string>

#include "paths/quoted_path.h"
#include "platform/testing/fault_injecting_file_system.h"
#include "platform/testing/temp_dir.h"

namespace vm::paths {
namespace {

using platform::test_support::FaultInjectingFileSystem;
using platform::test_support::Op;
using platform::test_support::TempDir;

// Expected messages take the system's wording from the platform layer, so no test spells out an
// errno text itself.
std::string sys(int code) { return platform::system_error_text(code); }

// Reads in steps of 64 bytes until a read returns 0. A failed read ends the loop the same way, so
// a test sees it as text that is too short.
std::string read_all(platform::FileSystem& fs, const platform::Handle& file) {
  std::string out;
  std::array<std::byte, 64> buffer{};
  for (;;) {
    auto n = fs.read(file, buffer);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

// A folder laid out for the rules: real/sub/ with a.mp3 in real, a link
// "outer" to real, and a plain file on the way of nothing.
class PathRulesOnDisk : public testing::Test {
 protected:
  // Runs before each test on a fresh fixture, so links and renames made in one test never reach
  // another. The target "real" is relative and resolves beside the link, inside the temporary
  // folder.
  void SetUp() override {
    dir_.make_dir("real/sub");
    dir_.write_file("real/a.mp3", "audio");
    dir_.make_symlink("real", "outer");
  }

  // The tests that inject faults wrap this same object, so their calls still reach the real tree.
  platform::FileSystem& fs_ = platform::real_file_system();
  TempDir dir_;
};

// The first path holds two links, "outer" and "inner". The walk starts at the root, so "outer" is
// the one named. The second path goes through "real" and shows that the last component is checked
// too.
TEST_F(PathRulesOnDisk, LinkOnTheWayIsRefusedNamingTheOneNearestTheRoot) {
  // The target is a folder that exists, so the refusal below is due to the link and not to a
  // missing target.
  dir_.make_symlink("/tmp", "real/sub/inner");
  const auto outer = check_no_links(fs_, dir_.path("outer/sub/inner"));
  ASSERT_FALSE(outer.has_value());
  EXPECT_EQ(outer.error().message, "为保护文件，不使用符号链接：" + dir_.path("outer"));

  const auto inner = require_folder(fs_, dir_.path("real/sub/inner"));
  ASSERT_FALSE(inner.has_value());
  EXPECT_EQ(inner.error().message, "为保护文件，不使用符号链接：" + dir_.path("real/sub/inner"));

  // The same holds for pinning, which never opens anything below the link.
  const auto pinned = pin_directory_chain(fs_, dir_.path("outer/sub"));
  ASSERT_FALSE(pinned.has_value());
  EXPECT_EQ(pinned.error().message, "为保护文件，不使用符号链接：" + dir_.path("outer"));
}

TEST_F(PathRulesOnDisk, MissingAncestorIsNamedWithTheSystemText) {
  // Both "none" and "none/deeper" are missing; the message names the first one reached from the
  // root.
  const auto missing = check_no_links(fs_, dir_.path("none/deeper/x.mp3"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "无法访问 " + dir_.path("none") + "：" + sys(ENOENT));
  EXPECT_EQ(missing.error().os_code, ENOENT);

  // A plain file on the way is no folder: the entry below it cannot be read.
  const auto through_file = check_no_links(fs_, dir_.path("real/a.mp3/x"));
  ASSERT_FALSE(through_file.has_value());
  // The message names "x" and not "a.mp3": looking at the file itself succeeds, and only the
  // lookup below it fails with ENOTDIR.
  EXPECT_EQ(through_file.error().message,
            "无法访问 " + dir_.path("real/a.mp3/x") + "：" + sys(ENOTDIR));
}

TEST_F(PathRulesOnDisk, CanonicalPathDropsDotsAndRepeatedSeparators) {
  // One input covers a leading "./", a doubled separator and a trailing one; the value returned is
  // the cleaned path, not the text passed in.
  EXPECT_EQ(check_no_links(fs_, dir_.path("./real//sub/")).value(), dir_.path("real/sub"));
  EXPECT_EQ(check_no_links(fs_, dir_.path("real/./a.mp3")).value(), dir_.path("real/a.mp3"));
  EXPECT_EQ(require_folder(fs_, "/").value(), "/");
  // A mount point is no link: every USB drive is one.
  EXPECT_EQ(require_folder(fs_, "/proc").value(), "/proc");
}

TEST_F(PathRulesOnDisk, RequireFolderQuotesTheCallersText) {
  // Deliberately untidy text: the refusal must repeat it as typed, with "//" and "/./", although a
  // successful call returns the cleaned form.
  const std::string typed = dir_.path("") + "//real/./a.mp3";
  const auto file = require_folder(fs_, typed);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().message, "请选择文件夹：" + typed);

  // A FIFO gets the same message as a plain file, so the rule asks for a folder and does not
  // merely exclude files.
  dir_.make_fifo("real/pipe");
  const auto fifo = require_folder(fs_, dir_.path("real/pipe"));
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().message, "请选择文件夹：" + dir_.path("real/pipe"));

  // "real/sub" exists inside the fixture, but a relative path is refused for its form, with a
  // message that quotes no path.
  const auto relative = require_folder(fs_, "real/sub");
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().message, "请选择绝对路径。");
}

TEST_F(PathRulesOnDisk, OpenRegularFileReadsFromTheStart) {
  const auto file = open_regular_file_read(fs_, dir_.path("real/a.mp3"));
  ASSERT_TRUE(file.has_value()) << file.error().message;
  EXPECT_EQ(read_all(fs_, *file), "audio");

  // This rule reports the whole path as unreadable, unlike check_no_links, which names the first
  // ancestor it could not access.
  const auto missing = open_regular_file(fs_, dir_.path("real/b.mp3"), /*share_write=*/true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "无法读取 " + dir_.path("real/b.mp3") + "：" + sys(ENOENT));

  // A link on the way is never followed, although this rule checks no path.
  const auto through_link = open_regular_file_read(fs_, dir_.path("outer/a.mp3"));
  ASSERT_FALSE(through_link.has_value());
  // Only the start of the message is compared, which leaves open the system error reported for the
  // link.
  EXPECT_TRUE(through_link.error().message.starts_with("无法读取 " + dir_.path("outer/a.mp3") + "："))
      << through_link.error().message;
}

struct NotRegularCase {
  // Becomes the suffix of the test's name, so it must be unique in the list and hold only letters,
  // digits and underscores.
  const char* label;
  const char* entry;  // relative to the fixture, or an absolute path
};

// Deriving from the fixture gives each parameter its own temporary tree.
class OpenRegularFileRefuses : public PathRulesOnDisk,
                               public testing::WithParamInterface<NotRegularCase> {};

// Every entry kind but a plain file is refused without being opened for
// reading, so a FIFO named like audio cannot block the copy or the scan.
TEST_P(OpenRegularFileRefuses, AnythingButAPlainFile) {
  // All the special entries are made for each case; the parameter only picks which one is opened.
  dir_.make_fifo("real/x.mp3");
  dir_.make_socket("real/socket.mp3");
  // Link targets resolve from the link's own folder: "a.mp3" is a real plain file there and
  // "gone.mp3" does not exist. Both links must be refused alike, so a good target does not help.
  dir_.make_symlink("a.mp3", "real/link.mp3");
  dir_.make_symlink("gone.mp3", "real/dangling.mp3");
  const std::string entry = GetParam().entry;
  // "/dev/null" and "/" are used as they are; an entry such as "real/sub" is placed under the
  // temporary folder.
  const std::string path = entry.starts_with("/") ? entry : dir_.path(entry);

  FaultInjectingFileSystem watched(fs_);
  const auto opened = open_regular_file_read(watched, path);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message, "不是普通文件：" + path);
  // The message alone could also come from a check after opening. The zero count proves that the
  // entry was refused before any open.
  EXPECT_EQ(watched.calls(Op::kOpenFileAt), 0u);
}

// The cases cover entries made by the test, the fixture's folder and two absolute paths that exist
// outside it.
INSTANTIATE_TEST_SUITE_P(EntryKinds, OpenRegularFileRefuses,
                         testing::Values(NotRegularCase{"fifo", "real/x.mp3"},
                                         NotRegularCase{"socket", "real/socket.mp3"},
                                         NotRegularCase{"link_to_file", "real/link.mp3"},
                                         NotRegularCase{"dangling_link", "real/dangling.mp3"},
                                         NotRegularCase{"folder", "real/sub"},
                                         NotRegularCase{"device", "/dev/null"},
                                         NotRegularCase{"root", "/"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(PathRulesOnDisk, EntrySwappedForAFifoAfterTheFirstLookIsCaughtOnTheHandle) {
  FaultInjectingFileSystem racing(fs_);
  const std::string path = dir_.path("real/a.mp3");
  // The hook runs just before the first file open, when the look at the entry has already found a
  // plain file. The open then meets the FIFO, so the rule has to check the handle it got, and the
  // open must not wait for a writer or this test would hang.
  racing.before_call(Op::kOpenFileAt, 1, [&](const auto&) {
    // The name has to be free before the FIFO can take it. A failed ASSERT leaves only this
    // lambda, not the test.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    dir_.make_fifo("real/a.mp3");
  });
  const auto opened = open_regular_file_read(racing, path);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message, "不是普通文件：" + path);
}

TEST_F(PathRulesOnDisk, CreateNewTargetFileNeverReplacesAnything) {
  const auto created = create_new_target_file(fs_, dir_.path("real/new.mp3"));
  ASSERT_TRUE(created.has_value()) << created.error().message;
  // Success leaves an empty file under the new name.
  EXPECT_EQ(dir_.read_file("real/new.mp3"), "");

  const auto existing = create_new_target_file(fs_, dir_.path("real/a.mp3"));
  ASSERT_FALSE(existing.has_value());
  EXPECT_EQ(existing.error().message,
            "无法新建文件 " + dir_.path("real/a.mp3") + "（不会覆盖已有文件）：" + sys(EEXIST));
  // The old content is read back, because an error alone would not show that the file had not been
  // truncated.
  EXPECT_EQ(dir_.read_file("real/a.mp3"), "audio");

  // A dangling link is an existing name: the create neither follows it (which
  // would make its target) nor replaces it.
  dir_.make_symlink("target.mp3", "real/dangling.mp3");
  const auto dangling = create_new_target_file(fs_, dir_.path("real/dangling.mp3"));
  ASSERT_FALSE(dangling.has_value());
  EXPECT_EQ(dangling.error().os_code, EEXIST);
  // Following the link would have created this file, so its absence shows that the create stopped
  // at the link's own name.
  EXPECT_FALSE(dir_.exists("real/target.mp3"));
  // Room for the 10 bytes of "target.mp3"; readlink reports the length and adds no terminating
  // null.
  std::array<char, 64> target{};
  const ssize_t length =
      ::readlink(dir_.path("real/dangling.mp3").c_str(), target.data(), target.size());
  // A failed readlink returns -1, which becomes an empty string here and fails the comparison
  // instead of being used as a size.
  EXPECT_EQ(std::string(target.data(), length > 0 ? static_cast<std::size_t>(length) : 0),
            "target.mp3");
}

TEST_F(PathRulesOnDisk, CreateNewTargetFileChecksTheParentByTheFolderRules) {
  // The root has no parent to create in, so it gets a message of its own.
  const auto no_parent = create_new_target_file(fs_, "/");
  ASSERT_FALSE(no_parent.has_value());
  EXPECT_EQ(no_parent.error().message, "缺少目标文件夹。");

  const auto through_link = create_new_target_file(fs_, dir_.path("outer/new.mp3"));
  ASSERT_FALSE(through_link.has_value());
  EXPECT_EQ(through_link.error().message, "为保护文件，不使用符号链接：" + dir_.path("outer"));

  // The parent is a plain file, and the message names that parent, not the file that was to be
  // made in it.
  const auto in_file = create_new_target_file(fs_, dir_.path("real/a.mp3/new.mp3"));
  ASSERT_FALSE(in_file.has_value());
  EXPECT_EQ(in_file.error().message, "请选择文件夹：" + dir_.path("real/a.mp3"));
  // "outer/new.mp3" would have landed here had the link been followed.
  EXPECT_FALSE(dir_.exists("real/new.mp3"));
}

TEST_F(PathRulesOnDisk, PinnedChainHoldsEveryFolderFromTheRoot) {
  const auto chain = pin_directory_chain(fs_, dir_.path("real/sub"));
  ASSERT_TRUE(chain.has_value()) << chain.error().message;
  // One handle is held for each ancestor, root included: "/tmp/d/real/sub" would take five, for
  // "/", "/tmp", "/tmp/d", "/tmp/d/real" and the folder itself.
  EXPECT_EQ(chain->handles().size(), validate_user_path(dir_.path("real/sub"))->size());
  EXPECT_EQ(fs_.path_of(chain->handles().front()).value(), "/");
  EXPECT_EQ(fs_.path_of(chain->folder()).value(), dir_.path("real/sub"));
  EXPECT_EQ(chain->path(), dir_.path("real/sub"));

  // The last component must be a folder as well; a plain file there gets the folder message.
  const auto on_file = pin_directory_chain(fs_, dir_.path("real/a.mp3"));
  ASSERT_FALSE(on_file.has_value());
  EXPECT_EQ(on_file.error().message, "请选择文件夹：" + dir_.path("real/a.mp3"));
}

// A Linux descriptor does not stop a rename: work through the chain must
// follow the folder that was pinned, not land at its old path.
TEST_F(PathRulesOnDisk, WorkThroughAChainFollowsTheFolderAfterARename) {
  dir_.make_dir("out");
  const auto chain = pin_directory_chain(fs_, dir_.path("out"));
  ASSERT_TRUE(chain.has_value()) << chain.error().message;
  // The held handle moves with the folder, while the old path is given to a new, empty folder just
  // below. Without that second folder, work done by path would fail instead of visibly landing in
  // the wrong place.
  ASSERT_EQ(::rename(dir_.path("out").c_str(), dir_.path("moved").c_str()), 0);
  dir_.make_dir("out");

  const auto created = create_new_target_file_at(fs_, *chain, "x.mp3");
  ASSERT_TRUE(created.has_value()) << created.error().message;
  EXPECT_TRUE(dir_.exists("moved/x.mp3"));
  EXPECT_FALSE(dir_.exists("out/x.mp3"));
  // path_of asks about the handle and so reports where the folder is now.
  EXPECT_EQ(fs_.path_of(chain->folder()).value(), dir_.path("moved"));

  dir_.write_file("moved/y.mp3", "moved");
  const auto opened = open_regular_file_at(fs_, *chain, "y.mp3", /*share_write=*/false);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(read_all(fs_, *opened), "moved");

  // The name is taken in the moved folder, yet the message says "out/x.mp3": a chain's messages
  // use the path it was pinned by, even after a rename.
  const auto again = create_new_target_file_at(fs_, *chain, "x.mp3");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message,
            "无法新建文件 " + dir_.path("out/x.mp3") + "（不会覆盖已有文件）：" + sys(EEXIST));
}

// The folder is checked, then opened again from the root; a link swapped in
// between is caught by the open itself, so no handle below it is ever held.
TEST_F(PathRulesOnDisk, LinkSwappedInBeforePinningIsRefused) {
  FaultInjectingFileSystem racing(fs_);
  // The first root open belongs to the check walk and the second begins the pin walk, so the swap
  // falls exactly between them.
  racing.before_call(Op::kOpenRoot, 2, [&](const auto&) {
    // The link leads to the very folder that was renamed, so following it would succeed and the
    // test would notice.
    ASSERT_EQ(::rename(dir_.path("real").c_str(), dir_.path("elsewhere").c_str()), 0);
    dir_.make_symlink("elsewhere", "real");
  });
  const auto chain = pin_directory_chain(racing, dir_.path("real/sub"));
  ASSERT_FALSE(chain.has_value());
  // This wording differs from the check walk's refusal of a link, which shows that the pin walk
  // was the one to catch it.
  EXPECT_EQ(chain.error().message, "目录路径包含符号链接：" + dir_.path("real"));
}

TEST_F(PathRulesOnDisk, FailedPinReportsTheFolderThatCouldNotBeOpened) {
  FaultInjectingFileSystem failing(fs_);
  // The check walk succeeds; the pin walk's first open below "/" fails.
  const std::size_t depth = validate_user_path(dir_.path("real"))->size();
  // The check walk opens each folder below the root once, which makes depth - 1 calls. For
  // "/tmp/d/real" depth is 4, so calls 1 to 3 are the check and call 4 opens "/tmp" for the pin.
  failing.fail_call(Op::kOpenDirectoryAt, depth, EACCES);
  const auto chain = pin_directory_chain(failing, dir_.path("real"));
  ASSERT_FALSE(chain.has_value());
  // Entry 0 is "/", so entry 1 is the first folder below it. It is copied within this statement
  // because the list and the path it came from are temporaries.
  const std::string first((*validate_user_path(dir_.path("real")))[1]);
  EXPECT_EQ(chain.error().message, "无法保护目录路径 " + first + "：" + sys(EACCES));
}

TEST_F(PathRulesOnDisk, ExtendedChainPinsTheFolderMadeThroughTheHeldParent) {
  auto chain = pin_directory_chain(fs_, dir_.path("real"));
  ASSERT_TRUE(chain.has_value()) << chain.error().message;
  const std::size_t depth = chain->handles().size();
  ASSERT_TRUE(fs_.make_directory_at(chain->folder(), "out").has_value());
  // From here on "real/out" no longer exists as a path, so the extension can succeed only through
  // the held parent.
  ASSERT_EQ(::rename(dir_.path("real").c_str(), dir_.path("renamed").c_str()), 0);

  ASSERT_TRUE(extend_chain(fs_, *chain, "out").has_value());
  EXPECT_EQ(chain->handles().size(), depth + 1);
  // The chain's text grows by the name that was added and keeps the old "real", although the
  // folder is now under "renamed".
  EXPECT_EQ(chain->path(), dir_.path("real/out"));
  ASSERT_TRUE(create_new_target_file_at(fs_, *chain, "c.mp3").has_value());
  EXPECT_TRUE(dir_.exists("renamed/out/c.mp3"));
}

TEST_F(PathRulesOnDisk, FailedExtensionLeavesTheChainAsItWas) {
  auto chain = pin_directory_chain(fs_, dir_.path("real"));
  ASSERT_TRUE(chain.has_value()) << chain.error().message;
  const std::size_t depth = chain->handles().size();
  // The link leads to a folder that exists, so it is refused for being a link.
  dir_.make_symlink("sub", "real/link");

  const auto link = extend_chain(fs_, *chain, "link");
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().message, "目录路径包含符号链接：" + dir_.path("real/link"));

  const auto missing = extend_chain(fs_, *chain, "none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            "无法保护目录路径 " + dir_.path("real/none") + "：" + sys(ENOENT));

  // Extending reports the system's ENOTDIR for a plain file, where pinning a whole path asks for a
  // folder instead.
  const auto file = extend_chain(fs_, *chain, "a.mp3");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().message,
            "无法保护目录路径 " + dir_.path("real/a.mp3") + "：" + sys(ENOTDIR));

  // Accepting ".." would make the chain's last handle the parent of the one before it.
  const auto up = extend_chain(fs_, *chain, "..");
  ASSERT_FALSE(up.has_value());
  EXPECT_EQ(up.error().message, "路径不能包含 . 或 ..。");

  // Count, text and last handle are compared separately, since a failed extension could have
  // changed just one of them.
  EXPECT_EQ(chain->handles().size(), depth);
  EXPECT_EQ(chain->path(), dir_.path("real"));
  EXPECT_EQ(fs_.path_of(chain->folder()).value(), dir_.path("real"));
}

// A path longer than any the system's calls take is refused before the
// file system is asked anything, by every rule that takes a path.
TEST(PathLengthBound, EveryRuleRefusesBeforeAnyFileSystemCall) {
  TempDir dir;
  std::string path = dir.path();
  // Adds 160,000 bytes, far beyond PATH_MAX.
  for (int i = 0; i < 80'000; ++i) path += "/x";
  FaultInjectingFileSystem fs(platform::real_file_system());
  // Named: the first ancestor longer than the bound.
  std::size_t named = dir.path().size();
  while (named <= PATH_MAX - 1) named += 2;
  // Ancestors grow by two bytes, "/x", so with a PATH_MAX of 4096 and a folder path of 10 bytes
  // the first one over 4095 has 4096 bytes. That text is itself over the quoting bound and appears
  // shortened.
  const std::string refusal = "无法访问 " + quoted_path(path.substr(0, named)) + "：" + sys(ENAMETOOLONG);
  EXPECT_EQ(check_no_links(fs, path).error().message, refusal);
  EXPECT_EQ(require_folder(fs, path).error().message, refusal);
  EXPECT_EQ(pin_directory_chain(fs, path).error().message, refusal);
  // The extra name lies far behind the bound, so the ancestor that is named stays the same.
  EXPECT_EQ(create_new_target_file(fs, path + "/a.mp3").error().message, refusal);
  // On failure the log shows which calls were made.
  EXPECT_EQ(fs.total_calls(), 0u) << testing::PrintToString(fs.log_lines());
}

TEST(PathText, DisplayAndUtf8) {
  // The stray byte is replaced for display, whereas path_to_utf8 below refuses the same path,
  // because its result has to stand for the real name. The hex escape ends at the dot, which is no
  // hex digit.
  EXPECT_EQ(display_path("/m/a\xff.mp3"), "/m/a\uFFFD.mp3");
  EXPECT_EQ(path_to_utf8("/m/歌.mp3").value(), "/m/歌.mp3");
  const auto bad = path_to_utf8("/m/a\xff.mp3");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "路径包含无法表示的字符，请选择其他目录。");
}

}  // namespace
}  // namespace vm::paths
