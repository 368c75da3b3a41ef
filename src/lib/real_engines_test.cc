// The program's engines behind the dispatcher, on real temporary folders.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"
#include "dispatcher.h"
#include "engines.h"
#include "maintenance/maintenance_test_support.h"
#include "pending_maintenance.h"
#include "platform/testing/fault_injecting_file_system.h"
#include "platform/testing/temp_dir.h"

namespace vm::app {
namespace {

namespace fs = std::filesystem;

// Reports that there is no main window and lets every window step succeed, so the dispatcher can
// run without a web view.
class NoWindow final : public WindowControl {
 public:
  bool has_main() override { return false; }
  vm::Result<void> show_main() override { return {}; }
  vm::Result<void> unminimize_main() override { return {}; }
  vm::Result<void> focus_main() override { return {}; }
};

// Sends commands through a real Dispatcher as JSON text and collects what comes back on the
// outbound queue. The wakeup sorts replies and events into the members below under `mutex_`, and
// call() blocks until the reply with its id is there.
class RealEnginesTest : public ::testing::Test {
 protected:
  RealEnginesTest() {
    state_.register_operations(Operations::create());
    state_.register_pending_maintenance(std::make_shared<PendingMaintenance>());
    // Empties the whole queue on each wakeup. Replies are stored by id, so they may arrive in any
    // order; events are appended to `events_` and `payloads_` together, so the same index in both
    // belongs to one event.
    outbound_.set_wakeup([this] {
      std::lock_guard lock(mutex_);
      for (auto& item : outbound_.drain()) {
        if (item.kind == Outbound::Kind::kReply) {
          replies_[item.reply_id] = vm::Json::parse(item.json);
        } else {
          events_.push_back(item.name);
          payloads_.push_back(vm::Json::parse(item.json));
        }
      }
      // Sent once per drain, not per reply. Waiters check for their own id again, so waking all of
      // them is harmless.
      arrived_.notify_all();
    });
    dispatcher_ = std::make_unique<Dispatcher>(state_, window_, outbound_,
                                               real_engines(fs_, vm::maintenance::test_support::host_volumes()));
  }
  // Members are destroyed in reverse order of declaration, which would take the mutex, the
  // condition variable and the reply map away before the dispatcher. Ending the dispatcher first
  // keeps them alive while it shuts down.
  ~RealEnginesTest() override { dispatcher_.reset(); }

  vm::Json call(std::string_view command, const vm::Json& args) { return reply(send(command, args)); }
  // Sends a command and returns its reply id; reply() waits for the answer.
  std::uint64_t send(std::string_view command, const vm::Json& args) {
    // Ids start at 1 and are never reused within a test, so a late reply cannot be taken for the
    // answer to another command.
    std::uint64_t id = ++next_id_;
    EXPECT_TRUE(dispatcher_->dispatch(id, command, vm::to_compact_json(args)));
    return id;
  }
  vm::Json reply(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before waiting, so a reply that came before this call is found at
    // once. After 60 seconds the placeholder text is returned, which makes the caller's comparison
    // fail instead of hanging the test.
    arrived_.wait_for(lock, std::chrono::seconds(60), [&] { return replies_.contains(id); });
    return replies_.contains(id) ? replies_[id] : vm::Json("<no reply>");
  }

