/*
 * Tests install_update, find_other_instance and guard_window_close against an updater whose
 * package is signed with a test key. The shared fixture builds that updater, substitutes recorders
 * for the system calls and queues the install task, so a test can change the surroundings between
 * the accepted start and the task itself. The tables then pin down which refusal wins, what a
 * failed task leaves in the record, and when a closing window is held open. In every group the
 * write slot, the update record and the emitted events are checked together. Two tests leave the
 * fakes: one searches the real process list, the other really starts a signed script.
 */
#include "update_install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/json.h"
#include "minisign.h"
#include "platform/testing/temp_dir.h"
#include "updater_test_support.h"

// posix_spawn takes the environment explicitly, and POSIX leaves the declaration of this variable
// to the program.
extern char** environ;

namespace vm::updater {
namespace {

using platform::test_support::TempDir;
using test_support::poison;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A valid script of a few bytes that serves both as held package and as signed content. The
// NotAProgram case below shows that signed bytes alone are not enough to be started.
constexpr std::string_view kInstaller = "#!/bin/sh\nexit 0\n";
// The id the fake system reports as its own. Entries of processes_ with this id must not count as
// another copy, whatever their name.
constexpr std::uint32_t kOwnPid = 100;

// Made once and shared by every test in the process, so the public key given to the updater and
// the signatures come from the same pair.
const test_support::MinisignTestKey& key() {
  static const auto made = test_support::make_minisign_test_key();
  return made;
}

// Copies the bytes into a shared constant vector, so the view passed in may end before the package
// does.
UpdatePackage package_of(std::string_view bytes) {
  const auto view = std::as_bytes(std::span(bytes.data(), bytes.size()));
  return std::make_shared<const std::vector<std::byte>>(view.begin(), view.end());
}

// Keeps the order of emission, which the close tests compare exactly, and drops the payloads.
std::vector<std::string> event_names(const vm::RecordingEventSink& events) {
  std::vector<std::string> names;
  for (const auto& event : events.events()) names.push_back(event.name);
  return names;
}

// An active updater with a signed package, a fake system around it and a
// queue in place of the blocking pool, so that each test decides when the
// install task runs.
class UpdateInstall : public ::testing::Test {
 protected:
  // An updater in `phase` whose held package is `bytes`, signed (the
  // release's signature) over `signed_bytes`.
  std::shared_ptr<Updates> updates_in(UpdatePhase phase, std::string_view bytes = kInstaller,
                                      std::string_view signed_bytes = kInstaller) {
    // Signing other bytes than those held gives a package that fails verification in the install
    // task. The returned updater calls back into this fixture through its context, so it must not
    // be used after the fixture is gone.
    UpdatesData data;
    data.state.current_version = "0.7.5";
    data.state.phase = phase;
    data.state.version = "1.0.0";
    // Both counts equal the package size, as after a complete download, so a failed verification
    // has something to reset.
    data.state.downloaded_bytes = bytes.size();
    data.state.total_bytes = bytes.size();
    // Without a key is_active answers false and the updater counts as inactive.
    data.update_key = key().pubkey;
    data.pending_update = ReleaseRecord{"1.0.0", std::nullopt, "https://example.test/installer",
                                        test_support::release_signature(key(), signed_bytes),
                                        std::chrono::seconds(1800), false};
    // Only "ready" comes with a package; a test that needs "ready" without one removes it
    // afterwards.
    if (phase == UpdatePhase::kReady) data.package = package_of(bytes);
    UpdaterContext context;
    context.install = fake_system();
    return std::make_shared<Updates>(std::move(data), std::move(context));
  }

  // The lambdas read the fixture's fields when they are called, so a change made after updates_in
  // still reaches the install task. real_start_ is the exception: it is read here, once, and must
  // be set before the updater is made.
  InstallSystem fake_system() {
    InstallSystem system;
    system.own_executable_path = [this]() -> vm::Result<std::string> {
      // The system's own error text; the tests expect it to be replaced by the code
      // "installFailed".
      if (!own_path_) return vm::fail("No such file or directory (os error 2)");
      return *own_path_;
    };
    system.current_process_id = [] { return kOwnPid; };
    system.list_processes = [this]() -> vm::Result<std::vector<platform::ProcessInfo>> {
      if (processes_unreadable_) return vm::fail("Permission denied (os error 13)");
      return processes_;
    };
    system.program_arguments = [this] { return program_arguments_; };
    // The platform's own start and end stay.
    if (real_start_) return system;
    system.start_program = [this](std::span<const std::byte> contents, std::string_view name,
                                  std::span<const std::string> arguments) -> vm::Result<std::string> {
      // Recorded before the failure is decided, so a start that fails still counts as one attempt.
      // The span and the views are copied because they need not outlive the call.
      started_.push_back({std::string(reinterpret_cast<const char*>(contents.data()), contents.size()),
                          std::string(name), std::vector<std::string>(arguments.begin(), arguments.end())});
      if (start_fails_) return vm::fail("Exec format error (os error 8)");
      // A made-up path; nothing is written to disk.
      return "/tmp/usb-velmarine-run-x/" + std::string(name);
    };
    // Unlike a real end of the process this returns, so the code after the call runs too.
    system.end_process = [this](int code) { ends_.push_back(code); };
    return system;
  }

