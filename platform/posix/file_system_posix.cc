// The POSIX file layer. Every call is made relative to a held descriptor;
// no path text is resolved twice.

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/clock.h"
#include "platform/file_system.h"

namespace platform {
namespace {

// The *at calls need NUL-terminated names; a name with an embedded NUL or a
// separator would name something else than the caller meant, and "." or ".."
// would leave the held folder (or name it) instead of an entry inside it.
Result<std::string> checked_name(std::string_view name, bool allow_empty = false) {
  if ((!allow_empty && name.empty()) || name == "." || name == ".." ||
      name.find('\0') != std::string_view::npos || name.find('/') != std::string_view::npos) {
    return vm::fail(os_error(EINVAL));
  }
  return std::string(name);
}

vm::Error last_error() { return os_error(errno); }

FileInfo to_info(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.type = FileType::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    info.type = FileType::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    info.type = FileType::kSymlink;
  } else {
    info.type = FileType::kOther;
  }
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  info.links = static_cast<std::uint64_t>(st.st_nlink);
  return info;
}

bool same_entry(int a, int b) {
  if (a == b) return true;
  struct stat sa {}, sb {};
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
  return same_file(to_info(sa), to_info(sb));
}

class PosixListing final : public DirectoryListing {
 public:
  explicit PosixListing(DIR* dir) : dir_(dir) {}
  ~PosixListing() override { closedir(dir_); }

  Result<std::optional<DirectoryEntry>> next() override {
    for (;;) {
      errno = 0;
      struct dirent* entry = readdir(dir_);
      if (entry == nullptr) {
        if (errno != 0) return vm::fail(last_error());
        return std::optional<DirectoryEntry>();
      }
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      return std::optional<DirectoryEntry>(DirectoryEntry{std::string(name)});
    }
  }

 private:
  DIR* dir_;
};

class PosixFileSystem final : public FileSystem {
 public:
  Result<Handle> open_root() override {
    const int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return vm::fail(last_error());
    return Handle(fd);
  }

  Result<Handle> open_directory_at(const Handle& dir, std::string_view name) override {
    auto n = checked_name(name);
    if (!n) return vm::fail(n.error());
    const int fd = ::openat(dir.fd(), n->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      // With O_PATH a link fails as "not a folder"; callers must be able to
      // tell a link (refused for safety) from a plain file in the way.
      struct stat st {};
      if (error == ENOTDIR && ::fstatat(dir.fd(), n->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        return vm::fail(os_error(ELOOP));
      }
      return vm::fail(os_error(error));
    }
    return Handle(fd);
  }

  Result<void> make_directory_at(const Handle& dir, std::string_view name) override {
    auto n = checked_name(name);
    if (!n) return vm::fail(n.error());
    if (::mkdirat(dir.fd(), n->c_str(), 0777) != 0) return vm::fail(last_error());
    // Why: without flushing the parent, a crash can lose the new folder's
    // entry while files already written into it survive as orphans.
    return sync_directory(dir);
  }

  Result<std::unique_ptr<DirectoryListing>> list_directory(const Handle& dir) override {
    // An O_PATH descriptor cannot be read; open the folder itself for
    // reading through it, so the listing is of the held folder.
    const int fd = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return vm::fail(last_error());
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      const vm::Error e = last_error();
      ::close(fd);
      return vm::fail(e);
    }
    return std::unique_ptr<DirectoryListing>(new PosixListing(d));
  }

  Result<void> sync_directory(const Handle& dir) override {
    const int fd = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return vm::fail(last_error());
    const int rc = ::fsync(fd);
    const int saved = errno;
    ::close(fd);
    // Some file systems (FUSE drivers among them) cannot flush a folder;
    // EINVAL there means "not supported", not a lost write.
    if (rc != 0 && saved != EINVAL) return vm::fail(os_error(saved));
    return {};
  }

