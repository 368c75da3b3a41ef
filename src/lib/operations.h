#pragma once
// The operations registry: at most one write operation runs in the process.
//
// Every write command (copy, test tracks, maintenance, update install) takes
// the single write slot before its work starts and gets an OperationGuard
// carrying a fresh CancelFlag; dropping the guard frees the slot. The page
// can cancel the running operation, or a maintenance operation that has not
// started yet by its request id. Once a window close has been allowed the
// registry refuses every later start.
//
// One PoisonMutex guards the whole state. It is held only for bookkeeping,
// never while work is done, and no other lock is taken while it is held.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/poison_mutex.h"
#include "base/result.h"

namespace vm::app {

inline constexpr std::string_view kBusyText = "已有写入任务正在进行，请等待完成或先取消。";
inline constexpr std::string_view kRegistryUnavailableText = "操作状态不可用，请重启应用。";
inline constexpr std::string_view kRequestCancelledText = "maintenance:cancelled";
inline constexpr std::string_view kRequestIdInvalidText = "maintenance:state_unavailable";

inline constexpr std::size_t kMaxRequestIdLength = 80;
inline constexpr std::size_t kMaxPrecancelledIds = 64;

// A request id is 1 to 80 bytes, each an ASCII hyphen, digit or letter.
// Ids are compared byte for byte.
bool is_valid_request_id(std::string_view id);

class Operations;

// Proof of holding the write slot. Move-only; destroying it (or release())
// frees the slot under the registry's lock, unless that lock is poisoned.
// The CancelFlag it carries stays valid for as long as the guard lives, and
// longer for whoever still shares it.
class OperationGuard {
 public:
  OperationGuard(OperationGuard&& other) noexcept = default;
  OperationGuard& operator=(OperationGuard&& other) noexcept;
  OperationGuard(const OperationGuard&) = delete;
  OperationGuard& operator=(const OperationGuard&) = delete;
  ~OperationGuard();

  // The running operation's flag; engines poll it. Must not be called on a
  // guard that was moved from or released.
  const vm::CancelFlag& cancel_flag() const { return *cancel_; }
  // Frees the slot now. Later calls, and the destructor, do nothing.
  void release();
  // True until release() or a move away.
  bool holds_slot() const { return registry_ != nullptr; }

 private:
  friend class Operations;
  OperationGuard(std::shared_ptr<Operations> registry, std::shared_ptr<vm::CancelFlag> cancel)
      : registry_(std::move(registry)), cancel_(std::move(cancel)) {}

  std::shared_ptr<Operations> registry_;
  std::shared_ptr<vm::CancelFlag> cancel_;
};

// The registry. Created once per process (create()) and shared by the
// dispatcher, the command handlers and the close guard; every guard holds a
// handle to it. All methods may be called from any thread.
class Operations : public std::enable_shared_from_this<Operations> {
 public:
  // A new, empty registry: idle, no ids cancelled ahead, not closing.
  static std::shared_ptr<Operations> create();

  // Takes the write slot. With an id: an id that cancel_operation named
  // before this start is used up and the start fails with
  // "maintenance:cancelled" (even while another operation runs). Fails with
  // the busy text while another operation holds the slot or after a close
  // was allowed, and with the unavailable text when the lock is poisoned; a
  // refused start changes nothing else. On success the guard carries a new
  // flag (false), registered together with the id.
  vm::Result<OperationGuard> begin_operation(std::optional<std::string> request_id = std::nullopt);

  // begin_operation with an id that must pass is_valid_request_id first
  // (tested before locking); "maintenance:state_unavailable" when it does not.
  vm::Result<OperationGuard> begin_requested_operation(std::string request_id);

  // Without an id: sets the flag of whatever operation runs (nothing runs:
  // succeeds and changes nothing). With an id: sets the running operation's
  // flag when it was started with that id; otherwise remembers the id for a
  // later start (at most 64, the oldest dropped first, each id once) and
  // leaves the running operation alone. An invalid id fails with
  // "maintenance:state_unavailable" before locking; a poisoned lock with the
  // unavailable text.
  vm::Result<void> cancel_operation(std::optional<std::string_view> request_id = std::nullopt);

  // The close guard's question: true when no operation runs, and from then
  // on every start is refused. False while busy or when the lock is poisoned.
  bool close_if_idle();

  // True while an operation holds the slot (false when the lock is poisoned).
  bool is_busy();

  // Poisons the lock the way a failing holder would: an exception leaves a
  // locked scope. For tests of the poisoned outcomes.
  void poison_for_testing();

 private:
  friend class OperationGuard;

  struct State {
    // Ids cancelled before their start, oldest first, no two equal.
    std::deque<std::string> precancelled_ids;
    // The id the running operation was started with, if any.
    std::optional<std::string> current_id;
    // The running operation's flag; present exactly while the slot is taken.
    std::shared_ptr<vm::CancelFlag> current_cancel;
    // Set once by close_if_idle; never cleared.
    bool closing = false;
  };

  Operations() = default;
  void release_operation();

  vm::PoisonMutex<State> state_;
};

}  // namespace vm::app
