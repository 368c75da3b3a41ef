#pragma once
// What every benchmark may share: its clock, the median of its rounds, and
// a run in a child process of its own (for a peak memory of its own, or a
// cap that stops only that run).

#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vm::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// How a child process of run_in_child ended.
struct ChildRun {
  std::string output;      // the text its body returned (what reached the pipe)
  int status = 0;          // as waitpid gives it
  struct rusage usage {};  // its resources (ru_maxrss: its peak memory in KiB)
};

// Runs `body` in a forked child process, which hands the text `body`
// returns back through a pipe and then ends; waits for it. nullopt when no
// child could be started.
inline std::optional<ChildRun> run_in_child(const std::function<std::string()>& body) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return std::nullopt;
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    return std::nullopt;
  }
  if (child == 0) {
    ::close(pipe_ends[0]);
    const std::string text = body();
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t wrote = ::write(pipe_ends[1], text.data() + at, text.size() - at);
      if (wrote <= 0) break;
      at += static_cast<std::size_t>(wrote);
    }
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  ChildRun run;
  char buffer[512];
  for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) {
    run.output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_ends[0]);
  ::wait4(child, &run.status, 0, &run.usage);
  return run;
}

}  // namespace vm::bench
