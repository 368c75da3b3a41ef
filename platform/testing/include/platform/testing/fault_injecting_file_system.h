#pragma once
// A FileSystem for tests that wraps another one (usually the real layer) and
// can make it misbehave: fail the Nth call of an operation with a chosen
// errno (once or from then on), "crash" after N mutating calls, set a cancel
// flag at a chosen call, run a test's callback just before a chosen call, and
// report a fixed amount of free space. It counts every call and logs what was
// asked and how it ended, so tests can assert on the exact sequence of file
// operations an engine made.
//
// Thread-safe: every method may be called from any thread. Callbacks run
// without the internal lock held, so they may call this layer (those calls
// are counted and logged like any other) or the wrapped one (not counted).

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "platform/file_system.h"

namespace platform::test_support {

// Every operation of FileSystem; kListNext is DirectoryListing::next().
enum class Op {
  kOpenRoot,
  kOpenDirectoryAt,
  kMakeDirectoryAt,
  kListDirectory,
  kListNext,
  kSyncDirectory,
  kStatAt,
  kStat,
  kPathOf,
  kAvailableBytes,
  kOpenFileAt,
  kCreateFileAt,
  kRead,
  kWriteAll,
  kSeek,
  kTruncate,
  kSync,
  kDropCache,
  kStartWriteback,
  kRenameAt,
  kReplaceFileAt,
  kRemoveFileAt,
  kRemoveDirectoryAt,
  kMakeTemporaryDirectory,
  kNameMax,
  kReserveSpace,
  kCanRenameWithoutReplacing,
};
inline constexpr std::size_t kOpCount = static_cast<std::size_t>(Op::kCanRenameWithoutReplacing) + 1;

// The method's name ("create_file_at", "list_next", ...).
std::string_view op_name(Op op);
// True for the operations that change what is on the disk or flush it:
// make_directory_at, sync_directory, create_file_at, write_all, truncate,
// sync, reserve_space, rename_at, replace_file_at, remove_file_at, remove_directory_at,
// make_temporary_directory. These are the calls a crash point counts.
bool is_mutating(Op op);

inline constexpr std::size_t kLoggedWriteBytes = 4096;

// One call as this layer saw it.
struct Call {
  Op op = Op::kOpenRoot;
  // 1-based position among all calls, and among the calls of `op`.
  std::uint64_t number = 0;
  std::uint64_t op_number = 0;
  // The entry name the call was given ("" where it takes none); for
  // rename_at and replace_file_at the source name, for list_next the name
  // it returned, for make_temporary_directory the prefix.
  std::string name;
  // rename_at's and replace_file_at's target name.
  std::string to;
  // read: bytes returned; write_all: bytes asked to write; seek: the
  // offset; truncate, reserve_space and start_writeback: the length. 0 for
  // the others.
  std::uint64_t bytes = 0;
  // write_all: the first kLoggedWriteBytes bytes asked to write, so that
  // tests can tell which record a write carried.
  std::string written;
  // errno the call ended with, 0 on success; filled in after the call.
  int error = 0;
  // True when this layer made the call fail without passing it on.
  bool injected = false;
};

// A short line for assertions: "create_file_at a.mp3", "rename_at a -> b",
// "write_all 5", with " (ENOSPC)" appended when the call failed and
// " (ENOSPC, injected)" when this layer failed it.
std::string describe(const Call& call);

enum class Repeat { kOnce, kFromThenOn };

// Matches every call of an operation in before_call().
inline constexpr std::uint64_t kEveryCall = 0;

class FaultInjectingFileSystem final : public FileSystem {
 public:
  using Hook = std::function<void(const Call&)>;

  // Wraps `inner`, which must outlive this layer and every handle and
  // listing obtained through it. With no faults set up, every call passes
  // through unchanged.
  explicit FaultInjectingFileSystem(FileSystem& inner);
  ~FaultInjectingFileSystem() override;

  // The wrapped layer, for callbacks and test set-up that must not be
  // counted or failed.
  FileSystem& inner() { return inner_; }

  // ---- faults ------------------------------------------------------------
  // The `nth` call of `op` (1-based, counted from the creation of this
  // layer) fails with errno `error` without reaching the wrapped layer, so
  // nothing happens on the disk. With kFromThenOn every later call of `op`
  // fails the same way. Several rules may be set; the first one set wins.
  void fail_call(Op op, std::uint64_t nth, int error, Repeat repeat = Repeat::kOnce);
  // Simulates the process dying right after the `n`th mutating call (n >= 1):
  // that call is made as usual, and every later call of any kind fails with
  // EIO without reaching the wrapped layer (drop_cache and start_writeback
  // are skipped).
  void crash_after(std::uint64_t n);
  // True once the crash point has been reached.
  bool crashed() const;
  // When the call that reaches the crash point is a write_all, only its
  // first `bytes` bytes (or all, when it has fewer) reach the wrapped layer
  // and the call fails with EIO: a write torn by the crash.
  void tear_crashing_write(std::size_t bytes);
  // Sets `flag` just before the `nth` call overall (1-based) is made; that
  // call itself goes ahead. `flag` must outlive this layer or its trip.
  void cancel_at(vm::CancelFlag& flag, std::uint64_t nth);
  // The same, counting only the calls of `op`.
  void cancel_at(vm::CancelFlag& flag, Op op, std::uint64_t nth);
  // Runs `hook` just before the `nth` call of `op` (every call when nth is
  // kEveryCall), whether or not that call is then failed; not after a crash.
  // The hook sees the call as it is about to be made (error still 0).
  void before_call(Op op, std::uint64_t nth, Hook hook);
  // available_bytes() returns `bytes` (a small volume, say) instead of asking
  // the wrapped layer; nullopt asks it again. Injected failures still apply.
  void set_available_bytes(std::optional<std::uint64_t> bytes);
  // can_rename_without_replacing() returns `answer` (a FUSE drive, say)
  // instead of asking the wrapped layer; nullopt asks it again. Injected
  // failures still apply.
  void set_can_rename_without_replacing(std::optional<bool> answer);
  // Drops every fault rule, crash point, cancel trip and hook (the crashed
  // state included); counters and the log stay.
  void clear_faults();

