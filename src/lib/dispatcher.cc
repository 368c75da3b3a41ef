#include "dispatcher.h"

#include <fmt/format.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "base/json.h"
#include "command_args.h"
#include "operation_record.h"
#include "update_check.h"
#include "update_download.h"
#include "update_install.h"
#include "update_state.h"
#include "worker_pool.h"

namespace vm::app {
namespace {

// Tasks only read arguments and take the write slot; two threads keep one
// slow argument reader from holding up the rest.
constexpr std::size_t kTaskThreads = 2;
// File work waits on disks; the pool grows so that a long scan never holds
// up a copy. The bound only guards against a runaway page.
constexpr std::size_t kBlockingThreads = 512;

std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

std::string unknown_command_error(std::string_view command) {
  return fmt::format("command {} not found", command);
}

struct DispatcherCore {
  DispatcherCore(AppState& state_in, OutboundQueue& outbound_in, Engines engines_in,
                 const WorkerPool::ThreadStarter& start_thread)
      : state(state_in),
        outbound(outbound_in),
        engines(std::move(engines_in)),
        record(outbound_in),
        blocking(kBlockingThreads, start_thread),
        tasks(kTaskThreads, start_thread) {}

  void reply_opened() {
    std::lock_guard lock(mutex);
    ++open_replies;
  }
  void reply_closed() {
    std::lock_guard lock(mutex);
    if (--open_replies == 0) idle.notify_all();
  }

  AppState& state;
  OutboundQueue& outbound;
  Engines engines;
  // The write that took the slot last, for a page loaded while it runs;
  // the writes' events go through it.
  OperationRecord record;

  std::mutex mutex;
  std::condition_variable idle;
  std::size_t open_replies = 0;

  // Declared last so that they are joined first, while everything their
  // jobs touch is still alive; tasks before the blocking pool they post to.
  WorkerPool blocking;
  WorkerPool tasks;
};

namespace {

// The one reply of one command. Move-only; whoever holds it last answers.
// A reply dropped unanswered (its job was discarded, or the code that held
// it failed) answers with the command's abnormal-end text.
class Reply {
 public:
  Reply(DispatcherCore& shared, std::uint64_t reply_id, std::string_view lead_in)
      : shared_(&shared), reply_id_(reply_id), lead_in_(lead_in) {
    shared_->reply_opened();
  }
  Reply(Reply&& other) noexcept
      : shared_(std::exchange(other.shared_, nullptr)),
        reply_id_(other.reply_id_),
        lead_in_(other.lead_in_) {}
  Reply& operator=(Reply&&) = delete;
  ~Reply() {
    if (shared_ != nullptr) send_error(fmt::format("{}{}", lead_in_, "the task ended without an answer"));
  }

  bool pending() const { return shared_ != nullptr; }
  std::string_view lead_in() const { return lead_in_; }
  std::uint64_t id() const { return reply_id_; }
  // Leaves the answer to whoever was handed the id (it is pushed to the
  // outbound queue later); the command counts as ended.
  void hand_over() {
    if (DispatcherCore* shared = std::exchange(shared_, nullptr)) shared->reply_closed();
  }

  void send_ok(std::string json) { finish(true, std::move(json)); }
  void send_error(std::string_view text) { finish(false, vm::json_quote(text)); }
  void send(EngineReply outcome) {
    if (outcome) {
      send_ok(std::move(*outcome));
    } else {
      finish(false, failure_reply_json(outcome.error()));
    }
  }

  // Runs `engine`; an exception that escapes becomes the abnormal-end text.
  template <class F>
  EngineReply guarded(F&& engine) {
    try {
      return std::forward<F>(engine)();
    } catch (...) {
      return vm::fail(fmt::format("{}{}", lead_in_, describe_current_exception()));
    }
  }

 private:
  void finish(bool ok, std::string json) {
    DispatcherCore* shared = std::exchange(shared_, nullptr);
    if (shared == nullptr) return;
    try {
      shared->outbound.push_reply(reply_id_, ok, std::move(json));
    } catch (...) {
      // Out of memory while queueing: the page's call stays open, but the
      // dispatcher must still see the command as ended.
    }
    shared->reply_closed();
  }

