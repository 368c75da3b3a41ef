// The path commands' bodies (the engines the dispatcher runs) against the
// length of their path: a path longer than any the system's calls take is
// refused before the file system is asked anything and in memory that does
// not grow with its components, and a real folder tree thousands of levels
// deep is scanned with work that grows with the depth of the folder chosen,
// not with its square. Memory is counted here by this program's own
// operator new (so the figures do not depend on the machine).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "base/cancel.h"
#include "base/event_sink.h"
#include "base/json.h"
#include "engines.h"
#include "paths/native_path.h"
#include "paths/path_messages.h"
#include "paths/quoted_path.h"
#include "platform/file_system.h"
#include "platform/testing/fault_injecting_file_system.h"
#include "platform/testing/temp_dir.h"

namespace {

// Bytes this program holds through operator new now, at the most since the
// last reset, and in all since then.
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};
std::atomic<std::size_t> g_total{0};

void* counted_new(std::size_t bytes) {
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) throw std::bad_alloc();
  const std::size_t size = ::malloc_usable_size(block);
  g_total.fetch_add(size, std::memory_order_relaxed);
  const std::size_t live = g_live.fetch_add(size, std::memory_order_relaxed) + size;
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return block;
}

void counted_delete(void* block) noexcept {
  if (block == nullptr) return;
  g_live.fetch_sub(::malloc_usable_size(block), std::memory_order_relaxed);
  std::free(block);
}

}  // namespace

