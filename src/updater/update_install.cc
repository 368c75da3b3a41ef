#include "update_install.h"

#include <utility>

#include "base/unicode.h"
#include "minisign.h"

namespace vm::updater {
namespace {

constexpr std::string_view kElfMagic = "\x7f" "ELF";
constexpr std::string_view kScriptMagic = "#!";

std::string_view file_name_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool starts_with(std::span<const std::byte> bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() &&
         std::string_view(reinterpret_cast<const char*>(bytes.data()), prefix.size()) == prefix;
}

// The failure code of an install that did not end the process.
UpdateErrorCode run_installer(const InstallTaskInput& input) {
  const InstallSystem& system = input.updates->context().install;
  auto other = find_other_instance(system);
  if (!other) return UpdateErrorCode::kInstallFailed;
  if (*other == OtherInstance::kFound) return UpdateErrorCode::kOtherInstance;
  if (!verify_update_package(*input.package, input.release.signature, input.update_key)) {
    return UpdateErrorCode::kVerifyFailed;
  }
  if (!is_installer_program(*input.package)) return UpdateErrorCode::kInstallFailed;
  // The before-exit hook does nothing: the host's own clean-up does not run
  // when the installer takes over.
  const std::vector<std::string> arguments = installer_arguments(input.release.relaunch, system.program_arguments());
  if (!system.start_program(*input.package, kInstallerFileName, arguments)) return UpdateErrorCode::kInstallFailed;
  // Other threads and the main loop still run: the end must not run static
  // destructors under them.
  system.end_process(0);
  return UpdateErrorCode::kInstallFailed;
}

void record_install_failure(Updates& updates, vm::EventSink& events, UpdateErrorCode code) {
  auto data = updates.lock();
  if (data.poisoned()) return;
  UpdateState& state = data->state;
  state.install_on_exit = false;
  UpdatePhase phase = UpdatePhase::kReady;
  if (code == UpdateErrorCode::kVerifyFailed) {
    // The held package is no good: it has to be downloaded again.
    data->package.reset();
    state.downloaded_bytes = 0;
    state.total_bytes.reset();
    phase = UpdatePhase::kAvailable;
  }
  set_update_phase(state, phase, code, events);
}

vm::Result<UpdateState> refuse(std::string_view code) { return vm::fail(std::string(code)); }

}  // namespace

bool is_program_name(std::string_view name, std::string_view own_name) {
  return vm::ascii_iequals(name, own_name) || vm::ascii_iequals(name, kSecondExecutableName);
}

vm::Result<OtherInstance> find_other_instance(const InstallSystem& system) {
  auto own_path = system.own_executable_path();
  if (!own_path) return vm::fail(std::string(kInstallFailedRefusal));
  const std::string_view own_name = file_name_of(*own_path);
  if (own_name.empty() || !vm::is_valid_utf8(own_name)) return vm::fail(std::string(kInstallFailedRefusal));
  const std::uint32_t own_pid = system.current_process_id();
  auto processes = system.list_processes();
  if (!processes) return vm::fail(std::string(kInstallFailedRefusal));
  for (const platform::ProcessInfo& process : *processes) {
    if (process.pid == own_pid) continue;
    if (is_program_name(process.executable_name, own_name)) return OtherInstance::kFound;
  }
  return OtherInstance::kNone;
}

bool is_installer_program(std::span<const std::byte> package) {
  return starts_with(package, kElfMagic) || starts_with(package, kScriptMagic);
}

std::vector<std::string> installer_arguments(bool relaunch, std::span<const std::string> program_arguments) {
  std::vector<std::string> arguments = {std::string(kInstallerPassiveFlag)};
  if (!relaunch) return arguments;
  arguments.emplace_back(kInstallerRelaunchFlag);
  // The end of the installer's own options: what follows is the program's.
  arguments.emplace_back("--");
  arguments.insert(arguments.end(), program_arguments.begin(), program_arguments.end());
  return arguments;
}

void install_update_task(InstallTaskInput input) {
  UpdateErrorCode code = UpdateErrorCode::kInstallFailed;
  try {
    code = run_installer(input);
  } catch (...) {
    // Nothing may leave a worker; the install simply failed.
  }
  try {
    record_install_failure(*input.updates, *input.events, code);
  } catch (...) {
  }
  // The slot is free only once the failure has been recorded, so a close in
  // between is still refused.
  input.guard.release();
}

vm::Result<UpdateState> start_update_install(const std::shared_ptr<Updates>& updates, vm::EventSink& events,
                                             app::Operations& operations, bool relaunch,
                                             const BlockingRunner& run_blocking) {
  {
    auto data = updates->lock();
    if (data.poisoned()) return refuse(kStateUnavailable);
    if (!is_active(*data)) return data->state;
  }
  // The registry's lock is taken without the `Updates` lock.
  auto guard = operations.begin_operation();
  if (!guard) return refuse(kBusyRefusal);
  // From here on every refusal frees the slot again (the guard's end).
  auto other = find_other_instance(updates->context().install);
  if (!other) return refuse(kInstallFailedRefusal);
  if (*other == OtherInstance::kFound) return refuse(kOtherInstanceRefusal);

  std::optional<InstallTaskInput> input;
  UpdateState published;
  {
    auto data = updates->lock();
    if (data.poisoned()) return refuse(kStateUnavailable);
    // The phase may have changed since the first look: only this one counts.
    UpdateState& state = data->state;
    if (state.phase != UpdatePhase::kReady || state.channel != UpdateChannel::kDirect || !data->pending_update ||
        data->package == nullptr || !data->update_key) {
      return refuse(kNotReady);
    }
    input.emplace(updates, &events, *data->pending_update, std::move(*guard), data->package, *data->update_key);
    input->release.relaunch = relaunch;
    published = set_update_phase(state, UpdatePhase::kInstalling, std::nullopt, events);
  }
  try {
    run_blocking([input = std::move(*input)]() mutable { install_update_task(std::move(input)); });
  } catch (...) {
    // The job never ran, and its slot went with it.
    record_install_failure(*updates, events, UpdateErrorCode::kInstallFailed);
  }
  return published;
}

vm::Result<UpdateState> install_update(const std::shared_ptr<Updates>& updates, vm::EventSink& events,
                                       app::Operations& operations, const BlockingRunner& run_blocking) {
  return start_update_install(updates, events, operations, true, run_blocking);
}

bool guard_window_close(const std::shared_ptr<Updates>& updates, vm::EventSink& events, app::Operations& operations,
                        const BlockingRunner& run_blocking) {
  bool install_due = false;
  if (updates != nullptr) {
    auto data = updates->lock();
    // A poisoned state cannot tell whether an install is due. It must not
    // keep the window open for good: the write slot alone decides then.
    if (!data.poisoned()) {
      const UpdateState& state = data->state;
      install_due = is_active(*data) && state.install_on_exit && state.phase == UpdatePhase::kReady;
    }
  }
  if (install_due) {
    // Started: the window stays until the installer ends the process, or
    // until the task records why it could not.
    auto started = start_update_install(updates, events, operations, false, run_blocking);
    if (started) return true;
    UpdateErrorCode reason = UpdateErrorCode::kInstallFailed;
    if (started.error().message == kOtherInstanceRefusal) reason = UpdateErrorCode::kOtherInstance;
    if (started.error().message == kBusyRefusal) reason = UpdateErrorCode::kBusy;
    {
      auto data = updates->lock();
      if (!data.poisoned()) {
        // After a write has ended the next close installs; any other
        // refusal gives up installing on exit.
        if (reason != UpdateErrorCode::kBusy) data->state.install_on_exit = false;
        set_update_phase(data->state, UpdatePhase::kReady, reason, events);
      }
    }
    if (reason == UpdateErrorCode::kBusy) (void)events.emit(kOperationCloseBlockedEvent, "null");
    return true;
  }
  if (operations.close_if_idle()) return false;
  (void)events.emit(kOperationCloseBlockedEvent, "null");
  return true;
}

}  // namespace vm::updater
