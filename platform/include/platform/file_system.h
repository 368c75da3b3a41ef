#pragma once
// The one narrow interface between the engines and the operating system's
// file calls. Every operation works on a held folder descriptor plus a single
// name (never on a path text), never follows a symbolic link at the last
// component, and reports failures as vm::Error values whose message is the
// system error text "{strerror} (os error {errno})" and whose os_code is the
// errno. A name is one entry of the held folder: an empty name (where not
// allowed), ".", "..", or a name holding "/" or a NUL byte fails with EINVAL
// before any system call. Abstract so that tests can swap in a faulty layer
// (platform/testing). All methods may be called from any thread; the layer
// keeps no state of its own.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/handle.h"

namespace platform {

using vm::Result;

enum class FileType { kRegular, kDirectory, kSymlink, kOther };

// What fstat / fstatat report, in the program's terms.
struct FileInfo {
  FileType type = FileType::kOther;
  std::uint64_t size = 0;
  // Last modification, nanoseconds since 1970 (may be negative).
  std::int64_t modified_ns = 0;
  // (device, inode) stands for (volume serial, file index).
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t links = 0;
};

// True when both readings are of one file: the same (device, inode), which
// is the volume serial and file index of the system's terms.
inline bool same_file(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode;
}

struct DirectoryEntry {
  std::string name;  // raw bytes; never "." or ".."
};

// One pass over a folder's entries, in the order the system gives them.
class DirectoryListing {
 public:
  virtual ~DirectoryListing() = default;
  // The next entry, or nullopt at the end. A failed read returns the error;
  // callers end the listing after the first one (a failing folder could
  // otherwise keep failing for ever).
  virtual Result<std::optional<DirectoryEntry>> next() = 0;
};

// kHold opens neither for reading nor for writing (O_PATH): the descriptor
// only keeps the file what it is (stat() still answers, and the device and
// inode stay the file's own while it is held), and the file system is not
// told of it: a FUSE driver sees no open file, so a later rename over that
// name is not turned into hiding the file under a ".fuse_hidden…" entry.
enum class Access { kRead, kReadWrite, kHold };

// A new private folder in the system's temporary folder.
struct TemporaryDirectory {
  // The system's temporary folder, held.
  Handle parent;
  // The new folder's name in it.
  std::string name;
  // Its full path as the system reports it: any link in the configured
  // temporary folder's own path is resolved, so the path rules accept it.
  std::string path;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // ---- folders -----------------------------------------------------------
  // Opens "/" as a held folder (O_PATH).
  virtual Result<Handle> open_root() = 0;
  // Opens the folder `name` inside `dir` as a held folder (O_PATH |
  // O_DIRECTORY | O_NOFOLLOW). A symbolic link fails with ELOOP (whatever it
  // points at), anything else that is not a folder with ENOTDIR. The descriptor follows the folder if it
  // is renamed or moved later.
  virtual Result<Handle> open_directory_at(const Handle& dir, std::string_view name) = 0;
  // Creates the folder `name` in `dir` (mkdirat; fails with EEXIST when any
  // entry of that name exists, a dangling link included) and flushes `dir`.
  // When only that flush fails, the new folder stays and the flush's error
  // is returned.
  virtual Result<void> make_directory_at(const Handle& dir, std::string_view name) = 0;
  // Starts a listing of the held folder.
  virtual Result<std::unique_ptr<DirectoryListing>> list_directory(const Handle& dir) = 0;
  // Flushes a folder's entries to the device (fsync of the folder). A file
  // system that cannot flush folders at all (EINVAL) counts as flushed.
  virtual Result<void> sync_directory(const Handle& dir) = 0;

