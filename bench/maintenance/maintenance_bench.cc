// Renaming in place at two sizes: the preview, apply and restore of 1,000
// and of 10,000 small files (in folders of 100), each on a folder of its
// own, measured in the same run on the same disk, three rounds, medians
// kept. Prints the time per file of each step at each size and "ratio
// 10000/1000 ...", the total time of the larger run over the smaller one's
// (goal: 11 or less, i.e. the cost grows linearly with the number of files).
//
// Then the baseline: a plain loop over the same files that renames each one
// (without replacing) and flushes its folder, and "ratio apply/baseline" at
// each size. An apply renames every file twice, hashes every file twice and
// flushes each rename's file and its two journal lines, so that ratio shows
// what the journal and the checks cost on top of the bare renames.
//
// Usage: maintenance_bench [FOLDER]   (default: a new folder under $TMPDIR
// or /tmp, removed at the end).

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/event_sink.h"
#include "bench_support.h"
#include "maintenance/apply.h"
#include "maintenance/preview.h"
#include "maintenance/restore.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/volumes.h"

namespace {

namespace stdfs = std::filesystem;
using vm::bench::Clock;
using vm::bench::median;
using vm::bench::seconds_since;
using vm::maintenance::IdentityReader;

constexpr std::size_t kPerFolder = 100;
constexpr std::size_t kSizes[] = {1'000, 10'000};
constexpr int kRounds = 3;

// `count` files of 64 bytes under `root`, 100 to a folder; their full paths
// in the order of their names.
std::vector<std::string> write_files(const stdfs::path& root, std::size_t count) {
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < count; ++i) {
    const stdfs::path folder = root / fmt::format("Album {:03}", i / kPerFolder + 1);
    if (i % kPerFolder == 0) stdfs::create_directories(folder);
    const stdfs::path path = folder / fmt::format("{:05} Track.mp3", i + 1);
    std::ofstream(path, std::ios::binary) << fmt::format("{:064}", i);
    paths.push_back(path.string());
  }
  return paths;
}

struct Times {
  double preview = 0;
  double apply = 0;
  double restore = 0;
  double baseline = 0;
};

