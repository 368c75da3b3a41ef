#include "single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/error_text.h"
#include "base/json.h"
#include "platform/file_system.h"

namespace vm::host {
namespace {

constexpr std::size_t kMaxMessage = 64 * 1024;
constexpr int kAnswerTimeoutMs = 5000;
constexpr std::string_view kAcknowledgement = "ok\n";

bool peer_is_same_user(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == geteuid();
}

// Waits until `fd` is readable or `timeout_ms` passed.
bool wait_readable(int fd, int timeout_ms) {
  pollfd item{fd, POLLIN, 0};
  for (;;) {
    int ready = poll(&item, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t written = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Reads up to the first line feed, at most kMaxMessage bytes, within the
// time limit.
std::optional<std::string> read_line(int fd, int timeout_ms) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buffer[4096];
  while (out.size() < kMaxMessage) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_readable(fd, static_cast<int>(left.count()))) return std::nullopt;
    ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    out.append(buffer, static_cast<std::size_t>(got));
    if (std::size_t end = out.find('\n'); end != std::string::npos) return out.substr(0, end + 1);
  }
  return std::nullopt;
}

vm::Result<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    return vm::fail(fmt::format("the single-instance socket path is too long: {}", path));
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// One try at handing over to the copy that holds the lock, answered by the
// deadline. `handed` is true when it took the command line; otherwise no copy
// served the socket (one that is starting has not made it yet; one that is
// ending still holds the lock but no longer answers) and `unreached` says so
// in the words the caller reports should the deadline pass.
struct HandOverTry {
  bool handed = false;
  std::string unreached;
};

vm::Result<HandOverTry> try_hand_over(const sockaddr_un& address, const std::string& line,
                                      std::chrono::steady_clock::time_point deadline) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return vm::fail(vm::error_text("cannot create the single-instance socket: {}", platform::os_error(errno)));
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    int code = errno;
    close(fd);
    if (code != ENOENT && code != ECONNREFUSED) {
      return vm::fail(vm::error_text("cannot reach the running copy of USB Velmarine: {}", platform::os_error(code)));
    }
    return HandOverTry{false, vm::error_text("cannot reach the running copy of USB Velmarine: {}",
                                             platform::os_error(code)).message};
  }
  if (!peer_is_same_user(fd)) {
    close(fd);
    return vm::fail("the running copy's socket belongs to another user");
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  std::optional<std::string> answer =
      write_all(fd, line) ? read_line(fd, static_cast<int>(std::max<std::int64_t>(left.count(), 1))) : std::nullopt;
  close(fd);
  if (answer == kAcknowledgement) return HandOverTry{true, {}};
  return HandOverTry{false, "the running copy of USB Velmarine did not answer"};
}

}  // namespace

vm::Result<std::string> SingleInstance::default_runtime_dir() {
  std::string dir = fmt::format("{}/usb-velmarine-{}", g_get_tmp_dir(), geteuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return vm::fail(vm::error_text("cannot create {}: {}", dir, platform::os_error(errno)));
  }
  // Someone else may have made the folder first: it must be ours and
  // private, or it could be used to intercept the hand-over.
  struct stat info {};
  if (lstat(dir.c_str(), &info) != 0) {
    return vm::fail(vm::error_text("cannot inspect {}: {}", dir, platform::os_error(errno)));
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
    return vm::fail(fmt::format("{} is not a private folder of this user", dir));
  }
  return dir;
}

