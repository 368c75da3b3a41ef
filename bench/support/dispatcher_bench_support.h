#pragma once
// What the benchmarks of the dispatcher share: the dispatcher with the
// states the program registers at start and no window, and the wait for the
// reply of the command sent to it.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "app_state.h"
#include "dispatcher.h"
#include "engines.h"
#include "operations.h"
#include "outbound_queue.h"
#include "pending_maintenance.h"

namespace vm::bench {

class NoWindow final : public vm::app::WindowControl {
 public:
  bool has_main() override { return false; }
  vm::Result<void> show_main() override { return vm::fail("no window"); }
  vm::Result<void> unminimize_main() override { return vm::fail("no window"); }
  vm::Result<void> focus_main() override { return vm::fail("no window"); }
};

class BenchDispatcher {
 public:
  explicit BenchDispatcher(vm::app::Engines engines) {
    state_.register_startup(std::make_shared<vm::app::Startup>());
    state_.register_operations(vm::app::Operations::create());
    state_.register_pending_maintenance(std::make_shared<vm::app::PendingMaintenance>());
    outbound_.set_wakeup([this] {
      std::lock_guard lock(mutex_);
      rung_ = true;
      changed_.notify_all();
    });
    dispatcher_ = std::make_unique<vm::app::Dispatcher>(state_, window_, outbound_, std::move(engines));
  }

  vm::app::Dispatcher& dispatcher() { return *dispatcher_; }

  // Waits until a reply has been queued and returns it; events queued
  // meanwhile are dropped.
  vm::app::Outbound wait_reply() {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return rung_; });
        rung_ = false;
      }
      for (vm::app::Outbound& item : outbound_.drain()) {
        if (item.kind == vm::app::Outbound::Kind::kReply) return std::move(item);
      }
    }
  }

 private:
  vm::app::AppState state_;
  vm::app::OutboundQueue outbound_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool rung_ = false;
  NoWindow window_;
  // Last: it is destroyed first, once its tasks have ended.
  std::unique_ptr<vm::app::Dispatcher> dispatcher_;
};

}  // namespace vm::bench