  DispatcherCore* shared_;
  std::uint64_t reply_id_;
  std::string_view lead_in_;
};

// The blocking work of a read-only command.
struct ReadJob {
  Reply reply;
  std::move_only_function<EngineReply()> engine;

  void operator()() {
    EngineReply outcome = reply.guarded(engine);
    engine = nullptr;
    reply.send(std::move(outcome));
  }
  // The work could not be started: the command's abnormal end.
  void refuse(const vm::Error& why) { reply.send_error(fmt::format("{}{}", reply.lead_in(), why.message)); }
};

// The blocking work of a write command. The guard is released right after
// the engine returns, before the reply leaves, so a page that has its answer
// can start the next write at once. Members are destroyed in reverse order:
// if the job is dropped unrun, the slot is freed before the reply is sent.
struct WriteJob {
  Reply reply;
  OperationGuard guard;
  std::move_only_function<EngineReply(const vm::CancelFlag&)> engine;

  void operator()() {
    EngineReply outcome = reply.guarded([this] { return engine(guard.cancel_flag()); });
    guard.release();
    engine = nullptr;
    reply.send(std::move(outcome));
  }
  // The work could not be started: the slot is freed, then the command's
  // abnormal end answers.
  void refuse(const vm::Error& why) {
    guard.release();
    reply.send_error(fmt::format("{}{}", reply.lead_in(), why.message));
  }
};

// Hands `job` to `pool`; a job that no thread can run answers at once
// instead of waiting in the queue for ever.
template <class J>
void run_on(WorkerPool& pool, J job) {
  if (auto posted = pool.post(job); !posted) job.refuse(posted.error());
}

// Hands `job` to `pool` for an owner that learns of a failed start by an
// exception (the updater's blocking runner): the job, never run, is dropped
// with what it holds (a write slot is freed) and std::runtime_error says why.
void post_or_throw(WorkerPool& pool, WorkerPool::Job job) {
  if (auto posted = pool.post(job); !posted) throw std::runtime_error(posted.error().message);
}

// The page's name of the write that `command` starts (the operation kinds
// of its overlay, and "status" for the read of a folder's record).
std::string_view write_kind(std::string_view command) {
  if (command == "prepare_usb") return "prepare";
  if (command == "create_diagnostic" || command == "create_diagnostic_at_root") return "diagnose";
  if (command == "get_maintenance_status") return "status";
  if (command == "preview_maintenance") return "preview";
  if (command == "apply_maintenance") return "maintain";
  return "restore";
}

// Takes the write slot for `command` (with `request_id` where it has one)
// and records the write, or answers the refusal. `key` names the registry
// as the handler receives it.
std::optional<OperationGuard> take_slot(DispatcherCore& shared, std::string_view command, Reply& reply,
                                        std::string_view key = "state",
                                        std::optional<std::string> request_id = std::nullopt) {
  auto operations = shared.state.operations();
  if (operations == nullptr) {
    reply.send_error(state_not_registered_error(key, command));
    return std::nullopt;
  }
  auto guard = request_id ? operations->begin_requested_operation(*request_id) : operations->begin_operation();
  if (!guard) {
    reply.send_error(guard.error().message);
    return std::nullopt;
  }
  shared.record.begin(write_kind(command), std::move(request_id), reply.id());
  return std::move(*guard);
}

void list_drives_task(DispatcherCore& shared, const CommandArgs&, Reply& reply) {
  run_on(shared.blocking, ReadJob{std::move(reply), [&shared] { return shared.engines.list_drives(); }});
}

// A read-only command whose one argument is `path`, for `engine`.
template <std::function<EngineReply(std::string)> Engines::*engine>
void path_task(DispatcherCore& shared, const CommandArgs& args, Reply& reply) {
  auto path = args.string("path");
  if (!path) return reply.send_error(path.error().message);
  run_on(shared.blocking, ReadJob{std::move(reply), [&shared, path = std::move(*path)]() mutable {
                           return (shared.engines.*engine)(std::move(path));
                         }});
}

void prepare_usb_task(DispatcherCore& shared, const CommandArgs& args, Reply& reply) {
  auto request = args.value("request");
  if (!request) return reply.send_error(request.error().message);
  auto run = shared.engines.read_prepare_request(**request);
  if (!run) return reply.send_error(args.error("request", run.error().message).message);
  auto guard = take_slot(shared, args.command(), reply);
  if (!guard) return;
  run_on(shared.blocking, WriteJob{std::move(reply), std::move(*guard),
                                   [&shared, run = std::move(*run)](const vm::CancelFlag& cancel) mutable {
                                     return run(cancel, shared.record.events());
                                   }});
}

// The optional `targetVolume` of a test-clip write as the page sent it, once
// the engines' reader accepted it; null for a folder destination.
vm::Result<vm::Json> target_volume_arg(DispatcherCore& shared, const CommandArgs& args) {
  auto value = args.optional_value("targetVolume");
  if (!value) return vm::fail(value.error());
  if (*value == nullptr) return vm::Json(nullptr);
  auto read = shared.engines.read_target_volume(**value);
  if (!read) return vm::fail(args.error("targetVolume", read.error().message));
  return **value;
}

void create_diagnostic_task(DispatcherCore& shared, const CommandArgs& args, Reply& reply) {
  auto target_path = args.string("targetPath");
  if (!target_path) return reply.send_error(target_path.error().message);
  auto folder_name = args.string("folderName");
  if (!folder_name) return reply.send_error(folder_name.error().message);
  auto target_volume = target_volume_arg(shared, args);
  if (!target_volume) return reply.send_error(target_volume.error().message);
  auto guard = take_slot(shared, args.command(), reply);
  if (!guard) return;
  run_on(shared.blocking, WriteJob{
      std::move(reply), std::move(*guard),
      [&shared, target_path = std::move(*target_path), folder_name = std::move(*folder_name),
       target_volume = std::move(*target_volume)](const vm::CancelFlag& cancel) mutable {
        return shared.engines.create_diagnostic(std::move(target_path), std::move(folder_name),
                                                std::move(target_volume), cancel, shared.record.events());
      }});
}

void create_diagnostic_at_root_task(DispatcherCore& shared, const CommandArgs& args, Reply& reply) {
  auto target_path = args.string("targetPath");
  if (!target_path) return reply.send_error(target_path.error().message);
  auto target_volume = target_volume_arg(shared, args);
  if (!target_volume) return reply.send_error(target_volume.error().message);
  auto guard = take_slot(shared, args.command(), reply);
  if (!guard) return;
  run_on(shared.blocking, WriteJob{
      std::move(reply), std::move(*guard),
      [&shared, target_path = std::move(*target_path),
       target_volume = std::move(*target_volume)](const vm::CancelFlag& cancel) mutable {
        return shared.engines.create_diagnostic_at_root(std::move(target_path), std::move(target_volume), cancel,
                                                        shared.record.events());
      }});
}

// An updater command's answer: the whole record, or the refusal code.
EngineReply update_state_reply(const vm::Result<updater::UpdateState>& answer) {
  if (!answer) return vm::fail(answer.error());
  return updater::update_state_to_json(*answer);
}

// The updater's state, or the host's error that it was never registered.
std::shared_ptr<Updates> find_updates(DispatcherCore& shared, std::string_view command, Reply& reply) {
  auto updates = shared.state.updates();
  if (updates == nullptr) reply.send_error(state_not_registered_error("state", command));
  return updates;
}

// The check waits on the network for up to its time limit per endpoint, so
// it runs on the blocking pool and never holds up the task threads.
void check_for_updates_task(DispatcherCore& shared, const CommandArgs& args, Reply& reply) {
  auto manual = args.boolean("manual");
  if (!manual) return reply.send_error(manual.error().message);
  auto updates = find_updates(shared, args.command(), reply);
  if (updates == nullptr) return;
  run_on(shared.blocking, ReadJob{std::move(reply), [&shared, updates = std::move(updates), manual = *manual] {
            return update_state_reply(updater::check_for_updates(*updates, shared.outbound, manual));
          }});
}

// The download waits on the network for as long as the package takes, on the
// blocking pool like the check.
void download_update_task(DispatcherCore& shared, const CommandArgs& args, Reply& reply) {
  auto updates = find_updates(shared, args.command(), reply);
  if (updates == nullptr) return;
  run_on(shared.blocking, ReadJob{std::move(reply), [&shared, updates = std::move(updates)] {
            return update_state_reply(updater::download_update(*updates, shared.outbound));
          }});
}

void get_maintenance_status_task(DispatcherCore& shared, const CommandArgs& args, Reply& reply) {
  auto source_root = args.string("sourceRoot");
  if (!source_root) return reply.send_error(source_root.error().message);
  auto guard = take_slot(shared, args.command(), reply, "operations");
  if (!guard) return;
  run_on(shared.blocking, WriteJob{std::move(reply), std::move(*guard),
                                   [&shared, source_root = std::move(*source_root)](const vm::CancelFlag&) mutable {
                                     return shared.engines.maintenance_status(std::move(source_root));
                                   }});
}

// The request id of a maintenance write, then its host values, then the
// write slot taken with that id; the blocking work `run` gets the flag and
// the pending plan's holder. A refusal at any step is the reply.
template <class Run>
void post_maintenance_write(DispatcherCore& shared, const CommandArgs& args, Reply& reply, Run run) {
  auto request_id = args.string("requestId");
  if (!request_id) return reply.send_error(request_id.error().message);
  if (shared.state.operations() == nullptr) {
    return reply.send_error(state_not_registered_error("operations", args.command()));
  }
  auto pending = shared.state.pending_maintenance();
  if (pending == nullptr) return reply.send_error(state_not_registered_error("pending", args.command()));
  auto guard = take_slot(shared, args.command(), reply, "operations", std::move(*request_id));
  if (!guard) return;
  run_on(shared.blocking, WriteJob{std::move(reply), std::move(*guard),
                                   [&shared, pending = std::move(pending), run = std::move(run)](
                                       const vm::CancelFlag& cancel) mutable {
                                     return run(cancel, *pending, shared.record.events());
                                   }});
}

void preview_maintenance_task(DispatcherCore& shared, const CommandArgs& args, Reply& reply) {
  auto request = args.value("request");
  if (!request) return reply.send_error(request.error().message);
  auto run = shared.engines.read_maintenance_request(**request);
  if (!run) return reply.send_error(args.error("request", run.error().message).message);
  post_maintenance_write(shared, args, reply, std::move(*run));
}

// apply_maintenance and restore_maintenance: one text argument `key` for
// `engine`, then the request id.
template <MaintenanceRun Engines::*engine>
void maintenance_text_task(DispatcherCore& shared, const CommandArgs& args, Reply& reply, std::string_view key) {
  auto text = args.string(key);
  if (!text) return reply.send_error(text.error().message);
  post_maintenance_write(shared, args, reply,
                         [&shared, text = std::move(*text)](const vm::CancelFlag& cancel, PendingMaintenance& pending,
                                                             vm::EventSink& events) mutable {
                           return (shared.engines.*engine)(std::move(text), cancel, pending, events);
                         });
}

void apply_maintenance_task(DispatcherCore& shared, const CommandArgs& args, Reply& reply) {
  maintenance_text_task<&Engines::apply_maintenance>(shared, args, reply, "token");
}

void restore_maintenance_task(DispatcherCore& shared, const CommandArgs& args, Reply& reply) {
  maintenance_text_task<&Engines::restore_maintenance>(shared, args, reply, "sourceRoot");
}

using TaskBody = void (*)(DispatcherCore&, const CommandArgs&, Reply&);

struct TaskCommand {
  std::string_view name;
  std::string_view abnormal_lead_in;
  TaskBody body;
};

constexpr TaskCommand kTaskCommands[] = {
    {"list_drives", kDrivesAbortedLeadIn, &list_drives_task},
    {"identify_device", kIdentifyAbortedLeadIn, &path_task<&Engines::identify_device>},
    {"scan_library", kScanAbortedLeadIn, &path_task<&Engines::scan_library>},
    {"prepare_usb", kCopyAbortedLeadIn, &prepare_usb_task},
    {"create_diagnostic", kDiagnosticAbortedLeadIn, &create_diagnostic_task},
    {"create_diagnostic_at_root", kDiagnosticRootAbortedLeadIn, &create_diagnostic_at_root_task},
    {"check_for_updates", "", &check_for_updates_task},
    {"download_update", "", &download_update_task},
    {"get_maintenance_status", kMaintenanceAbortedLeadIn, &get_maintenance_status_task},
    {"preview_maintenance", kMaintenanceAbortedLeadIn, &preview_maintenance_task},
    {"apply_maintenance", kMaintenanceAbortedLeadIn, &apply_maintenance_task},
    {"restore_maintenance", kMaintenanceAbortedLeadIn, &restore_maintenance_task},
};

// The arguments of `command`, read out of `text` (the rest of the whole
// message first, when it is one) within `max_bytes`, or the refusal of the
// message; the text goes once they are read.
vm::Result<CommandArgs> read_args(std::string_view command, PageText text,
                                  std::size_t max_bytes = kMaxPageMessageBytes) {
  auto args_json = command_arguments(command, text, max_bytes);
  if (!args_json) return vm::fail(std::move(args_json).error());
  return CommandArgs(command, *args_json);
}

// The task of one command: reads its message, builds its arguments' tree
// out of their text, then reads them and starts its work.
struct TaskJob {
  DispatcherCore& shared;
  const TaskCommand* task;
  Reply reply;
  PageText args_text;

