/*
 * Drives the dispatcher with no host: a test sends a command, the dispatcher runs it against fake
 * engines and a fake window, and the outbound queue's wakeup files the replies by id and the
 * events in order, where the test reads them back. Engines run on the dispatcher's own threads, so
 * what they record and what the wakeup files is shared under one mutex. Gates hold an engine at a
 * known point while the test sends further commands, which makes the overlapping cases repeatable.
 * The dispatcher is built at the first command, so engines and failures meant for it must be set
 * up before that. The global allocation functions are replaced as well, so that one test can make
 * large allocations fail.
 */
#include "dispatcher.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "init_updater.h"
#include "update_state.h"

namespace {

// While below SIZE_MAX, every allocation of at least this many bytes fails,
// as it does where memory has run out.
std::atomic<std::size_t> g_refused_from{SIZE_MAX};

// Serves each replaced operator new in the process, whichever thread asks. A request at or above
// the limit throws before malloc is tried, and a real malloc failure ends in the same exception,
// so callers see one kind of failure.
void* allocate(std::size_t bytes) {
  // The limit is a lone number that publishes no other data, so a relaxed load is enough. At its
  // resting value of SIZE_MAX no real request reaches it.
  if (bytes >= g_refused_from.load(std::memory_order_relaxed)) throw std::bad_alloc();
  // malloc(0) may return null, which would be taken for exhausted memory here, so an empty request
  // asks for one byte.
  if (void* block = std::malloc(bytes == 0 ? 1 : bytes)) return block;
  throw std::bad_alloc();
}

}  // namespace

