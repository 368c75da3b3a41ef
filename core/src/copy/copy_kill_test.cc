// The ordered copy killed for real: a child process copies a couple of
// thousand small files and is ended with SIGKILL at a random moment, again
// and again. After every kill the manifest on disk is one complete JSON
// document that lists, in order and with the right digests, the files
// verified so far (all but those of the last rewrite interval), and nothing
// outside the new folder has changed, the source least of all.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "copy/engine_test_support.h"
#include "copy/prepare_copy.h"
#include "platform/testing/temp_dir.h"

namespace vm::copy {
namespace {

using platform::test_support::TempDir;
using test_support::FakeVolumes;
using test_support::file_bytes;
using test_support::read_manifest;
using test_support::snapshot;
using test_support::TreeSnapshot;

constexpr int kTracks = 2'000;
constexpr int kKills = 10;

std::string track_name(int i) { return fmt::format("track {:04}.mp3", i); }
std::string track_bytes(int i) { return fmt::format("tone {} {}\n", i, std::string(static_cast<std::size_t>(i % 97), 'x')); }

// Runs the copy into `folder_name` in a child process and returns its pid.
// The child ends with _exit, so nothing of the test runs twice.
pid_t start_copy(const TempDir& temp, const std::string& folder_name) {
  PrepareRequest request{temp.path("Music"), temp.path("USB"), folder_name, {}, true};
  for (int i = 0; i < kTracks; ++i) request.track_paths.push_back(temp.path("Music/" + track_name(i)));
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  FakeVolumes volumes;
  volumes.mount(temp.path(), "exFAT");
  CancelFlag cancel{false};
  NullEventSink events;
  Result<CopyResult> result =
      prepare_copy(platform::real_file_system(), volumes, platform::system_clock(), std::move(request),
                   cancel, events);
  ::_exit(result ? 0 : 1);
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return status;
}

// What one killed run left in USB/<folder_name>, checked against the plan.
void check_after_kill(const TempDir& temp, const std::string& folder_name) {
  SCOPED_TRACE("output " + folder_name);
  const std::string folder = "USB/" + folder_name;
  if (!temp.exists(folder)) return;  // killed before the folder was made
  const std::vector<std::string> names = temp.list(folder);
  const bool has_manifest =
      std::find(names.begin(), names.end(), "USB-Velmarine-manifest.json") != names.end();
  std::size_t copies = 0;
  for (const std::string& name : names) {
    if (name.starts_with("0")) ++copies;
  }
  if (!has_manifest) {
    EXPECT_EQ(copies, 0u) << "copies exist, but no manifest records them";
    return;
  }
  auto manifest = read_manifest(temp.path(folder + "/USB-Velmarine-manifest.json"));
  ASSERT_TRUE(manifest) << "the manifest is not one complete JSON document";
  const Json& files = (*manifest)["files"];
  ASSERT_LE(files.size(), copies);
  for (std::size_t k = 0; k < files.size(); ++k) {
    const int i = static_cast<int>(k);
    const Json& entry = files[k];
    ASSERT_EQ(entry["sequence"], k + 1);
    ASSERT_EQ(entry["originalRelativePath"], track_name(i));
    const std::string output = fmt::format("{:06}_JVX_{}", k + 1, track_name(i));
    ASSERT_EQ(entry["outputFile"], output);
    ASSERT_EQ(entry["sha256"], sha256_hex(track_bytes(i)));
    ASSERT_EQ(temp.read_file(folder + "/" + output), track_bytes(i)) << output;
  }
  // Copies beyond the manifest: those verified since the last rewrite
  // (fewer than a sixteenth of all) and the one in progress.
  EXPECT_LE(copies - files.size(), copies / RewriteSchedule::kCountDivisor + 1)
      << files.size() << " listed of " << copies;
  EXPECT_EQ((*manifest)["intendedFiles"], kTracks);
}

// A folder in memory where there is one: a kill tests what the process left
// behind, which a flush to a disk does not change, and the runs stay short.
std::unique_ptr<TempDir> memory_temp_dir() {
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old != nullptr ? old : "";
  if (::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
  auto temp = std::make_unique<TempDir>();
  if (old != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  return temp;
}

TEST(CopyKilled, TheManifestAlwaysListsExactlyTheVerifiedCopies) {
  const std::unique_ptr<TempDir> held = memory_temp_dir();
  const TempDir& temp = *held;
  temp.make_dir("Music");
  temp.make_dir("USB");
  temp.write_file("USB/keep.txt", "the person's file");
  for (int i = 0; i < kTracks; ++i) temp.write_file("Music/" + track_name(i), track_bytes(i));
  const TreeSnapshot source = snapshot(temp.path("Music"));

  // One whole run tells how long a copy takes here.
  const auto started = std::chrono::steady_clock::now();
  const int whole = wait_for(start_copy(temp, "Whole"));
  const auto took = std::chrono::steady_clock::now() - started;
  std::printf("one whole copy of %d files: %lld ms\n", kTracks,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  ASSERT_TRUE(WIFEXITED(whole) && WEXITSTATUS(whole) == 0) << "the unkilled copy failed";
  check_after_kill(temp, "Whole");
  EXPECT_EQ((*read_manifest(temp.path("USB/Whole/USB-Velmarine-manifest.json")))["status"], "complete");

  std::mt19937 random(std::random_device{}());
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  std::uniform_int_distribution<long long> moment(0, span);
  for (int kill = 0; kill < kKills; ++kill) {
    const std::string folder_name = fmt::format("Killed {}", kill);
    const pid_t pid = start_copy(temp, folder_name);
    // The kill lands at a random moment of a run; not a wait for anything.
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    ::kill(pid, SIGKILL);
    wait_for(pid);
    check_after_kill(temp, folder_name);
  }

  EXPECT_EQ(snapshot(temp.path("Music")), source) << "a source file changed";
  EXPECT_EQ(temp.read_file("USB/keep.txt"), "the person's file");
  std::vector<std::string> expected = {"Whole", "keep.txt"};
  for (int kill = 0; kill < kKills; ++kill) {
    if (temp.exists(fmt::format("USB/Killed {}", kill))) expected.push_back(fmt::format("Killed {}", kill));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(temp.list("USB"), expected) << "nothing was created beside the output folders";
}

}  // namespace
}  // namespace vm::copy
