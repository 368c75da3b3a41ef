// The crash oracle of in-place renaming, on real temporary folders: an apply
// stopped at every one of its mutating calls, each followed by a restore
// stopped at every one of its own, and the folder must always come back
// whole. A crash is the fault layer's model of one (the call is made, every
// later one fails), with the crashing write torn where the mode says; a few
// real kills of a child process show that the model matches the real thing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "maintenance/apply.h"
#include "maintenance/errors.h"
#include "maintenance/journal/loading.h"
#include "maintenance/maintenance_test_support.h"
#include "maintenance/restore.h"
#include "maintenance/status.h"
#include "platform/testing/fault_injecting_file_system.h"

namespace vm::maintenance {
namespace {

using platform::test_support::Call;
using platform::test_support::FaultInjectingFileSystem;
using platform::test_support::Op;
using test_support::ReorderFolder;
using ::testing::IsEmpty;

platform::FileSystem& real() { return platform::real_file_system(); }
platform::VolumeSource& volumes() { return test_support::host_volumes(); }

// The oracle makes thousands of runs. A crash here is the fault layer's
// model, or a killed process whose writes the kernel keeps, never a power
// cut, so the folders go to the memory file system where there is one:
// there a flush costs nothing and the loops take seconds, not minutes.
class MemoryTemporaryFolders : public testing::Environment {
 public:
  void SetUp() override {
    if (::access("/dev/shm", W_OK | X_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
  }
};
testing::Environment* const kMemoryTemporaryFolders = testing::AddGlobalTestEnvironment(new MemoryTemporaryFolders);

// Which crash points a run of the oracle visits.
struct CrashMode {
  const char* label;
  // Tear the crashing write after a few bytes (varied with the point), and
  // stop the apply only at its writes; otherwise every call, writes whole.
  bool torn = false;
  // Of the apply's crash points, every `stride`-th from `first` (so that
  // ctest can run shares of the loop side by side).
  std::uint64_t first = 1;
  std::uint64_t stride = 1;
};

// One folder and its plan, fresh for every apply crash point.
struct Scene {
  ReorderFolder folder;
  MaintenancePlan plan;
  vm::CancelFlag cancel{false};
  vm::NullEventSink sink;

  Scene() {
    IdentityReader ids(real(), volumes());
    auto made = preview_rename_plan(ids, platform::system_clock(), folder.request(), cancel, sink);
    EXPECT_TRUE(made.has_value()) << made.error().message;
    if (made) plan = std::move(*made);
  }

  // The status's state, or its error text (a journal that does not load).
  std::string status() {
    IdentityReader ids(real(), volumes());
    auto status = maintenance_status(ids, folder.root());
    return status ? status->state : status.error().message;
  }

  // The names and sizes of everything in the folder, the journal's files
  // included, with the run's token taken out: two crash points that leave
  // the same signature (a write and the flush after it) leave states a
  // restore cannot tell apart.
  std::string signature() const {
    namespace fs = std::filesystem;
    std::string text;
    std::vector<std::string> lines;
    for (auto it = fs::recursive_directory_iterator(folder.root()); it != fs::recursive_directory_iterator(); ++it) {
      std::string name = fs::relative(it->path(), folder.root()).string();
      if (const std::size_t at = name.find(plan.record.token); at != std::string::npos) {
        name.replace(at, plan.record.token.size(), "{token}");
      }
      if (it->is_regular_file()) {
        name += ' ';
        name += std::to_string(it->file_size());
      } else {
        name += '/';
      }
      lines.push_back(std::move(name));
    }
    std::sort(lines.begin(), lines.end());
    for (const std::string& line : lines) {
      text += line;
      text += '\n';
    }
    return text;
  }
};

// Runs an engine through a fault layer stopped after `crash_point` mutating
// calls, its crashing write torn after `torn_bytes` where given. Its log is
// checked and it must close all it opened. Returns its result and whether
// the crash point was reached.
template <class Run>
std::pair<vm::Result<MaintenanceResult>, bool> run_crashed(std::uint64_t crash_point,
                                                           std::optional<std::size_t> torn_bytes, Run&& run) {
  FaultInjectingFileSystem fs(real());
  fs.crash_after(crash_point);
  if (torn_bytes) fs.tear_crashing_write(*torn_bytes);
  IdentityReader ids(fs, volumes());
  const std::size_t descriptors = test_support::open_descriptors();
  auto result = run(ids);
  EXPECT_EQ(test_support::open_descriptors(), descriptors) << "a handle was left open";
  EXPECT_THAT(test_support::operation_log_faults(fs.log()), IsEmpty());
  EXPECT_TRUE(result.has_value() || fs.crashed() || has_code(result.error(), Code::kNothingToRestore))
      << result.error().message;
  return {std::move(result), fs.crashed()};
}

// What must hold after any crash: the status answers one of `states` (so
// the journal loads), and every file is there exactly once with its bytes.
void expect_consistent(Scene& scene, const std::set<std::string>& states) {
  EXPECT_THAT(states, ::testing::Contains(scene.status()));
  std::multiset<std::string> contents;
  for (const auto& [name, bytes] : scene.folder.files()) contents.insert(bytes);
  std::multiset<std::string> expected;
  for (const auto& [name, bytes] : ReorderFolder::kBefore) expected.insert(bytes);
  EXPECT_EQ(contents, expected);
}

// The mutating operations of an engine's log, in order.
std::vector<Op> mutating_ops(const std::vector<Call>& log) {
  std::vector<Op> ops;
  for (const Call& call : log) {
    if (platform::test_support::is_mutating(call.op)) ops.push_back(call.op);
  }
  return ops;
}

class CrashOracle : public testing::TestWithParam<CrashMode> {
 protected:
  // The mutating calls of a whole apply.
  void SetUp() override {
    Scene scene;
    FaultInjectingFileSystem fs(real());
    IdentityReader ids(fs, volumes());
    ASSERT_TRUE(apply_rename_plan(ids, scene.plan, scene.cancel, scene.sink).has_value());
    apply_ops_ = mutating_ops(fs.log());
  }

  std::optional<std::size_t> tear(std::uint64_t point) const {
    if (!GetParam().torn) return std::nullopt;
    return 1 + (point * 7) % 40;
  }

  std::vector<Op> apply_ops_;
};

// An apply stopped after each of its mutating calls (and one that ends),
// then a restore stopped after its first call, a new restore stopped after
// its second, and so on until one ends, then a last restore: after every
// stop the folder reports a state and holds every file once, and at the end
// every file has its old name again.
TEST_P(CrashOracle, ApplyAndRestoresStoppedAtEveryCallBringEveryFileBack) {
  const CrashMode& mode = GetParam();
  std::set<std::string> restored_from;
  for (std::uint64_t apply_point = mode.first; apply_point <= apply_ops_.size() + 1; apply_point += mode.stride) {
    const bool ends = apply_point > apply_ops_.size();
    if (mode.torn && !ends && apply_ops_[apply_point - 1] != Op::kWriteAll) continue;
    SCOPED_TRACE("apply stopped after mutating call " + std::to_string(apply_point));
    Scene scene;
    auto [applied, apply_crashed] = run_crashed(apply_point, tear(apply_point), [&](IdentityReader& ids) {
      return apply_rename_plan(ids, scene.plan, scene.cancel, scene.sink);
    });
    EXPECT_EQ(apply_crashed, !ends);
    expect_consistent(scene, {"none", "incomplete", "complete"});
    if (ends) {
      EXPECT_EQ(scene.folder.files(), ReorderFolder::kAfter);
    }

    // A state met before (a write, then the flush after it) has had its
    // restores already.
    if (restored_from.insert(scene.signature()).second) {
      for (std::uint64_t restore_point = 1;; ++restore_point) {
        SCOPED_TRACE("restore stopped after mutating call " + std::to_string(restore_point));
        ASSERT_LT(restore_point, 200u) << "the restores never ended";
        auto [restored, restore_crashed] =
            run_crashed(restore_point, tear(apply_point + restore_point), [&](IdentityReader& ids) {
              return restore_renames(ids, scene.folder.root(), scene.cancel, scene.sink);
            });
        expect_consistent(scene, {"none", "incomplete", "complete", "restored"});
        if (!restore_crashed) break;
      }
    }
    IdentityReader ids(real(), volumes());
    auto last = restore_renames(ids, scene.folder.root(), scene.cancel, scene.sink);
    EXPECT_TRUE(last.has_value() || has_code(last.error(), Code::kNothingToRestore)) << last.error().message;
    const std::string state = scene.status();
    EXPECT_TRUE(state == "restored" || state == "none") << state;
    EXPECT_EQ(scene.folder.files(), ReorderFolder::kBefore);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, CrashOracle,
                         testing::Values(CrashMode{"clean_odd_points", false, 1, 2},
                                         CrashMode{"clean_even_points", false, 2, 2},
                                         CrashMode{"torn_writes", true, 1, 1}),
                         [](const auto& info) { return std::string(info.param.label); });

// Where a crash point lies: the mutating-call number (1-based) of the
// `occurrence`-th call of a whole run that `matches`.
std::uint64_t point_of(const std::vector<Call>& log, const std::function<bool(const Call&)>& matches,
                       int occurrence) {
  std::uint64_t mutating = 0;
  for (const Call& call : log) {
    if (!platform::test_support::is_mutating(call.op)) continue;
    ++mutating;
    if (matches(call) && --occurrence == 0) return mutating;
  }
  ADD_FAILURE() << "no such call in the run";
  return 0;
}

bool is_event(const Call& call, std::string_view kind) {
  return call.op == Op::kWriteAll && call.written.starts_with("{\"event\":\"" + std::string(kind) + "\"");
}
// A rename of a person's file (not one of the journal's own).
bool is_audio_rename(const Call& call) {
  return call.op == Op::kRenameAt && !test_support::is_journal_file_name(call.to);
}

// The mutating calls of a whole apply and of a whole restore after it.
struct WholeRuns {
  std::vector<Call> apply;
  std::vector<Call> restore;
};

WholeRuns whole_runs() {
  Scene scene;
  FaultInjectingFileSystem applying(real());
  IdentityReader apply_ids(applying, volumes());
  EXPECT_TRUE(apply_rename_plan(apply_ids, scene.plan, scene.cancel, scene.sink).has_value());
  FaultInjectingFileSystem restoring(real());
  IdentityReader restore_ids(restoring, volumes());
  EXPECT_TRUE(restore_renames(restore_ids, scene.folder.root(), scene.cancel, scene.sink).has_value());
  return {applying.log(), restoring.log()};
}

// A restore from one state an apply leaves, stopped after each of its own
// mutating calls in turn, every time from a fresh folder; then a restore to
// the end.
struct RestoreStart {
  const char* label;
  // The apply's crash point in its whole run; none: the apply ends.
  std::function<std::optional<std::uint64_t>(const WholeRuns&)> apply_point;
  bool torn = false;
};

class RestoreCrashes : public testing::TestWithParam<RestoreStart> {};

TEST_P(RestoreCrashes, RestoreStoppedAtEachOfItsCallsIsFinishedByTheNext) {
  const WholeRuns whole = whole_runs();
  const std::optional<std::uint64_t> apply_point = GetParam().apply_point(whole);
  bool ended = false;
  for (std::uint64_t restore_point = 1; !ended; ++restore_point) {
    SCOPED_TRACE("restore stopped after mutating call " + std::to_string(restore_point));
    ASSERT_LT(restore_point, 200u) << "the restore never ended";
    Scene scene;
    (void)run_crashed(apply_point.value_or(100'000), std::nullopt, [&](IdentityReader& ids) {
      return apply_rename_plan(ids, scene.plan, scene.cancel, scene.sink);
    });
    const std::optional<std::size_t> torn =
        GetParam().torn ? std::optional<std::size_t>(1 + (restore_point * 11) % 40) : std::nullopt;
    auto [restored, crashed] = run_crashed(restore_point, torn, [&](IdentityReader& ids) {
      return restore_renames(ids, scene.folder.root(), scene.cancel, scene.sink);
    });
    ended = !crashed;
    expect_consistent(scene, {"incomplete", "complete", "restored"});
    IdentityReader ids(real(), volumes());
    auto last = restore_renames(ids, scene.folder.root(), scene.cancel, scene.sink);
    EXPECT_TRUE(last.has_value() || has_code(last.error(), Code::kNothingToRestore)) << last.error().message;
    EXPECT_EQ(scene.status(), "restored");
    EXPECT_EQ(scene.folder.files(), ReorderFolder::kBefore);
  }
}

// The apply stopped right after the second pass's first rename: the Intent
// is open and the file already bears its new name.
std::optional<std::uint64_t> open_intent_at_new_name(const WholeRuns& whole) {
  return point_of(whole.apply, is_audio_rename, 4);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, RestoreCrashes,
    testing::Values(RestoreStart{"after_a_whole_apply", [](const WholeRuns&) { return std::nullopt; }},
                    RestoreStart{"after_a_whole_apply_torn", [](const WholeRuns&) { return std::nullopt; }, true},
                    RestoreStart{"open_intent_at_the_new_name", open_intent_at_new_name},
                    RestoreStart{"open_intent_at_the_new_name_torn", open_intent_at_new_name, true}),
    [](const auto& info) { return std::string(info.param.label); });

// What a stopped run left, in terms that do not depend on the folder's
// inode numbers or the run's token: the person's files with their bytes,
// the journal's names, and the kinds of the events each events file holds
// (a torn last line shown as "torn").
std::vector<std::string> left_behind(const Scene& scene) {
  namespace fs = std::filesystem;
  std::vector<std::string> lines;
  const auto untokened = [&](std::string text) {
    for (std::size_t at; (at = text.find(scene.plan.record.token)) != std::string::npos;) {
      text.replace(at, scene.plan.record.token.size(), "{token}");
    }
    return text;
  };
  for (const auto& [name, bytes] : scene.folder.files()) lines.push_back(untokened(name) + " = " + bytes);
  for (auto it = fs::recursive_directory_iterator(scene.folder.root()); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = fs::relative(it->path(), scene.folder.root()).string();
    if (name.find(std::string(kMaintenanceFolderName)) == std::string::npos &&
        it->path().filename() != kScopeFileName && it->path().filename() != kScopeTemporaryName) {
      continue;
    }
    std::string line = untokened(name);
    if (it->path().filename().string().starts_with("events-")) {
      static constexpr const char* kKinds[] = {"Intent", "Done", "Resolved", "Complete", "Restoring", "Restored"};
      const std::string text = test_support::read_bytes(it->path().string());
      std::size_t start = 0;
      for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        auto event = parse_event_line(text.substr(start, end + 1 - start));
        line += event ? std::string(" ") + kKinds[event->index()] : " bad";
      }
      if (start < text.size()) line += " torn";
    }
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A real kill: the run goes on in a child process that is killed with
// SIGKILL just before its mutating call `point` + 1, so that exactly `point`
// calls reached the disk.
template <class Run>
void run_killed(std::uint64_t point, Run&& run) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FaultInjectingFileSystem fs(real());
    for (Op op : {Op::kMakeDirectoryAt, Op::kSyncDirectory, Op::kCreateFileAt, Op::kWriteAll, Op::kTruncate, Op::kSync,
                  Op::kRenameAt, Op::kRemoveFileAt, Op::kRemoveDirectoryAt}) {
      fs.before_call(op, platform::test_support::kEveryCall, [&fs, point](const Call&) {
        if (fs.mutating_calls() > point) ::raise(SIGKILL);
      });
    }
    IdentityReader ids(fs, volumes());
    (void)run(ids);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child was not killed at its step";
}

struct KillPoint {
  const char* label;
  bool in_restore;  // else in the apply
  std::function<std::uint64_t(const WholeRuns&)> point;
};

class RealKills : public testing::TestWithParam<KillPoint> {};

TEST_P(RealKills, LeaveWhatTheFaultLayersCrashLeaves) {
  const WholeRuns whole = whole_runs();
  const std::uint64_t point = GetParam().point(whole);
  const bool in_restore = GetParam().in_restore;
  const auto apply = [](Scene& scene) {
    return [&scene](IdentityReader& ids) { return apply_rename_plan(ids, scene.plan, scene.cancel, scene.sink); };
  };
  const auto restore = [](Scene& scene) {
    return [&scene](IdentityReader& ids) { return restore_renames(ids, scene.folder.root(), scene.cancel, scene.sink); };
  };

  Scene killed;
  Scene modelled;
  if (in_restore) {
    for (Scene* scene : {&killed, &modelled}) {
      IdentityReader ids(real(), volumes());
      ASSERT_TRUE(apply_rename_plan(ids, scene->plan, scene->cancel, scene->sink).has_value());
    }
    run_killed(point, restore(killed));
    (void)run_crashed(point, std::nullopt, restore(modelled));
  } else {
    run_killed(point, apply(killed));
    (void)run_crashed(point, std::nullopt, apply(modelled));
  }
  EXPECT_EQ(left_behind(killed), left_behind(modelled));
  EXPECT_EQ(killed.status(), modelled.status());
  for (Scene* scene : {&killed, &modelled}) {
    IdentityReader ids(real(), volumes());
    auto restored = restore_renames(ids, scene->folder.root(), scene->cancel, scene->sink);
    EXPECT_TRUE(restored.has_value() || has_code(restored.error(), Code::kNothingToRestore))
        << restored.error().message;
    EXPECT_EQ(scene->folder.files(), ReorderFolder::kBefore);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RealKills,
    testing::Values(
        KillPoint{"apply_after_the_seal", false,
                  [](const WholeRuns& w) {
                    return point_of(w.apply, [](const Call& c) { return c.op == Op::kRenameAt && c.to == kSealName; }, 1);
                  }},
        KillPoint{"apply_after_the_first_intent", false,
                  [](const WholeRuns& w) { return point_of(w.apply, [](const Call& c) { return is_event(c, "Intent"); }, 1); }},
        KillPoint{"apply_after_the_first_rename", false,
                  [](const WholeRuns& w) { return point_of(w.apply, is_audio_rename, 1); }},
        KillPoint{"apply_after_a_done_of_the_second_pass", false,
                  [](const WholeRuns& w) { return point_of(w.apply, [](const Call& c) { return is_event(c, "Done"); }, 5); }},
        KillPoint{"restore_after_its_second_rename", true,
                  [](const WholeRuns& w) { return point_of(w.restore, is_audio_rename, 2); }}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vm::maintenance
