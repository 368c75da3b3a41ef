// The ordered copy of 1 GiB in 100 files (copied, flushed, read back and
// verified, manifest and all) against two baselines measured in the same
// run on the same disk:
//   - `cp` of the same files, then `sync`, then `sha256sum` of the sources
//     and of the copies: "ratio copy/baseline: X.XX", the goal 0.9 or less;
//   - the I/O floor that any verified copy must at least pay: `cp` of the
//     files, `sync`, then a read of every copy past the page cache (its
//     cached pages dropped first, as the copy drops them):
//     "ratio copy/io floor: X.XX", the goal 1.25 or less.
// The sides take turns going first. Prints every round and the medians.
//
// Then the SHA-256 rate the copy gets (its digest fed with 256 KiB blocks
// from one buffer, as the copy loop feeds it) against
// `openssl speed -evp sha256 -bytes 262144`, in turns (each round prints
// the seconds per GiB), and "ratio sha256 copy/openssl: X.XX"; the goal is
// 0.9 or more.
//
// Caches are not dropped before a side (that needs privileges this bench
// does not ask for): the sources sit in the page cache for all sides alike.
// The copy and the floor drop the cached pages of each copy before reading
// it back; the first baseline's sha256sum of the copies reads them from the
// cache, so that comparison leans towards the baseline.
//
// Usage: copy_bench [FOLDER]   (default: a new folder under $TMPDIR or /tmp,
// removed at the end). Child programs are spawned without a shell.

#include <fmt/format.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "copy_bench_support.h"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using vm::bench::Clock;
using vm::bench::median;
using vm::bench::seconds_since;

constexpr int kFiles = 100;
constexpr std::uint64_t kTotalBytes = 1ull << 30;
constexpr int kRounds = 5;
constexpr std::size_t kBlock = vm::copy::kCopyBlockBytes;

// Runs `argv` (looked up on PATH) without a shell and waits for it. With
// `output` set, the child's standard output is collected there; otherwise
// it goes to /dev/null. Standard error is left alone.
bool spawn_and_wait(const std::vector<std::string>& argv, std::string* output = nullptr) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output != nullptr) {
    if (::pipe(pipe_fds) != 0) return false;
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (output != nullptr) {
    ::close(pipe_fds[1]);
    if (spawned == 0) {
      char chunk[4096];
      for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) output->append(chunk, n);
    }
    ::close(pipe_fds[0]);
  }
  if (spawned != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0].c_str());
    return false;
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// 100 files of incompressible bytes, together exactly 1 GiB.
std::vector<std::string> write_sources(const stdfs::path& folder) {
  stdfs::create_directories(folder);
  std::mt19937_64 random(20240601);
  std::vector<std::uint64_t> block(kBlock / sizeof(std::uint64_t));
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i) {
    const std::uint64_t size = kTotalBytes / kFiles + (static_cast<std::uint64_t>(i) < kTotalBytes % kFiles ? 1 : 0);
    const stdfs::path path = folder / fmt::format("{:03} Track.mp3", i + 1);
    std::ofstream out(path, std::ios::binary);
    for (std::uint64_t left = size; left > 0;) {
      for (std::uint64_t& word : block) word = random();
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlock));
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
      left -= n;
    }
    paths.push_back(path.string());
  }
  return paths;
}

std::optional<double> time_copy(const stdfs::path& source, const stdfs::path& target,
                                const std::string& folder, const std::vector<std::string>& tracks) {
  auto copied = vm::bench::time_copy(source, target, folder, tracks);
  if (!copied || copied->result.bytes_copied != kTotalBytes) return std::nullopt;
  return copied->seconds;
}

// `cp` of every track into the folder `out`, as an argument list.
std::vector<std::string> cp_into(const stdfs::path& out, const std::vector<std::string>& tracks) {
  std::vector<std::string> cp = {"cp"};
  cp.insert(cp.end(), tracks.begin(), tracks.end());
  cp.push_back(out.string());
  return cp;
}

// The paths of the copies that cp_into makes.
std::vector<std::string> copies_in(const stdfs::path& out, const std::vector<std::string>& tracks) {
  std::vector<std::string> copies;
  for (const std::string& track : tracks) copies.push_back((out / stdfs::path(track).filename()).string());
  return copies;
}

std::optional<double> time_baseline(const stdfs::path& target, const std::string& folder,
                                    const std::vector<std::string>& tracks) {
  const stdfs::path out = target / folder;
  stdfs::create_directory(out);
  std::vector<std::string> sum_sources = {"sha256sum"};
  sum_sources.insert(sum_sources.end(), tracks.begin(), tracks.end());
  std::vector<std::string> sum_copies = copies_in(out, tracks);
  sum_copies.insert(sum_copies.begin(), "sha256sum");

  const auto start = Clock::now();
  if (!spawn_and_wait(cp_into(out, tracks)) || !spawn_and_wait({"sync"}) ||
      !spawn_and_wait(sum_sources) || !spawn_and_wait(sum_copies)) {
    std::fprintf(stderr, "baseline command failed\n");
    return std::nullopt;
  }
  return seconds_since(start);
}

// Reads the file at `path` to its end after asking the kernel to drop its
// cached pages, so that the bytes come from the device. False when it
// cannot be opened or read.
bool read_uncached(const std::string& path, std::vector<char>& buffer) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ssize_t n = 0;
  while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
  }
  ::close(fd);
  return n == 0;
}