  platform::test_support::TempDir root_;
  // Passes every call on; maintenance tests hook it to act between steps.
  platform::test_support::FaultInjectingFileSystem fs_{platform::real_file_system()};
  AppState state_;
  NoWindow window_;
  OutboundQueue outbound_;
  std::unique_ptr<Dispatcher> dispatcher_;
  // Guards `replies_`, `events_` and `payloads_`, which the wakeup fills while the test may be
  // reading them.
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<std::uint64_t, vm::Json> replies_;
  std::vector<std::string> events_;
  std::vector<vm::Json> payloads_;
  std::uint64_t next_id_ = 0;
};

TEST_F(RealEnginesTest, ScanLibraryAnswersTheScanOfARealFolder) {
  root_.write_file("notes.txt", "not audio");
  root_.write_file("._hidden.mp3", "macOS metadata");
  vm::Json scan = call("scan_library", {{"path", root_.path()}});
  ASSERT_TRUE(scan.is_object()) << scan.dump();
  EXPECT_EQ(scan["rootPath"], root_.path());
  EXPECT_EQ(scan["tracks"], vm::Json::array());
  // Only the `._` file counts as skipped metadata, although its name ends in .mp3. The text file
  // is neither a track nor counted, so the result is 1 and not 2.
  EXPECT_EQ(scan["skippedMetadata"], 1);
}

TEST_F(RealEnginesTest, ScanLibraryPassesTheEnginesRefusalOnUnchanged) {
  // An empty path is not refused by the handler; the path rule refuses it.
  vm::Json reply = call("scan_library", {{"path", ""}});
  ASSERT_TRUE(reply.is_string()) << reply.dump();
  EXPECT_EQ(reply, "请选择绝对路径。");
}

TEST_F(RealEnginesTest, PrepareUsbCopiesInOrderVerifiesAndFreesTheSlot) {
  root_.make_dir("music");
  // The sizes differ so that the byte total proves both files were copied: 3000 + 2000 = 5000. The
  // request lists b before a, so the numbers must follow the request's order and not the alphabet:
  // b becomes 000001 and a becomes 000002.
  root_.write_file("music/b.mp3", std::string(3000, 'b'));
  root_.write_file("music/a.mp3", std::string(2000, 'a'));
  root_.make_dir("usb");
  vm::Json request = {{"sourceRoot", root_.path("music")},
                      {"targetPath", root_.path("usb")},
                      {"folderName", "Mix"},
                      {"trackPaths", {root_.path("music/b.mp3"), root_.path("music/a.mp3")}},
                      {"numberedNames", true}};
  vm::Json result = call("prepare_usb", {{"request", request}});
  ASSERT_TRUE(result.is_object()) << result.dump();
  EXPECT_EQ(result["verified"], true);
  EXPECT_EQ(result["filesCopied"], 2);
  EXPECT_EQ(result["bytesCopied"], 5000);
  EXPECT_TRUE(root_.exists("usb/Mix/000001_JVX_b.mp3"));
  EXPECT_TRUE(root_.exists("usb/Mix/000002_JVX_a.mp3"));
  EXPECT_TRUE(fs::exists(fs::path(result["manifestPath"].get<std::string>())));
  {
    std::lock_guard lock(mutex_);
    EXPECT_FALSE(events_.empty());
    for (const auto& name : events_) EXPECT_EQ(name, "prepare-progress");
  }
  // Checked straight after the reply, so the slot has to be free by the time the answer can be
  // seen.
  EXPECT_FALSE(state_.operations()->is_busy());

  // The same folder name again: the engine refuses it, nothing is touched,
  // and the reply gives the folder that exists beside the text.
  vm::Json again = call("prepare_usb", {{"request", request}});
  EXPECT_EQ(again, (vm::Json{{"message", "目标已存在，不会覆盖：" + root_.path("usb/Mix") + "。请换一个新文件夹名称。"},
                             {"folder", root_.path("usb/Mix")}}));
  // Still the 3000 bytes of the first copy.
  EXPECT_EQ(fs::file_size(root_.path("usb/Mix/000001_JVX_b.mp3")), 3000u);
}

TEST_F(RealEnginesTest, PrepareUsbWithAMalformedRequestGetsTheReadersArgumentError) {
  // `sourceRoot` has the right type, so the reader gets as far as the number in `targetPath`. The
  // error names the argument `request`, not the field inside it.
  vm::Json reply = call("prepare_usb", {{"request", {{"sourceRoot", "/m"}, {"targetPath", 5}}}});
  EXPECT_EQ(reply,
            "invalid args `request` for command `prepare_usb`: invalid type: integer `5`, expected a string");
  EXPECT_FALSE(state_.operations()->is_busy());
}

TEST_F(RealEnginesTest, DiagnosticAtRootWritesTheFourClipsAndItsManifest) {
  // No `targetVolume` is sent, and the command still runs: the chosen drive is optional.
  vm::Json result = call("create_diagnostic_at_root", {{"targetPath", root_.path()}});
  ASSERT_TRUE(result.is_object()) << result.dump();
  EXPECT_EQ(result["verified"], true);
  EXPECT_EQ(result["filesCopied"], 4);
  EXPECT_TRUE(root_.exists("USB-Velmarine-Test-manifest.json"));
  EXPECT_FALSE(state_.operations()->is_busy());
}

TEST_F(RealEnginesTest, DiagnosticInANewFolderCopiesTheClipsWithTheCopyManifest) {
  vm::Json result = call("create_diagnostic", {{"targetPath", root_.path()}, {"folderName", "Order test"}});
  ASSERT_TRUE(result.is_object()) << result.dump();
  EXPECT_EQ(result["verified"], true);
  EXPECT_EQ(result["filesCopied"], 4);
  EXPECT_TRUE(root_.exists("Order test/01-tone.mp3"));
  // A diagnostic in its own folder leaves the ordinary copy manifest, while the one at the root
  // writes a manifest with `Test` in its name.
  EXPECT_TRUE(root_.exists("Order test/USB-Velmarine-manifest.json"));
  // A name the folder-name rule refuses gets the engine's text; the slot is free again.
  vm::Json refused = call("create_diagnostic", {{"targetPath", root_.path()}, {"folderName", "a/b"}});
  EXPECT_TRUE(refused.is_string()) << refused.dump();
  EXPECT_FALSE(state_.operations()->is_busy());
}

// A write to a drive chosen in the list goes on only while its target is on
// that drive; the page's reading of the drive is what the command carries.
TEST_F(RealEnginesTest, AWriteToAChosenDriveGoesOnlyWhileItsTargetIsOnThatDrive) {
  root_.make_dir("music");
  root_.write_file("music/a.mp3", std::string(100, 'a'));
  root_.make_dir("usb");
  // The drive under the temporary folder differs from machine to machine, so its identity is asked
  // for instead of being written into the test.
  vm::Json drive = call("identify_device", {{"path", root_.path("usb")}});
  ASSERT_TRUE(drive.is_object()) << drive.dump();
  vm::Json chosen;
  // The drive's answer holds more than this, such as `mountPoint`; the command carries just these
  // five values. `chosen` starts as null and becomes an object with the first assignment.
  for (const char* key : {"volumeId", "volumeSerial", "name", "fileSystem", "totalBytes"}) chosen[key] = drive[key];
  // Differs from the real drive in id and serial only. Name, file system and size still match, so
  // the refusals below show that those three are not enough to pass for the chosen drive.
  vm::Json other = chosen;
  other["volumeId"] = "other-volume";
  other["volumeSerial"] = "0000-0001";
  vm::Json request = {{"sourceRoot", root_.path("music")},
                      {"targetPath", root_.path("usb")},
                      {"folderName", "Mix"},
                      {"trackPaths", {root_.path("music/a.mp3")}},
                      {"numberedNames", false}};
  const std::string refusal = "目标位置已不在所选设备上，未写入任何内容：" + root_.path("usb");

  request["targetVolume"] = other;
  EXPECT_EQ(call("prepare_usb", {{"request", request}}), refusal);
  EXPECT_EQ(call("create_diagnostic", {{"targetPath", root_.path("usb")}, {"folderName", "Test"},
                                       {"targetVolume", other}}),
            refusal);
  EXPECT_EQ(call("create_diagnostic_at_root", {{"targetPath", root_.path("usb")}, {"targetVolume", other}}),
            refusal);
  // Not even the `Mix` or `Test` folder may have been created, so the drive has to be checked
  // before the first write.
  EXPECT_TRUE(fs::is_empty(root_.path("usb"))) << "nothing was written for another drive";
  EXPECT_FALSE(state_.operations()->is_busy());

  // The same request with only the drive exchanged now succeeds, which shows that the drive alone
  // caused the refusal.
  request["targetVolume"] = chosen;
  vm::Json copied = call("prepare_usb", {{"request", request}});
  ASSERT_TRUE(copied.is_object()) << copied.dump();
  EXPECT_EQ(copied["verified"], true);
  vm::Json tested = call("create_diagnostic_at_root", {{"targetPath", root_.path("usb")}, {"targetVolume", chosen}});
  ASSERT_TRUE(tested.is_object()) << tested.dump();
  EXPECT_TRUE(root_.exists("usb/USB-Velmarine-Test-manifest.json"));

  // A drive that is not one the reader takes is refused before any slot.
  EXPECT_EQ(call("create_diagnostic_at_root", {{"targetPath", root_.path("usb")}, {"targetVolume", "E:"}}),
            "invalid args `targetVolume` for command `create_diagnostic_at_root`: invalid type: string \"E:\", "
            "expected struct TargetVolume");
}

TEST_F(RealEnginesTest, DrivesAnswerAListAndTheVolumeOfAFolder) {
  vm::Json drives = call("list_drives", vm::Json::object());
  // Only the type is checked, since the drives present depend on the machine and the list may be
  // empty.
  EXPECT_TRUE(drives.is_array()) << drives.dump();
  vm::Json drive = call("identify_device", {{"path", root_.path()}});
  ASSERT_TRUE(drive.is_object()) << drive.dump();
  EXPECT_TRUE(drive["mountPoint"].is_string());
  // A folder that does not exist gets the engine's text, never null.
  vm::Json missing = call("identify_device", {{"path", root_.path("nope")}});
  EXPECT_TRUE(missing.is_string()) << missing.dump();
}

// An error that names a path arrives as one JSON string whose text holds
// the escape of a control character (not the character) and the path's two
// ends, however long it is (error_path_texts_test has every command).
TEST_F(RealEnginesTest, ErrorsQuoteTheirPathEscapedAndBounded) {
  // Taken from the platform at run time, so the expected text matches the wording of the system
  // the test runs on.
  const std::string system_text = platform::system_error_text(EINVAL);
  EXPECT_EQ(call("scan_library", {{"path", root_.path() + std::string("/a\0b", 4)}}),
            "无法访问 " + root_.path() + "/a\\u0000b：" + system_text);
  const std::string name(10'000'000, 'n');
  const vm::Json reply = call("identify_device", {{"path", "/" + name}});
  // The path has 10,000,001 characters. The first 500 are kept (the slash and 499 n), then an
  // ellipsis, then the last 500.
  EXPECT_EQ(reply, "无法访问 /" + name.substr(0, 499) + "…" + name.substr(0, 500) + "：" +
                       platform::system_error_text(ENAMETOOLONG));
}

// The maintenance commands on a real folder of fixture files: four tracks
// of one reorder (two names that swap, one kept, one in a subfolder).
class MaintenanceCommandsTest : public RealEnginesTest {
 protected:
  using Folder = vm::maintenance::test_support::ReorderFolder;

