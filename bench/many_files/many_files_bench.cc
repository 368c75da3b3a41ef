// The ordered copy of 3,000 tiny files against the same copy of 300,
// measured in the same run on the same disk (the 300-file copy is the
// baseline). Each file is created, written, flushed, read back and
// recorded; the manifest grows by one entry per file. A cost that grows
// with the file count alone gives a ratio near 10; a manifest rewritten
// whole after every file made it grow with the square (45 s against 1.4 s
// for 3,000 and 500 files). Prints both medians and
// "ratio 3000/300: X.XX"; the goal is 11 or less.
//
// Usage: many_files_bench [FOLDER]   (default: a new folder under $TMPDIR or
// /tmp, removed at the end).

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/event_sink.h"
#include "copy/prepare_copy.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/volumes.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kMany = 3'000;
constexpr int kFew = 300;
constexpr int kRounds = 3;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// `count` files of a few dozen bytes each in `folder`.
std::vector<std::string> write_sources(const stdfs::path& folder, int count) {
  stdfs::create_directories(folder);
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    const stdfs::path path = folder / fmt::format("{:04} Short Track.mp3", i + 1);
    std::ofstream(path, std::ios::binary) << fmt::format("tiny track {} of {}\n", i + 1, count);
    paths.push_back(path.string());
  }
  return paths;
}

std::optional<double> time_copy(const stdfs::path& source, const stdfs::path& target,
                                const std::string& folder, const std::vector<std::string>& tracks) {
  vm::CancelFlag cancel{false};
  vm::NullEventSink events;
  const auto start = Clock::now();
  auto result = vm::copy::prepare_copy(platform::real_file_system(), platform::real_volume_source(),
                                       platform::system_clock(),
                                       {source.string(), target.string(), folder, tracks, true},
                                       cancel, events);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  if (!result || result->files_copied != tracks.size()) {
    std::fprintf(stderr, "copy failed: %s\n", result ? "wrong count" : result.error().message.c_str());
    return std::nullopt;
  }
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  stdfs::path root;
  bool remove_root = false;
  if (argc > 1) {
    root = argv[1];
  } else {
    const char* tmp = std::getenv("TMPDIR");
    root = stdfs::path(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") /
           fmt::format("vm-many-files-bench-{}", platform::current_process_id());
    remove_root = true;
  }
  root = stdfs::weakly_canonical(root);
  const stdfs::path target = root / "target";
  stdfs::create_directories(target);
  const std::vector<std::string> many = write_sources(root / "many", kMany);
  const std::vector<std::string> few = write_sources(root / "few", kFew);

  std::vector<double> many_times, few_times;
  bool ok = true;
  for (int round = 0; round < kRounds && ok; ++round) {
    const std::string many_folder = fmt::format("many-{}", round);
    const std::string few_folder = fmt::format("few-{}", round);
    // Alternate which side goes first, so that neither always meets the
    // other's write-back.
    std::optional<double> a, b;
    if (round % 2 == 0) {
      a = time_copy(root / "many", target, many_folder, many);
      b = time_copy(root / "few", target, few_folder, few);
    } else {
      b = time_copy(root / "few", target, few_folder, few);
      a = time_copy(root / "many", target, many_folder, many);
    }
    ok = a && b;
    if (!ok) break;
    many_times.push_back(*a);
    few_times.push_back(*b);
    std::printf("round %d: %d files %.2f s, %d files %.2f s\n", round + 1, kMany, *a, kFew, *b);
    stdfs::remove_all(target / many_folder);
    stdfs::remove_all(target / few_folder);
  }
  if (remove_root) stdfs::remove_all(root);
  if (!ok) return 1;

  const double many_median = median(many_times);
  const double few_median = median(few_times);
  std::printf("copy of %d tiny files: median %.2f s\n", kMany, many_median);
  std::printf("copy of %d tiny files (baseline): median %.2f s\n", kFew, few_median);
  std::printf("ratio %d/%d: %.2f (goal 11 or less)\n", kMany, kFew, many_median / few_median);
  return 0;
}
