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

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "copy_bench_support.h"

namespace {

namespace stdfs = std::filesystem;
using vm::bench::median;

constexpr int kMany = 3'000;
constexpr int kFew = 300;
constexpr int kRounds = 3;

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
  auto copied = vm::bench::time_copy(source, target, folder, tracks);
  if (!copied) return std::nullopt;
  if (copied->result.files_copied != tracks.size()) {
    std::fprintf(stderr, "copy failed: wrong count\n");
    return std::nullopt;
  }
  return copied->seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const vm::bench::BenchFolder work(argc, argv, "vm-many-files-bench");
  const stdfs::path& root = work.root();
  const stdfs::path target = root / "target";
  stdfs::create_directories(target);
  const std::vector<std::string> many = write_sources(root / "many", kMany);
  const std::vector<std::string> few = write_sources(root / "few", kFew);

  const std::string many_label = fmt::format("{} files", kMany);
  const std::string few_label = fmt::format("{} files", kFew);
  auto times = vm::bench::rotating_rounds(
      kRounds,
      {{many_label,
        [&](int round) { return time_copy(root / "many", target, fmt::format("many-{}", round), many); }},
       {few_label,
        [&](int round) { return time_copy(root / "few", target, fmt::format("few-{}", round), few); }}},
      [&](int round) {
        stdfs::remove_all(target / fmt::format("many-{}", round));
        stdfs::remove_all(target / fmt::format("few-{}", round));
      });
  if (!times) return 1;

  const double many_median = median((*times)[0]);
  const double few_median = median((*times)[1]);
  std::printf("copy of %d tiny files: median %.2f s\n", kMany, many_median);
  std::printf("copy of %d tiny files (baseline): median %.2f s\n", kFew, few_median);
  std::printf("ratio %d/%d: %.2f (goal 11 or less)\n", kMany, kFew, many_median / few_median);
  return 0;
}