// These replacements hold for the whole test program. Since the blocks come from malloc, each
// matching delete, sized or not, must end in free; replacing just one side would mix two
// allocators.
void* operator new(std::size_t bytes) { return allocate(bytes); }
void* operator new[](std::size_t bytes) { return allocate(bytes); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace vm::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Upper bound for the waits on a condition. A passing test goes on as soon as the condition holds,
// so the length is felt only when something expected never happens.
constexpr auto kPatience = std::chrono::seconds(120);

// A door that engines wait at until the test opens it.
class Gate {
 public:
  // Counts the caller before blocking it, and the count never goes down. A caller that has already
  // passed through an open gate therefore still counts for wait_for_waiters.
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    // The engines held here and the test in wait_for_waiters sleep on the same condition variable.
    // Waking only one could pick an engine, which would go back to sleep while the test waited on
    // until kPatience ran out.
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  // Opening is final: whoever comes later walks straight through. A test that must hold an engine
  // a second time needs another Gate object.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until `count` callers are at the gate.
  bool wait_for_waiters(int count) {
    // Gives up after kPatience and returns false, so a test can fail with its own message. It
    // tests for at least `count`, because further callers may arrive before the test wakes.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return waiting_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

// Notes the calls without a lock, which works because the dispatcher uses its window only on the
// thread that calls dispatch(), here the test's own. A call is noted before it may fail, so a
// refused show still appears as "show" in the list.
class FakeWindow final : public WindowControl {
 public:
  bool has_main() override { return has_main_; }
  vm::Result<void> show_main() override {
    calls.push_back("show");
    if (show_error_) return vm::fail(*show_error_);
    return {};
  }
  vm::Result<void> unminimize_main() override {
    calls.push_back("unminimize");
    return {};
  }
  vm::Result<void> focus_main() override {
    calls.push_back("focus");
    if (focus_fails_) return vm::fail("focus refused");
    return {};
  }

  bool has_main_ = true;
  std::optional<std::string> show_error_;
  bool focus_fails_ = false;
  std::vector<std::string> calls;
};

// `json` holds JSON text for errors too: the error busy arrives as "busy" with its quotes, which
// is why tests compare error() instead. An error that names a folder is an object and not a
// string, so its test parses `json` itself.
struct Reply {
  bool ok = false;
  std::string json;
  // The error text, when the reply is an error string.
  std::string error() const { return vm::Json::parse(json).get<std::string>(); }
};

// A copy engine that writes `blocks` blocks, one progress event each, and
// checks the cancel flag before every block. Between blocks it may wait at
// a gate so that tests can act while it runs.
struct FakeCopy {
  int blocks = 3;
  Gate* between_blocks = nullptr;
  Gate* started = nullptr;

  // The order within a round matters: cancel check, progress event, then the gates. A cancel that
  // arrives while block 0 is held is seen by the check of block 1, so exactly one event has gone
  // out. A cancel after the last check changes nothing, and the copy still reports success.
  EngineReply operator()(const vm::CancelFlag& cancel, vm::EventSink& events) const {
    for (int block = 0; block < blocks; ++block) {
      if (vm::is_cancelled(cancel)) return vm::fail("操作已取消。目标文件夹保留已完成的文件。");
      events.emit("prepare-progress", vm::to_compact_json(vm::Json{{"completedFiles", block}}));
      // Held only at block 0 and after its event. Once a test sees one waiter here, the write has
      // its slot, one progress event has been emitted, and no later cancel check has been made
      // yet.
      if (block == 0 && started != nullptr) started->wait();
      // Reached after every block, the last one included, so a closed gate also holds back the
      // final reply.
      if (between_blocks != nullptr) between_blocks->wait();
    }
    return std::string(R"({"verified":true})");
  }
};

// The dispatcher with fake engines, a fake window and no host: commands in,
// replies and events out of the queue.
class DispatcherHarness : public ::testing::Test {
 protected:
  // Registers the startup record and the operations registry but no updater; the tests that need
  // one register it themselves. The fakes capture this harness and look at copy_ and scan_gate_
  // when they run, so those two may be changed between commands even after the dispatcher exists.
  DispatcherHarness() {
    state_.register_startup(startup_);
    state_.register_operations(operations_);
    engines_.scan_library = [this](std::string path) -> EngineReply {
      // Noted before the gate, so a test can see that the scan was entered while it is still being
      // held.
      record("scan_library", path);
      if (scan_gate_ != nullptr) scan_gate_->wait();
      return vm::to_compact_json(vm::Json{{"rootPath", path}});
    };
    engines_.list_drives = [this]() -> EngineReply {
      record("list_drives", "");
      return std::string("[]");
    };
    engines_.identify_device = [this](std::string path) -> EngineReply {
      record("identify_device", path);
      return vm::fail("请选择已存在的文件夹：" + path);
    };
    // Works in two steps like the real command: the reader checks the request and returns the run,
    // and the run does the copy later, once the write slot is held. A refused request therefore
    // leaves no engine call in the record.
    engines_.read_prepare_request = [this](const vm::Json& request) -> vm::Result<CopyRun> {
      if (!request.is_object() || !request.contains("trackPaths")) return vm::fail("missing field `trackPaths`");
      // The run outlives this call, so it carries the request as text of its own and not as a
      // reference to the caller's tree.
      return CopyRun([this, request = request.dump()](const vm::CancelFlag& cancel, vm::EventSink& events) {
        record("prepare_usb", request);
        return copy_(cancel, events);
      });
    };
    // Accepts any object and refuses everything else, null included. The tests that send a null
    // targetVolume and expect success thus also show that the dispatcher does not put a null
    // volume before this reader.
    engines_.read_target_volume = [](const vm::Json& volume) -> vm::Result<void> {
      if (!volume.is_object()) return vm::fail("invalid type, expected struct TargetVolume");
      return {};
    };
    // The chosen drive, when the page sent one, follows the paths in the record.
    const auto and_volume = [](const vm::Json& volume) { return volume.is_null() ? "" : "|" + volume.dump(); };
    // The record joins the inputs with bars: target /m and folder t give "/m|t", and a chosen
    // drive adds a bar and its JSON. A null volume adds nothing, so "no drive" can be told from
    // "drive passed on".
    engines_.create_diagnostic = [this, and_volume](std::string target, std::string folder, vm::Json volume,
                                                    const vm::CancelFlag& cancel, vm::EventSink& events) -> EngineReply {
      record("create_diagnostic", target + "|" + folder + and_volume(volume));
      return copy_(cancel, events);
    };
    engines_.create_diagnostic_at_root = [this, and_volume](std::string target, vm::Json volume,
                                                            const vm::CancelFlag& cancel,
                                                            vm::EventSink& events) -> EngineReply {
      record("create_diagnostic_at_root", target + and_volume(volume));
      return copy_(cancel, events);
    };
    // Draining and filing happen under one lock. Several threads may push at once, and if a batch
    // were taken outside the lock, a later batch could be filed before it and the order of events
    // would be lost. Because this takes mutex_, a test must not hold that mutex while it sends a
    // command or waits for a task.
    outbound_.set_wakeup([this] {
      std::lock_guard lock(mutex_);
      for (auto& item : outbound_.drain()) {
        if (item.kind == Outbound::Kind::kReply) {
          replies_[item.reply_id] = Reply{item.ok, item.json};
          // A second reply with the same id would simply overwrite the first in replies_. The
          // separate count is what makes a double answer visible to expect_each_answered_once.
          ++reply_counts_[item.reply_id];
        } else {
          events_.push_back(item.name + " " + item.json);
        }
      }
      arrived_.notify_all();
    });
  }

  // The dispatcher goes first, since its destructor waits for running tasks and those still use
  // the fakes and maps of this harness. Tests open their gates before they end, because the wait
  // would not finish otherwise.
  ~DispatcherHarness() override { dispatcher_.reset(); }

  // Built at first use so that a test can first replace engines. The constructor takes Engines by
  // value: an assignment to engines_ after the first command does not reach the dispatcher.
  Dispatcher& dispatcher() {
    if (!dispatcher_) {
      dispatcher_ = std::make_unique<Dispatcher>(state_, window_, outbound_, engines_,
                                                 [this](std::function<void()> body) {
                                                   // Looked at for each thread that is asked for, so a
                                                   // test can let some threads start and refuse the
                                                   // next ones. The exception is of the type
                                                   // std::thread itself throws when the system has no
                                                   // thread to give.
                                                   if (threads_fail_) {
                                                     throw std::system_error(std::make_error_code(
                                                         std::errc::resource_unavailable_try_again));
                                                   }
                                                   return std::thread(std::move(body));
                                                 });
    }
    return *dispatcher_;
  }

  // Sends a command and returns its reply id (or 0 when not recognised).
  std::uint64_t send(std::string_view command, std::string_view args = "{}") {
    // Ids start at 1, which leaves 0 free to mean "not recognised". An id is used up even when the
    // name turns out to be unknown.
    std::uint64_t id = ++next_id_;
    return dispatcher().dispatch(id, command, args) ? id : 0;
  }

  // Leaves the reply in the map and returns a copy, so the same id can be asked for again or
  // checked with has_reply afterwards.
  Reply wait_reply(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    bool arrived = arrived_.wait_for(lock, kPatience, [&] { return replies_.contains(id); });
    EXPECT_TRUE(arrived) << "no reply for command " << id;
    // The substitute is a valid JSON string, so a test that goes on to call error() gets a
    // readable mismatch and not a parse exception.
    return arrived ? replies_[id] : Reply{false, "\"<no reply>\""};
  }

  // Does not wait. "No reply yet" proves something only while the command is known to be held, at
  // a gate or by a pending await_operation.
  bool has_reply(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    return replies_.contains(id);
  }

  // For commands that must be recognised. With an unknown name the check fails and the wait then
  // runs its full length, because no reply ever carries id 0.
  Reply call(std::string_view command, std::string_view args = "{}") {
    std::uint64_t id = send(command, args);
    EXPECT_NE(id, 0u) << command << " was not recognised";
    return wait_reply(id);
  }

  std::vector<std::string> engine_calls() {
    std::lock_guard lock(mutex_);
    return engine_calls_;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // After every task has ended: each reply id was answered once.
  void expect_each_answered_once() {
    // Must come before the lock: the tasks that are still running need mutex_ to have their
    // replies filed. Only ids that were answered have a count, so a reply that never came is not
    // found here but by wait_reply.
    dispatcher().wait_idle();
    std::lock_guard lock(mutex_);
    for (const auto& [id, count] : reply_counts_) EXPECT_EQ(count, 1) << "reply " << id;
  }

  void record(std::string_view engine, std::string_view input) {
    std::lock_guard lock(mutex_);
    engine_calls_.push_back(std::string(engine) + "(" + std::string(input) + ")");
  }

  std::shared_ptr<Startup> startup_ = std::make_shared<Startup>();
  std::shared_ptr<Operations> operations_ = Operations::create();
  AppState state_;
  FakeWindow window_;
  OutboundQueue outbound_;
  Engines engines_;
  // Read on engine threads without a lock. Its fields are to be set before the command that uses
  // them is sent, and not while a write runs.
  FakeCopy copy_;
  Gate* scan_gate_ = nullptr;
  // While set, no pool of the dispatcher can start a thread.
  std::atomic<bool> threads_fail_{false};

  // Guards the reply maps, the events and the engine record, which the wakeup and the engines fill
  // from other threads. next_id_ is left out because only the test's thread sends commands.
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<std::uint64_t, Reply> replies_;
  std::map<std::uint64_t, int> reply_counts_;
  std::vector<std::string> events_;
  std::vector<std::string> engine_calls_;
  std::uint64_t next_id_ = 0;
  std::unique_ptr<Dispatcher> dispatcher_;
};

// The harness's reader looks only for trackPaths. The whole request still ends up in the engine
// record, which is why tests match this engine's entry by its beginning.
constexpr std::string_view kCopyArgs =
    R"({"request":{"sourceRoot":"/music","targetPath":"/media/usb","folderName":"out","trackPaths":["/music/a.mp3"],"numberedNames":true}})";

// Every write command, with arguments that reach its engine.
const std::vector<std::pair<std::string, std::string>> kWriteCommands = {
    {"prepare_usb", std::string(kCopyArgs)},
    {"create_diagnostic", R"({"targetPath":"/media/usb","folderName":"test"})"},
    {"create_diagnostic_at_root", R"({"targetPath":"/media/usb"})"}};

// ---- routing and arguments ----------------------------------------------

TEST_F(DispatcherHarness, UnknownAndMiscasedNamesAreNotCommands) {
  EXPECT_EQ(send("Scan_library", R"({"path":"/music"})"), 0u);
  EXPECT_EQ(send("scan_library "), 0u);
  EXPECT_EQ(send("delete_everything"), 0u);
  // A task started by mistake might not have reached its engine yet, so the record is looked at
  // only after all tasks have ended.
  dispatcher().wait_idle();
  EXPECT_TRUE(engine_calls().empty());
  EXPECT_EQ(unknown_command_error("Scan_library"), "command Scan_library not found");
}

TEST_F(DispatcherHarness, ReadOnlyCommandsPassTheirArgumentsUnchangedAndIgnoreExtraKeys) {
  // An empty path is still a string and must reach the engine as it is; only a missing key or
  // another type is an argument error.
  Reply scan = call("scan_library", R"({"path":"","extra":{"deep":[1,2]}})");
  EXPECT_TRUE(scan.ok);
  EXPECT_EQ(scan.json, R"({"rootPath":""})");
  Reply drives = call("list_drives", "");
  EXPECT_TRUE(drives.ok);
  EXPECT_EQ(drives.json, "[]");
  Reply identify = call("identify_device", R"({"path":"/nope"})");
  EXPECT_FALSE(identify.ok);
  EXPECT_EQ(identify.error(), "请选择已存在的文件夹：/nope");
  EXPECT_THAT(engine_calls(), ElementsAre("scan_library()", "list_drives()", "identify_device(/nope)"));
  expect_each_answered_once();
}

struct ArgumentCase {
  std::string label;
  std::string command;
  std::string args;
  std::string error;
};

class ArgumentErrorTest : public DispatcherHarness, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(ArgumentErrorTest, AnswersTheArgumentErrorBeforeAnyEngineOrSlot) {
  const auto& param = GetParam();
  // A write runs: a refused argument is answered before the busy test could
  // be reached, and a bad cancel does not touch the running write.
  Gate started;
  copy_.started = &started;
  std::uint64_t running = send("create_diagnostic_at_root", R"({"targetPath":"/media/usb"})");
  ASSERT_TRUE(started.wait_for_waiters(1));

  Reply reply = call(param.command, param.args);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error(), param.error);
  EXPECT_EQ(engine_calls().size(), 1u) << "no engine besides the running write";

  started.open();
  // The copy has three blocks. Had the refused cancel raised the flag, the check before block 1
  // would have ended the write with an error.
  EXPECT_TRUE(wait_reply(running).ok);
}

// Where two values are bad, as in diagnostic_target_checked_first and root_volume_after_target,
// the expected error names targetPath, which fixes the order in which keys are read. The cases
// with an empty text expect "missing required key", since no text counts as an empty object. A
// text that is not an object is reported under the first key the command reads.
INSTANTIATE_TEST_SUITE_P(
    Arguments, ArgumentErrorTest,
    ::testing::Values(
        ArgumentCase{"scan_path_number", "scan_library", R"({"path":5})",
                     "invalid args `path` for command `scan_library`: invalid type: integer `5`, expected a string"},
        ArgumentCase{"scan_path_missing", "scan_library", "{}",
                     "invalid args `path` for command `scan_library`: missing required key"},
        ArgumentCase{"scan_no_args_at_all", "scan_library", "",
                     "invalid args `path` for command `scan_library`: missing required key"},
        ArgumentCase{"identify_path_null", "identify_device", R"({"path":null})",
                     "invalid args `path` for command `identify_device`: invalid type: null, expected a string"},
        ArgumentCase{"copy_request_missing", "prepare_usb", R"({"req":{}})",
                     "invalid args `request` for command `prepare_usb`: missing required key"},
        ArgumentCase{"copy_request_field_missing", "prepare_usb", R"({"request":{"sourceRoot":"/m"}})",
                     "invalid args `request` for command `prepare_usb`: missing field `trackPaths`"},
        ArgumentCase{"diagnostic_folder_missing", "create_diagnostic", R"({"targetPath":"/media/usb"})",
                     "invalid args `folderName` for command `create_diagnostic`: missing required key"},
        ArgumentCase{"diagnostic_target_checked_first", "create_diagnostic",
                     R"({"targetPath":["/a"],"folderName":7})",
                     "invalid args `targetPath` for command `create_diagnostic`: invalid type: sequence, expected "
                     "a string"},
        ArgumentCase{"root_target_boolean", "create_diagnostic_at_root", R"({"targetPath":true})",
                     "invalid args `targetPath` for command `create_diagnostic_at_root`: invalid type: boolean "
                     "`true`, expected a string"},
        ArgumentCase{"diagnostic_volume_not_a_drive", "create_diagnostic",
                     R"({"targetPath":"/media/usb","folderName":"t","targetVolume":"/media/usb"})",
                     "invalid args `targetVolume` for command `create_diagnostic`: invalid type, expected struct "
                     "TargetVolume"},
        ArgumentCase{"root_volume_after_target", "create_diagnostic_at_root",
                     R"({"targetPath":1,"targetVolume":2})",
                     "invalid args `targetPath` for command `create_diagnostic_at_root`: invalid type: integer "
                     "`1`, expected a string"},
        ArgumentCase{"root_volume_list", "create_diagnostic_at_root",
                     R"({"targetPath":"/media/usb","targetVolume":[]})",
                     "invalid args `targetVolume` for command `create_diagnostic_at_root`: invalid type, expected "
                     "struct TargetVolume"},
        ArgumentCase{"cancel_id_number", "cancel_operation", R"({"requestId":1.5})",
                     "invalid args `requestId` for command `cancel_operation`: invalid type: floating point "
                     "`1.5`, expected a string"},
        ArgumentCase{"check_manual_text", "check_for_updates", R"({"manual":"false"})",
                     "invalid args `manual` for command `check_for_updates`: invalid type: string \"false\", "
                     "expected a boolean"},
        ArgumentCase{"check_manual_missing", "check_for_updates", "",
                     "invalid args `manual` for command `check_for_updates`: missing required key"},
        ArgumentCase{"install_on_exit_number", "set_update_install_on_exit", R"({"enabled":1})",
                     "invalid args `enabled` for command `set_update_install_on_exit`: invalid type: integer `1`, "
                     "expected a boolean"},
        ArgumentCase{"args_not_an_object", "scan_library", R"(["/music"])",
                     "invalid args `path` for command `scan_library`: invalid type: sequence, expected a map of "
                     "named arguments"}),
    [](const auto& info) { return info.param.label; });

// The position and the reason in plain words, without an echo of the text;
// the words are those of the host's reading of the whole message.
struct NotJsonCase {
  std::string label;
  std::string args;
  std::string reason;
};

class NotJsonTest : public DispatcherHarness, public ::testing::WithParamInterface<NotJsonCase> {};

TEST_P(NotJsonTest, IsRefusedWithThePositionAndTheReason) {
  Reply reply = call("scan_library", GetParam().args);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error(), "invalid args `path` for command `scan_library`: not valid JSON at " + GetParam().reason);
  EXPECT_TRUE(engine_calls().empty());
  // The next command is answered as ever.
  EXPECT_TRUE(call("scan_library", R"({"path":"/music"})").ok);
}

// Lines and columns count from 1. In {"path":x} the brace is column 1, the quoted key columns 2 to
// 7, the colon 8, so the fault is at 9; a text cut after the colon is reported at the same column,
// one past its end. In the surrogate cases /music/ fills columns 10 to 16, so the fault is at 17.
// The bytes ED A0 80 are the UTF-8 pattern of d800 and get the same wording as the escape.
INSTANTIATE_TEST_SUITE_P(
    Texts, NotJsonTest,
    ::testing::Values(
        NotJsonCase{"expected_a_value", R"({"path":x})", "line 1, column 9: expected a value"},
        NotJsonCase{"cut_short", "{\"path\":", "line 1, column 9: unexpected end of input"},
        NotJsonCase{"second_line", "{\n  \"path\" \"/m\"}", "line 2, column 10: expected ':'"},
        NotJsonCase{"text_after_the_object", R"({"path":"/m"} x)",
                    "line 1, column 15: unexpected text after the value"},
        // As the page's JSON.stringify writes a string with a lone surrogate.
        NotJsonCase{"lone_high_surrogate", R"({"path":"/music/\ud800"})",
                    R"(line 1, column 17: lone surrogate \ud800 in a string)"},
        NotJsonCase{"lone_low_surrogate", R"({"path":"/music/\udc00"})",
                    R"(line 1, column 17: lone surrogate \udc00 in a string)"},
        NotJsonCase{"encoded_surrogate_bytes", "{\"path\":\"/music/\xed\xa0\x80\"}",
                    R"(line 1, column 17: lone surrogate \ud800 in a string)"}),
    [](const auto& info) { return info.param.label; });

// Arguments nested 100,000 levels deep (about 200 KB, the text that once
// overflowed the stack where its tree was copied) are refused before any
// tree is built, with the argument error of the key each command reads on
// a task; on the main thread, where no command needs that much, for their
// size before anything of them is read. The next commands are answered as
// ever.
TEST_F(DispatcherHarness, DeeplyNestedArgumentsAreRefusedAndLaterCommandsAnswered) {
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // The first two commands are read by a task and name the key they wanted. For cancel_operation
  // the 200,000 brackets exceed the main thread's 65536 bytes, and as nothing was read, the
  // refusal can name no key and says `args`.
  for (const auto& [command, key, refusal] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"scan_library", "path", invalid_args_error("path", "scan_library", "nested more than 64 levels deep")},
           {"prepare_usb", "request", invalid_args_error("request", "prepare_usb", "nested more than 64 levels deep")},
           {"cancel_operation", "requestId", invalid_args_error("args", "cancel_operation", "longer than 65536 bytes")}}) {
    SCOPED_TRACE(command);
    Reply reply = call(command, "{\"" + key + "\":" + deep + "}");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error(), refusal);
  }
  EXPECT_TRUE(engine_calls().empty());
  EXPECT_TRUE(call("scan_library", R"({"path":"/music"})").ok);
  // With no write running, a cancel without an id has nothing to stop and still succeeds.
  EXPECT_TRUE(call("cancel_operation", "").ok);
  EXPECT_THAT(engine_calls(), ElementsAre("scan_library(/music)"));
}

