/*
 * Wraps a FileSystem and passes its operations through one gate that numbers the call, applies the
 * planned faults, forwards it to the inner layer and logs how it ended. gate() first calls
 * enter(), which advances the counters and weighs the crash, cancel, hook and failure rules; a
 * nonzero errno from it skips the inner call, and finish() logs the call either way. Rules,
 * counters and log are shared state under mutex_, which is released while hooks and inner calls
 * run. Rules count from the first call the layer ever saw, because clear_faults() leaves the
 * counters and the log alone.
 */
#include "platform/testing/fault_injecting_file_system.h"

#include <string.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace platform::test_support {
namespace {

// Indexed by the numeric value of Op, so the order must follow the enum. Two swapped entries still
// compile and would mislabel the log, and a missing one leaves an empty name at the end.
constexpr std::string_view kOpNames[kOpCount] = {
    "open_root",      "open_directory_at",   "make_directory_at",        "list_directory",
    "list_next",      "sync_directory",      "stat_at",                  "stat",
    "path_of",        "available_bytes",     "open_file_at",             "create_file_at",
    "read",           "write_all",           "seek",                     "truncate",
    "sync",           "drop_cache",          "start_writeback",          "rename_at",
    "replace_file_at", "remove_file_at",     "remove_directory_at",      "make_temporary_directory",
    "name_max",       "reserve_space",       "can_rename_without_replacing",
};

// The result is used unchecked as an index into arrays sized for kOpCount, so Op values must run
// from 0 to kOpCount - 1.
std::size_t index_of(Op op) { return static_cast<std::size_t>(op); }

// Copies both names, because the Call ends up in log_ and outlives the string views the caller
// passed in.
Call new_call(Op op, std::string_view name = {}, std::string_view to = {}, std::uint64_t bytes = 0) {
  Call call;
  call.op = op;
  call.name = std::string(name);
  call.to = std::string(to);
  call.bytes = bytes;
  return call;
}

// strerrorname_np() is a GNU extension that gives the symbol, such as "EIO", and null for a number
// it does not know; that number is then printed as "errno 9999".
std::string errno_name(int code) {
  const char* name = ::strerrorname_np(code);
  return name != nullptr ? std::string(name) : fmt::format("errno {}", code);
}

}  // namespace

std::string_view op_name(Op op) { return kOpNames[index_of(op)]; }

// Decides which calls move mutating_ and can therefore be a crash point. Syncs and space
// reservation count as well as changes to names and content; opening a file does not, whatever
// access it asks for. A new Op lands in the default branch without a compiler warning, so add it
// here if a crash should be able to fall on it.
bool is_mutating(Op op) {
  switch (op) {
    case Op::kMakeDirectoryAt:
    case Op::kSyncDirectory:
    case Op::kCreateFileAt:
    case Op::kWriteAll:
    case Op::kTruncate:
    case Op::kSync:
    case Op::kReserveSpace:
    case Op::kRenameAt:
    case Op::kReplaceFileAt:
    case Op::kRemoveFileAt:
    case Op::kRemoveDirectoryAt:
    case Op::kMakeTemporaryDirectory:
      return true;
    default:
      return false;
  }
}

// Builds one log line from the operation, its name, the target, the size or offset and the error,
// for example "rename_at a -> b (EEXIST)" or "sync (EIO, injected)". The number is printed even
// when it is zero, so a read at the end of a file shows as "read 0".
std::string describe(const Call& call) {
  std::string line(op_name(call.op));
  if (!call.name.empty()) line += " " + call.name;
  if (call.op == Op::kRenameAt || call.op == Op::kReplaceFileAt) line += " -> " + call.to;
  switch (call.op) {
    case Op::kRead:
    case Op::kWriteAll:
    case Op::kSeek:
    case Op::kTruncate:
    case Op::kReserveSpace:
    case Op::kStartWriteback:
      line += fmt::format(" {}", call.bytes);
      break;
    default:
      break;
  }
  if (call.error != 0) {
    line += " (" + errno_name(call.error) + (call.injected ? ", injected)" : ")");
  }
  return line;
}

// Passes next() through the owning layer's gate so that listing reads can be
// counted, failed and crashed like any other call.
class FaultInjectingFileSystem::Listing final : public DirectoryListing {
 public:
  Listing(FaultInjectingFileSystem& owner, std::unique_ptr<DirectoryListing> inner)
      : owner_(owner), inner_(std::move(inner)) {}

