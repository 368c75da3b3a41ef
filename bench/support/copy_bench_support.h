#pragma once
// What the copy benchmarks share: the folder they work in, a timed
// prepare_copy, rounds that alternate which side goes first, and the median.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_sink.h"
#include "copy/prepare_copy.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/volumes.h"

namespace vm::bench {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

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

// `rounds` rounds of two timed sides, `first` first in even rounds and
// `second` first in odd ones, so that neither always meets the other's
// write-back. Each side gets the round's number and answers its seconds or
// nothing; `after` runs at the end of each round (cleaning up). Prints each
// round with `first_label` and `second_label`. The times of both sides, or
// nothing once a side fails.
struct RoundTimes {
  std::vector<double> first;
  std::vector<double> second;
};
inline std::optional<RoundTimes> alternate_rounds(int rounds, std::string_view first_label,
                                                  const std::function<std::optional<double>(int)>& first,
                                                  std::string_view second_label,
                                                  const std::function<std::optional<double>(int)>& second,
                                                  const std::function<void(int)>& after) {
  RoundTimes times;
  for (int round = 0; round < rounds; ++round) {
    std::optional<double> a, b;
    if (round % 2 == 0) {
      a = first(round);
      b = second(round);
    } else {
      b = second(round);
      a = first(round);
    }
    if (!a || !b) return std::nullopt;
    times.first.push_back(*a);
    times.second.push_back(*b);
    std::printf("round %d: %.*s %.2f s, %.*s %.2f s\n", round + 1, static_cast<int>(first_label.size()),
                first_label.data(), *a, static_cast<int>(second_label.size()), second_label.data(), *b);
    after(round);
  }
  return times;
}

}  // namespace vm::bench