// A task reads the page's message (or the arguments' text) on its own
// thread, builds its arguments' tree out of the text the host handed over
// without a copy, and lets the text go as soon as the tree stands: off the
// caller's thread, before the engine runs.
TEST_F(DispatcherHarness, ATaskBuildsItsArgumentsOffTheMainThreadAndLetsTheirTextGoFirst) {
  for (const bool whole_message : {false, true}) {
    SCOPED_TRACE(whole_message ? "the whole message" : "the arguments");
    std::thread::id released_on;
    std::vector<std::string> engines_run_before;
    // The text is held by a raw pointer so that the deleter below can note when and on which
    // thread the last owner lets go.
    const auto* text = new std::string(whole_message ? R"({"id":1,"command":"scan_library","args":{"path":"/music"}})"
                                                     : R"({"path":"/music"})");
    std::shared_ptr<const void> owner(text, [&](const void* held) {
      released_on = std::this_thread::get_id();
      // Calls engine_calls(), which locks mutex_, so the last owner must not be dropped with that
      // mutex held.
      engines_run_before = engine_calls();
      delete static_cast<const std::string*>(held);
    });
    const std::uint64_t id = ++next_id_;
    // The owner is moved in, so the test keeps no share of the text. With a copy left here, the
    // deleter would run on this thread at the end of the loop and the check of the thread would
    // fail.
    ASSERT_TRUE(dispatcher().dispatch(id, "scan_library", PageText{*text, std::move(owner), whole_message}));
    // The reply is filed and found under mutex_, which puts the deleter's writes to the two locals
    // before the reads that follow.
    EXPECT_TRUE(wait_reply(id).ok);
    // A default thread id belongs to no thread, so equality here would mean that the deleter has
    // not run.
    EXPECT_NE(released_on, std::thread::id());
    EXPECT_NE(released_on, std::this_thread::get_id());
    EXPECT_TRUE(engines_run_before.empty());
    EXPECT_THAT(engine_calls(), ElementsAre("scan_library(/music)"));
    std::lock_guard lock(mutex_);
    // Emptied so that the second round can again expect exactly one scan.
    engine_calls_.clear();
  }
}

