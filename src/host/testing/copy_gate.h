#pragma once
// The program's real engines, with the copy held at a progress event (the
// first one, or the first that a test's condition picks) until the test
// lets it go: the window tests look at the operation overlay while a real
// copy runs, however fast the disk is. Test-only.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/event_sink.h"
#include "engines.h"

namespace vm::host::test_support {

class CopyGate {
 public:
  // `stop_at` picks the event (its JSON payload) to wait after; by default
  // the first one.
  explicit CopyGate(std::function<bool(std::string_view payload)> stop_at = {}) : stop_at_(std::move(stop_at)) {}

  // True once a copy has sent the event it stops at and waits (main thread).
  bool reached() {
    std::lock_guard lock(mutex_);
    return reached_;
  }
  // Lets the waiting copy, and every later one, go on.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Called on the copy's worker after each event: the one it stops at
  // blocks until release().
  void pass(std::string_view payload) {
    std::unique_lock lock(mutex_);
    if (released_ || (stop_at_ && !stop_at_(payload))) return;
    reached_ = true;
    changed_.wait(lock, [this] { return released_; });
  }

 private:
  std::function<bool(std::string_view payload)> stop_at_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool released_ = false;
};

// Forwards every event, then passes the gate.
class GatedSink final : public vm::EventSink {
 public:
  GatedSink(vm::EventSink& inner, CopyGate& gate) : inner_(inner), gate_(gate) {}
  bool emit(std::string_view name, std::string json_payload) override {
    const std::string payload = json_payload;
    bool delivered = inner_.emit(name, std::move(json_payload));
    gate_.pass(payload);
    return delivered;
  }

 private:
  vm::EventSink& inner_;
  CopyGate& gate_;
};

// `engines` with every copy of prepare_usb going through `gate`.
inline app::Engines gate_copies(app::Engines engines, std::shared_ptr<CopyGate> gate) {
  engines.read_prepare_request = [read = std::move(engines.read_prepare_request),
                                  gate](const vm::Json& request) -> vm::Result<app::CopyRun> {
    auto run = read(request);
    if (!run) return vm::fail(std::move(run).error());
    return app::CopyRun([run = std::move(*run), gate](const vm::CancelFlag& cancel, vm::EventSink& events) mutable {
      GatedSink sink(events, *gate);
      return run(cancel, sink);
    });
  };
  return engines;
}

}  // namespace vm::host::test_support
