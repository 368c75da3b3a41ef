#pragma once
// What the copy benchmarks share: the folder they work in, a timed
// prepare_copy, rounds that rotate which side goes first; and what every
// benchmark shares (bench_support.h: the clock, the median).

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_sink.h"
#include "bench_support.h"
#include "copy/prepare_copy.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/volumes.h"

namespace vm::bench {

namespace stdfs = std::filesystem;

// The folder given as the first argument, or a new one under $TMPDIR or
// /tmp named `prefix` and the process id, which is removed at the end.
class BenchFolder {
 public:
  BenchFolder(int argc, char** argv, std::string_view prefix) {
    if (argc > 1) {
      root_ = argv[1];
    } else {
      const char* tmp = std::getenv("TMPDIR");
      root_ = stdfs::path(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") /
              fmt::format("{}-{}", prefix, platform::current_process_id());
      remove_ = true;
    }
    root_ = stdfs::weakly_canonical(root_);
  }
  ~BenchFolder() {
    if (remove_) stdfs::remove_all(root_);
  }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;

  const stdfs::path& root() const { return root_; }

 private:
  stdfs::path root_;
  bool remove_ = false;
};

// The seconds prepare_copy takes to copy `tracks` of `source` into the new
// folder `folder` of `target`, with its result; nothing when it fails (the
// error is printed).
struct TimedCopy {
  double seconds;
  copy::CopyResult result;
};
inline std::optional<TimedCopy> time_copy(const stdfs::path& source, const stdfs::path& target,
                                          const std::string& folder, const std::vector<std::string>& tracks) {
  CancelFlag cancel{false};
  NullEventSink events;
  const auto start = Clock::now();
  auto result = copy::prepare_copy(platform::real_file_system(), platform::real_volume_source(),
                                   platform::system_clock(), {source.string(), target.string(), folder, tracks, true},
                                   cancel, events);
  const double took = seconds_since(start);
  if (!result) {
    std::fprintf(stderr, "copy failed: %s\n", result.error().message.c_str());
    return std::nullopt;
  }
  return TimedCopy{took, std::move(*result)};
}

// One timed side of a benchmark: its label, and what it runs. It gets the
// round's number and answers its seconds, or nothing when it failed.
struct Side {
  std::string label;
  std::function<std::optional<double>(int)> run;
};

// `rounds` rounds of every side, the order rotated by one side each round
// (round r starts with side r modulo their number), so that no side always
// meets another's write-back. `after` runs at the end of each round
// (cleaning up). Prints each round's times with the sides' labels. The
// times per side, in the order of `sides`, or nothing once a side fails.
inline std::optional<std::vector<std::vector<double>>> rotating_rounds(
    int rounds, const std::vector<Side>& sides, const std::function<void(int)>& after) {
  std::vector<std::vector<double>> times(sides.size());
  for (int round = 0; round < rounds; ++round) {
    std::vector<double> took(sides.size());
    for (std::size_t step = 0; step < sides.size(); ++step) {
      const std::size_t side = (static_cast<std::size_t>(round) + step) % sides.size();
      std::optional<double> seconds = sides[side].run(round);
      if (!seconds) return std::nullopt;
      took[side] = *seconds;
    }
    std::string line = fmt::format("round {}:", round + 1);
    for (std::size_t side = 0; side < sides.size(); ++side) {
      line += fmt::format("{} {} {:.2f} s", side == 0 ? "" : ",", sides[side].label, took[side]);
      times[side].push_back(took[side]);
    }
    std::printf("%s\n", line.c_str());
    after(round);
  }
  return times;
}

}  // namespace vm::bench