  Result<std::optional<DirectoryEntry>> next() override {
    return owner_.gate<std::optional<DirectoryEntry>>(new_call(Op::kListNext), [&](Call& call) {
      auto entry = inner_->next();
      // The name is known only after the inner call, so a hook on kListNext sees it empty. The end
      // of the listing is a success without an entry and is logged as a bare "list_next".
      if (entry && entry->has_value()) call.name = (*entry)->name;
      return entry;
    });
  }

 private:
  // A reference, so the layer must outlive the listings it hands out: next() uses its rules,
  // counters and log.
  FaultInjectingFileSystem& owner_;
  std::unique_ptr<DirectoryListing> inner_;
};

FaultInjectingFileSystem::FaultInjectingFileSystem(FileSystem& inner) : inner_(inner) {}
FaultInjectingFileSystem::~FaultInjectingFileSystem() = default;

// nth is 1-based and counts calls of op since the layer was made, not since the rule was added.
// After two syncs, a rule for the third sync hits the next one. If several rules match a call, the
// one added first supplies the error.
void FaultInjectingFileSystem::fail_call(Op op, std::uint64_t nth, int error, Repeat repeat) {
  std::lock_guard lock(mutex_);
  fail_rules_.push_back({op, nth, error, repeat});
}

// n is compared with the running total of mutating calls. To crash on the next mutating call of a
// used layer, pass mutating_calls() + 1; a total already reached or passed also crashes on the
// next one.
void FaultInjectingFileSystem::crash_after(std::uint64_t n) {
  std::lock_guard lock(mutex_);
  crash_after_ = n;
}

bool FaultInjectingFileSystem::crashed() const {
  std::lock_guard lock(mutex_);
  return crashed_;
}

// Has an effect only together with crash_after(), and only when the call that reaches the crash
// point is a write_all(). Zero bytes is a valid choice and keeps nothing of that write.
void FaultInjectingFileSystem::tear_crashing_write(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  torn_bytes_ = bytes;
}

// Counts calls of all operations together. The flag is kept by address, so it must stay alive for
// as long as calls can still reach the rule.
void FaultInjectingFileSystem::cancel_at(vm::CancelFlag& flag, std::uint64_t nth) {
  std::lock_guard lock(mutex_);
  cancel_trips_.push_back({&flag, std::nullopt, nth});
}

// Counts calls of op alone; the flag has the same lifetime rule as in the other overload.
void FaultInjectingFileSystem::cancel_at(vm::CancelFlag& flag, Op op, std::uint64_t nth) {
  std::lock_guard lock(mutex_);
  cancel_trips_.push_back({&flag, op, nth});
}

void FaultInjectingFileSystem::before_call(Op op, std::uint64_t nth, Hook hook) {
  std::lock_guard lock(mutex_);
  hooks_.push_back({op, nth, std::move(hook)});
}

// nullopt hands the question back to the inner layer. A failure rule for kAvailableBytes still
// wins over a fixed answer, because the gate is passed first.
void FaultInjectingFileSystem::set_available_bytes(std::optional<std::uint64_t> bytes) {
  std::lock_guard lock(mutex_);
  available_bytes_ = bytes;
}

void FaultInjectingFileSystem::set_can_rename_without_replacing(std::optional<bool> answer) {
  std::lock_guard lock(mutex_);
  can_rename_without_replacing_ = answer;
}

// Drops the rules and revives a crashed layer, but keeps the counters and the log. A rule set
// afterwards must allow for the calls already made.
void FaultInjectingFileSystem::clear_faults() {
  std::lock_guard lock(mutex_);
  fail_rules_.clear();
  crash_after_.reset();
  crashed_ = false;
  // Call numbers start at 1, so 0 matches no call.
  crash_call_ = 0;
  torn_bytes_.reset();
  cancel_trips_.clear();
  hooks_.clear();
  available_bytes_.reset();
  can_rename_without_replacing_.reset();
}

std::uint64_t FaultInjectingFileSystem::calls(Op op) const {
  std::lock_guard lock(mutex_);
  return per_op_[index_of(op)];
}

std::uint64_t FaultInjectingFileSystem::total_calls() const {
  std::lock_guard lock(mutex_);
  return total_;
}

std::uint64_t FaultInjectingFileSystem::mutating_calls() const {
  std::lock_guard lock(mutex_);
  return mutating_;
}

