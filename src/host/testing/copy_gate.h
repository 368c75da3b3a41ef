#pragma once
// The program's real engines, with the copy held at its first progress
// event until the test lets it go: the window tests look at the operation
// overlay while a real copy runs, however fast the disk is. Test-only.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/event_sink.h"
#include "engines.h"

namespace vm::host::test_support {

class CopyGate {
 public:
  // True once a copy has sent its first event and waits (main thread).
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
  // Called on the copy's worker after each event: the first one blocks
  // until release().
  void pass() {
    std::unique_lock lock(mutex_);
    reached_ = true;
    changed_.wait(lock, [this] { return released_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool released_ = false;
};

// Forwards every event, then stops at the gate.
class GatedSink final : public vm::EventSink {
 public:
  GatedSink(vm::EventSink& inner, CopyGate& gate) : inner_(inner), gate_(gate) {}
  bool emit(std::string_view name, std::string json_payload) override {
    bool delivered = inner_.emit(name, std::move(json_payload));
    gate_.pass();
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