// A whole message that the host read only as far as its command is read
// in full where the command runs: a fault in it is the reply, on a task or
// on the main thread, and nothing runs; on the main thread only a message
// within the small bound is read at all. The refusal is the reader's, word
// for word (its placing of faults has tests of its own).
TEST_F(DispatcherHarness, AMessageReadOnlyAsFarAsItsCommandIsReadInFullWhereTheCommandRuns) {
  const auto dispatch_message = [&](std::string_view command, const std::string& message) {
    const std::uint64_t id = ++next_id_;
    PageText text = PageText::of(message);
    // Tells the dispatcher that the text is the entire message, with the arguments still to be
    // found inside it. Without the mark the message itself would be taken for the argument object.
    text.whole_message = true;
    EXPECT_TRUE(dispatcher().dispatch(id, command, std::move(text)));
    return id;
  };
  // Writes the message up to and including the comma after the command; `rest` has to bring the
  // closing braces. That lets the cases below leave a brace out.
  const auto whole = [](std::string_view command, std::string_view rest) {
    return fmt::format(R"({{"id":1,"command":"{}",{})", command, rest);
  };
  // The three faults lie in different places: inside the arguments, at a premature end, and behind
  // arguments that are sound in themselves. The last one shows that reading does not stop once the
  // arguments have been found.
  for (const std::string command : {"scan_library", "cancel_operation"}) {
    SCOPED_TRACE(command);
    for (const std::string& broken : {whole(command, R"("args":{"path":"\ud800"}})"),
                                      whole(command, R"("args":{"path":"/m")"),
                                      whole(command, R"("args":{},"x":tru})")}) {
      EXPECT_EQ(wait_reply(dispatch_message(command, broken)).error(), read_command_message(broken).refusal);
    }
  }
  // The id alone has as many characters as the bound allows, so the text around it takes the
  // message over the limit.
  const std::string large = whole("cancel_operation", R"("args":{"requestId":")" +
                                                          std::string(kMaxMainThreadMessageBytes, 'a') + R"("}})");
  EXPECT_EQ(wait_reply(dispatch_message("cancel_operation", large)).error(),
            "invalid args `args` for command `cancel_operation`: longer than 65536 bytes");
  EXPECT_TRUE(engine_calls().empty());
  // Sound messages run with the arguments they hold.
  EXPECT_TRUE(wait_reply(dispatch_message("cancel_operation", whole("cancel_operation", R"("args":{}})"))).ok);
  EXPECT_TRUE(wait_reply(dispatch_message("scan_library", whole("scan_library", R"("args":{"path":"/m"}})"))).ok);
  EXPECT_THAT(engine_calls(), ElementsAre("scan_library(/m)"));
}

