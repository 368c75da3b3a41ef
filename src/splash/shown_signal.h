#pragma once
// The window-shown signal: a channel of at most one empty message from the
// splash thread (the only sender) to the start function (the only
// receiver). The channel closes when the sender is dropped, on every way out
// of the splash thread, so a receiver never waits for a window that will not
// come. Either side may be dropped first; a message nobody waits for is lost
// without harm.

#include <chrono>
#include <memory>
#include <utility>

namespace vm::splash {

class ShownSender;
class ShownReceiver;

// A new channel's two ends.
std::pair<ShownSender, ShownReceiver> make_shown_channel();

class ShownSender {
 public:
  ShownSender(ShownSender&&) noexcept = default;
  ShownSender& operator=(ShownSender&&) noexcept;
  ~ShownSender();

  // Sends the message; safe from any thread, at most once has an effect.
  void send();

 private:
  friend std::pair<ShownSender, ShownReceiver> make_shown_channel();
  friend class ShownReceiver;
  struct State;
  explicit ShownSender(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void close();
  std::shared_ptr<State> state_;
};

class ShownReceiver {
 public:
  // Waits until the message arrives (true), the channel closes without one
  // or `limit` has passed (false).
  bool wait_for(std::chrono::milliseconds limit);

 private:
  friend std::pair<ShownSender, ShownReceiver> make_shown_channel();
  explicit ShownReceiver(std::shared_ptr<ShownSender::State> state) : state_(std::move(state)) {}
  std::shared_ptr<ShownSender::State> state_;
};

}  // namespace vm::splash