  // Built from the fixture folder's own track list, so the page's request and the files on disk
  // agree.
  vm::Json request() const {
    const vm::maintenance::MaintenanceRequest tracks = folder_.request();
    return {{"sourceRoot", tracks.source_root}, {"trackPaths", tracks.track_paths}};
  }
  vm::Json preview(const std::string& request_id) {
    return call("preview_maintenance", {{"request", request()}, {"requestId", request_id}});
  }
  vm::Json apply(const vm::Json& token, const std::string& request_id) {
    return call("apply_maintenance", {{"token", token}, {"requestId", request_id}});
  }
  vm::Json restore(const std::string& request_id) {
    return call("restore_maintenance", {{"sourceRoot", folder_.root()}, {"requestId", request_id}});
  }
  vm::Json status() { return call("get_maintenance_status", {{"sourceRoot", folder_.root()}}); }

  // "phase completed/total" of the events that came since the last look.
  std::vector<std::string> progress() {
    // `seen_events_` remembers how far earlier calls have read, so each call returns only what
    // came since. Call it after the command's reply has arrived; otherwise part of the progress
    // would turn up in the next call.
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    for (; seen_events_ < payloads_.size(); ++seen_events_) {
      const vm::Json& p = payloads_[seen_events_];
      // Maintenance renames files and copies no data, so both byte counts stay 0 throughout.
      EXPECT_EQ(p["copiedBytes"], 0);
      EXPECT_EQ(p["totalBytes"], 0);
      lines.push_back(p["phase"].get<std::string>() + " " + std::to_string(p["completedFiles"].get<int>()) + "/" +
                      std::to_string(p["totalFiles"].get<int>()));
    }
    return lines;
  }

