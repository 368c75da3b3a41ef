#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include "platform/file_system.h"

extern char** environ;

namespace platform {
namespace {

constexpr std::string_view kDeletedMark = " (deleted)";
constexpr std::string_view kPrivateFolderPrefix = "usb-velmarine-run-";
// A start that meets ETXTBSY is tried again this many times (see below).
constexpr int kBusyTextAttempts = 20;
// The started program's descriptor of its held folder.
constexpr int kStartFolder = 3;

vm::Error last_error() { return os_error(errno); }

// The target of the link `name` in `dir` (AT_FDCWD for a path).
vm::Result<std::string> read_link_at(int dir, const char* name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t length = ::readlinkat(dir, name, target.data(), target.size());
    if (length < 0) return vm::fail(last_error());
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// The kernel marks the executable of a process whose file was replaced or
// removed; the process still runs that program.
std::string without_deleted_mark(std::string path) {
  if (path.size() > kDeletedMark.size() && path.ends_with(kDeletedMark)) path.resize(path.size() - kDeletedMark.size());
  return path;
}

std::string file_name_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool is_process_entry(const char* name) {
  if (*name == '\0') return false;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void adopt(int fd) {
    reset();
    fd_ = fd;
  }
  // Hands the descriptor over; this one holds none any more.
  int release() { return std::exchange(fd_, -1); }
  // Closes now; the close's own error is answered (0 when none).
  int reset() {
    int error = 0;
    if (fd_ >= 0 && ::close(fd_) != 0) error = errno;
    fd_ = -1;
    return error;
  }

 private:
  int fd_;
};

vm::Result<void> write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return vm::fail(last_error());
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

// Makes the new private folder and opens it; answers its path. `held`
// receives the descriptor as soon as there is one.
vm::Result<std::string> make_private_folder(Descriptor& held) {
  const char* base = ::getenv("TMPDIR");
  std::string path = (base != nullptr && base[0] == '/') ? base : "/tmp";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  path += (path == "/" ? "" : "/");
  path += kPrivateFolderPrefix;
  path += "XXXXXX";
  // mkdtemp makes the folder with mode 0700 and fails rather than use an
  // entry that exists, so no one else can have prepared it.
  if (::mkdtemp(path.data()) == nullptr) return vm::fail(last_error());
  held.adopt(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (held.get() < 0) {
    const vm::Error error = last_error();
    (void)::rmdir(path.c_str());
    return vm::fail(error);
  }
  return path;
}

vm::Result<void> check_private_folder(int folder) {
  struct stat info {};
  if (::fstat(folder, &info) != 0) return vm::fail(last_error());
  // What was opened must be the folder just made: ours, and closed to all.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    return vm::fail(os_error(EPERM));
  }
  return {};
}

vm::Result<void> write_program(int folder, const std::string& name, std::span<const std::byte> contents) {
  Descriptor file(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (file.get() < 0) return vm::fail(last_error());
  // The mode asked for above is narrowed by the umask; the owner must be
  // able to run it.
  if (::fchmod(file.get(), 0700) != 0) return vm::fail(last_error());
  if (auto written = write_all(file.get(), contents); !written) return written;
  // The program must be complete on disk before it is started: a start
  // from a half-written file could run a truncated installer.
  if (::fsync(file.get()) != 0) return vm::fail(last_error());
  // Closed before the start: a file still open for writing cannot be run.
  if (const int error = file.reset(); error != 0) return vm::fail(os_error(error));
  if (::fsync(folder) != 0 && errno != EINVAL) return vm::fail(last_error());
  return {};
}

// Runs `path` (under /proc/self/fd/kStartFolder) with `folder` as the new
// process's descriptor kStartFolder.
vm::Result<void> spawn(const std::string& path, int folder, std::span<const std::string> arguments) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // First, before standard input is replaced: `folder` may be descriptor 0
  // when this process runs without one. The copy is open across the exec
  // (glibc clears close-on-exec also when `folder` already is kStartFolder),
  // so a script's interpreter can open the path again in the program.
  posix_spawn_file_actions_adddup2(&actions, folder, kStartFolder);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own session, so that the program outlives this one and the
  // terminal's signals; every signal back to its default and none blocked,
  // whatever this thread had.
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  int code = 0;
  for (int attempt = 0; attempt < kBusyTextAttempts; ++attempt) {
    pid_t pid = -1;
    code = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
    // Another thread that forks at this moment briefly holds a copy of
    // every descriptor, the program's write descriptor included, until its
    // child execs; the program cannot be run while that copy exists.
    if (code != ETXTBSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (code != 0) return vm::fail(os_error(code));
  return {};
}

}  // namespace

vm::Result<std::string> own_executable_path() {
  auto path = read_link_at(AT_FDCWD, "/proc/self/exe");
  if (!path) return path;
  return without_deleted_mark(std::move(*path));
}

std::vector<std::string> program_arguments() {
  Descriptor file(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t length = ::read(file.get(), buffer, sizeof buffer);
    if (length < 0 && errno == EINTR) continue;
    if (length < 0) return {};
    if (length == 0) break;
    text.append(buffer, static_cast<std::size_t>(length));
  }
  // NUL-terminated entries; the first is the program path.
  std::vector<std::string> arguments;
  std::size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    if (!first) arguments.push_back(text.substr(start, end - start));
    first = false;
    start = end + 1;
  }
  return arguments;
}

vm::Result<std::vector<ProcessInfo>> list_user_processes() {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return vm::fail(last_error());
  const uid_t user = ::getuid();
  std::vector<ProcessInfo> processes;
  int failure = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(proc);
    if (entry == nullptr) {
      failure = errno;
      break;
    }
    if (!is_process_entry(entry->d_name)) continue;
    struct stat info {};
    // A process that has ended meanwhile, or one of another user, is left out.
    if (::fstatat(::dirfd(proc), entry->d_name, &info, 0) != 0 || info.st_uid != user) continue;
    const std::string link = std::string(entry->d_name) + "/exe";
    auto executable = read_link_at(::dirfd(proc), link.c_str());
    if (!executable) continue;
    processes.push_back({static_cast<std::uint32_t>(std::strtoul(entry->d_name, nullptr, 10)), file_name_of(without_deleted_mark(*executable))});
  }
  ::closedir(proc);
  if (failure != 0) return vm::fail(os_error(failure));
  return processes;
}

vm::Result<PrivateProgram> PrivateProgram::write(std::span<const std::byte> contents, std::string_view file_name) {
  const std::string name(file_name);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return vm::fail(os_error(EINVAL));
  }
  Descriptor held;
  auto folder_path = make_private_folder(held);
  if (!folder_path) return vm::fail(folder_path.error());
  PrivateProgram program;
  program.folder_path_ = std::move(*folder_path);
  program.name_ = name;
  program.folder_ = held.release();
  vm::Result<void> done = check_private_folder(program.folder_);
  if (done) done = write_program(program.folder_, name, contents);
  if (!done) {
    program.remove();
    return vm::fail(done.error());
  }
  return program;
}

PrivateProgram::PrivateProgram(PrivateProgram&& other) noexcept
    : folder_path_(std::move(other.folder_path_)),
      name_(std::move(other.name_)),
      folder_(std::exchange(other.folder_, -1)) {}

PrivateProgram& PrivateProgram::operator=(PrivateProgram&& other) noexcept {
  if (this != &other) {
    if (folder_ >= 0) ::close(folder_);
    folder_path_ = std::move(other.folder_path_);
    name_ = std::move(other.name_);
    folder_ = std::exchange(other.folder_, -1);
  }
  return *this;
}

PrivateProgram::~PrivateProgram() {
  if (folder_ >= 0) ::close(folder_);
}

vm::Result<void> PrivateProgram::start(std::span<const std::string> arguments) const {
  if (folder_ < 0) return vm::fail(os_error(EBADF));
  // The path is resolved in the new process, where kStartFolder is the held
  // folder, never through folder_path_: the temporary folder may let others
  // rename entries, and a folder swapped in after the write must not run.
  return spawn("/proc/self/fd/" + std::to_string(kStartFolder) + "/" + name_, folder_, arguments);
}

void PrivateProgram::remove() {
  if (folder_ < 0) return;
  (void)::unlinkat(folder_, name_.c_str(), 0);
  // Only the held folder goes, not whatever its path names now.
  struct stat held {};
  struct stat named {};
  if (::fstat(folder_, &held) == 0 && ::lstat(folder_path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
      held.st_ino == named.st_ino) {
    (void)::rmdir(folder_path_.c_str());
  }
}

vm::Result<std::string> start_program_from_bytes(std::span<const std::byte> contents, std::string_view file_name,
                                                 std::span<const std::string> arguments) {
  auto program = PrivateProgram::write(contents, file_name);
  if (!program) return vm::fail(program.error());
  if (auto started = program->start(arguments); !started) {
    // Nothing of a failed start stays behind.
    program->remove();
    return vm::fail(started.error());
  }
  return program->path();
}

void end_process_now(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace platform
