/*
 * Runs the maintenance bodies on a test folder through the real file system and checks which
 * tokens work, what each outcome leaves pending and how the request reader words its refusals. The
 * fixture keeps one pending state and one folder, and its helpers hand them to the bodies, so
 * successive calls in a test behave like successive commands of one process. The reader's cases
 * come from a table and need no fixture.
 */
#include "pending_maintenance.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "maintenance/maintenance_test_support.h"

namespace vm::app {
namespace {

using maintenance::test_support::ReorderFolder;

// Folds a result into one string, so an unexpected success shows as "ok" in a failed comparison
// instead of reading an error that is not there.
std::string error_of(const auto& result) { return result ? "ok" : result.error().message; }

// Builds the expected token from the rule, not from a preview, so the tests pin both its format
// and its count.
std::string token_number(std::uint64_t n) { return fmt::format("{}-{}", platform::current_process_id(), n); }

// GoogleTest makes a new fixture for each test, so the counter starts at 0 and the first stored
// plan gets number 1 every time.
class PendingPlanTest : public testing::Test {
 protected:
  vm::Result<maintenance::MaintenancePreview> preview(maintenance::MaintenanceRequest request) {
    return preview_maintenance_task(services_, std::move(request), cancel_, pending_, sink_);
  }
  vm::Result<maintenance::MaintenancePreview> preview() { return preview(folder_.request()); }
  vm::Result<maintenance::MaintenanceResult> apply(const std::string& token) {
    return apply_maintenance_task(services_, token, cancel_, pending_, sink_);
  }
  vm::Result<maintenance::MaintenanceResult> restore() {
    return restore_maintenance_task(services_, folder_.root(), cancel_, pending_, sink_);
  }
  // The guard is a temporary that dies with the full expression, so the lock is free again before
  // the next body takes it.
  bool plan_pending() { return pending_.lock()->pending_plan.has_value(); }

  ReorderFolder folder_;
  MaintenanceServices services_{platform::real_file_system(), maintenance::test_support::host_volumes(),
                                platform::system_clock()};
  PendingMaintenance pending_;
  // Stays false, so no failure seen here comes from a cancel.
  vm::CancelFlag cancel_{false};
  vm::NullEventSink sink_;
};

TEST_F(PendingPlanTest, TokensCountTheStoredPlansAndOnlyTheNewestWorks) {
  auto first = preview();
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->token, token_number(1));
  EXPECT_EQ(first->changed_files, 3u);
  auto second = preview();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->token, token_number(2));

  // Both refusals come before the good token, so the successful apply below also proves that they
  // left the plan usable.
  EXPECT_EQ(error_of(apply(first->token)), "maintenance:stale_plan");
  EXPECT_TRUE(plan_pending()) << "a token that does not match leaves the plan";
  EXPECT_EQ(error_of(apply("not-a-token")), "maintenance:stale_plan");
  auto applied = apply(second->token);
  ASSERT_TRUE(applied.has_value()) << applied.error().message;
  EXPECT_EQ(folder_.files(), ReorderFolder::kAfter);
  // The slot is empty by now, so this refusal comes from the missing plan, not from a differing
  // token.
  EXPECT_EQ(error_of(apply(second->token)), "maintenance:stale_plan") << "a used token is stale";
}

TEST_F(PendingPlanTest, AFailedPreviewLeavesNoPlanAndDoesNotCount) {
  // Leaves a plan behind, so that there is something for the failed preview to drop.
  ASSERT_TRUE(preview().has_value());
  maintenance::MaintenanceRequest twice = folder_.request();
  twice.track_paths.push_back(twice.track_paths.front());
  // Taken after the push_back, which may reallocate and would leave an earlier reference dangling.
  // The preview gets a copy of the request, so the reference stays valid.
  const std::string& again = twice.track_paths.front();
  EXPECT_EQ(error_of(preview(twice)), "maintenance:duplicate: " + again + "\n" + again);
  EXPECT_FALSE(plan_pending());
  EXPECT_EQ(error_of(apply(token_number(1))), "maintenance:stale_plan");
  auto next = preview();
  ASSERT_TRUE(next.has_value());
  // Only stored plans count: the first success is 1, the failure adds nothing, and this success is
  // 2.
  EXPECT_EQ(next->token, token_number(2));
}