// Memory that runs out while a task builds its arguments' tree ends the
// command abnormally: the call is answered by its id with the command's
// abnormal-end text, no write slot is taken, and the next commands are
// answered as ever.
TEST_F(DispatcherHarness, ATreeThatRunsOutOfMemoryIsAnsweredWithTheAbnormalEnd) {
  // An array whose elements need more than a mebibyte in one piece.
  std::string args = R"({"path":"/music","request":[0)";
  for (int i = 0; i < 200'000; ++i) args += ",0";
  args += "]}";
  for (const auto& [command, lead_in] : std::vector<std::pair<std::string, std::string_view>>{
           {"scan_library", kScanAbortedLeadIn}, {"prepare_usb", kCopyAbortedLeadIn}}) {
    SCOPED_TRACE(command);
    PageText text = PageText::of(args);
    const std::uint64_t id = ++next_id_;
    // The limit is 1,048,576 bytes. The argument text has about 400,000 and was built beforehand,
    // so handing it over still succeeds and the failure falls on the array of 200,001 elements
    // that the task builds.
    g_refused_from = std::size_t{1} << 20;
    ASSERT_TRUE(dispatcher().dispatch(id, command, std::move(text)));
    const Reply reply = wait_reply(id);
    // Lifted before the checks, because the limit applies to the whole process and not just to the
    // task.
    g_refused_from = SIZE_MAX;
    EXPECT_FALSE(reply.ok);
    // The wording of bad_alloc differs between standard libraries, so it is asked for instead of
    // written out.
    EXPECT_EQ(reply.error(), std::string(lead_in) + std::bad_alloc().what());
    EXPECT_FALSE(operations_->is_busy());
  }
  EXPECT_TRUE(engine_calls().empty());
  EXPECT_TRUE(call("scan_library", R"({"path":"/music"})").ok);
  EXPECT_TRUE(call("prepare_usb", kCopyArgs).ok);
  expect_each_answered_once();
}

TEST_F(DispatcherHarness, AMissingStateIsNamedInTheReply) {
  AppState empty;
  // A second dispatcher over the same queue, so its replies land in the harness's maps. The ids
  // from 101 on are given by hand, since send() would use the harness's own dispatcher.
  Dispatcher bare(empty, window_, outbound_, engines_);
  ASSERT_TRUE(bare.dispatch(101, "frontend_ready", ""));
  ASSERT_TRUE(bare.dispatch(102, "prepare_usb", kCopyArgs));
  ASSERT_TRUE(bare.dispatch(103, "cancel_operation", ""));
  ASSERT_TRUE(bare.dispatch(104, "get_update_state", ""));
  ASSERT_TRUE(bare.dispatch(105, "check_for_updates", R"({"manual":true})"));
  ASSERT_TRUE(bare.dispatch(106, "set_update_install_on_exit", R"({"enabled":true})"));
  ASSERT_TRUE(bare.dispatch(107, "download_update", ""));
  ASSERT_TRUE(bare.dispatch(108, "install_update", ""));
  bare.wait_idle();
  EXPECT_EQ(wait_reply(101).error(), state_not_registered_error("startup", "frontend_ready"));
  EXPECT_EQ(wait_reply(102).error(), state_not_registered_error("state", "prepare_usb"));
  EXPECT_EQ(wait_reply(103).error(), state_not_registered_error("state", "cancel_operation"));
  EXPECT_EQ(wait_reply(104).error(), state_not_registered_error("state", "get_update_state"));
  EXPECT_EQ(wait_reply(105).error(), state_not_registered_error("state", "check_for_updates"));
  EXPECT_EQ(wait_reply(106).error(), state_not_registered_error("state", "set_update_install_on_exit"));
  EXPECT_EQ(wait_reply(107).error(), state_not_registered_error("state", "download_update"));
  EXPECT_EQ(wait_reply(108).error(), state_not_registered_error("state", "install_update"));
  // frontend_ready must notice the missing startup record before it touches the window, although
  // the fake window is there to be shown.
  EXPECT_TRUE(window_.calls.empty());
}

// ---- updater commands ---------------------------------------------------

// An updater that is not configured answers every command with its record,
// on the main thread or (the check) from a task.
// An updater without a configured channel, and an environment without
// package identity or data folder.
config::AppConfig updater_config() {
  config::AppConfig app;
  app.identifier = "com.raduvozuvuvo.desktop";
  app.version = "0.7.5";
  app.plugins = vm::Json::object();
  return app;
}
updater::UpdaterEnvironment updater_environment() {
  updater::UpdaterEnvironment environment;
  // Both answers are fixed, so the result does not depend on how the machine that runs the tests
  // is installed or where its data folder lies.
  environment.has_package_identity = [] { return false; };
  environment.local_app_data_folder = [] { return std::optional<std::string>(); };
  return environment;
}

// The expected record has revision 0 after each of the six commands, and no event is pushed: an
// updater without a channel answers but changes nothing, not even installOnExit when it is asked
// to set it.
TEST_F(DispatcherHarness, UpdaterCommandsAnswerTheWholeRecord) {
  state_.register_updates(updater::init_updater(updater_config(), updater_environment()));
  const std::string record =
      R"({"revision":0,"channel":"direct","phase":"notConfigured","currentVersion":"0.7.5","version":null,)"
      R"("notes":null,"downloadedBytes":0,"totalBytes":null,"skipped":false,"installOnExit":false,)"
      R"("errorCode":null})";
  for (auto [command, args] : {std::pair{"get_update_state", ""}, std::pair{"skip_update", "{}"},
                               std::pair{"set_update_install_on_exit", R"({"enabled":true})"},
                               std::pair{"check_for_updates", R"({"manual":false})"},
                               std::pair{"download_update", ""}, std::pair{"install_update", ""}}) {
    Reply reply = call(command, args);
    EXPECT_TRUE(reply.ok) << command;
    EXPECT_EQ(reply.json, record) << command;
  }
  EXPECT_TRUE(events().empty());
  expect_each_answered_once();
}

// install_update takes the write slot before it looks at the phase: with a
// release only available, a running copy makes it "busy", and once the copy
// has ended it is "notReady". Either way the copy's slot is untouched.
TEST_F(DispatcherHarness, InstallUpdateAsksTheWriteSlotFirst) {
  updater::UpdatesData data;
  data.state.phase = updater::UpdatePhase::kAvailable;
  data.update_key = "key";
  updater::UpdaterContext context;
  context.install.list_processes = [] { return vm::Result<std::vector<platform::ProcessInfo>>(); };
  state_.register_updates(std::make_shared<updater::Updates>(std::move(data), std::move(context)));

  Gate started;
  Gate finish;
  copy_.started = &started;
  copy_.between_blocks = &finish;
  std::uint64_t copy = send("prepare_usb", kCopyArgs);
  ASSERT_TRUE(started.wait_for_waiters(1));
  EXPECT_EQ(call("install_update").error(), "busy");
  started.open();
  finish.open();
  EXPECT_TRUE(wait_reply(copy).ok);
  EXPECT_EQ(call("install_update").error(), "notReady");
  // The slot can be taken here, so the install that was refused as notReady gave back the one it
  // had taken.
  EXPECT_TRUE(operations_->begin_operation().has_value());
  expect_each_answered_once();
}

// ---- frontend_ready -----------------------------------------------------

TEST_F(DispatcherHarness, FrontendReadyShowsThenSetsTheFlagThenFocuses) {
  window_.focus_fails_ = true;  // ignored
  Reply first = call("frontend_ready");
  EXPECT_TRUE(first.ok);
  // A command without a result answers with the JSON value null and not with an empty text.
  EXPECT_EQ(first.json, "null");
  EXPECT_TRUE(startup_->is_ready());
  // The page's late second call after its watchdog: shown and focused again.
  EXPECT_EQ(call("frontend_ready", R"({"unexpected":1})").json, "null");
  EXPECT_THAT(window_.calls, ElementsAre("show", "focus", "show", "focus"));
}

TEST_F(DispatcherHarness, FrontendReadyWithoutAShownWindowLeavesTheFlagAlone) {
  // Two ways to have no shown window: none exists, so nothing is called at all, or showing it
  // fails. In both the ready flag must stay down, since it is set only after a successful show.
  window_.has_main_ = false;
  Reply missing = call("frontend_ready");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error(), kMainWindowMissingText);
  EXPECT_TRUE(window_.calls.empty());

  window_.has_main_ = true;
  window_.show_error_ = "the window cannot be mapped";
  Reply refused = call("frontend_ready");
  EXPECT_EQ(refused.error(), "the window cannot be mapped");
  EXPECT_FALSE(startup_->is_ready());
  EXPECT_THAT(window_.calls, ElementsAre("show"));  // no focus after a failed show
}