  // Stores the job instead of running it, which leaves the updater in "installing" with the slot
  // held until run_jobs.
  BlockingRunner runner() {
    return [this](std::move_only_function<void()> job) { jobs_.push_back(std::move(job)); };
  }
  // The queue is moved out first, so a job that queues another one does not change the vector
  // being walked; the new job waits for the next call. The clear gives the moved-from vector a
  // known state.
  void run_jobs() {
    auto jobs = std::move(jobs_);
    jobs_.clear();
    for (auto& job : jobs) job();
  }

  vm::Result<UpdateState> install(const std::shared_ptr<Updates>& updates) {
    return install_update(updates, events_, *operations_, runner());
  }
  // True means that the close is prevented and the window stays open.
  bool guard(const std::shared_ptr<Updates>& updates) {
    return guard_window_close(updates, events_, *operations_, runner());
  }
  // Holds the write slot as a running copy would.
  app::OperationGuard start_a_write() { return operations_->begin_operation().value(); }

  // One call of start_program, held as owned copies.
  struct Started {
    std::string contents;
    std::string name;
    std::vector<std::string> arguments;
  };

  // When empty, the lookup of the program's own path fails.
  std::optional<std::string> own_path_ = "/opt/usb-velmarine/usb-velmarine";
  // The second entry is this program under its own id, so the default list also checks that it
  // does not find itself.
  std::vector<platform::ProcessInfo> processes_ = {{1, "systemd"}, {kOwnPid, "usb-velmarine"}, {300, "bash"}};
  bool processes_unreadable_ = false;
  // Quotes and spaces in one argument reveal any step that joins the arguments into a command line
  // and splits them again.
  std::vector<std::string> program_arguments_ = {"--lang", "a \"quoted\" value with spaces"};
  bool start_fails_ = false;
  bool real_start_ = false;
  std::vector<Started> started_;
  // Exit codes passed to the fake end, in order.
  std::vector<int> ends_;
  std::vector<std::move_only_function<void()>> jobs_;
  std::shared_ptr<app::Operations> operations_ = app::Operations::create();
  vm::RecordingEventSink events_;
};

// ---- the order of start_update_install's tests ------------------------

struct RefusalCase {
  // Also the suffix of the test's name, so it must be unique in its table and hold only letters,
  // digits and underscores.
  const char* label;
  UpdatePhase phase;
  // Prepares the refusal; answers the write guard when it holds one.
  std::function<std::optional<app::OperationGuard>(UpdateInstall&, Updates&)> arrange;
  // The refusal code; nullopt for the unchanged record.
  std::optional<std::string> code;
  // False where the case leaves the registry refusing every start.
  bool slot_usable_after = true;
};

// GoogleTest finds this by argument-dependent lookup and prints the label where it would otherwise
// dump the bytes of the case.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.label; }

// The table's lambdas are no members and cannot reach the fixture's protected parts, so these
// public steps open what they need. RefusalCase is declared before this class and therefore passes
// the base; casting down is valid because the running test object is of this type.
class UpdateInstallRefusals : public UpdateInstall, public ::testing::WithParamInterface<RefusalCase> {
 public:
  std::optional<app::OperationGuard> write() { return start_a_write(); }
  void other_copy() { processes_.push_back({7, "USB-VelMarine"}); }
  void processes_unreadable() { processes_unreadable_ = true; }
  void own_name_unknown() { own_path_.reset(); }
  // A close that was allowed makes the registry refuse later starts for good, hence
  // slot_usable_after is false for this case. ASSERT macros need a function that returns void.
  void allow_close() { ASSERT_TRUE(operations_->close_if_idle()); }
  void poison_registry() { operations_->poison_for_testing(); }
};

// A refusal must leave no trace: no event, no queued task, no started program, and no write slot
// still held.
TEST_P(UpdateInstallRefusals, ChangeNothingAndFreeTheSlot) {
  const RefusalCase& c = GetParam();
  auto updates = updates_in(c.phase);
  std::optional<app::OperationGuard> write = c.arrange(*this, *updates);
  // Taken after arrange, which may itself change the record. Reading works on a poisoned record as
  // well.
  const UpdateState before = updates->lock()->state;
  auto answer = install(updates);
  if (c.code) {
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message, *c.code);
  } else {
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, before);
  }
  EXPECT_THAT(events_.events(), IsEmpty());
  EXPECT_THAT(jobs_, IsEmpty());
  EXPECT_THAT(started_, IsEmpty());
  // The test's own guard has to go first, or the slot would look busy because of it and hide one
  // leaked by install_update.
  write.reset();
  if (c.slot_usable_after) {
    EXPECT_FALSE(operations_->is_busy());
    EXPECT_TRUE(operations_->begin_operation().has_value());
  }
}

