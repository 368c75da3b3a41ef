/*
 * Carries a rename plan from a preview to the apply that uses it, and runs the blocking part of
 * each maintenance command. A preview clears the shared slot, plans without the lock, then locks
 * again to store the plan under a new token. An apply moves the plan out under the lock and works
 * on files after releasing it. The JSON reader for the preview's argument turns bad input into
 * error texts.
 */
#include "pending_maintenance.h"

#include <fmt/format.h>

#include <stdexcept>

#include "command_args.h"
#include "maintenance/errors.h"
#include "maintenance/restore.h"

namespace vm::app {
namespace {

using maintenance::Code;
using maintenance::maintenance_error;

vm::Error state_unavailable() { return maintenance_error(Code::kStateUnavailable); }

// Used for both the key comparison and the error texts, so the two cannot drift apart.
constexpr std::string_view kSourceRootKey = "sourceRoot";
constexpr std::string_view kTrackPathsKey = "trackPaths";

// Drops the pending plan, whatever it was.
vm::Result<void> drop_pending_plan(PendingMaintenance& pending) {
  // The guard lives until the return, so the poison check and the reset happen under one hold of
  // the lock.
  auto state = pending.lock();
  if (state.poisoned()) return vm::fail(state_unavailable());
  state->pending_plan.reset();
  return {};
}

// Returns the bare unexpected value, not a Result, so it converts to a failure of whichever Result
// type the caller returns.
std::unexpected<vm::Error> invalid_type(const vm::Json& found, std::string_view expected) {
  return vm::fail(fmt::format("invalid type: {}, expected {}", describe_json_value(found), expected));
}

}  // namespace

void PendingMaintenance::poison_for_testing() {
  try {
    // Declared inside the try, so the exception destroys the guard while unwinding; a guard
    // outside it would be released normally after the catch.
    auto state = state_.lock();
    throw std::runtime_error("poisoned on purpose");
  } catch (const std::runtime_error&) {
  }
}

std::string store_pending_plan(PendingMaintenance::State& state, maintenance::MaintenancePlan plan) {
  // Dropping a plan does not turn the counter back, so a dropped token cannot match a later plan:
  // in process 4120, "4120-1" is followed by "4120-2" even if the first plan is gone.
  ++state.preview_counter;
  std::string token = fmt::format("{}-{}", platform::current_process_id(), state.preview_counter);
  state.pending_plan.emplace(token, std::move(plan));
  return token;
}

// Stops at the first member it refuses, so a wrong type or an unknown key is reported ahead of a
// missing field.
vm::Result<maintenance::MaintenanceRequest> read_maintenance_request(const vm::Json& value) {
  if (!value.is_object()) return invalid_type(value, "struct MaintenanceRequest");
  maintenance::MaintenanceRequest request;
  bool has_root = false;
  bool has_tracks = false;
  for (const auto& [key, member] : value.items()) {
    if (key == kSourceRootKey) {
      if (!member.is_string()) return invalid_type(member, "a string");
      request.source_root = member.get<std::string>();
      has_root = true;
    } else if (key == kTrackPathsKey) {
      if (!member.is_array()) return invalid_type(member, "a sequence");
      request.track_paths.reserve(member.size());
      for (const vm::Json& path : member) {
        if (!path.is_string()) return invalid_type(path, "a string");
        request.track_paths.push_back(path.get<std::string>());
      }
      has_tracks = true;
    } else {
      return vm::fail(fmt::format("unknown field `{}`, expected `{}` or `{}`", key, kSourceRootKey, kTrackPathsKey));
    }
  }
  // Flags, not emptiness, tell an absent field from an empty one: an empty trackPaths array passes
  // here. For `{}` only sourceRoot is reported.
  if (!has_root) return vm::fail(fmt::format("missing field `{}`", kSourceRootKey));
  if (!has_tracks) return vm::fail(fmt::format("missing field `{}`", kTrackPathsKey));
  return request;
}

vm::Result<maintenance::MaintenancePreview> preview_maintenance_task(const MaintenanceServices& services,
                                                                     maintenance::MaintenanceRequest request,
                                                                     const vm::CancelFlag& cancel,
                                                                     PendingMaintenance& pending,
                                                                     vm::EventSink& events) {
  // An earlier preview's token stops working now, whatever this one does.
  VM_TRY_VOID(drop_pending_plan(pending));
  maintenance::IdentityReader ids(services.fs, services.volumes);
  auto plan = maintenance::preview_rename_plan(ids, services.clock, request, cancel, events);
  if (!plan) return vm::fail(plan.error());
  // Must be built before the plan is moved into the state below.
  maintenance::MaintenancePreview preview = maintenance::build_preview(*plan);
  // Planning ran unlocked, so the lock may have been poisoned since the first check.
  auto state = pending.lock();
  if (state.poisoned()) return vm::fail(state_unavailable());
  preview.token = store_pending_plan(*state, std::move(*plan));
  return preview;
}

vm::Result<maintenance::MaintenanceResult> apply_maintenance_task(const MaintenanceServices& services,
                                                                  std::string token, const vm::CancelFlag& cancel,
                                                                  PendingMaintenance& pending,
                                                                  vm::EventSink& events) {
  // Declared outside the block so that the plan outlives the lock.
  std::optional<maintenance::MaintenancePlan> plan;
  {
    auto state = pending.lock();
    if (state.poisoned()) return vm::fail(state_unavailable());
    // The empty test comes first because reading through an empty optional is undefined.
    if (!state->pending_plan || state->pending_plan->first != token) {
      return vm::fail(maintenance_error(Code::kStalePlanCommand));
    }
    // Taken whatever the apply does: after a failure the page previews again.
    plan = std::move(state->pending_plan->second);
    // Moving the plan out leaves the optional engaged, so without this reset the same token would
    // match again and apply a moved-from plan.
    state->pending_plan.reset();
  }
  maintenance::IdentityReader ids(services.fs, services.volumes);
  return maintenance::apply_rename_plan(ids, std::move(*plan), cancel, events);
}

// A poisoned state ends this before any file is touched.
vm::Result<maintenance::MaintenanceResult> restore_maintenance_task(const MaintenanceServices& services,
                                                                    std::string source_root,
                                                                    const vm::CancelFlag& cancel,
                                                                    PendingMaintenance& pending,
                                                                    vm::EventSink& events) {
  // A plan made before the restore would rename files the restore moves.
  VM_TRY_VOID(drop_pending_plan(pending));
  maintenance::IdentityReader ids(services.fs, services.volumes);
  return maintenance::restore_renames(ids, source_root, cancel, events);
}

// Takes no pending state, so it works even when that is poisoned.
vm::Result<maintenance::MaintenanceStatus> get_maintenance_status_task(const MaintenanceServices& services,
                                                                       std::string source_root) {
  maintenance::IdentityReader ids(services.fs, services.volumes);
  return maintenance::maintenance_status(ids, source_root);
}

}  // namespace vm::app