  // Sends `command`; when its `nth` rename from now is about to be made, the
  // page cancels `request_id` and the rename goes ahead. Returns the reply.
  vm::Json cancelled_at_rename(std::uint64_t nth, const std::string& request_id, std::string_view command,
                               const vm::Json& args) {
    using platform::test_support::Op;
    // The hook wants an absolute call number, so `nth` is added to the renames already made: with
    // 10 behind us and `nth` 2, it stops before the 12th. It then holds the thread that renames
    // until the test releases `proceed_`.
    fs_.before_call(Op::kRenameAt, fs_.calls(Op::kRenameAt) + nth, [this](const platform::test_support::Call&) {
      reached_.release();
      EXPECT_TRUE(proceed_.try_acquire_for(std::chrono::seconds(60)));
    });
    // send() and not call(), because the reply cannot come while the rename is being held.
    const std::uint64_t id = send(command, args);
    EXPECT_TRUE(reached_.try_acquire_for(std::chrono::seconds(60))) << "the rename never came";
    // The cancel is answered while the other command is still held, so the cancel is in place
    // before the rename continues. That order makes the stopping point the same on every run.
    EXPECT_EQ(call("cancel_operation", {{"requestId", request_id}}), vm::Json(nullptr));
    proceed_.release();
    return reply(id);
  }