std::optional<app::OperationGuard> nothing(UpdateInstall&, Updates&) { return std::nullopt; }
// Makes an arrange function out of one of the public steps, for cases that need no guard and do
// not touch the updater.
template <void (UpdateInstallRefusals::*step)()>
std::optional<app::OperationGuard> with(UpdateInstall& t, Updates&) {
  (static_cast<UpdateInstallRefusals&>(t).*step)();
  return std::nullopt;
}

// A case with several grounds for refusal shows which is asked first. With phase "available" and a
// held write, for example, both "busy" and "notReady" would fit, and "busy" must win. Read
// together, the rows give the order: poisoned state, inactive updater, write slot, other copies,
// then phase and package.
INSTANTIATE_TEST_SUITE_P(
    Order, UpdateInstallRefusals,
    ::testing::Values(
        // A poisoned state is refused before anything else is looked at.
        RefusalCase{"PoisonedState", UpdatePhase::kReady,
                    [](UpdateInstall& t, Updates& u) {
                      // Adds another copy and a running write as well, so two later grounds are
                      // present and must not be reported.
                      poison(u);
                      static_cast<UpdateInstallRefusals&>(t).other_copy();
                      return static_cast<UpdateInstallRefusals&>(t).write();
                    },
                    "stateUnavailable"},
        RefusalCase{"InactiveUpdater", UpdatePhase::kReady,
                    [](UpdateInstall& t, Updates& u) {
                      // The write is held, yet the answer is the unchanged record and not "busy":
                      // an inactive updater never gets as far as the slot.
                      u.lock()->update_key.reset();
                      return static_cast<UpdateInstallRefusals&>(t).write();
                    },
                    std::nullopt},
        // "available" while a copy runs: the slot is asked before the phase.
        RefusalCase{"AvailableWhileAWriteRuns", UpdatePhase::kAvailable,
                    [](UpdateInstall& t, Updates&) { return static_cast<UpdateInstallRefusals&>(t).write(); }, "busy"},
        RefusalCase{"CloseAllowed", UpdatePhase::kReady, with<&UpdateInstallRefusals::allow_close>, "busy", false},
        RefusalCase{"RegistryPoisoned", UpdatePhase::kReady, with<&UpdateInstallRefusals::poison_registry>, "busy",
                    false},
        RefusalCase{"OwnNameUnknown", UpdatePhase::kAvailable, with<&UpdateInstallRefusals::own_name_unknown>,
                    "installFailed"},
        RefusalCase{"ProcessesUnreadable", UpdatePhase::kAvailable,
                    with<&UpdateInstallRefusals::processes_unreadable>, "installFailed"},
        // Another copy is asked before the phase too.
        RefusalCase{"AvailableWithAnotherCopy", UpdatePhase::kAvailable, with<&UpdateInstallRefusals::other_copy>,
                    "otherInstance"},
        RefusalCase{"Available", UpdatePhase::kAvailable, nothing, "notReady"},
        RefusalCase{"Downloading", UpdatePhase::kDownloading, nothing, "notReady"},
        RefusalCase{"ReadyWithoutPackage", UpdatePhase::kReady,
                    [](UpdateInstall&, Updates& u) {
                      // The phase alone does not suffice; without the package there is nothing to
                      // start.
                      u.lock()->package.reset();
                      return std::optional<app::OperationGuard>();
                    },
                    "notReady"}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- a started install --------------------------------------------------

TEST_F(UpdateInstall, InstallPublishesInstallingAndLeavesTheWorkToTheBlockingPool) {
  auto updates = updates_in(UpdatePhase::kReady);
  // Set so that the end of the test can show the failed install clearing it.
  updates->lock()->state.install_on_exit = true;
  auto state = install(updates);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->phase, UpdatePhase::kInstalling);
  EXPECT_EQ(state->error_code, std::nullopt);
  // Exactly one publication so far, the change to "installing".
  EXPECT_EQ(state->revision, 1u);
  EXPECT_EQ(events_.events().at(0).payload, update_state_to_json(*state));
  // Nothing ran on this thread; the slot is held until the task ends.
  ASSERT_EQ(jobs_.size(), 1u);
  // The start has only queued the task; the package has not been handed to the system yet.
  EXPECT_THAT(started_, IsEmpty());
  EXPECT_TRUE(operations_->is_busy());

  run_jobs();
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0].contents, kInstaller);
  EXPECT_EQ(started_[0].name, kInstallerFileName);
  // Relaunched with the program's arguments, each one its own entry.
  EXPECT_THAT(started_[0].arguments,
              ElementsAre("--passive", "--relaunch", "--", "--lang", "a \"quoted\" value with spaces"));
  // The program ends with code 0 once the installer has been started.
  EXPECT_THAT(ends_, ElementsAre(0));
  // The fake end returned: that counts as an installer that could not be run.
  auto data = updates->lock();
  // Back to "ready", so the package is kept and the install can be tried again.
  EXPECT_EQ(data->state.phase, UpdatePhase::kReady);
  EXPECT_EQ(data->state.error_code, UpdateErrorCode::kInstallFailed);
  EXPECT_FALSE(data->state.install_on_exit);
  EXPECT_FALSE(operations_->is_busy());
}