  void operator()() {
    try {
      const vm::Result<CommandArgs> args = read_args(task->name, std::move(args_text));
      if (!args) return reply.send_error(args.error().message);
      task->body(shared, *args, reply);
    } catch (...) {
      // Memory ran out while the tree was built, or the body failed.
      if (reply.pending()) reply.send_error(fmt::format("{}{}", reply.lead_in(), describe_current_exception()));
    }
  }
  void refuse(const vm::Error& why) { reply.send_error(fmt::format("{}{}", reply.lead_in(), why.message)); }
};

// The entry of `table` named `name` (byte for byte), or null.
template <class Command, std::size_t N>
const Command* find_command(const Command (&table)[N], std::string_view name) {
  for (const Command& command : table) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// Shows the main window, marks the start-up as done, then focuses it. The
// flag is set only once the window is visible, so the splash never closes
// onto nothing.
void frontend_ready(DispatcherCore& shared, WindowControl& window, const CommandArgs&, Reply& reply) {
  auto startup = shared.state.startup();
  if (startup == nullptr) return reply.send_error(state_not_registered_error("startup", "frontend_ready"));
  if (!window.has_main()) return reply.send_error(kMainWindowMissingText);
  auto shown = window.show_main();
  if (!shown) return reply.send_error(shown.error().message);
  startup->set_ready();
  (void)window.focus_main();
  reply.send_ok("null");
}

void cancel_operation(DispatcherCore& shared, WindowControl&, const CommandArgs& args, Reply& reply) {
  auto request_id = args.optional_string("requestId");
  if (!request_id) return reply.send_error(request_id.error().message);
  auto operations = shared.state.operations();
  if (operations == nullptr) return reply.send_error(state_not_registered_error("state", args.command()));
  auto cancelled = operations->cancel_operation(*request_id);
  if (!cancelled) return reply.send_error(cancelled.error().message);
  reply.send_ok("null");
}

void get_update_state(DispatcherCore& shared, WindowControl&, const CommandArgs& args, Reply& reply) {
  auto updates = find_updates(shared, args.command(), reply);
  if (updates != nullptr) reply.send(update_state_reply(updater::get_update_state(*updates)));
}

void skip_update(DispatcherCore& shared, WindowControl&, const CommandArgs& args, Reply& reply) {
  auto updates = find_updates(shared, args.command(), reply);
  if (updates != nullptr) reply.send(update_state_reply(updater::skip_update(*updates, shared.outbound)));
}

void set_update_install_on_exit(DispatcherCore& shared, WindowControl&, const CommandArgs& args, Reply& reply) {
  auto enabled = args.boolean("enabled");
  if (!enabled) return reply.send_error(enabled.error().message);
  auto updates = find_updates(shared, args.command(), reply);
  if (updates == nullptr) return;
  reply.send(update_state_reply(updater::set_update_install_on_exit(*updates, shared.outbound, *enabled)));
}

// Takes the write slot and hands the installer's start to the blocking pool,
// so the main thread never waits for it.
void install_update(DispatcherCore& shared, WindowControl&, const CommandArgs& args, Reply& reply) {
  auto updates = find_updates(shared, args.command(), reply);
  if (updates == nullptr) return;
  auto operations = shared.state.operations();
  if (operations == nullptr) return reply.send_error(state_not_registered_error("state", args.command()));
  reply.send(update_state_reply(
      updater::install_update(updates, shared.outbound, *operations, [&shared](WorkerPool::Job job) {
        post_or_throw(shared.blocking, std::move(job));
      })));
}

// What a page loaded while a write runs asks: the write that its page
// before it started, and (await_operation) that write's reply.
void get_operation_state(DispatcherCore& shared, WindowControl&, const CommandArgs&, Reply& reply) {
  reply.send_ok(shared.record.state_json());
}

void await_operation(DispatcherCore& shared, WindowControl&, const CommandArgs&, Reply& reply) {
  const std::uint64_t id = reply.id();
  reply.hand_over();
  shared.record.await_reply(id);
}

// Commands answered inside dispatch(), on the main thread.
struct MainThreadCommand {
  std::string_view name;
  void (*body)(DispatcherCore&, WindowControl&, const CommandArgs&, Reply&);
};

constexpr MainThreadCommand kMainThreadCommands[] = {
    {"frontend_ready", &frontend_ready},
    {"cancel_operation", &cancel_operation},
    {"get_update_state", &get_update_state},
    {"skip_update", &skip_update},
    {"set_update_install_on_exit", &set_update_install_on_exit},
    {"install_update", &install_update},
    {"get_operation_state", &get_operation_state},
    {"await_operation", &await_operation},
};

}  // namespace

Dispatcher::Dispatcher(AppState& state, WindowControl& window, OutboundQueue& outbound, Engines engines,
                       WorkerPool::ThreadStarter start_thread)
    : shared_(std::make_unique<DispatcherCore>(state, outbound, std::move(engines), start_thread)),
      window_(window) {}

Dispatcher::~Dispatcher() {
  wait_idle();
  shared_.reset();
}

bool Dispatcher::dispatch(std::uint64_t reply_id, std::string_view command, PageText args) {
  DispatcherCore& shared = *shared_;
  if (const MainThreadCommand* main = find_command(kMainThreadCommands, command)) {
    Reply reply(shared, reply_id, "");
    try {
      const vm::Result<CommandArgs> read = read_args(command, std::move(args), kMaxMainThreadMessageBytes);
      if (!read) {
        reply.send_error(read.error().message);
      } else {
        main->body(shared, window_, *read, reply);
      }
    } catch (...) {
      // Nothing may escape into the host's main loop.
      if (reply.pending()) reply.send_error(describe_current_exception());
    }
    return true;
  }

  const TaskCommand* task = find_command(kTaskCommands, command);
  if (task == nullptr) return false;
  try {
    run_on(shared.tasks, TaskJob{shared, task, Reply(shared, reply_id, task->abnormal_lead_in), std::move(args)});
  } catch (...) {
    // The task could not be queued; its reply, dropped on the way out, has
    // already answered with the abnormal-end text.
  }
  return true;
}

void Dispatcher::reply_settled(std::uint64_t reply_id, bool delivered, bool ok, std::string json) {
  shared_->record.reply_settled(reply_id, delivered, ok, std::move(json));
}

std::optional<WriteEnd> Dispatcher::kept_write_end() { return shared_->record.kept_end(); }

void Dispatcher::post_blocking(std::move_only_function<void()> job) {
  post_or_throw(shared_->blocking, std::move(job));
}

void Dispatcher::wait_idle() {
  std::unique_lock lock(shared_->mutex);
  shared_->idle.wait(lock, [this] { return shared_->open_replies == 0; });
}

bool operation_running(AppState& state) {
  auto operations = state.operations();
  return operations != nullptr && operations->is_busy();
}

bool allow_close(AppState& state, OutboundQueue& outbound, Dispatcher& dispatcher) {
  return !updater::guard_window_close(state.updates(), outbound, *state.operations(),
                                      [&dispatcher](std::move_only_function<void()> job) {
                                        dispatcher.post_blocking(std::move(job));
                                      });
}

}  // namespace vm::app