std::optional<double> time_floor(const stdfs::path& target, const std::string& folder,
                                 const std::vector<std::string>& tracks) {
  const stdfs::path out = target / folder;
  stdfs::create_directory(out);
  const std::vector<std::string> copies = copies_in(out, tracks);
  std::vector<char> buffer(kBlock);

  const auto start = Clock::now();
  if (!spawn_and_wait(cp_into(out, tracks)) || !spawn_and_wait({"sync"})) {
    std::fprintf(stderr, "io floor command failed\n");
    return std::nullopt;
  }
  for (const std::string& copy : copies) {
    if (!read_uncached(copy, buffer)) {
      std::fprintf(stderr, "io floor: cannot read %s\n", copy.c_str());
      return std::nullopt;
    }
  }
  return seconds_since(start);
}

// Seconds the program's SHA-256 takes for 1 GiB fed 256 KiB at a time from
// one buffer.
double digest_seconds(const std::vector<std::byte>& buffer) {
  vm::Sha256 digest;
  const auto start = Clock::now();
  for (std::uint64_t done = 0; done < kTotalBytes; done += kBlock) digest.update(buffer);
  (void)digest.finish();
  return seconds_since(start);
}

// The rate `openssl speed` reports for SHA-256 over 256 KiB buffers, in
// bytes per second (it prints thousands of bytes per second with a "k").
std::optional<double> openssl_rate() {
  std::string output;
  if (!spawn_and_wait({"openssl", "speed", "-evp", "sha256", "-bytes", "262144", "-seconds", "1"},
                      &output)) {
    return std::nullopt;
  }
  const std::size_t line = output.rfind("sha256");
  if (line == std::string::npos) return std::nullopt;
  const std::size_t k = output.find('k', line);
  if (k == std::string::npos) return std::nullopt;
  const std::size_t start = output.find_last_of(' ', k) + 1;
  return std::stod(output.substr(start, k - start)) * 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  const vm::bench::BenchFolder work(argc, argv, "vm-copy-bench");
  const stdfs::path& root = work.root();
  const stdfs::path source = root / "source";
  const stdfs::path target = root / "target";
  stdfs::create_directories(target);

  std::printf("writing %d files, %llu bytes, under %s ...\n", kFiles,
              static_cast<unsigned long long>(kTotalBytes), source.c_str());
  const std::vector<std::string> tracks = write_sources(source);
  spawn_and_wait({"sync"});

  auto times = vm::bench::rotating_rounds(
      kRounds,
      {{"copy", [&](int round) { return time_copy(source, target, fmt::format("copy-{}", round), tracks); }},
       {"baseline", [&](int round) { return time_baseline(target, fmt::format("base-{}", round), tracks); }},
       {"io floor", [&](int round) { return time_floor(target, fmt::format("floor-{}", round), tracks); }}},
      [&](int round) {
        for (const char* side : {"copy", "base", "floor"}) {
          stdfs::remove_all(target / fmt::format("{}-{}", side, round));
        }
        spawn_and_wait({"sync"});
      });
  if (!times) return 1;

  const double copy_median = median((*times)[0]);
  const double baseline_median = median((*times)[1]);
  const double floor_median = median((*times)[2]);
  std::printf("copy (prepare_copy, verified):        median %.2f s, %.0f MB/s\n", copy_median,
              kTotalBytes / copy_median / 1e6);
  std::printf("baseline (cp, sync, sha256sum x2):    median %.2f s, %.0f MB/s\n", baseline_median,
              kTotalBytes / baseline_median / 1e6);
  std::printf("io floor (cp, sync, uncached read):   median %.2f s, %.0f MB/s\n", floor_median,
              kTotalBytes / floor_median / 1e6);
  std::printf("ratio copy/baseline: %.2f (goal 0.9 or less)\n", copy_median / baseline_median);
  std::printf("ratio copy/io floor: %.2f (goal 1.25 or less)\n", copy_median / floor_median);

  // Both rates as seconds per GiB, measured in turns so that a burst of
  // load on the machine falls on both alike.
  std::vector<std::byte> buffer(kBlock);
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::byte>(i * 31 + 7);
  auto digests = vm::bench::rotating_rounds(
      kRounds,
      {{"sha256 in the copy", [&](int) { return std::optional<double>(digest_seconds(buffer)); }},
       {"openssl speed",
        [&](int) -> std::optional<double> {
          const std::optional<double> rate = openssl_rate();
          if (!rate) return std::nullopt;
          return static_cast<double>(kTotalBytes) / *rate;
        }}},
      [](int) {});
  if (!digests) {
    std::printf("openssl speed could not be run; no sha256 ratio\n");
    return 1;
  }
  const double ours = kTotalBytes / median((*digests)[0]);
  const double theirs = kTotalBytes / median((*digests)[1]);
  std::printf("sha256 in the copy (256 KiB blocks):  %.0f MB/s\n", ours / 1e6);
  std::printf("openssl speed -evp sha256 (256 KiB):  %.0f MB/s\n", theirs / 1e6);
  std::printf("ratio sha256 copy/openssl: %.2f (goal 0.9 or more)\n", ours / theirs);
  return 0;
}