  // ---- what happened -----------------------------------------------------
  std::uint64_t calls(Op op) const;
  std::uint64_t total_calls() const;
  std::uint64_t mutating_calls() const;
  // Every call so far, in order.
  std::vector<Call> log() const;
  // describe() of every call so far; with `ops` given, only calls of those.
  std::vector<std::string> log_lines() const;
  std::vector<std::string> log_lines(std::initializer_list<Op> ops) const;

  // ---- FileSystem --------------------------------------------------------
  Result<Handle> open_root() override;
  Result<Handle> open_directory_at(const Handle& dir, std::string_view name) override;
  Result<void> make_directory_at(const Handle& dir, std::string_view name) override;
  Result<std::unique_ptr<DirectoryListing>> list_directory(const Handle& dir) override;
  Result<void> sync_directory(const Handle& dir) override;
  Result<FileInfo> stat_at(const Handle& dir, std::string_view name) override;
  Result<FileInfo> stat(const Handle& handle) override;
  Result<std::string> path_of(const Handle& handle) override;
  Result<std::uint64_t> available_bytes(const Handle& dir) override;
  Result<std::uint64_t> name_max(const Handle& dir) override;
  Result<Handle> open_file_at(const Handle& dir, std::string_view name, Access access) override;
  Result<Handle> create_file_at(const Handle& dir, std::string_view name) override;
  Result<std::size_t> read(const Handle& file, std::span<std::byte> buffer) override;
  Result<void> write_all(const Handle& file, std::span<const std::byte> data) override;
  Result<void> seek(const Handle& file, std::uint64_t offset) override;
  Result<void> truncate(const Handle& file, std::uint64_t length) override;
  Result<void> sync(const Handle& file) override;
  Result<void> reserve_space(const Handle& file, std::uint64_t length) override;
  void drop_cache(const Handle& file) override;
  void start_writeback(const Handle& file, std::uint64_t offset, std::uint64_t length) override;
  Result<void> rename_at(const Handle& from_dir, std::string_view from, const Handle& to_dir,
                         std::string_view to) override;
  Result<bool> can_rename_without_replacing(const Handle& dir) override;
  Result<void> replace_file_at(const Handle& dir, std::string_view from, const FileInfo& from_file,
                               std::string_view to, const FileInfo& to_file) override;
  Result<void> remove_file_at(const Handle& dir, std::string_view name) override;
  Result<void> remove_directory_at(const Handle& dir, std::string_view name) override;
  Result<TemporaryDirectory> make_temporary_directory(std::string_view prefix) override;

 private:
  class Listing;
  struct FailRule {
    Op op;
    std::uint64_t nth;
    int error;
    Repeat repeat;
  };
  struct CancelTrip {
    vm::CancelFlag* flag;
    std::optional<Op> op;
    std::uint64_t nth;
  };
  struct HookRule {
    Op op;
    std::uint64_t nth;
    Hook hook;
  };

  // Numbers the call, applies crash, cancel and fault rules, runs the hooks
  // (unlocked) and returns the errno to fail with, or 0 to make the call.
  int enter(Call& call);
  // Logs the finished call.
  void finish(Call call, int error, bool injected);
  template <class T, class Fn>
  Result<T> gate(Call call, Fn&& fn);

  FileSystem& inner_;
  mutable std::mutex mutex_;
  std::uint64_t total_ = 0;
  std::uint64_t mutating_ = 0;
  std::uint64_t per_op_[kOpCount] = {};
  std::vector<FailRule> fail_rules_;
  std::optional<std::uint64_t> crash_after_;
  bool crashed_ = false;
  // The number of the call that reached the crash point, and how much of it
  // is written when it is a write_all.
  std::uint64_t crash_call_ = 0;
  std::optional<std::size_t> torn_bytes_;
  std::vector<CancelTrip> cancel_trips_;
  std::vector<HookRule> hooks_;
  std::optional<std::uint64_t> available_bytes_;
  std::optional<bool> can_rename_without_replacing_;
  std::vector<Call> log_;
};

}  // namespace platform::test_support