// ---- the write slot -----------------------------------------------------

TEST_F(DispatcherHarness, ASecondWriterIsRefusedWhileReadsStillRun) {
  Gate started;
  Gate finish;
  copy_.started = &started;
  copy_.between_blocks = &finish;
  std::uint64_t copy = send("prepare_usb", kCopyArgs);
  ASSERT_TRUE(started.wait_for_waiters(1));

  for (const auto& [command, args] : kWriteCommands) {
    Reply refused = call(command, args);
    EXPECT_FALSE(refused.ok) << command;
    EXPECT_EQ(refused.error(), kBusyText) << command;
  }
  EXPECT_TRUE(call("scan_library", R"({"path":"/music"})").ok);
  EXPECT_TRUE(call("list_drives").ok);
  // The refusals and the reads above were all answered while the first copy was held, so none of
  // them waited for it.
  EXPECT_FALSE(has_reply(copy));

  started.open();
  finish.open();
  Reply done = wait_reply(copy);
  EXPECT_TRUE(done.ok);
  EXPECT_EQ(done.json, R"({"verified":true})");
  // Only the first copy ever reached its engine.
  auto calls = engine_calls();
  // The prefix create_diagnostic also matches create_diagnostic_at_root, so this counts the calls
  // of all the write engines: the first copy, and none of the three refused writes.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& call) { return call.starts_with("prepare_usb") ||
                                                               call.starts_with("create_diagnostic"); }),
            1);
  expect_each_answered_once();
}

TEST_F(DispatcherHarness, TheSlotIsFreeByTheTimeAWritersReplyArrives) {
  for (const auto& [command, args] : kWriteCommands) {
    Reply reply = call(command, args);
    EXPECT_TRUE(reply.ok) << command;
    // Looked at right after the reply, without waiting for the tasks to end. This passes only if
    // the slot is freed before the reply is pushed; the other order would let a page's next write
    // be refused as busy.
    EXPECT_FALSE(operations_->is_busy()) << command;
  }
  // And the next write is accepted straight away.
  EXPECT_TRUE(call("prepare_usb", kCopyArgs).ok);
  EXPECT_THAT(engine_calls(), ElementsAre(HasSubstr("prepare_usb("), "create_diagnostic(/media/usb|test)",
                                          "create_diagnostic_at_root(/media/usb)", HasSubstr("prepare_usb(")));
}

TEST_F(DispatcherHarness, TheChosenDriveReachesTheTestClipEnginesAsSentAndNullMeansAFolder) {
  // The keys stand in alphabetical order, so the text written back from the parsed drive equals
  // the text sent even when the JSON type sorts its keys.
  constexpr std::string_view kDrive =
      R"({"fileSystem":"vfat","name":"STICK","totalBytes":8,"volumeId":null,"volumeSerial":"AB-12"})";
  EXPECT_TRUE(call("create_diagnostic", fmt::format(R"({{"targetPath":"/m","folderName":"t","targetVolume":{}}})",
                                                    kDrive)).ok);
  EXPECT_TRUE(call("create_diagnostic_at_root", fmt::format(R"({{"targetPath":"/m","targetVolume":{}}})", kDrive)).ok);
  EXPECT_TRUE(call("create_diagnostic", R"({"targetPath":"/m","folderName":"t","targetVolume":null})").ok);
  EXPECT_TRUE(call("create_diagnostic_at_root", R"({"targetPath":"/m"})").ok);
  EXPECT_THAT(engine_calls(),
              ElementsAre(fmt::format("create_diagnostic(/m|t|{})", kDrive),
                          fmt::format("create_diagnostic_at_root(/m|{})", kDrive), "create_diagnostic(/m|t)",
                          "create_diagnostic_at_root(/m)"));
}

TEST_F(DispatcherHarness, AWriteFailureThatNamesAFolderAnswersWithItsTextAndTheWholePath) {
  const std::string long_path = "/media/usb/" + std::string(300, 'x');
  std::optional<std::string> folder;
  // The engine refers to `folder` instead of holding a value, because the dispatcher keeps its own
  // copy of the engines from the first command on. Changing the variable between the two calls,
  // when no task is running, still changes the answer.
  engines_.create_diagnostic_at_root = [&folder](std::string, vm::Json, const vm::CancelFlag&,
                                                 vm::EventSink&) -> EngineReply {
    return std::unexpected(EngineFailure(vm::Error{"目标文件夹已存在：…"}, folder));
  };
  folder = long_path;
  Reply named = call("create_diagnostic_at_root", R"({"targetPath":"/m"})");
  EXPECT_FALSE(named.ok);
  // With a folder the error becomes an object with message and folder. The path of more than 300
  // characters must come back whole, as the page needs it as a path and not only for display.
  EXPECT_EQ(vm::Json::parse(named.json), (vm::Json{{"message", "目标文件夹已存在：…"}, {"folder", long_path}}));

  folder.reset();
  Reply plain = call("create_diagnostic_at_root", R"({"targetPath":"/m"})");
  EXPECT_FALSE(plain.ok);
  EXPECT_EQ(plain.error(), "目标文件夹已存在：…") << "a failure without a folder stays a string";
}

TEST_F(DispatcherHarness, ProgressEventsOfAWriterReachTheQueue) {
  copy_.blocks = 2;
  EXPECT_TRUE(call("create_diagnostic_at_root", R"({"targetPath":"/media/usb"})").ok);
  // The last event comes before the reply in the queue, so both events are filed by the time the
  // call returns.
  EXPECT_THAT(events(), ElementsAre(R"(prepare-progress {"completedFiles":0})",
                                    R"(prepare-progress {"completedFiles":1})"));
}

// ---- cancellation -------------------------------------------------------

TEST_F(DispatcherHarness, CancelWithoutIdStopsTheRunningCopyAtItsNextBlock) {
  Gate started;
  copy_.started = &started;
  // Far more blocks than the test needs, so a cancel that was missed would show up as a success
  // with many events.
  copy_.blocks = 1000;
  std::uint64_t copy = send("prepare_usb", kCopyArgs);
  ASSERT_TRUE(started.wait_for_waiters(1));
  // No argument object at all, an empty one, and requestId null all mean "no id".
  EXPECT_EQ(call("cancel_operation", "").json, "null");
  EXPECT_EQ(call("cancel_operation", "{}").json, "null");
  EXPECT_EQ(call("cancel_operation", R"({"requestId":null})").json, "null");
  // Opened only after the cancels were answered, so the flag is certain to be up when the copy
  // makes its check for block 1.
  started.open();
  Reply stopped = wait_reply(copy);
  EXPECT_FALSE(stopped.ok);
  EXPECT_THAT(stopped.error(), ::testing::StartsWith("操作已取消。"));
  EXPECT_EQ(events().size(), 1u);  // block 0 only
  // The cancel belonged to the ended operation. This write must get through all its 1000 blocks,
  // with the gate now standing open.
  EXPECT_TRUE(call("prepare_usb", kCopyArgs).ok) << "the next write starts";
}

