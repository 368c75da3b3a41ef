#pragma once
// The command dispatcher: one command name and its JSON argument text in,
// exactly one reply out (through the OutboundQueue). Independent of any
// window toolkit; the host calls dispatch() on its main thread for every
// application command the page sends, with the argument text it read.
//
// Main-thread commands (frontend_ready, cancel_operation, get_update_state,
// skip_update, set_update_install_on_exit, install_update,
// get_operation_state, await_operation) read their arguments and run inside
// dispatch(), so that each takes effect before any command the page sent
// after it (a request id cancelled in advance is known to the registry
// before the write it cancels can start), each within the small bound of
// kMaxMainThreadMessageBytes; install_update hands the installer's start to
// the blocking pool. Every other command becomes a task on a small task
// pool, which takes over the message's text (never copied), reads it and
// builds its arguments' tree off the main thread, then lets the text go:
// the task reads the arguments, takes the write slot where the command
// writes, and hands the engine (or the update check or download, which wait
// on the network) to a blocking pool that grows as needed, so a long scan
// never holds up a copy and no task thread waits on file work. The reply is
// pushed when the engine has returned and, for a write, after the slot was
// freed.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_state.h"
#include "engines.h"
#include "operation_record.h"
#include "outbound_queue.h"
#include "page_message.h"
#include "window_control.h"
#include "worker_pool.h"

namespace vm::app {

// The dispatcher's state shared with its tasks (dispatcher.cc).
struct DispatcherCore;

inline constexpr std::string_view kMainWindowMissingText = "主窗口尚未就绪。";

// Lead-ins of the replies of tasks that end abnormally (an exception
// escaped); the exception's text follows.
inline constexpr std::string_view kScanAbortedLeadIn = "扫描任务意外结束：";
inline constexpr std::string_view kDrivesAbortedLeadIn = "读取磁盘失败：";
inline constexpr std::string_view kIdentifyAbortedLeadIn = "识别设备失败：";
inline constexpr std::string_view kCopyAbortedLeadIn =
    "写入任务意外结束，目标文件夹可能只完成了一部分：";
inline constexpr std::string_view kDiagnosticAbortedLeadIn = "诊断音频写入任务意外结束：";
inline constexpr std::string_view kDiagnosticRootAbortedLeadIn =
    "诊断音频写入任务意外结束，已写入的测试文件会保留：";
inline constexpr std::string_view kMaintenanceAbortedLeadIn = "maintenance:task_failed: ";

// The host's reply to a command name it does not know.
std::string unknown_command_error(std::string_view command);

class Dispatcher {
 public:
  // `state`, `window` and `outbound` must outlive the dispatcher. `window`
  // is used on the calling (main) thread only. `start_thread` starts the
  // threads of its pools; a command whose thread cannot be started answers
  // with its abnormal-end text (and frees the write slot it took).
  Dispatcher(AppState& state, WindowControl& window, OutboundQueue& outbound, Engines engines,
             WorkerPool::ThreadStarter start_thread = &WorkerPool::start_system_thread);
  // Waits for every task already started, so their replies are pushed.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Handles one command. `args` is the argument object's text, or the
  // page's whole message read only as far as its command; a task command
  // takes it over and lets it go once it has read it (on its own thread).
  // An empty text or "null" stands for {}. A message that does not read is
  // answered with its refusal (command_arguments), a text that
  // parse_page_json refuses with the argument error of every key the
  // command reads, and a task whose reading runs out of memory with the
  // command's abnormal-end text; a main-thread command's text longer than
  // kMaxMainThreadMessageBytes is refused unread. Returns false for a name
  // that is not a command (matched byte for byte; nothing is pushed then
  // and the host answers unknown_command_error); otherwise exactly one
  // reply with `reply_id` is pushed, now or when the task ends. Main
  // thread only.
  bool dispatch(std::uint64_t reply_id, std::string_view command, PageText args);
  // The same with a copy of `args_json`. For tests.
  bool dispatch(std::uint64_t reply_id, std::string_view command, std::string_view args_json) {
    return dispatch(reply_id, command, PageText::of(std::string(args_json)));
  }

  // Blocks until every task started so far has pushed its reply (an
  // await_operation that waits for a write's reply counts as answered). For
  // tests and for an orderly end.
  void wait_idle();

  // What the host made of the reply it took from the outbound queue for its
  // call `reply_id`: handed to the page's call (`delivered`), or not, the
  // call's document having gone (`ok` and `json` are then the reply). A
  // write's reply that reached no page is kept for the page that comes
  // next (get_operation_state, await_operation). Main thread.
  void reply_settled(std::uint64_t reply_id, bool delivered, bool ok, std::string json);

  // How the write that took the slot last ended, while its reply is kept
  // for a page (it has reached none); nullopt while it runs or when none is
  // kept. Any thread.
  std::optional<WriteEnd> kept_write_end();

  // Queues `job` on the blocking pool that the commands' work runs on (the
  // close guard's install goes there too). Any thread. When no thread can be
  // started for it, the job is dropped unrun and std::runtime_error says why.
  void post_blocking(std::move_only_function<void()> job);

 private:
  std::unique_ptr<DispatcherCore> shared_;
  WindowControl& window_;
};

// The close guard of the program, asked when "main" is to close and when
// the host is to exit: true lets it go on. It is the updater's
// guard_window_close over the state's updater and operations registry,
// which must be registered, with the install it may start run on
// `dispatcher`'s blocking pool. Main thread.
bool allow_close(AppState& state, OutboundQueue& outbound, Dispatcher& dispatcher);

// Whether a write holds the state's operation slot (none while the
// registry is not registered). Any thread.
bool operation_running(AppState& state);

}  // namespace vm::app
