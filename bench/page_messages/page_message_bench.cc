// The page's messages on their way in, from the text the web view hands the
// host to the arguments an engine receives: the host's reading of the
// message as far as its command (read_command_head, as the host's
// on_message calls it), the dispatcher (its reading of the rest and its
// parse of the argument text, on its task, or at once for a command that
// runs on the main thread) and the copy's request reader, with engines that
// answer as soon as they have their arguments. The messages are those the page's JSON.stringify writes:
//   empty     a list of the drives, whose cost is the road's own, whatever
//             the size (the threads the dispatcher starts, for one);
//   small     a copy of 10,000 tracks with everyday paths, a small real
//             message;
//   largest   the largest real message: a copy of 100,000 tracks (the most
//             a scan finds and a copy takes) whose every path has three
//             names at the file systems' 255-byte limit (Chinese names,
//             three bytes a character) below a drive's folder;
//   copy@max  a copy of 100,000 tracks with paths long enough to fill the
//             message to the bound;
//   scan@max  a scan of one path that fills the message to the bound;
//   wide@max  a scan whose argument object holds as many members besides
//             its path as the values bound allows (999,990), with keys of
//             64 bytes and values that fill the message to the bound: the
//             most the reading spends on a message, each of an object's
//             members costing more than an array's element;
//   collide   a scan whose argument object holds 65,536 members besides its
//             path whose keys of 256 bytes collide under the C++ library's
//             unkeyed string hash (base/testing/colliding_keys.h): an index
//             of members on that hash looks through every earlier key for
//             each new one;
//   collide@max  as many such members (keys of 304 bytes) as fill the
//             message to the bound;
//   cancel@collide  a cancel, which the dispatcher answers on the main
//             thread, with 32,768 such members besides its arguments;
//   over      the copy@max message one byte longer, which the host refuses.
// The baseline, measured in the same run: a fresh buffer of the message's
// size, filled once, which is what one more copy of the message costs here
// (on a virtual machine most of that is the kernel handing out fresh pages).
//
// Each case runs three times, each time in a child process of its own, and
// its median is kept. Prints per case the message's size, the seconds and
// the peak memory above the message's own text, each also per MB of message
// once the empty message's figure is taken off, "ratio road/baseline" of
// the time, and the seconds of the host's main thread (its reading and the
// dispatcher's call, until the dispatcher returns); then the ratios of the time and of the memory per MB at the
// bound over those of the small message (1.00: the cost grows as the size
// does).
//
// Usage: page_message_bench [CASE...]   (default: every case; the ratios
// need empty, small and copy@max)

#include <fmt/format.h>
#include <malloc.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/testing/colliding_keys.h"
#include "bench_support.h"
#include "copy/copy_records.h"
#include "dispatcher_bench_support.h"
#include "page_message.h"

namespace {

using vm::bench::Clock;
using vm::bench::median;
using vm::bench::seconds_since;
constexpr int kRounds = 3;
constexpr double kMB = 1e6;

// A kilobyte figure of this process from /proc/self/status ("VmRSS",
// "VmHWM").
long status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::atol(line.c_str() + std::string_view(field).size() + 1);
  }
  return 0;
}

// ---- the messages --------------------------------------------------------

// The message the page's bridge writes for `command` with `args_json`.
std::string message_text(std::string_view command, std::string_view args_json, std::size_t reserve = 0) {
  std::string text;
  text.reserve(reserve);
  text += R"({"id":7,"command":)";
  text += vm::json_quote(command);
  text += R"(,"args":)";
  text += args_json;
  text += "}";
  return text;
}

// `name` lengthened to exactly `bytes` with 音 (three bytes) and spaces.
std::string name_of_bytes(std::string name, std::size_t bytes) {
  while (name.size() + 3 <= bytes) name += "音";
  name.append(bytes - name.size(), ' ');
  return name;
}

// A copy request's argument text whose track paths are made by `path`.
template <class Path>
std::string copy_args(std::string_view root, std::size_t tracks, Path path, std::size_t reserve = 0) {
  std::string text;
  text.reserve(reserve);
  text += R"({"request":{"sourceRoot":)" + vm::json_quote(root) +
          R"(,"targetPath":"/media/alex/PLAYER","folderName":"USB Mix","trackPaths":[)";
  for (std::size_t i = 0; i < tracks; ++i) {
    if (i > 0) text += ',';
    text += '"';
    path(text, i);  // written as is: these paths need no escapes
    text += '"';
  }
  text += R"(],"numberedNames":true}})";
  return text;
}

