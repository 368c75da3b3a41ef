#pragma once
// The install of a downloaded update and the guard of the main window's
// close.
//
// An install takes the write slot of the operations registry, makes sure no
// other copy of the program runs, publishes "installing" and hands the rest
// to a blocking worker, which tests again, verifies the package once more
// and starts the installer; once it has started, the process ends with exit
// code 0. Any failure returns the state to "ready" or "available" with an
// errorCode and the program keeps running.
//
// The `Updates` lock and the registry's lock are never held at once.
//
// The installer on this build is the package itself, an executable (an ELF
// program, or a script beginning "#!"), written into a new private folder
// and started through that folder, held open since it was made
// (platform::PrivateProgram), as
//   PACKAGE --passive                              after a close
//   PACKAGE --passive --relaunch -- ARG...         from install_update
// where ARG... are the running program's arguments, each its own argument.

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_sink.h"
#include "base/result.h"
#include "install_system.h"
#include "operations.h"
#include "update_state.h"

namespace vm::updater {

// The page's event when a close was refused because a write runs.
inline constexpr std::string_view kOperationCloseBlockedEvent = "operation-close-blocked";

// The installer's arguments (after its path).
inline constexpr std::string_view kInstallerPassiveFlag = "--passive";
inline constexpr std::string_view kInstallerRelaunchFlag = "--relaunch";
// The name of the package's file in its private folder.
inline constexpr std::string_view kInstallerFileName = "usb-velmarine-installer";

// A process with this executable name counts as another copy of the
// program, whatever the running program's own file name is.
inline constexpr std::string_view kSecondExecutableName = "usb-vel-marine.exe";

// Queues a job on the blocking worker pool and returns at once.
using BlockingRunner = std::function<void(std::move_only_function<void()> job)>;

// True when `name` names the program whose own executable file name is
// `own_name`: the same length in bytes and equal when the ASCII letters are
// compared without regard to case (no other character is folded), or, the
// same way, equal to kSecondExecutableName.
bool is_program_name(std::string_view name, std::string_view own_name);

enum class OtherInstance { kNone, kFound };

// Looks for another process of the user that runs this program (by
// is_program_name), leaving out this process. Fails with
// kInstallFailedRefusal when the own executable's file name cannot be
// determined, is empty or is not valid UTF-8, or when the processes cannot
// be listed.
vm::Result<OtherInstance> find_other_instance(const InstallSystem& system);

// True when `package` can be started as an installer here: an ELF program
// or a script beginning "#!".
bool is_installer_program(std::span<const std::byte> package);

// The installer's arguments; see the layout above.
std::vector<std::string> installer_arguments(bool relaunch, std::span<const std::string> program_arguments);

// What an install task takes to the blocking worker.
struct InstallTaskInput {
  std::shared_ptr<Updates> updates;
  vm::EventSink* events = nullptr;
  // A copy of the pending release with its relaunch flag set.
  ReleaseRecord release;
  app::OperationGuard guard;
  UpdatePackage package;
  std::string update_key;
};

// Blocking worker. Tests for another copy again ("installFailed",
// "otherInstance"), verifies the package with the release's signature and
// the key ("verifyFailed"), requires an installer program, then starts it
// with installer_arguments() and ends the process with exit code 0. Returns
// only when something failed: the state then gets installOnExit false and
// the code as errorCode, in phase "ready" (the package stays) or, for
// "verifyFailed", "available" without the package and with downloadedBytes
// 0 and totalBytes null; this is published unless the lock is poisoned.
// The write slot is freed last.
void install_update_task(InstallTaskInput input);

// Starts an install; `relaunch` asks the installer to start the program
// again afterwards. Tests, in this order: a poisoned lock
// (kStateUnavailable); an inactive updater (the record is answered
// unchanged); the write slot (kBusyRefusal, whatever the registry's
// reason); another copy (kInstallFailedRefusal, kOtherInstanceRefusal); a
// poisoned lock again; phase "ready" with a pending release, a package and
// a key (kNotReady). A refusal changes nothing and frees the slot again.
// Otherwise publishes "installing" (errorCode null), queues
// install_update_task on `run_blocking` holding the slot, and answers the
// published record. Main thread.
vm::Result<UpdateState> start_update_install(const std::shared_ptr<Updates>& updates, vm::EventSink& events,
                                             app::Operations& operations, bool relaunch,
                                             const BlockingRunner& run_blocking);

// The command install_update: start_update_install with relaunch true.
vm::Result<UpdateState> install_update(const std::shared_ptr<Updates>& updates, vm::EventSink& events,
                                       app::Operations& operations, const BlockingRunner& run_blocking);

// Asked when the main window is to close and when the host is to exit;
// true prevents it. When install-on-exit is due (an active updater in phase
// "ready" with installOnExit), the close starts the install without a
// relaunch and is prevented: the process ends once the installer runs. A
// refused install is recorded as errorCode "busy" (installOnExit kept, and
// the page gets kOperationCloseBlockedEvent), "otherInstance" or
// "installFailed" (installOnExit cleared), in phase "ready"; the close is
// prevented all the same. Otherwise the registry decides: no write running
// lets the close go on (and refuses every later write); a running one
// prevents it and the page gets kOperationCloseBlockedEvent. A poisoned or
// missing `updates` leaves only the registry's rule, so the window can
// still close when no write runs. Main thread.
bool guard_window_close(const std::shared_ptr<Updates>& updates, vm::EventSink& events, app::Operations& operations,
                        const BlockingRunner& run_blocking);

}  // namespace vm::updater
