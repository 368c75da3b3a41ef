// The drive list (list_drives_core on the real volume layer) with five FUSE
// mounts that name no device, against the same call with none of them (the
// baseline, measured before and after in the same run). Three are FAT32
// images mounted through fusefat (which reports its source as "fusefat"),
// so that only the daemon's open files tell which image backs each; two are
// of the kinds a desktop mounts for itself and that are never a drive: the
// document portal ("fuse.portal") and KDE's kio-fuse ("fuse.kio-fuse"),
// stood in for by fusefat mounts of those types. Meanwhile 150 idle child
// processes hold 40 open files each, about what a desktop's processes hold,
// since finding a FUSE daemon means looking through every process's open
// files. Prints the medians, the drives each listing found, and the ratio
// with/none; then identify_device of a folder on one of the FAT32 images
// against identify_device of the work folder (no FUSE daemon to find).
//
// Usage: list_drives_bench   (needs /dev/fuse, fusefat, mkfs.vfat and
// fusermount; says what is missing and exits 0 without measuring where
// they are not there). Works under $TMPDIR or /tmp; removes what it made.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "drives/drives.h"
#include "platform/file_system.h"
#include "platform/volumes.h"

namespace {

using vm::bench::Clock;
using vm::bench::median;
using vm::bench::seconds_since;

constexpr int kIdleProcesses = 150;
constexpr int kFilesEach = 40;
constexpr int kCalls = 9;

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Processes that only hold `files` descriptors open until they are ended.
std::vector<pid_t> start_idle_processes(int count, int files) {
  std::vector<pid_t> pids;
  std::fflush(nullptr);
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (int f = 0; f < files; ++f) (void)::open("/dev/null", O_RDONLY);
      for (;;) ::pause();
    }
    if (pid > 0) pids.push_back(pid);
  }
  return pids;
}

void end_processes(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) ::kill(pid, SIGTERM);
  for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
}

struct Timing {
  double median_seconds = 0;
  std::size_t drives = 0;
};

// The median of kCalls calls of `call`, which answers how many drives it saw.
template <class Call>
Timing time_calls(Call call) {
  std::vector<double> seconds;
  std::size_t drives = 0;
  for (int i = 0; i < kCalls; ++i) {
    const auto start = Clock::now();
    drives = call();
    seconds.push_back(seconds_since(start));
  }
  return {median(seconds), drives};
}

Timing time_listing() {
  return time_calls([] { return vm::drives::list_drives_core(platform::real_volume_source()).size(); });
}

// identify_device of `folder`; counts 1 when it answers.
Timing time_identify(const std::string& folder) {
  return time_calls([&] {
    return vm::drives::identify_device_core(platform::real_file_system(), platform::real_volume_source(), folder)
               ? std::size_t{1}
               : std::size_t{0};
  });
}

struct FuseMount {
  std::string folder;
  std::string options;
};

}  // namespace

int main() {
  for (const char* tool : {"fusefat", "mkfs.vfat", "fusermount"}) {
    if (!run(fmt::format("command -v {}", tool))) {
      fmt::print("skipped: {} is not installed, so no FUSE mount can be made here\n", tool);
      return 0;
    }
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    std::printf("skipped: FUSE is not available here (/dev/fuse cannot be opened for reading and writing)\n");
    return 0;
  }
  auto work = platform::real_file_system().make_temporary_directory("vm-drives-bench-");
  if (!work) {
    std::fprintf(stderr, "no work folder: %s\n", work.error().message.c_str());
    return 1;
  }
  const std::string root = work->path;
  const std::vector<FuseMount> planned = {
      {root + "/fat1", "-o ro"}, {root + "/fat2", "-o ro"}, {root + "/fat3", "-o ro"},
      {root + "/portal", "-o ro,subtype=portal,fsname=portal"},
      {root + "/kio", "-o ro,subtype=kio-fuse,fsname=kio-fuse"}};

  const std::vector<pid_t> idle = start_idle_processes(kIdleProcesses, kFilesEach);
  std::printf("list_drives_core with %d idle processes holding %d open files each\n", kIdleProcesses, kFilesEach);
  const Timing none_before = time_listing();

  std::vector<std::string> mounted;
  int status = 0;
  for (std::size_t i = 0; i < planned.size(); ++i) {
    const std::string image = fmt::format("{}/image{}.img", root, i + 1);
    if (!run(fmt::format("mkdir -p {} && mkfs.vfat -C -F 32 -n VMB{} {} 40000", quoted(planned[i].folder), i + 1,
                         quoted(image))) ||
        !run(fmt::format("fusefat {} {} {}", planned[i].options, quoted(image), quoted(planned[i].folder)))) {
      std::fprintf(stderr, "could not mount %s\n", planned[i].folder.c_str());
      status = 1;
      break;
    }
    mounted.push_back(planned[i].folder);
  }
  // fusefat answers once it has mounted; the listing sees what the table holds.
  if (status == 0) {
    const Timing with_mounts = time_listing();
    const Timing identify_fuse = time_identify(mounted.front());
    const Timing identify_plain = time_identify(root);
    for (const std::string& folder : mounted) {
      for (int attempt = 0; attempt < 100 && !run("fusermount -u " + quoted(folder)); ++attempt) ::usleep(100'000);
    }
    mounted.clear();
    const Timing none_after = time_listing();
    const double baseline = std::min(none_before.median_seconds, none_after.median_seconds);
    std::printf("no FUSE mounts (before): %9.2f ms, %zu drives\n", none_before.median_seconds * 1e3, none_before.drives);
    std::printf("5 FUSE mounts:           %9.2f ms, %zu drives (3 FAT32 images, a portal and a kio-fuse mount)\n",
                with_mounts.median_seconds * 1e3, with_mounts.drives);
    std::printf("no FUSE mounts (after):  %9.2f ms, %zu drives\n", none_after.median_seconds * 1e3, none_after.drives);
    std::printf("ratio 5 mounts/none: %.2f\n", with_mounts.median_seconds / baseline);
    std::printf("identify_device of the first FAT32 image's folder: %9.2f ms; of the work folder: %9.2f ms; "
                "ratio %.2f\n",
                identify_fuse.median_seconds * 1e3, identify_plain.median_seconds * 1e3,
                identify_fuse.median_seconds / identify_plain.median_seconds);
  }
  for (const std::string& folder : mounted) run("fusermount -u " + quoted(folder));
  end_processes(idle);
  run("rm -rf " + quoted(root));
  return status;
}