std::vector<Call> FaultInjectingFileSystem::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<std::string> FaultInjectingFileSystem::log_lines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  lines.reserve(log_.size());
  for (const Call& call : log_) lines.push_back(describe(call));
  return lines;
}

// Keeps the order of the log, not the order of ops. The break stops a call from being listed twice
// when ops repeats an operation.
std::vector<std::string> FaultInjectingFileSystem::log_lines(std::initializer_list<Op> ops) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  for (const Call& call : log_) {
    for (Op op : ops) {
      if (call.op == op) {
        lines.push_back(describe(call));
        break;
      }
    }
  }
  return lines;
}

// Returns 0 to let the call go ahead, or the errno it must fail with. Counting comes first, so
// calls refused after a crash still show in the totals, but they trip no cancel flag, hook or
// failure rule.
int FaultInjectingFileSystem::enter(Call& call) {
  std::vector<Hook> due;
  int error = 0;
  {
    std::lock_guard lock(mutex_);
    call.number = ++total_;
    call.op_number = ++per_op_[index_of(call.op)];
    const bool mutating = is_mutating(call.op);
    if (mutating) ++mutating_;
    if (crashed_) return EIO;

    for (const CancelTrip& trip : cancel_trips_) {
      // A trip without an operation compares the overall number, one with an operation the number
      // within it. A call of another operation gives 0, which no 1-based nth equals.
      const std::uint64_t count = trip.op ? (*trip.op == call.op ? call.op_number : 0) : call.number;
      if (count == trip.nth) trip.flag->store(true);
    }
    for (const HookRule& rule : hooks_) {
      if (rule.op == call.op && (rule.nth == kEveryCall || rule.nth == call.op_number)) {
        // Copied rather than run here: a hook may call back into the layer, which takes mutex_
        // again, or add rules while this loop walks hooks_.
        due.push_back(rule.hook);
      }
    }
    for (const FailRule& rule : fail_rules_) {
      if (rule.op != call.op) continue;
      const bool hit = rule.repeat == Repeat::kOnce ? call.op_number == rule.nth
                                                    : call.op_number >= rule.nth;
      if (hit) {
        error = rule.error;
        break;
      }
    }
    // The crash happens after this call: it still goes ahead (or fails by
    // its own rule), every later one meets a dead process.
    if (mutating && crash_after_ && mutating_ >= *crash_after_) {
      crashed_ = true;
      // Lets write_all() recognise the call that caused the crash. With crash_after(2), the second
      // mutating call sets crashed_ here while error stays 0, so it still reaches the inner layer;
      // the next call meets the early EIO return.
      crash_call_ = call.number;
    }
  }
  // Runs after the lock is released and before the inner call, so a hook can change the disk under
  // the operation. Hooks also run for a call that is about to fail by rule. A kEveryCall hook that
  // makes the same operation through this layer would trigger itself again.
  for (const Hook& hook : due) hook(call);
  return error;
}

void FaultInjectingFileSystem::finish(Call call, int error, bool injected) {
  call.error = error;
  call.injected = injected;
  std::lock_guard lock(mutex_);
  // Entries are added as calls end, while Call::number is given out as they start. With calls
  // nested in hooks or made from several threads the two orders can differ.
  log_.push_back(std::move(call));
}

// Carries one Call through enter(), fn and finish(). fn receives it by reference to add what is
// known only afterwards, such as the count of bytes read, and the log entry then includes it. When
// a failure is injected, fn does not run and the inner layer sees nothing.
template <class T, class Fn>
Result<T> FaultInjectingFileSystem::gate(Call call, Fn&& fn) {
  const int injected = enter(call);
  if (injected != 0) {
    finish(std::move(call), injected, true);
    return vm::fail(os_error(injected));
  }
  Result<T> result = fn(call);
  // A failure without an errno (none of the real layer's) is logged as EIO
  // so that it still reads as a failure.
  const int error = result ? 0 : (result.error().os_code != 0 ? result.error().os_code : EIO);
  finish(std::move(call), error, false);
  return result;
}

Result<Handle> FaultInjectingFileSystem::open_root() {
  return gate<Handle>(new_call(Op::kOpenRoot), [&](Call&) { return inner_.open_root(); });
}

Result<Handle> FaultInjectingFileSystem::open_directory_at(const Handle& dir, std::string_view name) {
  return gate<Handle>(new_call(Op::kOpenDirectoryAt, name),
                      [&](Call&) { return inner_.open_directory_at(dir, name); });
}