TEST_F(DispatcherHarness, CancelWithAnIdLeavesAnOperationWithoutThatIdRunning) {
  Gate started;
  copy_.started = &started;
  copy_.blocks = 3;
  std::uint64_t copy = send("prepare_usb", kCopyArgs);
  ASSERT_TRUE(started.wait_for_waiters(1));
  // The running copy was sent without an id, so this one matches nothing. The cancel is still
  // accepted, as it may be meant for a write that has not started yet.
  EXPECT_EQ(call("cancel_operation", R"({"requestId":"3f2504e0-4f89-41d3-9a0c-0305e82c3301"})").json, "null");
  started.open();
  EXPECT_TRUE(wait_reply(copy).ok);
  // One event for each of the three blocks: the copy was not shortened.
  EXPECT_EQ(events().size(), 3u);
}

TEST_F(DispatcherHarness, AnIdCancelledAheadFailsItsStartEvenWhileAnotherWriteRuns) {
  Gate started;
  copy_.started = &started;
  std::uint64_t copy = send("prepare_usb", kCopyArgs);
  ASSERT_TRUE(started.wait_for_waiters(1));
  EXPECT_EQ(call("cancel_operation", R"({"requestId":"preview-7"})").json, "null");

  // The copy still holds the slot, yet the answer is the cancellation and not the busy text. A
  // cancelled id is therefore looked up before the slot is.
  EXPECT_EQ(operations_->begin_requested_operation("preview-7").error().message, kRequestCancelledText);
  started.open();
  EXPECT_TRUE(wait_reply(copy).ok);
  // The first start consumed the cancellation, so the same id may start a write now. If it stayed,
  // every later write under that id would be refused.
  EXPECT_TRUE(operations_->begin_requested_operation("preview-7")) << "the id was used up";
}

TEST_F(DispatcherHarness, CancelWithAnInvalidIdIsRefused) {
  // The empty string is refused as an id, unlike null or an absent key, which mean that no id was
  // given and cancel whatever runs.
  for (const std::string& id : {std::string(81, 'a'), std::string("id_with_underscore"), std::string("")}) {
    Reply reply = call("cancel_operation", vm::to_compact_json(vm::Json{{"requestId", id}}));
    EXPECT_FALSE(reply.ok) << id;
    EXPECT_EQ(reply.error(), kRequestIdInvalidText) << id;
  }
}

// ---- abnormal ends ------------------------------------------------------

struct AbnormalCase {
  std::string label;
  std::string command;
  std::string args;
  std::string_view lead_in;
  bool writes;
};

class AbnormalEndTest : public DispatcherHarness, public ::testing::WithParamInterface<AbnormalCase> {};

TEST_P(AbnormalEndTest, AnEngineThatThrowsAnswersWithTheLeadInAndFreesTheSlot) {
  const auto& param = GetParam();
  // One lambda fits engines with different parameters. The return type has to be written out,
  // because a body that only throws would be deduced as void.
  auto boom = [](auto&&...) -> EngineReply { throw std::runtime_error("disk vanished"); };
  engines_.scan_library = boom;
  engines_.list_drives = boom;
  engines_.identify_device = boom;
  // This reader succeeds and the exception comes from the run it returns, so the failure happens
  // with the write slot already taken, as for the other writers.
  engines_.read_prepare_request = [](const vm::Json&) -> vm::Result<CopyRun> {
    return CopyRun([](const vm::CancelFlag&, vm::EventSink&) -> EngineReply {
      throw std::runtime_error("disk vanished");
    });
  };
  engines_.create_diagnostic = boom;
  engines_.create_diagnostic_at_root = boom;

  Reply reply = call(param.command, param.args);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error(), std::string(param.lead_in) + "disk vanished");
  EXPECT_FALSE(operations_->is_busy());
  if (param.writes) {
    EXPECT_EQ(call(param.command, param.args).error(), std::string(param.lead_in) + "disk vanished")
        << "the next write reaches its engine: the slot was free";
  }
  expect_each_answered_once();
}

INSTANTIATE_TEST_SUITE_P(
    Commands, AbnormalEndTest,
    ::testing::Values(
        AbnormalCase{"scan_library", "scan_library", R"({"path":"/music"})", kScanAbortedLeadIn, false},
        AbnormalCase{"list_drives", "list_drives", "", kDrivesAbortedLeadIn, false},
        AbnormalCase{"identify_device", "identify_device", R"({"path":"/media"})", kIdentifyAbortedLeadIn, false},
        AbnormalCase{"prepare_usb", "prepare_usb", std::string(kCopyArgs), kCopyAbortedLeadIn, true},
        AbnormalCase{"create_diagnostic", "create_diagnostic", R"({"targetPath":"/m","folderName":"t"})",
                     kDiagnosticAbortedLeadIn, true},
        AbnormalCase{"create_diagnostic_at_root", "create_diagnostic_at_root", R"({"targetPath":"/m"})",
                     kDiagnosticRootAbortedLeadIn, true}),
    [](const auto& info) { return info.param.label; });

TEST_F(DispatcherHarness, AnArgumentReaderThatThrowsAnswersWithTheLeadInAndTakesNoSlot) {
  // Here the reader itself throws, before any run exists. The slot is taken only after reading, so
  // there must be nothing to free.
  engines_.read_prepare_request = [](const vm::Json&) -> vm::Result<CopyRun> { throw std::bad_alloc(); };
  Reply reply = call("prepare_usb", kCopyArgs);
  EXPECT_THAT(reply.error(), ::testing::StartsWith(std::string(kCopyAbortedLeadIn)));
  EXPECT_FALSE(operations_->is_busy());
}

// ---- a poisoned registry ------------------------------------------------

TEST_F(DispatcherHarness, APoisonedRegistryRefusesWritesAndCancelsWhileReadsGoOn) {
  operations_->poison_for_testing();
  // The arguments are valid, so the refusal comes from the registry. The scan below never asks the
  // registry and is answered as usual.
  EXPECT_EQ(call("prepare_usb", kCopyArgs).error(), kRegistryUnavailableText);
  EXPECT_EQ(call("create_diagnostic_at_root", R"({"targetPath":"/m"})").error(), kRegistryUnavailableText);
  EXPECT_EQ(call("cancel_operation").error(), kRegistryUnavailableText);
  EXPECT_TRUE(call("scan_library", R"({"path":"/music"})").ok);
  EXPECT_THAT(engine_calls(), ElementsAre("scan_library(/music)"));
}

// ---- threads ------------------------------------------------------------

TEST_F(DispatcherHarness, ScansRunSideBySideAndNeverHoldUpACopy) {
  Gate scans;
  scan_gate_ = &scans;
  std::vector<std::uint64_t> pending;
  for (int i = 0; i < 4; ++i) pending.push_back(send("scan_library", R"({"path":"/big"})"));
  // All four must be inside the engine at the same moment. A blocking pool with a fixed size below
  // four would leave one queued behind the held ones, and this wait would time out.
  ASSERT_TRUE(scans.wait_for_waiters(4)) << "every scan should be running at once";

  EXPECT_TRUE(call("prepare_usb", kCopyArgs).ok);
  EXPECT_EQ(call("frontend_ready").json, "null");
  for (auto id : pending) EXPECT_FALSE(has_reply(id));
  scans.open();
  for (auto id : pending) EXPECT_TRUE(wait_reply(id).ok);
  expect_each_answered_once();
}