void* operator new(std::size_t bytes) { return counted_new(bytes); }
void* operator new[](std::size_t bytes) { return counted_new(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  try {
    return counted_new(bytes);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t bytes, const std::nothrow_t& tag) noexcept { return operator new(bytes, tag); }
void operator delete(void* block) noexcept { counted_delete(block); }
void operator delete[](void* block) noexcept { counted_delete(block); }
void operator delete(void* block, std::size_t) noexcept { counted_delete(block); }
void operator delete[](void* block, std::size_t) noexcept { counted_delete(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { counted_delete(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { counted_delete(block); }

namespace vm::app {
namespace {

using platform::test_support::FaultInjectingFileSystem;
using platform::test_support::TempDir;

// What one engine call held at the most beyond what was held before it, and
// allocated in all.
struct Memory {
  std::size_t peak_growth = 0;
  std::size_t allocated = 0;
};

template <class Call>
Memory measure(Call call) {
  const std::size_t before = g_live.load();
  g_peak.store(before);
  const std::size_t total_before = g_total.load();
  call();
  return {g_peak.load() - before, g_total.load() - total_before};
}

std::string refusal(EngineReply reply) { return reply ? "<accepted: " + *reply + ">" : reply.error().message; }

// prepare_usb's road through the engines: the request read, then run.
EngineReply run_prepare(Engines& engines, const Json& request) {
  auto run = engines.read_prepare_request(request);
  if (!run) return fail(run.error());
  const CancelFlag cancel{false};
  NullEventSink events;
  return (*run)(cancel, events);
}

// A command that takes a path, called with `path`.
struct PathCommand {
  const char* label;
  std::function<EngineReply(Engines&, const std::string& path, const std::string& elsewhere)> call;
};

class LongPathCommand : public testing::TestWithParam<PathCommand> {};

// 80,000 components ("x/" repeated, 160 KB) after a real folder: a path whose
// ancestors as strings of their own would fill 12 GB.
TEST_P(LongPathCommand, IsRefusedBeforeAnyFileSystemCallInMemoryThatDoesNotGrowWithItsComponents) {
  TempDir dir;
  std::string path = dir.path();
  for (int i = 0; i < 80'000; ++i) path += "/x";
  // The refusal names the first ancestor longer than the longest path the
  // system takes, by its two ends.
  std::size_t named = dir.path().size();
  while (named <= paths::kMaxPathBytes) named += 2;
  const std::string expected =
      "无法访问 " + paths::quoted_path(path.substr(0, named)) + "：" + platform::system_error_text(ENAMETOOLONG);

  FaultInjectingFileSystem fs(platform::real_file_system());
  Engines engines = real_engines(fs);
  std::string answer;
  const Memory memory = measure([&] { answer = refusal(GetParam().call(engines, path, dir.path())); });
  EXPECT_EQ(answer, expected);
  EXPECT_EQ(fs.total_calls(), 0u) << testing::PrintToString(fs.log_lines());
  // A few copies of the path's text at most (the engine takes its own).
  EXPECT_LT(memory.peak_growth, 8 * path.size()) << "bytes held at the most";
}

INSTANTIATE_TEST_SUITE_P(
    Commands, LongPathCommand,
    testing::Values(
        PathCommand{"scan_library", [](Engines& e, const std::string& path, const std::string&) {
                      return e.scan_library(path);
                    }},
        PathCommand{"identify_device", [](Engines& e, const std::string& path, const std::string&) {
                      return e.identify_device(path);
                    }},
        PathCommand{"get_maintenance_status", [](Engines& e, const std::string& path, const std::string&) {
                      return e.maintenance_status(path);
                    }},
        PathCommand{"create_diagnostic_at_root",
                    [](Engines& e, const std::string& path, const std::string&) {
                      const CancelFlag cancel{false};
                      NullEventSink events;
                      return e.create_diagnostic_at_root(path, vm::Json(), cancel, events);
                    }},
        PathCommand{"prepare_usb_source_root",
                    [](Engines& e, const std::string& path, const std::string& elsewhere) -> EngineReply {
                      const Json request = {{"sourceRoot", path},
                                            {"targetPath", elsewhere},
                                            {"folderName", "out"},
                                            {"trackPaths", {path + "/a.mp3"}},
                                            {"numberedNames", true}};
                      return run_prepare(e, request);
                    }}),
    [](const testing::TestParamInfo<PathCommand>& info) { return std::string(info.param.label); });

// A command that takes the name of a new folder.
struct FolderNameCommand {
  const char* label;
  std::function<EngineReply(Engines&, const Json& name, const std::string& dir)> call;
  // The copies of the name the call makes before the rule sees it.
  std::size_t copies;
};

class HugeFolderName : public testing::TestWithParam<FolderNameCommand> {};

// A folder name of 16 MiB, where the rule allows 100 characters: refused
// without a file system call, and with nothing allocated beyond the copies
// of the name the command makes (the rule's checks once read it as UTF-32,
// four times its size, twice over, and took seconds).
TEST_P(HugeFolderName, IsRefusedBeforeAnyWorkGrowsWithIt) {
  TempDir dir;
  dir.write_file("a.mp3", "track");
  const Json name = std::string(16u << 20, 'n');
  FaultInjectingFileSystem fs(platform::real_file_system());
  Engines engines = real_engines(fs);
  std::string answer;
  const Memory memory = measure([&] { answer = refusal(GetParam().call(engines, name, dir.path())); });
  EXPECT_EQ(answer, paths::kBadFolderName);
  EXPECT_EQ(fs.total_calls(), 0u) << testing::PrintToString(fs.log_lines());
  const std::size_t copied = GetParam().copies * name.get_ref<const std::string&>().size();
  EXPECT_LT(memory.allocated, copied + (1u << 20)) << "bytes allocated in all";
}

INSTANTIATE_TEST_SUITE_P(
    Commands, HugeFolderName,
    testing::Values(FolderNameCommand{"prepare_usb",
                                      [](Engines& e, const Json& name, const std::string& dir) -> EngineReply {
                                        const Json request = {{"sourceRoot", dir},
                                                              {"targetPath", dir},
                                                              {"folderName", name},
                                                              {"trackPaths", {dir + "/a.mp3"}},
                                                              {"numberedNames", true}};
                                        return run_prepare(e, request);
                                      },
                                      // the request, the request read, the run
                                      3},
                    FolderNameCommand{"create_diagnostic",
                                      [](Engines& e, const Json& name, const std::string& dir) {
                                        const CancelFlag cancel{false};
                                        NullEventSink events;
                                        return e.create_diagnostic(dir, name.get<std::string>(), Json(), cancel,
                                                                   events);
                                      },
                                      1}),
    [](const testing::TestParamInfo<FolderNameCommand>& info) { return std::string(info.param.label); });

// A real tree of 3,000 nested folders "x" (its deepest paths far longer
// than PATH_MAX, so it is made one level at a time through held folders).
class DeepTree : public testing::Test {
 protected:
  static constexpr int kLevels = 3'000;

  void SetUp() override {
    // The pinned chains and the clean-up hold one descriptor per level.
    ASSERT_TRUE(platform::raise_open_file_limit());
    int dir = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < kLevels && dir >= 0; ++i) {
      ASSERT_EQ(::mkdirat(dir, "x", 0755), 0) << "level " << i << ": " << platform::system_error_text(errno);
      const int next = ::openat(dir, "x", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ::close(dir);
      dir = next;
    }
    ASSERT_GE(dir, 0);
    ::close(dir);
  }

  // The folder `levels` below the tree's top.
  std::string at(int levels) const {
    std::string path = dir_.path();
    for (int i = 0; i < levels; ++i) path += "/x";
    return path;
  }

  TempDir dir_;
};

// Each folder of a scan is checked and pinned again from "/", so a scan
// costs the depth of the chosen folder for each folder it lists; that must
// grow with the depth, not with its square. Both scans list 65 levels (the
// scan's own depth limit) below the chosen folder.
TEST_F(DeepTree, ScanWorkGrowsWithTheDepthOfTheChosenFolder) {
  Engines engines = real_engines(platform::real_file_system());
  const auto scan = [&](int depth) {
    EngineReply reply;
    const Memory memory = measure([&] { reply = engines.scan_library(at(depth)); });
    EXPECT_TRUE(reply) << reply.error().message;
    EXPECT_NE(reply.value_or("").find("子文件夹层级超过 64，已跳过："), std::string::npos) << "listed to the depth limit";
    return memory.allocated;
  };
  const std::size_t shallow = scan(100);
  const std::size_t deep = scan(400);
  // Four times the depth: 4 when each level costs the same, about 11 when
  // every level made strings of all the levels above it.
  EXPECT_LT(static_cast<double>(deep) / static_cast<double>(shallow), 6.0)
      << "bytes allocated at 100 levels: " << shallow << ", at 400: " << deep;
}

}  // namespace
}  // namespace vm::app