// Renames every file to a new name without replacing and flushes its
// folder, one file at a time, then puts the names back untimed.
std::optional<double> time_baseline(const std::vector<std::string>& paths) {
  std::map<std::string, int> folders;
  for (const std::string& path : paths) {
    const std::string folder = stdfs::path(path).parent_path().string();
    if (!folders.contains(folder)) folders[folder] = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  bool ok = true;
  const auto start = Clock::now();
  for (const std::string& path : paths) {
    const stdfs::path p(path);
    const int dir = folders[p.parent_path().string()];
    const std::string name = p.filename().string();
    ok = ok && ::renameat2(dir, name.c_str(), dir, (name + ".b").c_str(), RENAME_NOREPLACE) == 0 && ::fsync(dir) == 0;
  }
  const double took = seconds_since(start);
  for (const std::string& path : paths) {
    const stdfs::path p(path);
    const int dir = folders[p.parent_path().string()];
    const std::string name = p.filename().string();
    ok = ok && ::renameat2(dir, (name + ".b").c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0;
  }
  for (const auto& [folder, fd] : folders) ::close(fd);
  if (!ok) return std::nullopt;
  return took;
}

std::optional<Times> run_size(const stdfs::path& base, std::size_t count, int round) {
  const stdfs::path root = base / fmt::format("music-{}-{}", count, round);
  std::printf("writing %zu files under %s ...\n", count, root.c_str());
  const std::vector<std::string> paths = write_files(root, count);
  ::sync();

  Times times;
  const auto baseline = time_baseline(paths);
  if (!baseline) {
    std::fprintf(stderr, "the baseline's renames failed\n");
    return std::nullopt;
  }
  times.baseline = *baseline;

  // The arranged order is the reverse of the names, so every file moves.
  vm::maintenance::MaintenanceRequest request{root.string(), {paths.rbegin(), paths.rend()}};
  vm::CancelFlag cancel{false};
  vm::NullEventSink events;
  platform::FileSystem& fs = platform::real_file_system();
  platform::VolumeSource& volumes = platform::real_volume_source();

  auto start = Clock::now();
  IdentityReader preview_ids(fs, volumes);
  auto plan = vm::maintenance::preview_rename_plan(preview_ids, platform::system_clock(), request, cancel, events);
  times.preview = seconds_since(start);
  if (!plan) {
    std::fprintf(stderr, "preview failed: %s\n", plan.error().message.c_str());
    return std::nullopt;
  }

  start = Clock::now();
  IdentityReader apply_ids(fs, volumes);
  auto applied = vm::maintenance::apply_rename_plan(apply_ids, std::move(*plan), cancel, events);
  times.apply = seconds_since(start);
  if (!applied || applied->files_renamed != count) {
    std::fprintf(stderr, "apply failed: %s\n", applied ? "not every file renamed" : applied.error().message.c_str());
    return std::nullopt;
  }

  start = Clock::now();
  IdentityReader restore_ids(fs, volumes);
  auto restored = vm::maintenance::restore_renames(restore_ids, root.string(), cancel, events);
  times.restore = seconds_since(start);
  if (!restored || restored->files_renamed != count) {
    std::fprintf(stderr, "restore failed: %s\n",
                 restored ? "not every file moved back" : restored.error().message.c_str());
    return std::nullopt;
  }
  return times;
}

double per_file_us(double seconds, std::size_t count) { return seconds / static_cast<double>(count) * 1e6; }

}  // namespace

int main(int argc, char** argv) {
  // An apply holds every file of its run open at once.
  (void)platform::raise_open_file_limit();
  stdfs::path base;
  bool remove_base = false;
  if (argc > 1) {
    base = argv[1];
  } else {
    const char* tmp = std::getenv("TMPDIR");
    base = stdfs::path(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") /
           fmt::format("vm-maintenance-bench-{}", platform::current_process_id());
    remove_base = true;
  }
  stdfs::create_directories(base);
  base = stdfs::canonical(base);

  // results[size][round]; the sizes alternate in order from round to round,
  // so that neither always meets the other's write-back.
  std::vector<std::vector<Times>> rounds(std::size(kSizes));
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t k = 0; k < std::size(kSizes); ++k) {
      const std::size_t i = round % 2 == 0 ? k : std::size(kSizes) - 1 - k;
      auto times = run_size(base, kSizes[i], round);
      if (!times) {
        if (remove_base) stdfs::remove_all(base);
        return 1;
      }
      rounds[i].push_back(*times);
    }
  }
  if (remove_base) stdfs::remove_all(base);

  std::vector<Times> results;
  for (std::size_t i = 0; i < std::size(kSizes); ++i) {
    const auto median_of = [&](double Times::*field) {
      std::vector<double> values;
      for (const Times& t : rounds[i]) values.push_back(t.*field);
      return median(std::move(values));
    };
    Times times{median_of(&Times::preview), median_of(&Times::apply), median_of(&Times::restore),
                median_of(&Times::baseline)};
    results.push_back(times);
    const std::size_t count = kSizes[i];
    std::printf("%6zu files (median of %d): preview %7.1f us/file, apply %7.1f us/file, restore %7.1f us/file, "
                "baseline (rename + fsync) %7.1f us/file\n",
                count, kRounds, per_file_us(times.preview, count), per_file_us(times.apply, count),
                per_file_us(times.restore, count), per_file_us(times.baseline, count));
  }

  const Times& small = results[0];
  const Times& large = results[1];
  std::printf("ratio 10000/1000 preview: %.2f, apply: %.2f, restore: %.2f (goal 11 or less)\n",
              large.preview / small.preview, large.apply / small.apply, large.restore / small.restore);
  for (std::size_t i = 0; i < results.size(); ++i) {
    std::printf("ratio apply/baseline at %zu files: %.2f\n", kSizes[i], results[i].apply / results[i].baseline);
  }
  return 0;
}