// A command whose work needs a new thread that cannot be started answers
// at once with its abnormal-end text, and a writer frees the slot it took,
// instead of waiting in a queue that no thread serves.
TEST_F(DispatcherHarness, WorkWhoseThreadCannotStartAnswersAndFreesTheSlot) {
  // Rebuilt from the same error code that the harness's thread starter throws, since the message
  // text depends on the platform.
  const std::string cause = "the worker thread could not be started: " +
                            std::make_error_code(std::errc::resource_unavailable_try_again).message();
  Gate scans;
  scan_gate_ = &scans;
  const std::uint64_t busy = send("scan_library", R"({"path":"/big"})");
  ASSERT_TRUE(scans.wait_for_waiters(1)) << "the one blocking worker is busy";
  // The order matters. The first scan has already brought up a task thread, which is free again,
  // and one blocking worker, which is held. Commands can still be read from now on, but the work
  // they hand over needs a second blocking worker, so writers fail after they have taken the slot.
  threads_fail_ = true;

  for (const auto& [command, args] : kWriteCommands) {
    SCOPED_TRACE(command);
    const Reply reply = call(command, args);
    EXPECT_FALSE(reply.ok);
    EXPECT_THAT(reply.error(), ::testing::EndsWith(cause));
    EXPECT_FALSE(operations_->is_busy()) << "the slot is free again";
  }
  EXPECT_EQ(call("prepare_usb", kCopyArgs).error(), std::string(kCopyAbortedLeadIn) + cause);
  EXPECT_EQ(call("scan_library", R"({"path":"/other"})").error(), std::string(kScanAbortedLeadIn) + cause);
  EXPECT_THAT(engine_calls(), ElementsAre("scan_library(/big)")) << "no other engine ran";
  // The updater's network work has no lead-in: the cause alone answers.
  state_.register_updates(updater::init_updater(updater_config(), updater_environment()));
  // The phase of this updater does not matter: the work never starts, so the reply is the bare
  // cause and not the update record.
  EXPECT_EQ(call("check_for_updates", R"({"manual":true})").error(), cause);
  EXPECT_EQ(call("download_update", "").error(), cause);
  // The close guard's install learns of it by an exception, and the job
  // it handed over is dropped with what it held.
  auto held = std::make_shared<int>(0);
  EXPECT_THROW(dispatcher().post_blocking([held] {}), std::runtime_error);
  // The job held a second share of the value. A count of one shows that it was destroyed and not
  // left in a queue to run later.
  EXPECT_EQ(held.use_count(), 1);

  threads_fail_ = false;
  scans.open();
  EXPECT_TRUE(wait_reply(busy).ok);
  EXPECT_TRUE(call("prepare_usb", kCopyArgs).ok) << "a later write reaches its engine";
  expect_each_answered_once();
}

TEST_F(DispatcherHarness, ACommandWhoseTaskCannotStartAnswersWithItsLeadIn) {
  // Set before the dispatcher exists, so no pool has a thread yet and even the task that would
  // read the arguments cannot start. It also means that building the dispatcher must not need a
  // thread. The case above differs in that its failure comes later, at the hand-over to the
  // blocking pool.
  threads_fail_ = true;
  const std::string cause = "the worker thread could not be started: " +
                            std::make_error_code(std::errc::resource_unavailable_try_again).message();
  EXPECT_EQ(call("list_drives", "").error(), std::string(kDrivesAbortedLeadIn) + cause);
  EXPECT_EQ(call("create_diagnostic_at_root", R"({"targetPath":"/m"})").error(),
            std::string(kDiagnosticRootAbortedLeadIn) + cause);
  EXPECT_FALSE(operations_->is_busy());
  EXPECT_TRUE(engine_calls().empty());
  expect_each_answered_once();
}

TEST_F(DispatcherHarness, DestroyingTheDispatcherWaitsForRunningTasks) {
  Gate scans;
  scan_gate_ = &scans;
  std::uint64_t scan = send("scan_library", R"({"path":"/big"})");
  ASSERT_TRUE(scans.wait_for_waiters(1));
  // The gate has to be opened from another thread, because reset() blocks this one until the scan
  // has ended.
  std::thread opener([&] { scans.open(); });
  dispatcher_.reset();
  opener.join();
  // Asked without waiting: once the destructor has returned, the reply must already have been
  // pushed.
  EXPECT_TRUE(has_reply(scan));
}

// ---- a page loaded while a write runs ------------------------------------

// Each write is told, while it runs, by the page's name of it and its last
// progress; its reply, which reached no page (the host says so), answers
// the next page's await_operation as it would have answered the write's
// own call, and is let go once that page has it. The wait for it holds up
// no orderly end.
TEST_F(DispatcherHarness, APageLoadedWhileAWriteRunsLearnsOfItAndTakesItsReply) {
  const std::string progress = R"("progress":{"completedFiles":0})";
  for (const auto& [command, args, kind] : {std::tuple{"prepare_usb", std::string(kCopyArgs), "prepare"},
                                            std::tuple{"create_diagnostic", std::string(kWriteCommands[1].second), "diagnose"},
                                            std::tuple{"create_diagnostic_at_root", std::string(kWriteCommands[2].second), "diagnose"}}) {
    SCOPED_TRACE(command);
    // A new gate for each round, since an opened one cannot be closed and would no longer hold the
    // next write.
    Gate started;
    copy_.started = &started;
    const std::uint64_t write = send(command, args);
    ASSERT_TRUE(started.wait_for_waiters(1));
    // The write was sent without an id, hence the null. The progress is that of block 0, the last
    // event before the gate.
    EXPECT_EQ(call("get_operation_state").json,
              std::string(R"({"kind":")") + kind + R"(","requestId":null,)" + progress + "}");
    const std::uint64_t waiting = send("await_operation");
    started.open();
    const Reply own = wait_reply(write);
    dispatcher().wait_idle();
    // The write has ended, but the waiting call stays open: until the host reports what became of
    // the reply, the dispatcher cannot know whether the write's own page has it. wait_idle() has
    // returned regardless, so such a wait does not block an orderly end.
    EXPECT_FALSE(has_reply(waiting));
    // Reported as not delivered, so the reply's outcome and text are handed back in full and go on
    // to the waiting call.
    dispatcher().reply_settled(write, false, own.ok, own.json);
    const Reply taken = wait_reply(waiting);
    EXPECT_EQ(taken.ok, own.ok);
    EXPECT_EQ(taken.json, own.json);
    // Now the waiting call's reply has reached its page, and nothing of the write is kept any
    // more. The text may be left empty, as it only matters for a reply that was not delivered.
    dispatcher().reply_settled(waiting, true, taken.ok, "");
    EXPECT_EQ(call("get_operation_state").json, "null");
  }
  expect_each_answered_once();
}

// A status read is told as "status"; once its reply has reached its own
// page nothing is told any more.
TEST_F(DispatcherHarness, AWriteWhoseReplyReachedItsPageIsNotToldAgain) {
  Gate started;
  engines_.maintenance_status = [&started](std::string) -> EngineReply {
    started.wait();
    return std::string(R"({"state":"none"})");
  };
  const std::uint64_t status = send("get_maintenance_status", R"({"sourceRoot":"/music"})");
  ASSERT_TRUE(started.wait_for_waiters(1));
  // This engine emits no events, so the progress is null while the operation itself is already
  // told.
  EXPECT_EQ(call("get_operation_state").json, R"({"kind":"status","requestId":null,"progress":null})");
  started.open();
  const Reply own = wait_reply(status);
  dispatcher().reply_settled(status, true, own.ok, "");
  EXPECT_EQ(call("get_operation_state").json, "null");
  // With nothing running and no reply kept there is nothing to wait for, so the call is answered
  // at once with null instead of staying open.
  EXPECT_EQ(call("await_operation").json, "null");
}

}  // namespace
}  // namespace vm::app
