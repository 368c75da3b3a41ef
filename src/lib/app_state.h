#pragma once
// The shared state that the start function registers and the command
// handlers look up: `Startup`, `Operations`, `PendingMaintenance` and
// `Updates`, in that order of registration. The first three are registered
// before the event loop starts; `Updates` by the updater's initialisation.
// A state that was never registered is null, and a command that needs it is
// answered with state_not_registered_error().

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "operations.h"

namespace vm::updater {
class Updates;
}  // namespace vm::updater

namespace vm::app {

// Defined by their own modules (maintenance command handlers, updater).
class PendingMaintenance;
using updater::Updates;

// The interface-ready flag: one atomic byte, false at creation; once set it
// is never reset. Set by frontend_ready after the main window is shown (and
// by the start function when the host cannot be built); read by the splash
// thread. Relaxed loads and stores: nothing else is published through it.
class Startup {
 public:
  void set_ready() { ready_.store(true, std::memory_order_relaxed); }
  bool is_ready() const { return ready_.load(std::memory_order_relaxed); }
  // The byte itself, for code that polls its address (the splash window).
  const std::atomic<bool>* flag() const { return &ready_; }

 private:
  std::atomic<bool> ready_{false};
};

// The registered states. Registration and lookup may happen on any thread;
// a lookup returns a new shared handle, or null when nothing was registered.
class AppState {
 public:
  void register_startup(std::shared_ptr<Startup> startup);
  void register_operations(std::shared_ptr<Operations> operations);
  void register_pending_maintenance(std::shared_ptr<PendingMaintenance> pending);
  void register_updates(std::shared_ptr<Updates> updates);

  std::shared_ptr<Startup> startup() const;
  std::shared_ptr<Operations> operations() const;
  std::shared_ptr<PendingMaintenance> pending_maintenance() const;
  std::shared_ptr<Updates> updates() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Startup> startup_;
  std::shared_ptr<Operations> operations_;
  std::shared_ptr<PendingMaintenance> pending_maintenance_;
  std::shared_ptr<Updates> updates_;
};

// The host's reply for a command whose state is missing; `key` is the name
// under which the handler receives the state ("state", "startup", ...).
std::string state_not_registered_error(std::string_view key, std::string_view command);

}  // namespace vm::app
