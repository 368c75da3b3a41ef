/*
 * Drives the record's publishing and the page's commands against a real `Updates`, with a
 * recording sink in place of the page and a temporary folder in place of the data folder.
 * active_updates builds the updater in a chosen phase; a test then calls a command and compares
 * the returned copy, the recorded events, and the guarded data or files left behind. A test that
 * reaches into the guarded data must give up the lock before the next command, which takes the
 * same lock.
 */
#include "update_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "base/json.h"
#include "platform/testing/temp_dir.h"
#include "preferences.h"

namespace vm::updater {
namespace {

using ::testing::ElementsAre;

// The revision stays 0, so after n publications a test expects revision n.
UpdateState fresh_state() {
  UpdateState state;
  state.current_version = "0.7.5";
  return state;
}

// An active updater in `phase` whose preferences file lies under `data`.
std::shared_ptr<Updates> active_updates(UpdatePhase phase, const std::string& data) {
  // The folder under `data` is named but not made: a skip that succeeds has to create it, and a
  // refused one can be recognised by `data` still being empty.
  UpdatesData updates;
  updates.state = fresh_state();
  updates.state.phase = phase;
  // The presence of a key on channel "direct" makes the updater active; these tests never check
  // the key's text.
  updates.update_key = "key";
  updates.preferences_path = data + "/com.raduvozuvuvo.desktop/update-preferences.json";
  // "ready" gets the pending release too, so a skip refused in that phase is refused for the phase
  // and not for a missing release.
  if (phase == UpdatePhase::kAvailable || phase == UpdatePhase::kReady) {
    updates.state.version = "1.2.0";
    updates.pending_update = ReleaseRecord{"1.2.0", "notes", "https://example.test/p", "sig", {}, false};
  }
  // The install-on-exit command needs a package to be held; its three bytes are never read here.
  if (phase == UpdatePhase::kReady) {
    updates.package = std::make_shared<const std::vector<std::byte>>(3, std::byte{1});
  }
  UpdaterContext context;
  context.fs = &platform::real_file_system();
  return std::make_shared<Updates>(std::move(updates), std::move(context));
}

// The guard is destroyed while the exception unwinds, which marks the lock as poisoned. The
// exception is caught here, so only the poisoned lock outlasts the call.
void poison(Updates& updates) {
  try {
    auto held = updates.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
}

// Takes the revisions from the JSON payloads, in the order the events were sent. The name check is
// an EXPECT, so a wrong name is reported and the collection still goes on.
std::vector<std::uint64_t> event_revisions(const vm::RecordingEventSink& events) {
  std::vector<std::uint64_t> revisions;
  for (const auto& event : events.events()) {
    EXPECT_EQ(event.name, "update-state");
    revisions.push_back(vm::Json::parse(event.payload).at("revision").get<std::uint64_t>());
  }
  return revisions;
}

TEST(UpdateStateJson, WritesElevenKeysInOrderWithNulls) {
  EXPECT_EQ(update_state_to_json(fresh_state()),
            R"({"revision":0,"channel":"direct","phase":"idle","currentVersion":"0.7.5","version":null,)"
            R"("notes":null,"downloadedBytes":0,"totalBytes":null,"skipped":false,"installOnExit":false,)"
            R"("errorCode":null})");
  UpdateState full = fresh_state();
  // The largest 64-bit value, 2^64 - 1. Written by way of a double it would be rounded to
  // 18446744073709551616, so this shows that the revision stays an integer.
  full.revision = 18446744073709551615u;
  full.channel = UpdateChannel::kMicrosoftStore;
  full.phase = UpdatePhase::kUpToDate;
  full.version = "1.0.0";
  // Empty notes are present notes: they must come out as "" and not as null.
  full.notes = "";
  full.downloaded_bytes = 5;
  full.total_bytes = 7;
  full.skipped = true;
  full.install_on_exit = true;
  full.error_code = UpdateErrorCode::kStorageFailed;
  EXPECT_EQ(update_state_to_json(full),
            R"({"revision":18446744073709551615,"channel":"microsoftStore","phase":"upToDate",)"
            R"("currentVersion":"0.7.5","version":"1.0.0","notes":"","downloadedBytes":5,"totalBytes":7,)"
            R"("skipped":true,"installOnExit":true,"errorCode":"storageFailed"})");
}

TEST(UpdateStatePublishing, RaisesTheRevisionOnceAndEmitsTheCopy) {
  vm::RecordingEventSink events;
  UpdateState state = fresh_state();
  const UpdateState first = publish_update_state(state, events);
  const UpdateState second = set_update_phase(state, UpdatePhase::kError, UpdateErrorCode::kCheckFailed, events);
  EXPECT_EQ(first.revision, 1u);
  EXPECT_EQ(second.revision, 2u);
  // The copy is taken after the raise, so it equals the record, revision included.
  EXPECT_EQ(second, state);
  EXPECT_EQ(second.phase, UpdatePhase::kError);
  EXPECT_EQ(second.error_code, UpdateErrorCode::kCheckFailed);
  ASSERT_EQ(events.events().size(), 2u);
  EXPECT_EQ(events.events()[1].payload, update_state_to_json(second));

  // A page that does not listen changes nothing.
  events.set_accept(false);
  // The sink refuses the event, yet the revision still goes from 2 to 3.
  EXPECT_EQ(publish_update_state(state, events).revision, 3u);
}

// Two threads change the record at once: every event carries the next
// revision, so they leave in revision order.
TEST(UpdateStatePublishing, EventsLeaveInRevisionOrderFromTwoThreads) {
  platform::test_support::TempDir data;
  auto updates = active_updates(UpdatePhase::kReady, data.path());
  vm::RecordingEventSink events;
  constexpr int kEach = 200;
  // A failed ASSERT leaves just this lambda, not the test; the count of events below then falls
  // short of 400 and ends the test.
  auto toggle = [&](bool enabled) {
    for (int i = 0; i < kEach; ++i) ASSERT_TRUE(set_update_install_on_exit(*updates, events, enabled).has_value());
  };
  std::thread a(toggle, true);
  std::thread b(toggle, false);
  a.join();
  b.join();
  const auto revisions = event_revisions(events);
  ASSERT_EQ(revisions.size(), 2u * kEach);
  // The 400 events must read 1, 2, 3 up to 400. Two raises that overlapped would repeat a number,
  // and an event sent after the lock was released could arrive behind a later one.
  for (std::size_t i = 0; i < revisions.size(); ++i) EXPECT_EQ(revisions[i], i + 1);
}

TEST(UpdateCommands, GetStateNeverPublishes) {
  platform::test_support::TempDir data;
  auto updates = active_updates(UpdatePhase::kIdle, data.path());
  vm::RecordingEventSink events;
  // The second round would show revision 1 if the first read had raised it.
  for (int i = 0; i < 2; ++i) {
    auto state = get_update_state(*updates);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->revision, 0u);
    EXPECT_EQ(state->phase, UpdatePhase::kIdle);
  }
  EXPECT_TRUE(events.events().empty());
}

TEST(UpdateCommands, PoisonedStateIsRefusedByEveryCommand) {
  platform::test_support::TempDir data;
  // Without the poisoning, the install-on-exit command would succeed in this phase and the skip
  // would fail with "notAvailable"; both must give way to "stateUnavailable".
  auto updates = active_updates(UpdatePhase::kReady, data.path());
  poison(*updates);
  vm::RecordingEventSink events;
  EXPECT_EQ(get_update_state(*updates).error().message, "stateUnavailable");
  EXPECT_EQ(skip_update(*updates, events).error().message, "stateUnavailable");
  EXPECT_EQ(set_update_install_on_exit(*updates, events, true).error().message, "stateUnavailable");
  EXPECT_TRUE(events.events().empty());
}

// An inactive updater answers its record unchanged, whatever is asked.
TEST(UpdateCommands, InactiveUpdaterAnswersTheRecordUnchanged) {
  for (UpdatePhase phase : {UpdatePhase::kStoreManaged, UpdatePhase::kNotConfigured, UpdatePhase::kError}) {
    SCOPED_TRACE(std::string(phase_text(phase)));
    UpdatesData data;
    data.state = fresh_state();
    data.state.phase = phase;
    // The other two phases stay on channel "direct", where the absent key alone makes the updater
    // inactive.
    if (phase == UpdatePhase::kStoreManaged) data.state.channel = UpdateChannel::kMicrosoftStore;
    const UpdateState before = data.state;
    // The default context has no file layer, so the commands have to answer before they would need
    // one.
    Updates updates(std::move(data), UpdaterContext{});
    vm::RecordingEventSink events;
    EXPECT_EQ(skip_update(updates, events).value(), before);
    EXPECT_EQ(set_update_install_on_exit(updates, events, true).value(), before);
    EXPECT_TRUE(events.events().empty());
  }
}

TEST(SkipUpdate, WritesTheVersionAndPublishesSkipped) {
  platform::test_support::TempDir data;
  auto updates = active_updates(UpdatePhase::kAvailable, data.path());
  vm::RecordingEventSink events;
  {
    // The inner braces release the lock before skip_update takes it. The error is planted to show
    // that a successful skip clears it, and writing it directly leaves the revision at 0.
    auto guard = updates->lock();
    guard->state.error_code = UpdateErrorCode::kDownloadFailed;
  }
  auto state = skip_update(*updates, events);
  ASSERT_TRUE(state.has_value()) << state.error().message;
  EXPECT_EQ(state->revision, 1u);
  EXPECT_TRUE(state->skipped);
  EXPECT_EQ(state->phase, UpdatePhase::kAvailable);
  EXPECT_EQ(state->error_code, std::nullopt);
  EXPECT_THAT(event_revisions(events), ElementsAre(1u));
  EXPECT_EQ(data.read_file("com.raduvozuvuvo.desktop/update-preferences.json"), R"({"skippedVersion":"1.2.0"})");
  auto guard = updates->lock();
  EXPECT_EQ(guard->skipped_version, "1.2.0");
  EXPECT_TRUE(guard->pending_update.has_value());
}

TEST(SkipUpdate, AFailedWriteIsStoredAsStorageFailed) {
  platform::test_support::TempDir data;
  data.make_dir("elsewhere");
  // The preferences folder is a link to another folder. The write has to fail and not follow it,
  // which is why "elsewhere" must still be empty at the end.
  data.make_symlink(data.path("elsewhere"), "com.raduvozuvuvo.desktop");
  auto updates = active_updates(UpdatePhase::kAvailable, data.path());
  vm::RecordingEventSink events;
  auto state = skip_update(*updates, events);
  // A failed write is no refusal: the command answers with the record, and the stored error is
  // published as revision 1.
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->revision, 1u);
  EXPECT_FALSE(state->skipped);
  EXPECT_EQ(state->phase, UpdatePhase::kAvailable);
  EXPECT_EQ(state->error_code, UpdateErrorCode::kStorageFailed);
  EXPECT_TRUE(data.list("elsewhere").empty());
  auto guard = updates->lock();
  // The guarded version stays in step with the record's `skipped`, which is still false.
  EXPECT_EQ(guard->skipped_version, std::nullopt);
  EXPECT_TRUE(guard->pending_update.has_value());
}

TEST(SkipUpdate, NoPreferencesPathIsAFailedWrite) {
  platform::test_support::TempDir data;
  auto updates = active_updates(UpdatePhase::kAvailable, data.path());
  // The temporary guard lives until the end of this statement, so the lock is free again when
  // skip_update asks for it.
  updates->lock()->preferences_path.reset();
  vm::RecordingEventSink events;
  EXPECT_EQ(skip_update(*updates, events).value().error_code, UpdateErrorCode::kStorageFailed);
}

TEST(SkipUpdate, OnlyAnOfferedReleaseCanBeSkipped) {
  platform::test_support::TempDir data;
  for (UpdatePhase phase : {UpdatePhase::kIdle, UpdatePhase::kUpToDate, UpdatePhase::kReady,
                            UpdatePhase::kDownloading, UpdatePhase::kChecking}) {
    SCOPED_TRACE(std::string(phase_text(phase)));
    auto updates = active_updates(phase, data.path());
    vm::RecordingEventSink events;
    EXPECT_EQ(skip_update(*updates, events).error().message, "notAvailable");
    EXPECT_TRUE(events.events().empty());
  }
  // "available" without its release is no offer either.
  auto updates = active_updates(UpdatePhase::kAvailable, data.path());
  updates->lock()->pending_update.reset();
  vm::RecordingEventSink events;
  EXPECT_EQ(skip_update(*updates, events).error().message, "notAvailable");
  // None of the refused skips got as far as creating the preferences folder.
  EXPECT_TRUE(data.list().empty());
}

TEST(InstallOnExit, SetOnlyWhenReadyAndClearsTheErrorCode) {
  platform::test_support::TempDir data;
  auto ready = active_updates(UpdatePhase::kReady, data.path());
  ready->lock()->state.error_code = UpdateErrorCode::kBusy;
  vm::RecordingEventSink events;
  auto on = set_update_install_on_exit(*ready, events, true);
  ASSERT_TRUE(on.has_value());
  EXPECT_TRUE(on->install_on_exit);
  EXPECT_EQ(on->error_code, std::nullopt);
  // The same value again is still a change of the record.
  EXPECT_EQ(set_update_install_on_exit(*ready, events, true).value().revision, 2u);
  EXPECT_FALSE(set_update_install_on_exit(*ready, events, false).value().install_on_exit);
  EXPECT_THAT(event_revisions(events), ElementsAre(1u, 2u, 3u));

  auto available = active_updates(UpdatePhase::kAvailable, data.path());
  EXPECT_EQ(set_update_install_on_exit(*available, events, true).error().message, "notReady");
  // The phase is still "ready", so this refusal comes from the missing package alone.
  ready->lock()->package.reset();
  EXPECT_EQ(set_update_install_on_exit(*ready, events, true).error().message, "notReady");
  // Both refusals share the sink with the three successful calls and must add nothing to it.
  EXPECT_EQ(events.events().size(), 3u);
}

}  // namespace
}  // namespace vm::updater