  // ---- metadata ----------------------------------------------------------
  // Attributes of the entry `name` in `dir` itself, a link not followed
  // (fstatat with AT_SYMLINK_NOFOLLOW). An empty name means `dir` itself.
  virtual Result<FileInfo> stat_at(const Handle& dir, std::string_view name) = 0;
  // Attributes of what the handle holds (fstat).
  virtual Result<FileInfo> stat(const Handle& handle) = 0;
  // The path the system reports for an open handle (/proc/self/fd), i.e.
  // the canonical path of the entry as it is now. An entry that has been
  // removed while held has no path: ENOENT.
  virtual Result<std::string> path_of(const Handle& handle) = 0;
  // Bytes available to the calling user on the volume of `dir` (any handle
  // there: a held folder or an open file) (fstatvfs: f_bavail × f_frsize).
  // A volume that reports no size at all (no blocks, as fusefat's statvfs
  // does) has unknown free space: kUnknownAvailableBytes, which no need
  // exceeds; but 0 when it reports no free files either (fusefat counts its
  // free clusters there), since nothing more fits then.
  virtual Result<std::uint64_t> available_bytes(const Handle& dir) = 0;
  // The longest entry name the file system of `dir` accepts, as it reports
  // it (fstatvfs: f_namemax; bytes on most Linux file systems).
  virtual Result<std::uint64_t> name_max(const Handle& dir) = 0;

  // ---- files -------------------------------------------------------------
  // Opens the existing entry `name` in `dir` (O_NOFOLLOW | O_NONBLOCK, so a
  // FIFO or device never blocks the caller; a symbolic link fails with
  // ELOOP). For a regular file the returned descriptor reads and writes in
  // the ordinary blocking way. The caller checks the type with stat() and
  // refuses anything but a regular file. With Access::kHold a symbolic link
  // fails with ELOOP too, and nothing but stat() may be asked of the handle.
  virtual Result<Handle> open_file_at(const Handle& dir, std::string_view name, Access access) = 0;
  // Creates a new, empty file for reading and writing (O_CREAT | O_EXCL |
  // O_NOFOLLOW): an existing entry of that name, a dangling link included,
  // fails with EEXIST and is left untouched. On success the new entry has
  // been flushed to the device with `dir`. When only that flush fails, the
  // empty file stays in place and the flush's error is returned.
  virtual Result<Handle> create_file_at(const Handle& dir, std::string_view name) = 0;
  // Reads up to buffer.size() bytes at the file position; 0 means the end.
  virtual Result<std::size_t> read(const Handle& file, std::span<std::byte> buffer) = 0;
  // Writes all bytes at the file position (short writes are continued).
  virtual Result<void> write_all(const Handle& file, std::span<const std::byte> data) = 0;
  virtual Result<void> seek(const Handle& file, std::uint64_t offset) = 0;
  virtual Result<void> truncate(const Handle& file, std::uint64_t length) = 0;
  // Flushes the file's data and metadata to the device (fsync).
  virtual Result<void> sync(const Handle& file) = 0;
  // Sets aside room on the device for the first `length` bytes of the file
  // without changing its size or content (fallocate with
  // FALLOC_FL_KEEP_SIZE), so that writing them later cannot fail for lack
  // of space. Fails with EOPNOTSUPP where the file system cannot do that
  // (FUSE drivers among them), with ENOSPC when the room is not there (some
  // of it may have been set aside). The room beyond the file's size is
  // given back by truncate() to its size, or when the file is removed.
  virtual Result<void> reserve_space(const Handle& file, std::uint64_t length) = 0;
  // Asks the kernel to drop the file's cached pages so that the next read
  // comes from the device. Best effort: never fails.
  virtual void drop_cache(const Handle& file) = 0;
  // Asks the kernel to start writing the file's dirty pages in `length`
  // bytes from `offset` to the device now, without waiting for them
  // (sync_file_range, SYNC_FILE_RANGE_WRITE), so that the device is at work
  // while the caller goes on. Best effort: never fails and promises
  // nothing; only sync() makes the bytes durable.
  virtual void start_writeback(const Handle& file, std::uint64_t offset, std::uint64_t length) = 0;