Result<void> FaultInjectingFileSystem::make_directory_at(const Handle& dir, std::string_view name) {
  return gate<void>(new_call(Op::kMakeDirectoryAt, name),
                    [&](Call&) { return inner_.make_directory_at(dir, name); });
}

// Wraps the inner listing so that its reads pass the gate too. Returning the inner one directly
// would leave list_next calls uncounted and beyond the reach of the rules.
Result<std::unique_ptr<DirectoryListing>> FaultInjectingFileSystem::list_directory(const Handle& dir) {
  return gate<std::unique_ptr<DirectoryListing>>(
      new_call(Op::kListDirectory),
      [&](Call&) -> Result<std::unique_ptr<DirectoryListing>> {
        auto listing = inner_.list_directory(dir);
        if (!listing) return vm::fail(std::move(listing).error());
        return std::unique_ptr<DirectoryListing>(new Listing(*this, std::move(*listing)));
      });
}

Result<void> FaultInjectingFileSystem::sync_directory(const Handle& dir) {
  return gate<void>(new_call(Op::kSyncDirectory), [&](Call&) { return inner_.sync_directory(dir); });
}

Result<FileInfo> FaultInjectingFileSystem::stat_at(const Handle& dir, std::string_view name) {
  return gate<FileInfo>(new_call(Op::kStatAt, name),
                        [&](Call&) { return inner_.stat_at(dir, name); });
}

Result<FileInfo> FaultInjectingFileSystem::stat(const Handle& handle) {
  return gate<FileInfo>(new_call(Op::kStat), [&](Call&) { return inner_.stat(handle); });
}

Result<std::string> FaultInjectingFileSystem::path_of(const Handle& handle) {
  return gate<std::string>(new_call(Op::kPathOf), [&](Call&) { return inner_.path_of(handle); });
}

// Copies the fixed answer under the lock and releases it before asking the inner layer. A fixed
// answer is counted and logged like a real one.
Result<std::uint64_t> FaultInjectingFileSystem::available_bytes(const Handle& dir) {
  return gate<std::uint64_t>(new_call(Op::kAvailableBytes), [&](Call&) -> Result<std::uint64_t> {
    std::optional<std::uint64_t> fixed;
    {
      std::lock_guard lock(mutex_);
      fixed = available_bytes_;
    }
    if (fixed) return *fixed;
    return inner_.available_bytes(dir);
  });
}

Result<std::uint64_t> FaultInjectingFileSystem::name_max(const Handle& dir) {
  return gate<std::uint64_t>(new_call(Op::kNameMax), [&](Call&) { return inner_.name_max(dir); });
}

// Works like available_bytes(): a fixed answer replaces the inner one, but only after the gate has
// let the call through.
Result<bool> FaultInjectingFileSystem::can_rename_without_replacing(const Handle& dir) {
  return gate<bool>(new_call(Op::kCanRenameWithoutReplacing), [&](Call&) -> Result<bool> {
    std::optional<bool> fixed;
    {
      std::lock_guard lock(mutex_);
      fixed = can_rename_without_replacing_;
    }
    if (fixed) return *fixed;
    return inner_.can_rename_without_replacing(dir);
  });
}

Result<Handle> FaultInjectingFileSystem::open_file_at(const Handle& dir, std::string_view name,
                                                      Access access) {
  return gate<Handle>(new_call(Op::kOpenFileAt, name),
                      [&](Call&) { return inner_.open_file_at(dir, name, access); });
}

Result<Handle> FaultInjectingFileSystem::create_file_at(const Handle& dir, std::string_view name) {
  return gate<Handle>(new_call(Op::kCreateFileAt, name),
                      [&](Call&) { return inner_.create_file_at(dir, name); });
}

Result<std::size_t> FaultInjectingFileSystem::read(const Handle& file, std::span<std::byte> buffer) {
  return gate<std::size_t>(new_call(Op::kRead), [&](Call& call) {
    auto n = inner_.read(file, buffer);
    // Logs what was read, not the buffer size: four bytes into a 16-byte buffer give "read 4". A
    // failed read keeps the 0 set by new_call().
    if (n) call.bytes = *n;
    return n;
  });
}

