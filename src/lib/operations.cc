/*
 * Lets one write run at a time. begin_operation fills the single slot with a fresh cancel flag and
 * returns a guard, which empties the slot when it is released or destroyed. cancel_operation
 * raises the running write's flag, or remembers the id of a command yet to begin so that
 * begin_operation refuses it. All of this state sits behind one lock, and once that is poisoned no
 * write can begin.
 */
#include "operations.h"

#include <algorithm>
#include <stdexcept>

namespace vm::app {

// Counts bytes and accepts ASCII only: "5b7e-a1" passes, while "a_b" and the empty id do not.
bool is_valid_request_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxRequestIdLength) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

OperationGuard& OperationGuard::operator=(OperationGuard&& other) noexcept {
  if (this != &other) {
    // The slot this guard holds must be freed before its registry pointer is overwritten, or it
    // would stay taken. Moving empties the other guard's pointer, so its destructor then frees
    // nothing.
    release();
    registry_ = std::move(other.registry_);
    cancel_ = std::move(other.cancel_);
  }
  return *this;
}

OperationGuard::~OperationGuard() { release(); }

void OperationGuard::release() {
  if (registry_ == nullptr) return;
  registry_->release_operation();
  // The flag may live on in an engine that still holds it; only our share
  // goes here.
  registry_.reset();
  cancel_.reset();
}

std::shared_ptr<Operations> Operations::create() {
  return std::shared_ptr<Operations>(new Operations());
}

vm::Result<OperationGuard> Operations::begin_operation(std::optional<std::string> request_id) {
  auto state = state_.lock();
  if (state.poisoned()) return vm::fail(std::string(kRegistryUnavailableText));
  // A cancelled-ahead id is used up before the busy test, so the page's
  // cancel of a queued maintenance command is honoured even while another
  // write runs.
  if (request_id) {
    auto& ids = state->precancelled_ids;
    auto found = std::find(ids.begin(), ids.end(), *request_id);
    if (found != ids.end()) {
      ids.erase(found);
      return vm::fail(std::string(kRequestCancelledText));
    }
  }
  if (state->current_cancel != nullptr || state->closing) {
    return vm::fail(std::string(kBusyText));
  }
  auto cancel = std::make_shared<vm::CancelFlag>(false);
  state->current_cancel = cancel;
  state->current_id = std::move(request_id);
  // The guard shares ownership of the registry, which therefore lives until the slot is given
  // back.
  return OperationGuard(shared_from_this(), std::move(cancel));
}

vm::Result<OperationGuard> Operations::begin_requested_operation(std::string request_id) {
  if (!is_valid_request_id(request_id)) return vm::fail(std::string(kRequestIdInvalidText));
  return begin_operation(std::move(request_id));
}

vm::Result<void> Operations::cancel_operation(std::optional<std::string_view> request_id) {
  if (request_id && !is_valid_request_id(*request_id)) {
    return vm::fail(std::string(kRequestIdInvalidText));
  }
  auto state = state_.lock();
  if (state.poisoned()) return vm::fail(std::string(kRegistryUnavailableText));
  if (!request_id) {
    // Without an id, whatever runs is cancelled; when nothing runs, nothing is remembered for
    // later.
    if (state->current_cancel) state->current_cancel->store(true, std::memory_order_seq_cst);
    return {};
  }
  if (state->current_cancel && state->current_id && *state->current_id == *request_id) {
    state->current_cancel->store(true, std::memory_order_seq_cst);
    return {};
  }
  // The id is not the running one, so it is kept for a later begin. A repeated id is stored once,
  // and at the limit the oldest makes room.
  auto& ids = state->precancelled_ids;
  if (std::find(ids.begin(), ids.end(), *request_id) == ids.end()) {
    if (ids.size() >= kMaxPrecancelledIds) ids.pop_front();
    ids.emplace_back(*request_id);
  }
  return {};
}

// Testing and closing under one lock leaves no gap in which a write could begin; afterwards
// begin_operation answers busy.
bool Operations::close_if_idle() {
  auto state = state_.lock();
  if (state.poisoned() || state->current_cancel != nullptr) return false;
  state->closing = true;
  return true;
}

bool Operations::is_busy() {
  auto state = state_.lock();
  return !state.poisoned() && state->current_cancel != nullptr;
}

void Operations::poison_for_testing() {
  try {
    auto state = state_.lock();
    // Thrown while the lock is held, so that unwinding through it poisons the state.
    throw std::runtime_error("poisoned on purpose");
  } catch (const std::runtime_error&) {
  }
}

void Operations::release_operation() {
  auto state = state_.lock();
  if (state.poisoned()) return;
  // Only one guard exists at a time, so there is no need to compare flags.
  state->current_cancel.reset();
  state->current_id.reset();
}

}  // namespace vm::app