vm::Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(std::string_view runtime_dir,
                                                                    std::string_view identifier,
                                                                    const std::vector<std::string>& argv,
                                                                    std::string_view cwd) {
  std::string lock_path = fmt::format("{}/{}.lock", runtime_dir, identifier);
  std::string socket_path = fmt::format("{}/{}.sock", runtime_dir, identifier);
  auto address = socket_address(socket_path);
  if (!address) return vm::fail(address.error());

  vm::Json message = {{"argv", argv}, {"cwd", std::string(cwd)}};
  const std::string line = vm::to_compact_json(message) + "\n";

  // The copy that holds the lock may be starting (its socket not made yet)
  // or ending (its socket gone, or no longer answered): the lock is tried
  // again until one or the other is had, so that a start while the running
  // copy ends becomes the running copy instead of failing.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
  int lock_fd = -1;
  for (;;) {
    lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return vm::fail(vm::error_text("cannot open {}: {}", lock_path, platform::os_error(errno)));
    // The lock dies with its holder, so a crashed copy never blocks the next
    // start; a socket file it left behind is replaced below.
    if (flock(lock_fd, LOCK_EX | LOCK_NB) == 0) break;
    int code = errno;
    close(lock_fd);
    if (code != EWOULDBLOCK) return vm::fail(vm::error_text("cannot lock {}: {}", lock_path, platform::os_error(code)));
    auto tried = try_hand_over(*address, line, deadline);
    if (!tried) return vm::fail(tried.error());
    if (tried->handed) return std::unique_ptr<SingleInstance>();
    if (std::chrono::steady_clock::now() >= deadline) return vm::fail(tried->unreached);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  struct stat info {};
  if (lstat(socket_path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      close(lock_fd);
      return vm::fail(fmt::format("{} exists and is not a socket", socket_path));
    }
    unlink(socket_path.c_str());
  }
  int listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd < 0) {
    int code = errno;
    close(lock_fd);
    return vm::fail(vm::error_text("cannot create the single-instance socket: {}", platform::os_error(code)));
  }
  // Created private: between bind and listen no other user may connect.
  mode_t old_mask = umask(0177);
  int bound = bind(listen_fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  int bind_code = errno;
  umask(old_mask);
  if (bound != 0 || ::listen(listen_fd, 8) != 0) {
    int code = bound != 0 ? bind_code : errno;
    close(listen_fd);
    close(lock_fd);
    return vm::fail(vm::error_text("cannot listen on {}: {}", socket_path, platform::os_error(code)));
  }
  return std::unique_ptr<SingleInstance>(new SingleInstance(lock_fd, listen_fd, socket_path));
}

SingleInstance::SingleInstance(int lock_fd, int listen_fd, std::string socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}

SingleInstance::~SingleInstance() {
  if (source_ != 0) g_source_remove(source_);
  // The socket goes before the lock: a start that takes the lock next then
  // never meets a socket that nobody serves.
  unlink(socket_path_.c_str());
  close(listen_fd_);
  close(lock_fd_);
}

void SingleInstance::listen(Handler handler) {
  handler_ = std::move(handler);
  if (source_ == 0) {
    source_ = g_unix_fd_add(listen_fd_, G_IO_IN,
                            reinterpret_cast<GUnixFDSourceFunc>(&SingleInstance::on_ready), this);
  }
}

int SingleInstance::on_ready(int, unsigned, void* self) {
  static_cast<SingleInstance*>(self)->accept_one();
  return G_SOURCE_CONTINUE;
}

void SingleInstance::accept_one() {
  int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  if (!peer_is_same_user(fd)) {
    close(fd);
    return;
  }
  std::optional<std::string> line = read_line(fd, 1000);
  std::vector<std::string> argv;
  std::string cwd;
  bool ok = false;
  if (line) {
    try {
      vm::Json message = vm::Json::parse(*line);
      argv = message.at("argv").get<std::vector<std::string>>();
      cwd = message.at("cwd").get<std::string>();
      ok = true;
    } catch (const std::exception&) {
      ok = false;
    }
  }
  if (ok) write_all(fd, kAcknowledgement);
  close(fd);
  if (!ok || !handler_) return;
  // Runs inside a GLib callback: nothing may unwind into it.
  try {
    handler_(std::move(argv), std::move(cwd));
  } catch (...) {
  }
}

}  // namespace vm::host