// bytes holds the full size asked for, while written keeps at most the first kLoggedWriteBytes.
// Both are filled before the gate, so a refused or torn write still logs what it was asked to
// write.
Result<void> FaultInjectingFileSystem::write_all(const Handle& file, std::span<const std::byte> data) {
  Call logged = new_call(Op::kWriteAll, {}, {}, data.size());
  const std::size_t kept = std::min(data.size(), kLoggedWriteBytes);
  logged.written.assign(reinterpret_cast<const char*>(data.data()), kept);
  return gate<void>(std::move(logged), [&](Call& call) -> Result<void> {
    std::optional<std::size_t> torn;
    {
      std::lock_guard lock(mutex_);
      // enter() has set crash_call_ by now if this very call reached the crash point. The min() is
      // needed because first() must not be given more than the span holds.
      if (torn_bytes_ && crash_call_ == call.number) torn = std::min(*torn_bytes_, data.size());
    }
    if (!torn) return inner_.write_all(file, data);
    // Tearing "second\n" at 3 puts "sec" on the disk, and the caller then gets EIO, as it cannot
    // know how much arrived.
    VM_TRY_VOID(inner_.write_all(file, data.first(*torn)));
    return vm::fail(os_error(EIO));
  });
}

// The offset travels in the bytes field, so the log shows "seek 1" for a seek to offset 1.
Result<void> FaultInjectingFileSystem::seek(const Handle& file, std::uint64_t offset) {
  return gate<void>(new_call(Op::kSeek, {}, {}, offset), [&](Call&) { return inner_.seek(file, offset); });
}

Result<void> FaultInjectingFileSystem::truncate(const Handle& file, std::uint64_t length) {
  return gate<void>(new_call(Op::kTruncate, {}, {}, length),
                    [&](Call&) { return inner_.truncate(file, length); });
}

Result<void> FaultInjectingFileSystem::sync(const Handle& file) {
  return gate<void>(new_call(Op::kSync), [&](Call&) { return inner_.sync(file); });
}

Result<void> FaultInjectingFileSystem::reserve_space(const Handle& file, std::uint64_t length) {
  return gate<void>(new_call(Op::kReserveSpace, {}, {}, length),
                    [&](Call&) { return inner_.reserve_space(file, length); });
}

// The operation has no result to return, so an injected failure shows only in the log and in the
// inner call not being made.
void FaultInjectingFileSystem::drop_cache(const Handle& file) {
  (void)gate<void>(new_call(Op::kDropCache), [&](Call&) -> Result<void> {
    inner_.drop_cache(file);
    return {};
  });
}

// Only the length is logged; offset goes to the inner layer alone. Failures are dropped as in
// drop_cache().
void FaultInjectingFileSystem::start_writeback(const Handle& file, std::uint64_t offset,
                                               std::uint64_t length) {
  (void)gate<void>(new_call(Op::kStartWriteback, {}, {}, length), [&](Call&) -> Result<void> {
    inner_.start_writeback(file, offset, length);
    return {};
  });
}

Result<void> FaultInjectingFileSystem::rename_at(const Handle& from_dir, std::string_view from,
                                                 const Handle& to_dir, std::string_view to) {
  return gate<void>(new_call(Op::kRenameAt, from, to),
                    [&](Call&) { return inner_.rename_at(from_dir, from, to_dir, to); });
}

// Both FileInfo values are passed through unlogged, so the log line has the same shape as that of
// rename_at().
Result<void> FaultInjectingFileSystem::replace_file_at(const Handle& dir, std::string_view from,
                                                       const FileInfo& from_file, std::string_view to,
                                                       const FileInfo& to_file) {
  return gate<void>(new_call(Op::kReplaceFileAt, from, to),
                    [&](Call&) { return inner_.replace_file_at(dir, from, from_file, to, to_file); });
}

Result<void> FaultInjectingFileSystem::remove_file_at(const Handle& dir, std::string_view name) {
  return gate<void>(new_call(Op::kRemoveFileAt, name),
                    [&](Call&) { return inner_.remove_file_at(dir, name); });
}

Result<void> FaultInjectingFileSystem::remove_directory_at(const Handle& dir, std::string_view name) {
  return gate<void>(new_call(Op::kRemoveDirectoryAt, name),
                    [&](Call&) { return inner_.remove_directory_at(dir, name); });
}

// The name logged is the prefix asked for, not the name of the directory that results.
Result<TemporaryDirectory> FaultInjectingFileSystem::make_temporary_directory(std::string_view prefix) {
  return gate<TemporaryDirectory>(new_call(Op::kMakeTemporaryDirectory, prefix),
                           [&](Call&) { return inner_.make_temporary_directory(prefix); });
}

}  // namespace platform::test_support
