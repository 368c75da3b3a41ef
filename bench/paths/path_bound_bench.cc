// The path commands against the length of their path, through the
// program's real engines (the bodies the dispatcher runs).
//
// 1. Long paths: a real short folder followed by "x/" repeated, 10,000 to
//    80,000 components (20 to 160 KB), far longer than any path the
//    system's calls take. scan_library at each length, and identify_device,
//    get_maintenance_status, create_diagnostic_at_root and prepare_usb (its
//    sourceRoot) at the longest. Each call runs in a child process of its
//    own, so that its peak memory (ru_maxrss) is its own; the child is
//    capped (address space, time) so that a road whose cost grows with the
//    square of the length is stopped rather than let take the machine.
//    Prints time and peak memory per call, and the ratio of the time per
//    component at 80,000 to that at 10,000 (the baseline): well under 1 for
//    a refusal whose time does not grow with the components, 1 for work
//    that grows with the length, 8 for work that grows with its square.
// 2. A deep real folder: scan_library of a folder chosen 250 and 2,000
//    levels below the work folder (made one level at a time through held
//    folders), with three more levels below it. Prints the medians and the
//    ratio of the time per level at 2,000 to that at 250 (the baseline):
//    near 1 when every level costs the same, 8 when a level costs as much
//    as the levels above it.
// 3. A huge folder name: prepare_usb and create_diagnostic with a folder
//    name of 128 MiB (the rule allows 100 characters), each in a child
//    process as in 1. Prints time and peak memory per call, and the ratio
//    of each call's time to that of one copy of the name made in a child
//    the same way (the baseline): a few copies for a refusal that reads no
//    more of the name than its length, far more for one that reads it all.
//
// Usage: path_bound_bench [--memory-cap-mib N] [--seconds-cap N]
//        (defaults 4096 and 60). The work folder is made under $TMPDIR or
//        /tmp and removed at the end.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/event_sink.h"
#include "base/json.h"
#include "bench_support.h"
#include "engines.h"
#include "platform/file_system.h"

