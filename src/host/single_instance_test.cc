#include "single_instance.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

namespace vm::host {
namespace {

namespace fs = std::filesystem;
constexpr const char* kId = "com.example.single-instance-test";

sockaddr_un address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  return address;
}

class SingleInstanceTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vm-single-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the default main context until `done`, or `seconds` at most (by
  // default a minute: a bound for a slow, busy machine that a passing test
  // never waits for).
  static bool spin_until(const std::function<bool()>& done, int seconds = 60) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }

  // Where the running copy of kId listens.
  std::string socket_path() const { return (dir_ / (std::string(kId) + ".sock")).string(); }

  fs::path dir_;
};

TEST_F(SingleInstanceTest, SecondStartHandsOverItsCommandLine) {
  auto first = SingleInstance::acquire(dir_.string(), kId, {"usb-velmarine"}, "/");
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(*first);
  std::vector<std::string> seen_argv;
  std::string seen_cwd;
  (*first)->listen([&](std::vector<std::string> argv, std::string cwd) {
    seen_argv = std::move(argv);
    seen_cwd = std::move(cwd);
  });

  // The second start blocks until the first has answered, so it runs on
  // its own thread while this one serves the main context.
  std::optional<vm::Result<std::unique_ptr<SingleInstance>>> second;
  std::thread starter([&] { second = SingleInstance::acquire(dir_.string(), kId, {"usb-velmarine", "x"}, "/music"); });
  ASSERT_TRUE(spin_until([&] { return !seen_cwd.empty(); }));
  starter.join();
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->has_value()) << (*second).error().message;
  EXPECT_FALSE(**second) << "a second start builds nothing";
  EXPECT_EQ(seen_argv, (std::vector<std::string>{"usb-velmarine", "x"}));
  EXPECT_EQ(seen_cwd, "/music");
}

TEST_F(SingleInstanceTest, NextStartAfterTheFirstEndedIsAFirstStartAgain) {
  {
    auto first = SingleInstance::acquire(dir_.string(), kId, {}, "/");
    ASSERT_TRUE(first.has_value() && *first);
  }
  auto again = SingleInstance::acquire(dir_.string(), kId, {}, "/");
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_TRUE(*again);
}

// A start while the running copy ends: the lock is still held and the
// socket still listens, but no one will answer. When the copy is gone the
// start becomes the running copy instead of failing.
TEST_F(SingleInstanceTest, AStartWhileTheRunningCopyEndsBecomesTheRunningCopy) {
  const std::string lock_path = (dir_ / (std::string(kId) + ".lock")).string();
  int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  int ending = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = address_of(socket_path());
  ASSERT_EQ(bind(ending, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(ending, 8), 0);

  std::optional<vm::Result<std::unique_ptr<SingleInstance>>> next;
  std::thread starter([&] { next = SingleInstance::acquire(dir_.string(), kId, {}, "/"); });
  // The start has connected and waits for an answer that never comes.
  pollfd pending{ending, POLLIN, 0};
  ASSERT_EQ(poll(&pending, 1, 20'000), 1) << "the start never tried the running copy";
  // The copy ends: its socket and its lock go.
  close(ending);
  unlink(socket_path().c_str());
  close(lock);
  starter.join();

  ASSERT_TRUE(next.has_value());
  ASSERT_TRUE(next->has_value()) << (*next).error().message;
  EXPECT_TRUE(**next) << "the start is the running copy now";
}

TEST_F(SingleInstanceTest, StaleSocketOfACrashedCopyIsReplaced) {
  // A crashed copy leaves its socket file but not its lock.
  int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = address_of(socket_path());
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(stale);
  auto first = SingleInstance::acquire(dir_.string(), kId, {}, "/");
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_TRUE(*first);
}

TEST_F(SingleInstanceTest, SomethingElseInPlaceOfTheSocketIsRefused) {
  fs::create_directory(socket_path());
  auto first = SingleInstance::acquire(dir_.string(), kId, {}, "/");
  ASSERT_FALSE(first.has_value());
  EXPECT_NE(first.error().message.find("is not a socket"), std::string::npos);
}

TEST_F(SingleInstanceTest, TooLongASocketPathIsAnError) {
  fs::path deep = dir_ / std::string(120, 'd');
  fs::create_directory(deep);
  auto first = SingleInstance::acquire(deep.string(), kId, {}, "/");
  ASSERT_FALSE(first.has_value());
  EXPECT_NE(first.error().message.find("too long"), std::string::npos);
}

TEST_F(SingleInstanceTest, AnotherUserCannotHandOver) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto first = SingleInstance::acquire(dir_.string(), kId, {}, "/");
  ASSERT_TRUE(first.has_value() && *first);
  bool called = false;
  (*first)->listen([&](std::vector<std::string>, std::string) { called = true; });
  fs::permissions(dir_, fs::perms::all);
  fs::permissions(socket_path(), fs::perms::all);

  pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = address_of(socket_path());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(4);
    // The refusal may close the connection before the message is written:
    // then the write fails (without SIGPIPE, as the program's own client
    // writes), and that is a refusal too.
    const char message[] = "{\"argv\":[],\"cwd\":\"/\"}\n";
    if (send(fd, message, sizeof message - 1, MSG_NOSIGNAL) < 0) _exit(errno == EPIPE || errno == ECONNRESET ? 0 : 5);
    char answer[8] = {};
    ssize_t got = read(fd, answer, sizeof answer);
    _exit(got > 0 ? 6 : 0);
  }
  int status = 0;
  spin_until([&] { return waitpid(child, &status, WNOHANG) == child; });
  ASSERT_TRUE(WIFEXITED(status)) << "the other user's client ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user got an answer or could not try";
  // The child's read ended without an answer, so the refusal was made;
  // a moment more for anything it may still have dispatched.
  spin_until([&] { return called; }, 1);
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace vm::host
