/*
 * Creates a private folder, lays out fixtures in it with direct POSIX calls and takes the tree
 * down at the end. The only state is path_, set once by the constructor; the helpers join their
 * relative names to it. Removal goes depth first on open descriptors and shares its directory
 * reader with the listing helper. Opening a folder by path stands apart: it works only through the
 * file system it is given and returns errors to the caller.
 */
#include "platform/testing/temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace platform::test_support {
namespace {

// Reads errno as it stands, so call it before anything else can overwrite it.
std::string error_text() { return system_error_text(errno); }

// Names in the open folder `fd` (not "." or ".."), or a recorded failure.
std::vector<std::string> names_in(int fd, const std::string& where) {
  std::vector<std::string> names;
  // fdopendir() takes over its descriptor and closedir() closes it, so it gets a duplicate and the
  // caller's `fd` stays open. The duplicate shares its read position with `fd`, hence the rewind
  // before reading.
  const int copy = ::dup(fd);
  DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (dir == nullptr) {
    ADD_FAILURE() << "list " << where << ": " << error_text();
    if (copy >= 0) ::close(copy);
    return names;
  }
  ::rewinddir(dir);
  while (struct dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// Removes `name` in `parent` and everything below it. Works on descriptors
// throughout so that a link is only ever removed, never entered, and stays
// on `device` so that a mount left behind by a failed test is not emptied.
void remove_tree_at(int parent, const std::string& name, dev_t device, const std::string& where) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    ADD_FAILURE() << "clean up " << where << ": " << error_text();
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent, name.c_str(), 0) != 0) {
      ADD_FAILURE() << "clean up " << where << ": " << error_text();
    }
    return;
  }
  if (st.st_dev != device) {
    ADD_FAILURE() << "clean up " << where << ": another file system is mounted here; left in place";
    return;
  }
  // A test may have taken away the folder's permissions to provoke EACCES.
  (void)::fchmodat(parent, name.c_str(), 0700, 0);
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "clean up " << where << ": " << error_text();
    return;
  }
  // The names are all collected before the first removal, so the folder is not changed while it is
  // being read. Each child is looked up relative to `fd`; the joined path only serves the
  // messages.
  for (const std::string& child : names_in(fd, where)) {
    remove_tree_at(fd, child, device, where + "/" + child);
  }
  ::close(fd);
  // This fails while the folder still has entries, so something left in place below is reported
  // again for each folder above it.
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) {
    ADD_FAILURE() << "clean up " << where << ": " << error_text();
  }
}

}  // namespace

TempDir::TempDir() {
  auto made = real_file_system().make_temporary_directory("vm-test-");
  if (!made) {
    ADD_FAILURE() << "create a temporary folder under $TMPDIR or /tmp: " << made.error().message;
    // path_ stays empty, which tells the destructor that there is nothing to remove.
    return;
  }
  path_ = std::move(made->path);
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // Splits off the last component: "/tmp/vm-test-x" gives the parent "/tmp" and the name
  // "vm-test-x". A folder directly under the root has the parent "/".
  const std::size_t slash = path_.rfind('/');
  const std::string parent = slash == 0 ? "/" : path_.substr(0, slash);
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::stat(path_.c_str(), &st) != 0) {
    ADD_FAILURE() << "clean up " << path_ << ": " << error_text();
    if (fd >= 0) ::close(fd);
    return;
  }
  // The device is that of the folder itself, not of its parent, so only a file system mounted
  // further down is skipped.
  remove_tree_at(fd, path_.substr(slash + 1), st.st_dev, path_);
  ::close(fd);
}

std::string TempDir::path(std::string_view relative) const {
  if (relative.empty()) return path_;
  return path_ + "/" + std::string(relative);
}

void TempDir::write_file(std::string_view relative, std::string_view bytes) const {
  const std::string p = path(relative);
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    ADD_FAILURE() << "write " << p << ": " << error_text();
    return;
  }
  // write() may take only part of the data, so the loop drops what was written and goes on with
  // the rest. A call interrupted by a signal is repeated; a result of 0 ends the loop as a
  // failure, since repeating it might never get further.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      ADD_FAILURE() << "write " << p << ": " << error_text();
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

std::string TempDir::read_file(std::string_view relative) const {
  const std::string p = path(relative);
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "read " << p << ": " << error_text();
    return "";
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ADD_FAILURE() << "read " << p << ": " << error_text();
      // Drops what was read so far, so that half a file is not returned as if it were the whole.
      content.clear();
      break;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

void TempDir::make_dir(std::string_view relative) const {
  std::string p = path_;
  std::size_t start = 0;
  // Makes one folder per component: "a/b" creates a, then a/b. Empty components are skipped, so
  // "a//b" and "a/" work too, and "" creates nothing.
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    if (end > start) {
      p += "/";
      p += relative.substr(start, end - start);
      if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) {
        ADD_FAILURE() << "make folder " << p << ": " << error_text();
        return;
      }
    }
    start = end + 1;
  }
}

void TempDir::make_symlink(std::string_view target, std::string_view relative) const {
  const std::string p = path(relative);
  if (::symlink(std::string(target).c_str(), p.c_str()) != 0) {
    ADD_FAILURE() << "make link " << p << ": " << error_text();
  }
}

void TempDir::make_fifo(std::string_view relative) const {
  const std::string p = path(relative);
  if (::mkfifo(p.c_str(), 0644) != 0) ADD_FAILURE() << "make FIFO " << p << ": " << error_text();
}

void TempDir::make_socket(std::string_view relative) const {
  const std::string p = path(relative);
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (s < 0) {
    ADD_FAILURE() << "make socket " << p << ": " << error_text();
    return;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // `>=` keeps room for the terminating null, which the copy below includes: with the 108-byte
  // sun_path of Linux the longest path that fits has 107 bytes.
  if (p.size() >= sizeof address.sun_path) {
    ADD_FAILURE() << "make socket " << p << ": the path is too long for a socket";
  } else {
    std::memcpy(address.sun_path, p.c_str(), p.size() + 1);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "make socket " << p << ": " << error_text();
    }
  }
  ::close(s);
}

bool TempDir::exists(std::string_view relative) const {
  struct stat st {};
  return ::lstat(path(relative).c_str(), &st) == 0;
}

std::vector<std::string> TempDir::list(std::string_view relative) const {
  const std::string p = path(relative);
  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "list " << p << ": " << error_text();
    return {};
  }
  std::vector<std::string> names = names_in(fd, p);
  ::close(fd);
  return names;
}

Result<Handle> open_directory_path(FileSystem& fs, std::string_view absolute_path) {
  if (absolute_path.empty() || absolute_path.front() != '/') return vm::fail(os_error(EINVAL));
  auto current = fs.open_root();
  if (!current) return current;
  std::size_t start = 1;
  // "/a//b/" opens a in the root, then b in a, skipping the empty components; "/" opens nothing
  // more and returns the root itself. Each step needs the handle of the one before, so `current`
  // is replaced only once the next folder is open.
  while (start <= absolute_path.size()) {
    std::size_t end = absolute_path.find('/', start);
    if (end == std::string_view::npos) end = absolute_path.size();
    if (end > start) {
      auto next = fs.open_directory_at(*current, absolute_path.substr(start, end - start));
      if (!next) return next;
      current = std::move(next);
    }
    start = end + 1;
  }
  return current;
}

}  // namespace platform::test_support
