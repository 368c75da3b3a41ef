#pragma once
// The one road from native code to the page: command replies and events
// wait here, in the order they were pushed, until the host's main thread
// drains them. Any thread may push; a push never waits for the main thread,
// it only calls the wakeup, which the host uses to post a drain onto its
// main loop.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_sink.h"

namespace vm::app {

struct Outbound {
  enum class Kind { kReply, kEvent };
  Kind kind = Kind::kReply;
  // Replies: the id the host gave the command in Dispatcher::dispatch.
  std::uint64_t reply_id = 0;
  // Replies: true for a result, false for an error.
  bool ok = false;
  // Events: the event name ("prepare-progress").
  std::string name;
  // Always one complete JSON value: a reply's record or "null"; for a failed
  // reply the error text as a JSON string; an event's payload.
  std::string json;
};

class OutboundQueue final : public vm::EventSink {
 public:
  // Queues one command reply. `json` as described at Outbound::json.
  void push_reply(std::uint64_t reply_id, bool ok, std::string json);
  // Queues a failed reply whose error is `text` (quoted here).
  void push_error(std::uint64_t reply_id, std::string_view text);
  // Queues an event for every listener of the page. False once the queue is
  // closed (the host no longer runs); the event is then dropped.
  bool emit(std::string_view name, std::string json) override;

  // Everything queued so far, oldest first; the queue is empty afterwards.
  // Normally called on the host's main thread, but safe on any.
  std::vector<Outbound> drain();

  // Called (outside the queue's lock) after every push, on the pushing
  // thread. Replacing it is safe at any time.
  void set_wakeup(std::function<void()> wakeup);

  // Stops accepting: later pushes are dropped and emit answers false. For
  // the end of the host's life.
  void close();

 private:
  // False when closed.
  bool push(Outbound item);

  std::mutex mutex_;
  std::vector<Outbound> items_;
  std::function<void()> wakeup_;
  bool closed_ = false;
};

}  // namespace vm::app