TEST_F(PendingPlanTest, AnApplyThatFailsUsesThePlanUpAndARestoreDropsIt) {
  auto planned = preview();
  ASSERT_TRUE(planned.has_value());
  // Changes the folder between preview and apply, which makes the apply refuse a plan that no
  // longer fits.
  folder_.dir.write_file("music/000003_JVX_Keep.mp3", "KEPT");
  EXPECT_EQ(error_of(apply(planned->token)), "maintenance:changed");
  // The plan left the slot before the apply began, so its failure does not bring the token back.
  EXPECT_EQ(error_of(apply(planned->token)), "maintenance:stale_plan");

  auto again = preview();
  ASSERT_TRUE(again.has_value());
  // No apply has succeeded in this folder, so there is no run to restore, yet the drop has already
  // happened.
  EXPECT_EQ(error_of(restore()), "maintenance:nothingToRestore");
  EXPECT_EQ(error_of(apply(again->token)), "maintenance:stale_plan") << "even a refused restore drops the plan";
}

TEST_F(PendingPlanTest, APoisonedStateRefusesEveryBodyAndTouchesNoFile) {
  // Made before the poisoning, so the token is a good one and the apply below can be refused only
  // for the state.
  auto planned = preview();
  ASSERT_TRUE(planned.has_value());
  pending_.poison_for_testing();
  EXPECT_EQ(error_of(preview()), "maintenance:state_unavailable");
  EXPECT_EQ(error_of(apply(planned->token)), "maintenance:state_unavailable");
  EXPECT_EQ(error_of(restore()), "maintenance:state_unavailable");
  EXPECT_EQ(folder_.files(), ReorderFolder::kBefore);
  // Checked separately, since a body could leave the music files alone and still create this
  // directory.
  EXPECT_FALSE(std::filesystem::exists(folder_.root() + "/.usb-velmarine-maintenance"));
}

TEST_F(PendingPlanTest, StatusOfAFolderNeverMaintained) {
  auto status = get_maintenance_status_task(services_, folder_.root());
  ASSERT_TRUE(status.has_value()) << status.error().message;
  // Comparing the text pins the key names, their order and the null path along with the values.
  EXPECT_EQ(vm::to_compact_json(maintenance::maintenance_status_to_json(*status)),
            R"({"state":"none","canRestore":false,"recordPath":null,"canRename":true})");
}

struct RequestCase {
  const char* label;
  const char* json;
  // The reader's text, or "ok".
  const char* expected;
};

class MaintenanceRequestReader : public testing::TestWithParam<RequestCase> {};

TEST_P(MaintenanceRequestReader, TakesExactlyItsTwoKeys) {
  auto request = read_maintenance_request(vm::Json::parse(GetParam().json));
  EXPECT_EQ(error_of(request), GetParam().expected);
}

// The label becomes part of the test's name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, MaintenanceRequestReader,
    testing::Values(
        RequestCase{"both_keys", R"({"trackPaths":["/m/a.mp3"],"sourceRoot":"/m"})", "ok"},
        RequestCase{"no_tracks_is_for_the_preview_to_refuse", R"({"sourceRoot":"/m","trackPaths":[]})", "ok"},
        RequestCase{"missing_source_root", R"({"trackPaths":[]})", "missing field `sourceRoot`"},
        RequestCase{"missing_track_paths", R"({"sourceRoot":"/m"})", "missing field `trackPaths`"},
        RequestCase{"another_key", R"({"sourceRoot":"/m","trackPaths":[],"numberedNames":true})",
                    "unknown field `numberedNames`, expected `sourceRoot` or `trackPaths`"},
        RequestCase{"root_not_a_string", R"({"sourceRoot":5,"trackPaths":[]})",
                    "invalid type: integer `5`, expected a string"},
        RequestCase{"tracks_not_a_list", R"({"sourceRoot":"/m","trackPaths":"/m/a.mp3"})",
                    "invalid type: string \"/m/a.mp3\", expected a sequence"},
        RequestCase{"track_not_a_string", R"({"sourceRoot":"/m","trackPaths":[null]})",
                    "invalid type: null, expected a string"},
        RequestCase{"not_an_object", R"(["/m",[]])", "invalid type: sequence, expected struct MaintenanceRequest"}),
    [](const auto& info) { return std::string(info.param.label); });

// The table sees only "ok" for a good request, so the values are checked here; b before a shows
// that nothing sorts the paths.
TEST(MaintenanceRequestReaderValues, KeepsTheOrderOfTheTracks) {
  auto request = read_maintenance_request(vm::Json::parse(R"({"sourceRoot":"/m","trackPaths":["/m/b.mp3","/m/a.mp3"]})"));
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->source_root, "/m");
  EXPECT_EQ(request->track_paths, (std::vector<std::string>{"/m/b.mp3", "/m/a.mp3"}));
}

}  // namespace
}  // namespace vm::app