  Result<FileInfo> stat_at(const Handle& dir, std::string_view name) override {
    auto n = checked_name(name, /*allow_empty=*/true);
    if (!n) return vm::fail(n.error());
    struct stat st {};
    const int flags = AT_SYMLINK_NOFOLLOW | (n->empty() ? AT_EMPTY_PATH : 0);
    if (::fstatat(dir.fd(), n->c_str(), &st, flags) != 0) return vm::fail(last_error());
    return to_info(st);
  }

  Result<FileInfo> stat(const Handle& handle) override {
    struct stat st {};
    if (::fstat(handle.fd(), &st) != 0) return vm::fail(last_error());
    return to_info(st);
  }

  Result<std::string> path_of(const Handle& handle) override {
    const std::string link = "/proc/self/fd/" + std::to_string(handle.fd());
    std::string buffer(256, '\0');
    for (;;) {
      const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
      if (n < 0) return vm::fail(last_error());
      if (static_cast<std::size_t>(n) < buffer.size()) {
        buffer.resize(static_cast<std::size_t>(n));
        break;
      }
      buffer.resize(buffer.size() * 2);
    }
    // Pipes and sockets read "pipe:[N]" and the like: they have no path.
    if (buffer.empty() || buffer[0] != '/') return vm::fail(os_error(ENOENT));
    // An entry removed while held reads "<old path> (deleted)", which looks
    // like a path; its link count of 0 tells it apart from a real name that
    // happens to end so.
    struct stat st {};
    if (::fstat(handle.fd(), &st) != 0) return vm::fail(last_error());
    if (st.st_nlink == 0) return vm::fail(os_error(ENOENT));
    return buffer;
  }

