/*
 * Lets one thread wait, up to a limit, for another to report or go away. Both ends share one
 * State, and destroying the sender closes it and wakes the waiter.
 */
#include "shown_signal.h"

#include <condition_variable>
#include <mutex>

namespace vm::splash {

struct ShownSender::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool sent = false;
  bool closed = false;
};

std::pair<ShownSender, ShownReceiver> make_shown_channel() {
  auto state = std::make_shared<ShownSender::State>();
  return {ShownSender(state), ShownReceiver(state)};
}

ShownSender& ShownSender::operator=(ShownSender&& other) noexcept {
  if (this != &other) {
    // Closed first, or a receiver of the old channel would wait out its limit.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

ShownSender::~ShownSender() { close(); }

void ShownSender::send() {
  // Null once moved from.
  if (state_ == nullptr) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sent = true;
  }
  state_->changed.notify_all();
}

void ShownSender::close() {
  if (state_ == nullptr) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->changed.notify_all();
  state_.reset();
}

bool ShownReceiver::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, limit, [this] { return state_->sent || state_->closed; });
  // A message followed by a close still counts as true.
  return state_->sent;
}

}  // namespace vm::splash