// Failures that arise after install_update has already accepted the start, and are therefore
// reported through the record instead of its answer.
struct TaskFailureCase {
  const char* label;
  // Bytes held and bytes signed.
  std::string_view held;
  std::string_view signed_bytes;
  // Applied after the start, before the task runs.
  std::function<void(UpdateInstall&)> meanwhile;
  // Phase and code expected once the task has ended.
  UpdatePhase phase;
  UpdateErrorCode code;
  // Whether start_program was reached, even if it then failed.
  bool started;
};

void PrintTo(const TaskFailureCase& c, std::ostream* os) { *os << c.label; }

class UpdateInstallTaskFailures : public UpdateInstall, public ::testing::WithParamInterface<TaskFailureCase> {
 public:
  // The second name the search knows, different from the file name in own_path_.
  void add_other_copy() { processes_.push_back({9, "usb-vel-marine.exe"}); }
  void make_processes_unreadable() { processes_unreadable_ = true; }
  void make_start_fail() { start_fails_ = true; }
};

// Each case passes the start and fails in the task, which then has to leave the phase it can be
// retried from, clear install_on_exit and release the slot.
TEST_P(UpdateInstallTaskFailures, RecordTheCodeAndFreeTheSlot) {
  const TaskFailureCase& c = GetParam();
  auto updates = updates_in(UpdatePhase::kReady, c.held, c.signed_bytes);
  updates->lock()->state.install_on_exit = true;
  // Succeeds even for a package with a wrong signature, because the contents are checked in the
  // task and not here.
  ASSERT_TRUE(install(updates).has_value());
  if (c.meanwhile) c.meanwhile(*this);
  run_jobs();

  EXPECT_EQ(started_.size(), c.started ? 1u : 0u);
  EXPECT_THAT(ends_, IsEmpty());
  auto data = updates->lock();
  EXPECT_EQ(data->state.phase, c.phase);
  EXPECT_EQ(data->state.error_code, c.code);
  EXPECT_FALSE(data->state.install_on_exit);
  // The release is kept after every failure in the table, so it can still be offered or installed.
  EXPECT_TRUE(data->pending_update.has_value());
  // A package that does not match its signature is dropped along with its byte counts, and the
  // phase falls back to "available". After the other failures the package itself is still good and
  // stays.
  if (c.code == UpdateErrorCode::kVerifyFailed) {
    EXPECT_EQ(data->package, nullptr);
    EXPECT_EQ(data->state.downloaded_bytes, 0u);
    EXPECT_EQ(data->state.total_bytes, std::nullopt);
  } else {
    EXPECT_NE(data->package, nullptr);
  }
  // One event for "installing" and one for the failure, so the last revision is 2.
  EXPECT_THAT(event_names(events_), ElementsAre("update-state", "update-state"));
  EXPECT_EQ(vm::Json::parse(events_.events().back().payload).at("revision"), 2);
  EXPECT_FALSE(operations_->is_busy());
}