namespace {

using vm::bench::Clock;
using vm::bench::median;
using vm::bench::seconds_since;

// The start of a reply, for the table.
std::string head(const vm::app::EngineReply& reply) {
  const std::string text = reply ? "ok: " + *reply : "error: " + reply.error().message;
  return text.size() <= 90 ? text : text.substr(0, 90) + "…";
}

// What one call in a child process came to.
struct Measured {
  std::optional<double> seconds;  // none when the child was stopped
  long peak_kib = 0;
  std::string outcome;
};

// Runs `call` in a child process capped at `cap_bytes` of address space and
// `cap_seconds` of time; its reply's start and time come back through a pipe.
Measured in_child(const std::function<vm::app::EngineReply()>& call, std::uint64_t cap_bytes,
                  unsigned cap_seconds) {
  const std::optional<vm::bench::ChildRun> child = vm::bench::run_in_child([&] {
    const struct rlimit cap {cap_bytes, cap_bytes};
    ::setrlimit(RLIMIT_AS, &cap);
    ::alarm(cap_seconds);
    try {
      const auto start = Clock::now();
      const vm::app::EngineReply reply = call();
      return fmt::format("{:.6f} {}", seconds_since(start), head(reply));
    } catch (const std::bad_alloc&) {
      return std::string("- stopped: out of the memory cap");
    }
  });
  if (!child) return {std::nullopt, 0, "no child process"};
  Measured measured;
  measured.peak_kib = child->usage.ru_maxrss;
  if (WIFSIGNALED(child->status)) {
    measured.outcome = WTERMSIG(child->status) == SIGALRM ? fmt::format("stopped: over {} s", cap_seconds)
                                                          : fmt::format("ended by signal {}", WTERMSIG(child->status));
    return measured;
  }
  const std::string& line = child->output;
  const std::size_t space = line.find(' ');
  if (space != std::string::npos && line[0] != '-') measured.seconds = std::strtod(line.c_str(), nullptr);
  measured.outcome = space == std::string::npos ? line : line.substr(space + 1);
  return measured;
}

std::string time_text(const Measured& m) {
  return m.seconds ? fmt::format("{:10.4f} s", *m.seconds) : std::string("         - ");
}

// ---- the work folder, built and removed through held folders ---------------

int open_folder(int dir, const char* name) { return ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

// Makes `levels` nested folders "x" in `parent` (each through the one above,
// so no path is ever longer than one name), then "a/b/c" below the last one.
bool make_chain(const std::string& parent, int levels) {
  int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; dir >= 0 && i < levels + 3; ++i) {
    const char* name = i < levels ? "x" : (i == levels ? "a" : (i == levels + 1 ? "b" : "c"));
    if (::mkdirat(dir, name, 0755) != 0 && errno != EEXIST) break;
    const int next = open_folder(dir, name);
    ::close(dir);
    dir = next;
  }
  if (dir < 0) return false;
  ::close(dir);
  return true;
}

// Removes the folder `name` of `dir` and everything below it, one level at a
// time (descriptors all the way, whatever the depth).
void remove_tree(int dir, const char* name) {
  const int fd = open_folder(dir, name);
  if (fd < 0) {
    ::unlinkat(dir, name, 0);
    return;
  }
  std::vector<std::string> names;
  if (DIR* listing = ::fdopendir(::dup(fd))) {
    while (struct dirent* entry = ::readdir(listing)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
    }
    ::closedir(listing);
  }
  for (const std::string& child : names) remove_tree(fd, child.c_str());
  ::close(fd);
  ::unlinkat(dir, name, AT_REMOVEDIR);
}

std::string repeated(std::string_view part, int times) {
  std::string out;
  out.reserve(part.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) out.append(part);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t cap_mib = 4096;
  unsigned cap_seconds = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--memory-cap-mib") == 0) cap_mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--seconds-cap") == 0) cap_seconds = static_cast<unsigned>(std::atoi(argv[i + 1]));
  }
  // As the program does at start: a pinned chain holds one descriptor per level.
  (void)platform::raise_open_file_limit();
  auto work = platform::real_file_system().make_temporary_directory("vm-path-bench-");
  if (!work) {
    std::fprintf(stderr, "no work folder: %s\n", work.error().message.c_str());
    return 1;
  }
  const std::string root = work->path;
  int status = 0;

  // ---- 1. long paths -------------------------------------------------------
  std::printf("long paths: a real folder, then \"x/\" repeated (cap %llu MiB, %u s per call)\n",
              static_cast<unsigned long long>(cap_mib), cap_seconds);
  std::printf("%-28s %10s %13s %12s  %s\n", "command", "components", "time", "peak", "reply");
  const auto long_path = [&](int components) { return root + "/" + repeated("x/", components); };
  const auto report = [&](const char* command, int components, const Measured& m) {
    std::printf("%-28s %10d %s %9.1f MB  %s\n", command, components, time_text(m).c_str(),
                static_cast<double>(m.peak_kib) / 1024.0, m.outcome.c_str());
  };
  const std::uint64_t cap_bytes = cap_mib << 20;
  std::vector<std::pair<int, Measured>> scans;
  for (int components : {10'000, 20'000, 40'000, 80'000}) {
    const std::string path = long_path(components);
    Measured m = in_child([&] { return vm::app::real_engines(platform::real_file_system()).scan_library(path); },
                          cap_bytes, cap_seconds);
    report("scan_library", components, m);
    scans.emplace_back(components, std::move(m));
  }
  const std::string longest = long_path(80'000);
  const vm::CancelFlag cancel{false};
  vm::NullEventSink events;
  report("identify_device", 80'000, in_child([&] {
           return vm::app::real_engines(platform::real_file_system()).identify_device(longest);
         }, cap_bytes, cap_seconds));
  report("get_maintenance_status", 80'000, in_child([&] {
           return vm::app::real_engines(platform::real_file_system()).maintenance_status(longest);
         }, cap_bytes, cap_seconds));
  report("create_diagnostic_at_root", 80'000, in_child([&] {
           return vm::app::real_engines(platform::real_file_system()).create_diagnostic_at_root(longest, vm::Json(), cancel, events);
         }, cap_bytes, cap_seconds));
  report("prepare_usb (sourceRoot)", 80'000, in_child([&] {
           const vm::Json request = {{"sourceRoot", longest}, {"targetPath", root}, {"folderName", "out"},
                                     {"trackPaths", {longest + "a.mp3"}}, {"numberedNames", true}};
           auto run = vm::app::real_engines(platform::real_file_system()).read_prepare_request(request);
           if (!run) return vm::app::EngineReply(vm::fail(run.error()));
           return (*run)(cancel, events);
         }, cap_bytes, cap_seconds));
  const Measured& few = scans.front().second;
  const Measured& many = scans.back().second;
  if (few.seconds && many.seconds && *few.seconds > 0) {
    std::printf("ratio of time per component, scan_library 80,000/10,000: %.3f\n",
                (*many.seconds / 80'000) / (*few.seconds / 10'000));
  } else {
    std::printf("ratio of time per component, scan_library 80,000/10,000: - (a call was stopped)\n");
  }

  // ---- 2. a deep real folder -----------------------------------------------
  // 2,000 levels of "x/" and the work folder's own path stay within PATH_MAX.
  const int deep = std::min<int>(2'000, static_cast<int>((4'095 - root.size() - 16) / 2));
  const int shallow = deep / 8;
  const int work_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::mkdirat(work_fd, "shallow", 0755);
  ::mkdirat(work_fd, "deep", 0755);
  if (!make_chain(root + "/shallow", shallow) || !make_chain(root + "/deep", deep)) {
    std::fprintf(stderr, "could not make the deep folders\n");
    status = 1;
  } else {
    const std::string shallow_path = root + "/shallow/" + repeated("x/", shallow - 1) + "x";
    const std::string deep_path = root + "/deep/" + repeated("x/", deep - 1) + "x";
    vm::app::Engines engines = vm::app::real_engines(platform::real_file_system());
    std::vector<double> shallow_times;
    std::vector<double> deep_times;
    for (int round = 0; round < 7; ++round) {
      // Rounds alternate which depth goes first.
      for (int side = 0; side < 2; ++side) {
        const bool is_deep = (round + side) % 2 == 1;
        const auto start = Clock::now();
        const vm::app::EngineReply reply = engines.scan_library(is_deep ? deep_path : shallow_path);
        (is_deep ? deep_times : shallow_times).push_back(seconds_since(start));
        if (!reply) {
          std::fprintf(stderr, "scan failed: %s\n", reply.error().message.c_str());
          status = 1;
        }
      }
    }
    const double few_levels = median(shallow_times);
    const double many_levels = median(deep_times);
    std::printf("\ndeep real folder: scan_library of a folder chosen deep, with 3 levels below it\n");
    std::printf("%6d levels: %9.4f s (%7.2f us a level)\n", shallow, few_levels, few_levels / shallow * 1e6);
    std::printf("%6d levels: %9.4f s (%7.2f us a level)\n", deep, many_levels, many_levels / deep * 1e6);
    std::printf("ratio of time per level, %d/%d levels: %.2f\n", deep, shallow,
                (many_levels / deep) / (few_levels / shallow));
  }
  // ---- 3. a huge folder name ----------------------------------------------
  {
    const std::string name(std::size_t{128} << 20, 'n');
    const vm::Json request = {{"sourceRoot", root}, {"targetPath", root}, {"folderName", name},
                              {"trackPaths", {root + "/a.mp3"}}, {"numberedNames", true}};
    const Measured copy = in_child([&] {
      std::string copied = name;
      return vm::app::EngineReply(std::to_string(copied.size()) + " bytes copied");
    }, cap_bytes, cap_seconds);
    const Measured prepare = in_child([&] {
      auto run = vm::app::real_engines(platform::real_file_system()).read_prepare_request(request);
      if (!run) return vm::app::EngineReply(vm::fail(run.error()));
      return (*run)(cancel, events);
    }, cap_bytes, cap_seconds);
    const Measured diagnostic = in_child([&] {
      return vm::app::real_engines(platform::real_file_system())
          .create_diagnostic(root, name, vm::Json(), cancel, events);
    }, cap_bytes, cap_seconds);
    std::printf("\nhuge folder name: %zu bytes (cap %llu MiB, %u s per call)\n", name.size(),
                static_cast<unsigned long long>(cap_mib), cap_seconds);
    std::printf("%-28s %13s %12s  %s\n", "call", "time", "peak", "reply");
    for (const auto& [label, m] : {std::pair<const char*, const Measured&>{"one copy (baseline)", copy},
                                   {"prepare_usb (folderName)", prepare},
                                   {"create_diagnostic", diagnostic}}) {
      std::printf("%-28s %s %9.1f MB  %s\n", label, time_text(m).c_str(), static_cast<double>(m.peak_kib) / 1024.0,
                  m.outcome.c_str());
    }
    for (const auto& [label, m] : {std::pair<const char*, const Measured&>{"prepare_usb", prepare},
                                   {"create_diagnostic", diagnostic}}) {
      if (m.seconds && copy.seconds && *copy.seconds > 0) {
        std::printf("ratio of time to one copy of the name, %s: %.2f\n", label, *m.seconds / *copy.seconds);
      } else {
        std::printf("ratio of time to one copy of the name, %s: - (a call was stopped)\n", label);
      }
    }
  }

  if (work_fd >= 0) {
    remove_tree(work_fd, "shallow");
    remove_tree(work_fd, "deep");
    ::close(work_fd);
  }
  ::rmdir(root.c_str());
  return status;
}