  // ---- names -------------------------------------------------------------
  // Renames `from` in `from_dir` to `to` in `to_dir` without ever replacing
  // an existing entry (renameat2 with RENAME_NOREPLACE): an existing `to`
  // fails with EEXIST and both entries stay as they were. Where the file
  // system cannot promise that (EINVAL from some FUSE drivers), the call
  // fails; there is no fallback. On success both folders have been flushed.
  // When only that flush fails, the entry already carries its new name and
  // the flush's error is returned: callers that must know look again.
  virtual Result<void> rename_at(const Handle& from_dir, std::string_view from,
                                 const Handle& to_dir, std::string_view to) = 0;
  // Whether rename_at in the held folder `dir` can keep its promise never to
  // replace an entry: true where the kernel's own driver of the file system
  // carries it out; false on a FUSE mount (fstatfs: FUSE_SUPER_MAGIC, for
  // fuse and fuseblk alike), where the flag is handed to a driver in user
  // space that must carry it out itself, and the drivers of USB drives
  // (exfat-fuse, fusefat, ntfs-3g) refuse the call with EINVAL. A probe by
  // renaming cannot tell it without touching an entry of the folder (the
  // kernel checks the names before it asks the driver), so this looks at
  // the mount's kind only: it reads, and makes or touches nothing. The
  // default answers true, as for a layer that cannot tell: the rename then
  // finds it out, and refuses, as it always did.
  virtual Result<bool> can_rename_without_replacing(const Handle& /*dir*/) { return true; }
  // Moves the file `from` of the held folder over the file `to` beside it
  // in one step (renameat): whoever looks sees the old `to` or the new one,
  // never neither and never a part. Both names must still hold the files
  // the caller names by identity (`from_file`, `to_file`: same device and
  // inode, regular files); otherwise nothing is renamed and the call fails
  // with ENOENT (a name is missing) or EEXIST (another entry stands there,
  // a symbolic link included: it is neither followed nor replaced).
  // Only for the program's own files rewritten through a temporary file of
  // their own (a copy or test manifest, update-preferences.json): nothing
  // else is ever replaced, and every other rename, a first write to a free
  // name included, goes through rename_at. On success the folder has been
  // flushed; when only that flush fails, the rename stands and the flush's
  // error is returned.
  virtual Result<void> replace_file_at(const Handle& dir, std::string_view from,
                                       const FileInfo& from_file, std::string_view to,
                                       const FileInfo& to_file) = 0;
  // Removes a file / an empty folder. Only the program's own temporary
  // folder, and a manifest's own spare file that this run made and that
  // never held anything but this run's manifest, are ever removed with
  // these.
  virtual Result<void> remove_file_at(const Handle& dir, std::string_view name) = 0;
  virtual Result<void> remove_directory_at(const Handle& dir, std::string_view name) = 0;
  // Creates a new private folder "<prefix>XXXXXX" in the system's temporary
  // folder ($TMPDIR when it is an absolute path, else /tmp). That folder is
  // the person's own setting: a link in its path is followed, once, and the
  // folder it names is held and returned with the new one's name and path.
  virtual Result<TemporaryDirectory> make_temporary_directory(std::string_view prefix) = 0;
};

// What available_bytes() answers for a volume that reports no size.
inline constexpr std::uint64_t kUnknownAvailableBytes = UINT64_MAX;

// The real layer of this build (POSIX).
FileSystem& real_file_system();

// Raises this process's soft limit on open descriptors to its hard limit
// (engines hold a descriptor per folder of every pinned chain). Returns the
// soft limit now in force. Call once from main before other threads start;
// a failure leaves the old limit, which is still usable.
Result<std::uint64_t> raise_open_file_limit();

// "{strerror} (os error {code})".
std::string system_error_text(int code);
// An Error for errno `code`.
vm::Error os_error(int code);

}  // namespace platform