// PackageChanged holds "exit 1" where "exit 0" was signed: the same length with one digit changed,
// so only the signature can tell. NotAProgram is signed correctly and is turned down for its
// content, before any start. StartFails is the only row that reaches start_program.
INSTANTIATE_TEST_SUITE_P(
    Table, UpdateInstallTaskFailures,
    ::testing::Values(
        // A changed package is never started.
        TaskFailureCase{"PackageChanged", "#!/bin/sh\nexit 1\n", kInstaller, nullptr, UpdatePhase::kAvailable,
                        UpdateErrorCode::kVerifyFailed, false},
        TaskFailureCase{"AnotherCopyMeanwhile", kInstaller, kInstaller,
                        [](UpdateInstall& t) { static_cast<UpdateInstallTaskFailures&>(t).add_other_copy(); },
                        UpdatePhase::kReady, UpdateErrorCode::kOtherInstance, false},
        TaskFailureCase{"ProcessesUnreadableMeanwhile", kInstaller, kInstaller,
                        [](UpdateInstall& t) { static_cast<UpdateInstallTaskFailures&>(t).make_processes_unreadable(); },
                        UpdatePhase::kReady, UpdateErrorCode::kInstallFailed, false},
        TaskFailureCase{"NotAProgram", "PK\x03\x04 an archive", "PK\x03\x04 an archive", nullptr, UpdatePhase::kReady,
                        UpdateErrorCode::kInstallFailed, false},
        TaskFailureCase{"StartFails", kInstaller, kInstaller,
                        [](UpdateInstall& t) { static_cast<UpdateInstallTaskFailures&>(t).make_start_fail(); },
                        UpdatePhase::kReady, UpdateErrorCode::kInstallFailed, true}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- finding another copy -----------------------------------------------

struct InstanceCase {
  const char* label;
  std::string own_path;
  std::vector<platform::ProcessInfo> processes;
  // The expected answer when the search itself works.
  std::optional<OtherInstance> found;  // nullopt: installFailed
};

void PrintTo(const InstanceCase& c, std::ostream* os) { *os << c.label; }

class FindOtherInstance : public UpdateInstall, public ::testing::WithParamInterface<InstanceCase> {};

// A process matches when its whole name equals either the file name of own_path or the fixed
// second name, and its id is not this process's own.
TEST_P(FindOtherInstance, ByEitherNameWithAsciiCaseFolding) {
  const InstanceCase& c = GetParam();
  own_path_ = c.own_path;
  processes_ = c.processes;
  auto found = find_other_instance(fake_system());
  if (c.found) {
    ASSERT_TRUE(found.has_value()) << found.error().message;
    EXPECT_EQ(*found, *c.found);
  } else {
    // Not knowing is an error and must not be reported as "no other copy", since the caller would
    // then go on to install.
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().message, "installFailed");
  }
}

const auto kNone = OtherInstance::kNone;
const auto kFound = OtherInstance::kFound;
const std::string kOwn = "/opt/usb-velmarine/usb-velmarine";

// LongerName shows that a common beginning is not enough. In OnlyAsciiLettersAreFolded the own
// name holds the bytes c3 a9 and the processes c3 89; folding leaves both alone, so the names
// differ. A path ending in a slash has no file name, and the byte ff cannot occur in UTF-8, so
// both rows fail although no process is listed.
INSTANTIATE_TEST_SUITE_P(
    Table, FindOtherInstance,
    ::testing::Values(
        InstanceCase{"SameNameInAnotherCase", kOwn, {{7, "USB-VelMarine"}}, kFound},
        InstanceCase{"SecondNameInCapitals", kOwn, {{7, "USB-VEL-MARINE.EXE"}}, kFound},
        InstanceCase{"OnlyThisProcess", kOwn, {{kOwnPid, "usb-velmarine"}, {kOwnPid, "usb-vel-marine.exe"}}, kNone},
        InstanceCase{"LongerName", kOwn, {{7, "usb-velmarine2"}, {8, "usb-vel-marine.exe2"}}, kNone},
        // U+00E9 and U+00C9 are not folded; the ASCII letters beside them are.
        InstanceCase{"OnlyAsciiLettersAreFolded", "/opt/v\xc3\xa9lo", {{7, "v\xc3\x89lo"}, {8, "V\xc3\x89LO"}}, kNone},
        InstanceCase{"AsciiLettersBesideOthers", "/opt/v\xc3\xa9lo", {{7, "V\xc3\xa9LO"}}, kFound},
        InstanceCase{"NoOtherProcess", kOwn, {}, kNone},
        InstanceCase{"OwnPathWithoutName", "/opt/usb-velmarine/", {}, std::nullopt},
        InstanceCase{"OwnNameNotUnicode", "/opt/usb-velmarine\xff", {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

// A real process whose executable has the program's name in other letter
// case is found in the process list of the system, and no longer once it
// has ended.
TEST_F(UpdateInstall, AnotherInstanceIsFoundAmongTheRealProcesses) {
  TempDir dir;
  // The process id keeps the name apart from that of another run of this test at the same time.
  // With id 1234 the search is for "vm-instance-1234" while the copy runs as "VM-INSTANCE-1234".
  const std::string name = "vm-instance-" + std::to_string(::getpid());
  std::string upper = name;
  // The cast matters because toupper is undefined for negative values other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string copy = dir.path(upper);
  std::filesystem::copy_file("/bin/sleep", copy);
  ::chmod(copy.c_str(), 0700);

  InstallSystem system;  // the platform's walk of /proc
  // The folder does not exist; only the file name takes part in the search.
  system.own_executable_path = [&] { return vm::Result<std::string>("/nowhere/" + name); };
  // Shows that the name is free before the copy starts, so a later match can only come from it.
  EXPECT_EQ(find_other_instance(system).value(), OtherInstance::kNone);

  // Sleeps for 600 seconds, well beyond the 60 second deadline below, so it cannot end before it
  // is found. The list must finish with a null pointer.
  std::vector<char*> argv = {const_cast<char*>(copy.c_str()), const_cast<char*>("600"), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, copy.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  // The new process shows its executable once it has exec'd; until then it
  // is a copy of this test program.
  vm::Result<OtherInstance> found = OtherInstance::kNone;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Stops at a match, at an error of the search or at the deadline, whichever comes first.
  while ((found = find_other_instance(system)) && *found == OtherInstance::kNone &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(found.value(), OtherInstance::kFound);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // waitpid has reaped the child, so not even a zombie entry with its name remains in /proc.
  EXPECT_EQ(find_other_instance(system).value(), OtherInstance::kNone);
}

// ---- the installer really started ---------------------------------------

// The program side runs in a child (a death test) that ends the way the
// program does; the installer is a signed script that writes what it was
// given to a marker file, which this side then reads. Its private folder
// is made in this test's folder.
TEST_F(UpdateInstall, TheSignedInstallerIsStartedAndTheProgramEndsWithZero) {
  // The fast style forks at EXPECT_EXIT, so the child shares the folder, the marker path and the
  // updater made below. The threadsafe style would run the test again from its top in the child.
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir dir;
  const std::string marker = dir.path("marker");
  // Writes eight lines: its own path, five arguments, mode and owner of its folder, and the user
  // id. The text goes to a temporary name and is then renamed within the folder, so the marker is
  // complete as soon as it can be seen. stat needs -L because the folder is reached through a link
  // in /proc, whose own mode would be reported otherwise.
  const std::string script = "#!/bin/sh\n"
                             "{\n"
                             "  printf 'self=%s\\n' \"$0\"\n"
                             "  for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
                             "  printf 'folder=%s\\n' \"$(stat -L -c '%a %u' \"$(dirname \"$0\")\")\"\n"
                             "  printf 'uid=%s\\n' \"$(id -u)\"\n"
                             "} > '" + marker + ".tmp'\n"
                             "mv '" + marker + ".tmp' '" + marker + "'\n";
  // The platform's start and end; no other copy runs.
  real_start_ = true;
  processes_ = {};
  // Has to follow real_start_, which is read while the system is being built.
  auto updates = updates_in(UpdatePhase::kReady, script, script);

  // The runner runs the task at once inside the child, so the real end_process ends the child with
  // 0. Code 3 is reached only if install_update returns, and fails the test. TMPDIR is changed in
  // the child alone.
  EXPECT_EXIT(
      {
        ::setenv("TMPDIR", dir.path().c_str(), 1);
        (void)install_update(updates, events_, *operations_, [](std::move_only_function<void()> job) { job(); });
        std::fprintf(stderr, "the install returned\n");
        std::exit(3);
      },
      ::testing::ExitedWithCode(0), "");

  // The installer was started by the child and outlives it, so this process cannot wait for it and
  // polls for the marker.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!dir.exists("marker") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(dir.exists("marker")) << "the installer did not run";
  std::vector<std::string> lines;
  {
    const std::string text = dir.read_file("marker");
    std::size_t start = 0;
    // Relies on the text ending in a newline, which the script's printf calls write after each
    // line.
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
  }
  ASSERT_EQ(lines.size(), 8u);
  // Started through the folder it was written to, held as descriptor 3.
  EXPECT_EQ(lines[0], "self=/proc/self/fd/3/" + std::string(kInstallerFileName));
  EXPECT_THAT(std::vector(lines.begin() + 1, lines.begin() + 6),
              ElementsAre("arg=--passive", "arg=--relaunch", "arg=--", "arg=--lang",
                          "arg=a \"quoted\" value with spaces"));
  // A private folder of this user that holds nothing but the package.
  EXPECT_EQ(lines[6], "folder=700 " + std::to_string(::getuid()));
  EXPECT_EQ(lines[7], "uid=" + std::to_string(::getuid()));
  // TMPDIR pointed here, so the run folder lies beside the marker; the temporary marker file is
  // gone through the rename.
  const std::vector<std::string> made = dir.list();
  ASSERT_THAT(made, ElementsAre("marker", ::testing::StartsWith("usb-velmarine-run-")));
  EXPECT_THAT(dir.list(made[1]), ElementsAre(std::string(kInstallerFileName)));
}

// ---- the close guard ----------------------------------------------------

struct CloseCase {
  // One row holds the situation at the close, the expected answer with its events, and the record
  // afterwards.
  const char* label;
  UpdatePhase phase;
  bool install_on_exit;
  // Prepares the case; answers a write guard it holds.
  std::function<std::optional<app::OperationGuard>(UpdateInstall&, std::shared_ptr<Updates>&)> arrange;
  // The expected answer of guard_window_close.
  bool prevented;
  std::vector<std::string> page_events;
  // This and the two fields below are compared only if an updater exists and its state is not
  // poisoned; elsewhere their values have no effect.
  UpdatePhase phase_after;
  std::optional<UpdateErrorCode> code_after;
  bool install_on_exit_after;
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.label; }

// Public steps for the table, for the same access reason as in UpdateInstallRefusals.
class CloseGuard : public UpdateInstall, public ::testing::WithParamInterface<CloseCase> {
 public:
  std::optional<app::OperationGuard> write() { return start_a_write(); }
  void other_copy() { processes_.push_back({7, "usb-velmarine"}); }
  void processes_unreadable() { processes_unreadable_ = true; }
  void poison_registry() { operations_->poison_for_testing(); }
};

TEST_P(CloseGuard, DecidesTheClose) {
  const CloseCase& c = GetParam();
  auto updates = updates_in(c.phase);
  // Set before arrange, which may poison the record or drop the updater altogether.
  updates->lock()->state.install_on_exit = c.install_on_exit;
  std::optional<app::OperationGuard> write = c.arrange(*this, updates);
  EXPECT_EQ(guard(updates), c.prevented);
  EXPECT_EQ(event_names(events_), c.page_events);
  // The lock taken for this question is a temporary and is released before the next line locks
  // again.
  if (updates != nullptr && !updates->lock().poisoned()) {
    auto data = updates->lock();
    EXPECT_EQ(data->state.phase, c.phase_after);
    EXPECT_EQ(data->state.error_code, c.code_after);
    EXPECT_EQ(data->state.install_on_exit, c.install_on_exit_after);
  }
  // A close that went on leaves the registry refusing every later write.
  write.reset();
  // Otherwise a write could begin in a window that is already closing.
  if (!c.prevented) {
    EXPECT_EQ(operations_->begin_operation().error().message, app::kBusyText);
  }
}

const std::vector<std::string> kNoEvents = {};
const std::vector<std::string> kBlocked = {"operation-close-blocked"};
const std::vector<std::string> kPublished = {"update-state"};
// The record is published before the page is told of the blocked close, so the reason is known by
// then.
const std::vector<std::string> kPublishedAndBlocked = {"update-state", "operation-close-blocked"};

std::optional<app::OperationGuard> idle(UpdateInstall&, std::shared_ptr<Updates>&) { return std::nullopt; }
std::optional<app::OperationGuard> writing(UpdateInstall& t, std::shared_ptr<Updates>&) {
  return static_cast<CloseGuard&>(t).write();
}
std::optional<app::OperationGuard> poisoned(UpdateInstall&, std::shared_ptr<Updates>& u) {
  poison(*u);
  return std::nullopt;
}

// The reason decides whether install_on_exit survives. A running write ends by itself, so "busy"
// keeps the wish for the next close. Another copy or an unreadable process list clears it, so the
// user can close the window the next time. When the install starts, the close is still prevented,
// because the task ends the program.
INSTANTIATE_TEST_SUITE_P(
    Table, CloseGuard,
    ::testing::Values(
        CloseCase{"NothingRuns", UpdatePhase::kReady, false, idle, false, kNoEvents, UpdatePhase::kReady, std::nullopt,
                  false},
        CloseCase{"AWriteRuns", UpdatePhase::kAvailable, false, writing, true, kBlocked, UpdatePhase::kAvailable,
                  std::nullopt, false},
        CloseCase{"InstallOnExitWhileAWriteRuns", UpdatePhase::kReady, true, writing, true, kPublishedAndBlocked,
                  UpdatePhase::kReady, UpdateErrorCode::kBusy, true},
        CloseCase{"InstallOnExitWithAnotherCopy", UpdatePhase::kReady, true,
                  [](UpdateInstall& t, std::shared_ptr<Updates>&) {
                    static_cast<CloseGuard&>(t).other_copy();
                    return std::optional<app::OperationGuard>();
                  },
                  true, kPublished, UpdatePhase::kReady, UpdateErrorCode::kOtherInstance, false},
        CloseCase{"InstallOnExitWithUnreadableProcesses", UpdatePhase::kReady, true,
                  [](UpdateInstall& t, std::shared_ptr<Updates>&) {
                    static_cast<CloseGuard&>(t).processes_unreadable();
                    return std::optional<app::OperationGuard>();
                  },
                  true, kPublished, UpdatePhase::kReady, UpdateErrorCode::kInstallFailed, false},
        CloseCase{"InstallOnExitStartsTheInstall", UpdatePhase::kReady, true, idle, true, kPublished,
                  UpdatePhase::kInstalling, std::nullopt, true},
        // The install task holds the slot while it runs.
        CloseCase{"TheInstallTaskRuns", UpdatePhase::kInstalling, true, writing, true, kBlocked,
                  UpdatePhase::kInstalling, std::nullopt, true},
        CloseCase{"PoisonedRegistry", UpdatePhase::kReady, false,
                  [](UpdateInstall& t, std::shared_ptr<Updates>&) {
                    // A registry that cannot answer counts as busy, so the close is refused even
                    // though no write is held.
                    static_cast<CloseGuard&>(t).poison_registry();
                    return std::optional<app::OperationGuard>();
                  },
                  true, kBlocked, UpdatePhase::kReady, std::nullopt, false},
        // A broken update state must not keep the window open for good:
        // only the write slot decides then.
        CloseCase{"PoisonedStateNothingRuns", UpdatePhase::kReady, true, poisoned, false, kNoEvents,
                  UpdatePhase::kReady, std::nullopt, true},
        CloseCase{"PoisonedStateAWriteRuns", UpdatePhase::kReady, true,
                  [](UpdateInstall& t, std::shared_ptr<Updates>& u) {
                    poison(*u);
                    return static_cast<CloseGuard&>(t).write();
                  },
                  true, kBlocked, UpdatePhase::kReady, std::nullopt, true},
        CloseCase{"NoUpdaterYet", UpdatePhase::kReady, false,
                  [](UpdateInstall&, std::shared_ptr<Updates>& u) {
                    // Drops the updater through the reference, so the guard gets a null pointer
                    // and decides by the write slot alone.
                    u.reset();
                    return std::optional<app::OperationGuard>();
                  },
                  false, kNoEvents, UpdatePhase::kReady, std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(UpdateInstall, AfterTheWriteHasEndedTheNextCloseInstallsWithoutRelaunch) {
  auto updates = updates_in(UpdatePhase::kReady);
  updates->lock()->state.install_on_exit = true;
  {
    // Holds the slot until the end of this block; the next close then finds it free.
    app::OperationGuard copy = start_a_write();
    EXPECT_TRUE(guard(updates));
    EXPECT_EQ(updates->lock()->state.error_code, UpdateErrorCode::kBusy);
  }
  // install_on_exit survived the "busy" refusal, so this close starts the install and its task now
  // holds the slot.
  EXPECT_TRUE(guard(updates));
  EXPECT_EQ(updates->lock()->state.phase, UpdatePhase::kInstalling);
  // Every close while the task runs is refused.
  EXPECT_TRUE(guard(updates));
  EXPECT_EQ(event_names(events_).back(), "operation-close-blocked");
  run_jobs();
  ASSERT_EQ(started_.size(), 1u);
  // No "--relaunch" and no program arguments: whoever closes the window does not want the program
  // back.
  EXPECT_THAT(started_[0].arguments, ElementsAre("--passive"));
  EXPECT_THAT(ends_, ElementsAre(0));
}

// The first refusal clears install_on_exit, so the second close is an ordinary one and goes
// through although the other copy is still listed.
TEST_F(UpdateInstall, AfterAnotherCopyRefusedTheNextCloseClosesTheWindow) {
  auto updates = updates_in(UpdatePhase::kReady);
  updates->lock()->state.install_on_exit = true;
  processes_.push_back({7, "usb-velmarine"});
  EXPECT_TRUE(guard(updates));
  EXPECT_FALSE(guard(updates));
  EXPECT_THAT(jobs_, IsEmpty());
  // One event for both closes; the second publishes nothing.
  EXPECT_THAT(event_names(events_), ElementsAre("update-state"));
}

}  // namespace
}  // namespace vm::updater
