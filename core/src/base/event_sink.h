#pragma once
// The application handle as the engines see it: a way to broadcast one named
// event with a JSON payload to every listener of the page. Senders ignore
// failures; a page that does not listen simply misses the event.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vm {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Delivers `name` with `json_payload` (a complete JSON value). Returns
  // false when the host refused or could not deliver it. Callable from any
  // thread; the implementation guards its own state.
  virtual bool emit(std::string_view name, std::string json_payload) = 0;
};

// A sink that drops every event (for callers that have no page).
class NullEventSink final : public EventSink {
 public:
  bool emit(std::string_view, std::string) override { return true; }
};

// A sink that records every event, for tests.
class RecordingEventSink final : public EventSink {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };
  bool emit(std::string_view name, std::string json_payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), std::move(json_payload)});
    return accept_;
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Makes later emits report failure (the event is still recorded).
  void set_accept(bool accept) {
    std::lock_guard lock(mutex_);
    accept_ = accept;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  bool accept_ = true;
};

}  // namespace vm