  Result<std::uint64_t> available_bytes(const Handle& dir) override {
    struct statvfs sv {};
    if (::fstatvfs(dir.fd(), &sv) != 0) return vm::fail(last_error());
    if (sv.f_blocks == 0) {
      // fusefat counts no blocks but reports its free clusters as free
      // files: none left means no room for a byte more.
      return sv.f_files > 0 && sv.f_favail == 0 ? 0 : kUnknownAvailableBytes;
    }
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(sv.f_bavail),
                               static_cast<std::uint64_t>(sv.f_frsize), &bytes)) {
      return UINT64_MAX;
    }
    return bytes;
  }

  Result<std::uint64_t> name_max(const Handle& dir) override {
    struct statvfs sv {};
    if (::fstatvfs(dir.fd(), &sv) != 0) return vm::fail(last_error());
    return static_cast<std::uint64_t>(sv.f_namemax);
  }

  Result<bool> can_rename_without_replacing(const Handle& dir) override {
    struct statfs sf {};
    if (::fstatfs(dir.fd(), &sf) != 0) return vm::fail(last_error());
    return sf.f_type != FUSE_SUPER_MAGIC;
  }

  Result<Handle> open_file_at(const Handle& dir, std::string_view name, Access access) override {
    auto n = checked_name(name);
    if (!n) return vm::fail(n.error());
    if (access == Access::kHold) {
      // O_PATH with O_NOFOLLOW opens a link itself rather than failing.
      const int fd = ::openat(dir.fd(), n->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return vm::fail(last_error());
      Handle handle(fd);
      struct stat st {};
      if (::fstat(fd, &st) != 0) return vm::fail(last_error());
      if (S_ISLNK(st.st_mode)) return vm::fail(os_error(ELOOP));
      return handle;
    }
    const int mode = access == Access::kRead ? O_RDONLY : O_RDWR;
    const int fd = ::openat(dir.fd(), n->c_str(), mode | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return vm::fail(last_error());
    Handle handle(fd);
    // O_NONBLOCK only guards the open itself against FIFOs and devices. A
    // regular file then reads and writes in the ordinary way, whatever a
    // network or FUSE file system (which are handed the flag) makes of it.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return vm::fail(last_error());
    if (S_ISREG(st.st_mode)) {
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return vm::fail(last_error());
    }
    return handle;
  }

  Result<Handle> create_file_at(const Handle& dir, std::string_view name) override {
    auto n = checked_name(name);
    if (!n) return vm::fail(n.error());
    const int fd = ::openat(dir.fd(), n->c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) return vm::fail(last_error());
    Handle handle(fd);
    // Why: fsync of the file alone does not make its name durable; without
    // flushing the folder a crash can leave written, flushed data with no
    // entry pointing at it (a copy or journal file that "was never made").
    VM_TRY_VOID(sync_directory(dir));
    return handle;
  }

  Result<std::size_t> read(const Handle& file, std::span<std::byte> buffer) override {
    for (;;) {
      const ssize_t n = ::read(file.fd(), buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return vm::fail(last_error());
    }
  }

  Result<void> write_all(const Handle& file, std::span<const std::byte> data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(file.fd(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return vm::fail(last_error());
      }
      if (n == 0) return vm::fail(os_error(EIO));
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

  Result<void> seek(const Handle& file, std::uint64_t offset) override {
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return vm::fail(os_error(EINVAL));
    if (::lseek(file.fd(), static_cast<off_t>(offset), SEEK_SET) < 0) return vm::fail(last_error());
    return {};
  }

  Result<void> truncate(const Handle& file, std::uint64_t length) override {
    if (length > static_cast<std::uint64_t>(INT64_MAX)) return vm::fail(os_error(EINVAL));
    if (::ftruncate(file.fd(), static_cast<off_t>(length)) != 0) return vm::fail(last_error());
    return {};
  }

  Result<void> sync(const Handle& file) override {
    if (::fsync(file.fd()) != 0) return vm::fail(last_error());
    return {};
  }

  Result<void> reserve_space(const Handle& file, std::uint64_t length) override {
    if (length > static_cast<std::uint64_t>(INT64_MAX)) return vm::fail(os_error(EINVAL));
    if (length == 0) return {};
    for (;;) {
      if (::fallocate(file.fd(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) == 0) return {};
      if (errno != EINTR) break;
    }
    // ENOSYS is how some older drivers say the same as EOPNOTSUPP.
    if (errno == ENOSYS) return vm::fail(os_error(EOPNOTSUPP));
    return vm::fail(last_error());
  }

  void drop_cache(const Handle& file) override {
    (void)::posix_fadvise(file.fd(), 0, 0, POSIX_FADV_DONTNEED);
  }

  void start_writeback(const Handle& file, std::uint64_t offset, std::uint64_t length) override {
    if (offset > static_cast<std::uint64_t>(INT64_MAX) || length > static_cast<std::uint64_t>(INT64_MAX)) return;
    // Only starts the writing: no wait for it and no flush of the device's
    // cache (the later fsync does both).
    (void)::sync_file_range(file.fd(), static_cast<off64_t>(offset), static_cast<off64_t>(length),
                            SYNC_FILE_RANGE_WRITE);
  }

  Result<void> rename_at(const Handle& from_dir, std::string_view from, const Handle& to_dir,
                         std::string_view to) override {
    auto f = checked_name(from);
    if (!f) return vm::fail(f.error());
    auto t = checked_name(to);
    if (!t) return vm::fail(t.error());
    // RENAME_NOREPLACE makes the existence test and the rename one step; a
    // check followed by rename(2) could replace a file created in between.
    if (::renameat2(from_dir.fd(), f->c_str(), to_dir.fd(), t->c_str(), RENAME_NOREPLACE) != 0) {
      return vm::fail(last_error());
    }
    // Why: the rename lives only in the folders' cached entries until they
    // are flushed; the new name goes first so that a crash between the two
    // flushes leaves the file reachable under at least one name.
    VM_TRY_VOID(sync_directory(to_dir));
    if (!same_entry(from_dir.fd(), to_dir.fd())) VM_TRY_VOID(sync_directory(from_dir));
    return {};
  }

  Result<void> replace_file_at(const Handle& dir, std::string_view from, const FileInfo& from_file,
                               std::string_view to, const FileInfo& to_file) override {
    auto f = checked_name(from);
    if (!f) return vm::fail(f.error());
    auto t = checked_name(to);
    if (!t) return vm::fail(t.error());
    // Proven just before the rename: a name that meanwhile holds anything
    // but the caller's own file is never moved and never replaced.
    for (const auto& [name, own] : {std::pair{f->c_str(), &from_file}, std::pair{t->c_str(), &to_file}}) {
      struct stat st {};
      if (::fstatat(dir.fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return vm::fail(last_error());
      if (!S_ISREG(st.st_mode) || !same_file(to_info(st), *own)) return vm::fail(os_error(EEXIST));
    }
    if (::renameat(dir.fd(), f->c_str(), dir.fd(), t->c_str()) != 0) return vm::fail(last_error());
    // Why: until the folder is flushed the new name lives only in the cache;
    // a power cut could bring back the old file under it.
    return sync_directory(dir);
  }

  Result<void> remove_file_at(const Handle& dir, std::string_view name) override {
    auto n = checked_name(name);
    if (!n) return vm::fail(n.error());
    if (::unlinkat(dir.fd(), n->c_str(), 0) != 0) return vm::fail(last_error());
    return {};
  }

  Result<void> remove_directory_at(const Handle& dir, std::string_view name) override {
    auto n = checked_name(name);
    if (!n) return vm::fail(n.error());
    if (::unlinkat(dir.fd(), n->c_str(), AT_REMOVEDIR) != 0) return vm::fail(last_error());
    return {};
  }

  Result<TemporaryDirectory> make_temporary_directory(std::string_view prefix) override {
    if (prefix.find('/') != std::string_view::npos || prefix.find('\0') != std::string_view::npos) {
      return vm::fail(os_error(EINVAL));
    }
    const char* base = ::getenv("TMPDIR");
    const std::string configured = (base != nullptr && base[0] == '/') ? base : "/tmp";
    // The one place a link is followed on purpose: the temporary folder is
    // the person's own setting, and per-user temporary folders are often
    // reached through one. Everything later works in the folder held here.
    const int fd = ::open(configured.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return vm::fail(last_error());
    TemporaryDirectory made;
    made.parent = Handle(fd);
    auto where = path_of(made.parent);
    if (!where) return vm::fail(where.error());
    // mkdtemp picks the unique name; it makes the folder through the held
    // descriptor's own entry in /proc, so the path text is not resolved again.
    std::string pattern = "/proc/self/fd/" + std::to_string(fd) + "/" + std::string(prefix) + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return vm::fail(last_error());
    made.name = pattern.substr(pattern.rfind('/') + 1);
    made.path = *where == "/" ? "/" + made.name : *where + "/" + made.name;
    return made;
  }
};

class SystemClock final : public Clock {
 public:
  vm::Result<vm::Uint128> unix_time_ns() override {
    struct timespec ts {};
    if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return vm::fail(last_error());
    if (ts.tv_sec < 0) return vm::fail("system clock is set before 1970-01-01");
    return static_cast<vm::Uint128>(ts.tv_sec) * 1'000'000'000u +
           static_cast<vm::Uint128>(ts.tv_nsec);
  }
};

}  // namespace

void Handle::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

FileSystem& real_file_system() {
  static PosixFileSystem fs;
  return fs;
}

Result<std::uint64_t> raise_open_file_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return vm::fail(last_error());
  if (limit.rlim_cur != limit.rlim_max) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // An unlimited hard limit cannot be the soft limit for descriptors (the
    // kernel caps it at fs.nr_open): fall back to the largest value accepted.
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      if (limit.rlim_max != RLIM_INFINITY) return vm::fail(last_error());
      raised.rlim_cur = 1u << 20;
      if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return vm::fail(last_error());
    }
    limit = raised;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::string system_error_text(int code) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not be `buffer`.
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

vm::Error os_error(int code) { return vm::Error{system_error_text(code), code}; }

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace platform