std::string empty_message() { return message_text("list_drives", "null"); }

std::string small_message() {
  constexpr std::string_view kRoot = "/media/alex/MUSIC";
  return message_text("prepare_usb", copy_args(kRoot, 10'000, [&](std::string& out, std::size_t i) {
                        out += fmt::format("{}/Artist {:03}/Album {:02}/{:02} Title of track {:05}.mp3", kRoot,
                                           i / 100, i / 10 % 10, i % 10 + 1, i);
                      }));
}

// Below "/media/" a user name of 32 bytes (the longest Linux allows) and a
// volume label of 15 (exFAT's longest).
const std::string kLongRoot = "/media/" + std::string(32, 'u') + "/" + std::string(15, 'L');

std::string largest_message() {
  const auto path = [](std::string& out, std::size_t i) {
    out += kLongRoot;
    out += '/' + name_of_bytes(fmt::format("Artist {:03} ", i / 1000), 255);
    out += '/' + name_of_bytes(fmt::format("Album {:05} ", i / 10), 255);
    out += '/' + name_of_bytes(fmt::format("{:06} ", i), 250) + ".flac";
  };
  return message_text("prepare_usb", copy_args(kLongRoot, 100'000, path));
}

// A copy of 100,000 tracks of `bytes` bytes in all.
std::string copy_message_of(std::size_t bytes) {
  constexpr std::size_t kTracks = 100'000;
  const std::size_t frame =
      message_text("prepare_usb", copy_args("/m", kTracks, [](std::string&, std::size_t) {})).size();
  const std::size_t room = bytes - frame;
  std::string text = message_text(
      "prepare_usb",
      copy_args("/m", kTracks,
                [&](std::string& out, std::size_t i) {
                  // Every path as long as the room allows, the first ones a
                  // byte longer to make up the rest.
                  const std::size_t length = room / kTracks + (i < room % kTracks ? 1 : 0);
                  const std::string head = fmt::format("/m/{:06}/", i);
                  out += head;
                  out.append(length - head.size(), 'x');
                },
                bytes),
      bytes + 64);
  return text;
}

std::string scan_message_of(std::size_t bytes) {
  const std::size_t frame = message_text("scan_library", R"({"path":""})").size();
  std::string path = "/";
  path.append(bytes - frame - 1, 'a');
  return message_text("scan_library", R"({"path":")" + path + "\"}", bytes + 64);
}

std::string wide_message_of(std::size_t bytes) {
  constexpr std::size_t kMembers = 999'990;
  const auto args = [&](std::size_t room) {
    std::string text;
    text.reserve(bytes);
    text += R"({"path":"/m")";
    for (std::size_t i = 0; i < kMembers; ++i) {
      // Every value as long as the room allows, the first ones a byte
      // longer to make up the rest.
      text += fmt::format(R"(,"{:-<64}":")", fmt::format("member {:07} ", i));
      text.append(room / kMembers + (i < room % kMembers ? 1 : 0), 'x');
      text += '"';
    }
    return text + "}";
  };
  const std::size_t frame = message_text("scan_library", args(0)).size();
  return message_text("scan_library", args(bytes - frame), bytes + 64);
}

// A message of `command` whose argument object holds `members` members
// with keys that collide under the library's string hash, of `chunks`
// chunks each, after `first` (the command's own arguments, or nothing);
// every value 0, or as many members as fill `bytes` when that is not 0.
std::string colliding_message_of(std::string_view command, std::string_view first, std::size_t chunks,
                                 std::size_t members, std::size_t bytes = 0) {
  const vm::testing::CollidingKeys keys(chunks);
  if (bytes != 0) {
    const std::size_t frame = message_text(command, "{" + std::string(first) + "}").size();
    const std::size_t member = 16 * chunks + 5;  // "key":0,
    members = std::min(members, (bytes - frame) / member);
  }
  std::string args = "{";
  args.reserve(members * (16 * chunks + 5) + first.size() + 2);
  args += first;
  for (std::size_t i = 0; i < members; ++i) {
    if (i > 0 || !first.empty()) args += ',';
    args += '"';
    args += keys.key(i);
    args += "\":0";
  }
  return message_text(command, args + "}");
}

// ---- one round -------------------------------------------------------------

struct Figures {
  std::size_t bytes = 0;  // the message's size
  double seconds = 0;
  double main_seconds = 0;  // of these, on the host's main thread
  double peak_mb = 0;  // above the message's text
  std::string reply;
};

// The message's way in, as the host's on_message takes it, until its reply
// is queued.
Figures run_road(const std::string& text) {
  vm::app::Engines engines;
  engines.scan_library = [](std::string path) -> vm::app::EngineReply { return std::to_string(path.size()); };
  engines.list_drives = []() -> vm::app::EngineReply { return std::string("[]"); };
  engines.read_prepare_request = [](const vm::Json& value) -> vm::Result<vm::app::CopyRun> {
    auto request = vm::copy::read_prepare_request(value);
    if (!request) return vm::fail(std::move(request).error());
    return vm::app::CopyRun(
        [tracks = request->track_paths.size()](const vm::CancelFlag&, vm::EventSink&) -> vm::app::EngineReply {
          return std::to_string(tracks);
        });
  };
  vm::bench::BenchDispatcher rig(std::move(engines));

  const auto start = Clock::now();
  const vm::app::CommandMessage message = vm::app::read_command_head(text);
  Figures figures;
  if (message.refusal) {
    figures.main_seconds = seconds_since(start);
    figures.reply = "refused: " + *message.refusal;
  } else {
    // The text outlives the reply, as the host's owner keeps it until the
    // task has read it.
    rig.dispatcher().dispatch(1, message.command,
                              message.whole ? vm::app::PageText{message.args_json, nullptr}
                                            : vm::app::PageText{text, nullptr, true});
    figures.main_seconds = seconds_since(start);
    const vm::app::Outbound reply = rig.wait_reply();
    figures.reply = (reply.ok ? "" : "error: ") + reply.json;
  }
  figures.seconds = seconds_since(start);
  return figures;
}

// One fresh buffer of the message's size, filled once.
Figures run_baseline(const std::string& text) {
  const auto start = Clock::now();
  std::unique_ptr<char[]> copy(new char[text.size()]);
  std::copy(text.begin(), text.end(), copy.get());
  Figures figures;
  figures.seconds = seconds_since(start);
  figures.reply = std::string(1, copy[text.size() / 2]);
  return figures;
}

// `run` over the message `make` writes, in a child process; its figures
// and the message's size, or nullopt when the child failed.
template <class Make, class Run>
std::optional<Figures> in_child(Make make, Run run) {
  const std::optional<vm::bench::ChildRun> child = vm::bench::run_in_child([&] {
    const std::string text = make();
    malloc_trim(0);
    const long before_kb = status_kb("VmRSS:");
    // Peak memory counts from here on (the message's own making is not the
    // road's).
    std::ofstream("/proc/self/clear_refs") << "5";
    Figures figures = run(text);
    const long peak_kb = status_kb("VmHWM:");
    return fmt::format("{} {} {} {} {}\n", text.size(), figures.seconds, figures.main_seconds,
                       (peak_kb - before_kb) * 1024.0 / kMB, figures.reply.substr(0, 120));
  });
  if (!child || !WIFEXITED(child->status) || WEXITSTATUS(child->status) != 0 || child->output.empty()) {
    return std::nullopt;
  }
  Figures figures;
  char reply[512] = {};
  if (std::sscanf(child->output.c_str(), "%zu %lf %lf %lf %511[^\n]", &figures.bytes, &figures.seconds,
                  &figures.main_seconds, &figures.peak_mb, reply) < 4) {
    return std::nullopt;
  }
  figures.reply = reply;
  return figures;
}

struct Case {
  const char* name;
  std::string (*make)();
};

struct Outcome {
  double mb = 0;
  Figures road;
  Figures baseline;
};

std::optional<Outcome> measure(const Case& c) {
  Outcome outcome;
  std::vector<double> road_seconds, road_main, road_peak, base_seconds, base_peak;
  for (int round = 0; round < kRounds; ++round) {
    auto road = in_child(c.make, run_road);
    auto baseline = in_child(c.make, run_baseline);
    if (!road || !baseline) return std::nullopt;
    road_seconds.push_back(road->seconds);
    road_main.push_back(road->main_seconds);
    road_peak.push_back(road->peak_mb);
    base_seconds.push_back(baseline->seconds);
    base_peak.push_back(baseline->peak_mb);
    outcome.mb = static_cast<double>(road->bytes) / kMB;
    outcome.road.reply = road->reply;
  }
  outcome.road.seconds = median(road_seconds);
  outcome.road.main_seconds = median(road_main);
  outcome.road.peak_mb = median(road_peak);
  outcome.baseline.seconds = median(base_seconds);
  outcome.baseline.peak_mb = median(base_peak);
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> chosen(argv + 1, argv + argc);
  const Case cases[] = {
      {"empty", &empty_message},
      {"small", &small_message},
      {"largest", &largest_message},
      {"copy@max", [] { return copy_message_of(vm::app::kMaxPageMessageBytes); }},
      {"scan@max", [] { return scan_message_of(vm::app::kMaxPageMessageBytes); }},
      {"wide@max", [] { return wide_message_of(vm::app::kMaxPageMessageBytes); }},
      {"collide", [] { return colliding_message_of("scan_library", R"("path":"/m")", 16, 65'536); }},
      {"collide@max",
       [] { return colliding_message_of("scan_library", R"("path":"/m")", 19, 1 << 19, vm::app::kMaxPageMessageBytes); }},
      {"cancel@collide", [] { return colliding_message_of("cancel_operation", "", 16, 32'768); }},
      {"over", [] { return copy_message_of(vm::app::kMaxPageMessageBytes + 1); }},
  };
  std::printf("the bound: %zu bytes (%.1f MB); the largest real message: %.1f MB\n", vm::app::kMaxPageMessageBytes,
              static_cast<double>(vm::app::kMaxPageMessageBytes) / kMB,
              static_cast<double>(largest_message().size()) / kMB);
  std::printf("%-14s %9s %9s %9s %9s %9s %9s %9s %9s  %s\n", "case", "MB", "seconds", "s/MB", "peak MB", "peak/MB",
              "base s", "road/base", "main s", "reply");
  std::optional<Outcome> empty, small, at_bound;
  for (const Case& c : cases) {
    if (!chosen.empty() && std::find(chosen.begin(), chosen.end(), c.name) == chosen.end()) continue;
    const std::optional<Outcome> outcome = measure(c);
    if (!outcome) {
      std::fprintf(stderr, "%s: a round failed\n", c.name);
      return 1;
    }
    if (std::string_view(c.name) == "empty") empty = outcome;
    if (std::string_view(c.name) == "small") small = outcome;
    if (std::string_view(c.name) == "copy@max") at_bound = outcome;
    // Per MB, without what the empty message costs too.
    const Figures& road = outcome->road;
    const double fixed_seconds = empty ? empty->road.seconds : 0;
    const double fixed_mb = empty ? empty->road.peak_mb : 0;
    // Only a message that went the whole way has figures per MB.
    const bool sized = outcome->mb > 0.01 && !road.reply.starts_with("refused");
    const auto per = [&](const char* format, double figure) {
      return sized ? fmt::format(fmt::runtime(format), figure) : std::string("-");
    };
    std::printf("%-14s %9.1f %9.3f %9s %9.1f %9s %9.3f %9s %9.4f  %s\n", c.name, outcome->mb, road.seconds,
                per("{:.4f}", (road.seconds - fixed_seconds) / outcome->mb).c_str(), road.peak_mb,
                per("{:.2f}", (road.peak_mb - fixed_mb) / outcome->mb).c_str(), outcome->baseline.seconds,
                per("{:.2f}", road.seconds / outcome->baseline.seconds).c_str(), road.main_seconds,
                road.reply.c_str());
    std::fflush(stdout);
  }
  if (!empty || !small || !at_bound) return 0;
  const auto per_mb = [&](const Outcome& o, double figure, double fixed) { return (figure - fixed) / o.mb; };
  std::printf("ratio time per MB copy@max/small: %.2f\n",
              per_mb(*at_bound, at_bound->road.seconds, empty->road.seconds) /
                  per_mb(*small, small->road.seconds, empty->road.seconds));
  std::printf("ratio peak memory per MB copy@max/small: %.2f\n",
              per_mb(*at_bound, at_bound->road.peak_mb, empty->road.peak_mb) /
                  per_mb(*small, small->road.peak_mb, empty->road.peak_mb));
  return 0;
}
