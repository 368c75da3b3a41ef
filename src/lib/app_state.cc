/*
 * Keeps four shared handles behind one mutex: registering replaces the handle held so far, and a
 * lookup copies it out under the same lock. The mutex covers the handles only, not the objects
 * they point to.
 */
#include "app_state.h"

#include <fmt/format.h>

namespace vm::app {

void AppState::register_startup(std::shared_ptr<Startup> startup) {
  std::lock_guard lock(mutex_);
  startup_ = std::move(startup);
}

void AppState::register_operations(std::shared_ptr<Operations> operations) {
  std::lock_guard lock(mutex_);
  operations_ = std::move(operations);
}

void AppState::register_pending_maintenance(std::shared_ptr<PendingMaintenance> pending) {
  std::lock_guard lock(mutex_);
  pending_maintenance_ = std::move(pending);
}

void AppState::register_updates(std::shared_ptr<Updates> updates) {
  std::lock_guard lock(mutex_);
  updates_ = std::move(updates);
}

std::shared_ptr<Startup> AppState::startup() const {
  // The copy is made before the lock is released, so the caller's object stays alive even if
  // another one is registered meanwhile.
  std::lock_guard lock(mutex_);
  return startup_;
}

std::shared_ptr<Operations> AppState::operations() const {
  std::lock_guard lock(mutex_);
  return operations_;
}

std::shared_ptr<PendingMaintenance> AppState::pending_maintenance() const {
  std::lock_guard lock(mutex_);
  return pending_maintenance_;
}

std::shared_ptr<Updates> AppState::updates() const {
  std::lock_guard lock(mutex_);
  return updates_;
}

std::string state_not_registered_error(std::string_view key, std::string_view command) {
  // For key "state" and command "skip_update": "state not registered for key `state` of command
  // `skip_update`".
  return fmt::format("state not registered for key `{}` of command `{}`", key, command);
}

}  // namespace vm::app
