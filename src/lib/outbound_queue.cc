/*
 * Sends replies and events through one push, which appends under the mutex and then calls the
 * wakeup, while drain takes the whole batch in one exchange. After close an item is dropped; emit
 * reports that, push_reply does not.
 */
#include "outbound_queue.h"

#include <utility>

#include "base/json.h"

namespace vm::app {

void OutboundQueue::push_reply(std::uint64_t reply_id, bool ok, std::string json) {
  Outbound item;
  item.kind = Outbound::Kind::kReply;
  item.reply_id = reply_id;
  item.ok = ok;
  item.json = std::move(json);
  push(std::move(item));
}

void OutboundQueue::push_error(std::uint64_t reply_id, std::string_view text) {
  push_reply(reply_id, false, vm::json_quote(text));
}

bool OutboundQueue::emit(std::string_view name, std::string json) {
  Outbound item;
  item.kind = Outbound::Kind::kEvent;
  item.name = std::string(name);
  item.json = std::move(json);
  return push(std::move(item));
}

std::vector<Outbound> OutboundQueue::drain() {
  std::lock_guard lock(mutex_);
  return std::exchange(items_, {});
}

void OutboundQueue::set_wakeup(std::function<void()> wakeup) {
  std::lock_guard lock(mutex_);
  wakeup_ = std::move(wakeup);
}

void OutboundQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

bool OutboundQueue::push(Outbound item) {
  std::function<void()> wakeup;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    items_.push_back(std::move(item));
    // Copied under the lock, so a set_wakeup on another thread cannot replace the function during
    // the call. A wakeup just replaced may therefore still run once more.
    wakeup = wakeup_;
  }
  // Outside the lock: the wakeup may drain at once on this thread.
  if (wakeup) wakeup();
  return true;
}

}  // namespace vm::app