  Folder folder_;
  std::size_t seen_events_ = 0;
  // Both start at 0, so each side waits for the other: `reached_` tells the test that the rename
  // is due, `proceed_` lets it go ahead.
  std::binary_semaphore reached_{0};
  std::binary_semaphore proceed_{0};
};

using ::testing::ElementsAre;

TEST_F(MaintenanceCommandsTest, PreviewApplyStatusRestoreStatusWithTheirProgress) {
  EXPECT_EQ(status(), vm::Json::parse(R"({"state":"none","canRestore":false,"recordPath":null,"canRename":true})"));
  vm::Json planned = preview("6f1c2a4e-0b7d-4c1e-9a3f-5e8d2b7c1a90");
  ASSERT_TRUE(planned.is_object()) << planned.dump();
  // The token is the process id and the plan's number; this is the first plan of a fresh holder,
  // hence 1.
  EXPECT_EQ(planned["token"], std::to_string(platform::current_process_id()) + "-1");
  EXPECT_EQ(planned["sourceRoot"], folder_.root());
  // Four tracks are in the plan, but one already has its final name, so three change.
  EXPECT_EQ(planned["changedFiles"], 3);
  ASSERT_EQ(planned["entries"].size(), 4u);
  // The fourth track gets number 000004 and stays in its subfolder: only the file name changes.
  EXPECT_EQ(planned["entries"][3], (vm::Json{{"fromPath", folder_.root() + "/Album/Track.mp3"},
                                             {"toPath", folder_.root() + "/Album/000004_JVX_Track.mp3"}}));
  EXPECT_THAT(progress(), ElementsAre("verifying 1/4", "verifying 2/4", "verifying 3/4", "verifying 4/4"));

  vm::Json applied = apply(planned["token"], "a1");
  ASSERT_TRUE(applied.is_object()) << applied.dump();
  const std::string record = folder_.root() + "/.usb-velmarine-maintenance/00000000000000000001/record.json";
  EXPECT_EQ(applied, (vm::Json{{"sourceRoot", folder_.root()}, {"filesRenamed", 3}, {"verified", true},
                               {"recordPath", record}}));
  // The count starts over because the renaming runs in two passes, the first reporting 0 to 3 and
  // the second 1 to 4. Two names that swap cannot be exchanged in one step, since the first rename
  // would land on the other file. A check of all four files follows.
  EXPECT_THAT(progress(), ElementsAre("renaming 0/4", "renaming 1/4", "renaming 2/4", "renaming 3/4", "renaming 1/4",
                                      "renaming 2/4", "renaming 3/4", "renaming 4/4", "verifying 1/4",
                                      "verifying 2/4", "verifying 3/4", "verifying 4/4"));
  EXPECT_EQ(folder_.files(), Folder::kAfter);
  EXPECT_EQ(status(),
            (vm::Json{{"state", "complete"}, {"canRestore", true}, {"recordPath", record}, {"canRename", true}}));

  vm::Json restored = restore("r1");
  ASSERT_TRUE(restored.is_object()) << restored.dump();
  EXPECT_EQ(restored["filesRenamed"], 3);
  EXPECT_THAT(progress(), ElementsAre("restoring 0/4", "restoring 1/4", "restoring 2/4", "restoring 3/4",
                                      "restoring 1/4", "restoring 2/4", "restoring 3/4", "restoring 4/4",
                                      "verifying 1/4", "verifying 2/4", "verifying 3/4", "verifying 4/4"));
  EXPECT_EQ(folder_.files(), Folder::kBefore);
  // The record stays after the restore and its path is still reported, but it cannot be restored a
  // second time.
  EXPECT_EQ(status(),
            (vm::Json{{"state", "restored"}, {"canRestore", false}, {"recordPath", record}, {"canRename", true}}));
  EXPECT_FALSE(state_.operations()->is_busy());
}

// A cancel by request id in one pass of apply or restore, then a restore
// that brings every file back.
struct CancelCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  const char* label;
  // True when a complete apply runs first and the cancel hits the restore after it.
  bool in_restore;
  // The rename the cancel comes at, counted from the command's start: the
  // first apply also renames its marker, seal and two scope files into place.
  std::uint64_t rename;
};

class CancelInAPass : public MaintenanceCommandsTest, public testing::WithParamInterface<CancelCase> {};

TEST_P(CancelInAPass, LeavesARunThatARestoreBringsBack) {
  vm::Json planned = preview("p1");
  ASSERT_TRUE(planned.is_object()) << planned.dump();
  if (GetParam().in_restore) {
    // The apply has to finish so that there is something to restore. Its renames do not disturb
    // the case's number, because cancelled_at_rename counts from the moment it is called.
    ASSERT_TRUE(apply(planned["token"], "a1").is_object());
    EXPECT_EQ(cancelled_at_rename(GetParam().rename, "r1", "restore_maintenance",
                                  {{"sourceRoot", folder_.root()}, {"requestId", "r1"}}),
              "maintenance:cancelled");
  } else {
    EXPECT_EQ(cancelled_at_rename(GetParam().rename, "a1", "apply_maintenance",
                                  {{"token", planned["token"]}, {"requestId", "a1"}}),
              "maintenance:cancelled");
  }
  EXPECT_EQ(status()["state"], "incomplete");
  // The held rename and those before it were carried out, so the folder must be in a state between
  // the two orders; otherwise the restore below would prove nothing.
  EXPECT_NE(folder_.files(), Folder::kBefore);
  // Uses a request id of its own, apart from the `r1` that the restore cases have cancelled.
  vm::Json restored = restore("r2");
  ASSERT_TRUE(restored.is_object()) << restored.dump();
  EXPECT_EQ(folder_.files(), Folder::kBefore);
  EXPECT_EQ(status()["state"], "restored");
  EXPECT_FALSE(state_.operations()->is_busy());
}

// For apply, four renames of its own files come first: 4 + 2 = 6 is the second rename of the first
// pass, and 4 + 3 + 1 = 8 is the first of the second pass, after all three of the first. A restore
// has no such four, so its cases are 2 and 3 + 1 = 4.
INSTANTIATE_TEST_SUITE_P(Passes, CancelInAPass,
                         testing::Values(CancelCase{"apply_first_pass", false, 4 + 2},
                                         CancelCase{"apply_second_pass", false, 4 + 3 + 1},
                                         CancelCase{"restore_first_pass", true, 2},
                                         CancelCase{"restore_second_pass", true, 3 + 1}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(MaintenanceCommandsTest, RefusalsBeforeTheWorkKeepThePendingPlan) {
  vm::Json planned = preview("p1");
  ASSERT_TRUE(planned.is_object()) << planned.dump();

  EXPECT_EQ(call("preview_maintenance", {{"request", request()}}),
            "invalid args `requestId` for command `preview_maintenance`: missing required key");
  vm::Json extra = request();
  extra["numberedNames"] = true;
  EXPECT_EQ(call("preview_maintenance", {{"request", extra}, {"requestId", "p2"}}),
            "invalid args `request` for command `preview_maintenance`: unknown field `numberedNames`, expected "
            "`sourceRoot` or `trackPaths`");
  // The token is right and only the request id is malformed, so this refusal must not use up the
  // plan.
  EXPECT_EQ(call("apply_maintenance", {{"token", planned["token"]}, {"requestId", "not valid"}}),
            "maintenance:state_unavailable");
  // The cancel comes before its command. It is remembered under the id, so the preview that then
  // arrives as `p3` ends as cancelled.
  EXPECT_EQ(call("cancel_operation", {{"requestId", "p3"}}), vm::Json(nullptr));
  EXPECT_EQ(preview("p3"), "maintenance:cancelled");
  {
    // Takes the operation slot as a running copy would and holds it until the end of the block.
    // Even the status query is refused meanwhile.
    auto copy = state_.operations()->begin_operation();
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(preview("p4"), std::string(kBusyText));
    EXPECT_EQ(status(), std::string(kBusyText));
  }
  EXPECT_EQ(apply("stale", "a0"), "maintenance:stale_plan");

  // The very first token still works, so neither the refused previews nor the wrong token replaced
  // or cleared the plan.
  vm::Json applied = apply(planned["token"], "a1");
  ASSERT_TRUE(applied.is_object()) << applied.dump();
  EXPECT_EQ(folder_.files(), Folder::kAfter);
}

TEST_F(MaintenanceCommandsTest, AbnormalEndAnswersTaskFailedAndFreesTheSlot) {
  // The old dispatcher must be gone before another is built on the same state and outbound queue.
  dispatcher_.reset();
  Engines engines = real_engines(fs_, vm::maintenance::test_support::host_volumes());
  // Only the restore engine is replaced, by one that throws instead of returning an error.
  engines.restore_maintenance = [](std::string, const vm::CancelFlag&, PendingMaintenance&,
                                   vm::EventSink&) -> EngineReply { throw std::runtime_error("disk gone"); };
  dispatcher_ = std::make_unique<Dispatcher>(state_, window_, outbound_, std::move(engines));
  // The exception must not escape: the command is answered with the task_failed code followed by
  // the exception's own text, and the slot is given back as after an ordinary end.
  EXPECT_EQ(restore("r1"), "maintenance:task_failed: disk gone");
  EXPECT_FALSE(state_.operations()->is_busy());
}

}  // namespace
}  // namespace vm::app
