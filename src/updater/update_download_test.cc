#include "update_download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "base/json.h"
#include "init_updater.h"
#include "minisign.h"
#include "platform/testing/temp_dir.h"
#include "update_check.h"
#include "updater_test_support.h"

namespace vm::updater {
namespace {

using platform::test_support::TempDir;
using test_support::manifest_json;

// Several blocks of the server's 16 KiB each.
std::string make_package() {
  std::mt19937 generator(7);
  std::string package = "#!/bin/sh\n# installer\n";
  while (package.size() < 100 * 1024) package.push_back(static_cast<char>('a' + generator() % 26));
  return package;
}

const std::string& package() {
  static const std::string made = make_package();
  return made;
}

const test_support::MinisignTestKey& key() {
  static const auto made = test_support::make_minisign_test_key();
  return made;
}

std::string signature_of(std::string_view bytes) { return test_support::release_signature(key(), bytes); }

struct Progress {
  std::uint64_t revision;
  std::string phase;
  std::uint64_t downloaded;
  std::optional<std::uint64_t> total;
};

std::vector<Progress> progress_of(const vm::RecordingEventSink& events) {
  std::vector<Progress> out;
  for (const auto& event : events.events()) {
    EXPECT_EQ(event.name, "update-state");
    const vm::Json state = vm::Json::parse(event.payload);
    const vm::Json& total = state.at("totalBytes");
    out.push_back({state.at("revision").get<std::uint64_t>(), state.at("phase").get<std::string>(),
                   state.at("downloadedBytes").get<std::uint64_t>(),
                   total.is_null() ? std::nullopt : std::optional(total.get<std::uint64_t>())});
  }
  return out;
}

class UpdateDownload : public test_support::ReleaseServerSuite {
 public:
  // An updater whose check found a release at `route` (a server path) with
  // `signature`; the events of the start and the check are forgotten.
  std::shared_ptr<Updates> available(const std::string& route, const std::string& signature,
                                     std::uint64_t max_package_bytes = kMaxPackageBytes) {
    const std::string manifest = "manifest-" + std::to_string(++manifests_) + ".json";
    server().write_manifest(manifest, manifest_json("1.0.0", current_update_target(), server().url(route), signature));
    UpdaterEnvironment environment = test_support::loopback_environment(server(), data_.path());
    environment.check_settings.max_package_bytes = max_package_bytes;
    environment.check_settings.low_speed_limit = low_speed_limit_;
    auto updates = init_updater(
        test_support::app_config_with({{"endpoints", {server().url("/manifest/" + manifest)}}, {"pubkey", key().pubkey}}),
        std::move(environment));
    vm::RecordingEventSink check_events;
    EXPECT_EQ(check_for_updates(*updates, check_events, true).value().phase, UpdatePhase::kAvailable);
    return updates;
  }

  // Serves `bytes` as a package and answers its name.
  std::string serve_package(std::string_view bytes) {
    const std::string name = "package-" + std::to_string(++packages_);
    server().write_manifest(name, bytes);
    return name;
  }

  TempDir data_;
  vm::RecordingEventSink events_;
  LowSpeedLimit low_speed_limit_ = kUpdaterLowSpeedLimit;
  int manifests_ = 0;
  int packages_ = 0;
};

struct TransferCase {
  const char* label;
  // The route prefix before the package's name.
  std::string route;
  // totalBytes of every progress event.
  std::optional<std::uint64_t> announced;
};

void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.label; }

class UpdateDownloadTransfers : public UpdateDownload, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(UpdateDownloadTransfers, PublishEveryBlockThenHoldTheVerifiedPackage) {
  const TransferCase& c = GetParam();
  auto updates = available(c.route + serve_package(package()), signature_of(package()));
  auto state = download_update(*updates, events_);
  ASSERT_TRUE(state.has_value()) << state.error().message;
  EXPECT_EQ(state->phase, UpdatePhase::kReady);
  EXPECT_EQ(state->error_code, std::nullopt);
  EXPECT_EQ(state->downloaded_bytes, package().size());
  EXPECT_EQ(state->total_bytes, package().size());

  const std::vector<Progress> progress = progress_of(events_);
  ASSERT_GE(progress.size(), 4u);  // start, two blocks at least, end
  EXPECT_EQ(progress.front().phase, "downloading");
  EXPECT_EQ(progress.front().downloaded, 0u);
  EXPECT_EQ(progress.front().total, std::nullopt);
  // The check published revisions 1 and 2; every event raises by one.
  for (std::size_t i = 0; i < progress.size(); ++i) EXPECT_EQ(progress[i].revision, 3 + i);
  for (std::size_t i = 1; i + 1 < progress.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(progress[i].phase, "downloading");
    EXPECT_GT(progress[i].downloaded, progress[i - 1].downloaded);
    EXPECT_EQ(progress[i].total, c.announced);
  }
  EXPECT_EQ(progress[progress.size() - 2].downloaded, package().size());
  EXPECT_EQ(progress.back().phase, "ready");
  EXPECT_EQ(progress.back().revision, state->revision);

  auto data = updates->lock();
  ASSERT_NE(data->package, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->package->data()), data->package->size()), package());
  EXPECT_TRUE(data->pending_update.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Routes, UpdateDownloadTransfers,
    ::testing::Values(TransferCase{"WithContentLength", "/package/", package().size()},
                      TransferCase{"WithoutContentLength", "/package-unsized/", std::nullopt},
                      // Chunks beside a Content-Length that promises more:
                      // the body decides, and no error arises.
                      TransferCase{"ShorterThanAnnounced", "/package-chunked/999999/", 999999}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(UpdateDownload, ANotFoundPackageCanBeDownloadedAgainAtOnce) {
  const std::string name = "late-package";
  auto updates = available("/package/" + name, signature_of(package()));
  auto failed = download_update(*updates, events_);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->phase, UpdatePhase::kAvailable);
  EXPECT_EQ(failed->error_code, UpdateErrorCode::kDownloadFailed);
  EXPECT_EQ(updates->lock()->package, nullptr);
  EXPECT_TRUE(updates->lock()->pending_update.has_value());

  server().write_manifest(name, package());
  auto retried = download_update(*updates, events_);
  ASSERT_TRUE(retried.has_value());
  EXPECT_EQ(retried->phase, UpdatePhase::kReady);
  EXPECT_EQ(retried->error_code, std::nullopt);
}

struct LimitCase {
  const char* label;
  std::function<std::string(std::size_t size)> route;
  std::function<std::uint64_t(std::size_t size)> max_package_bytes;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.label; }

class UpdateDownloadLimits : public UpdateDownload, public ::testing::WithParamInterface<LimitCase> {};

// The package is refused while it arrives, before its signature is checked.
TEST_P(UpdateDownloadLimits, StopATooLargePackage) {
  const LimitCase& c = GetParam();
  const std::string name = serve_package(package());
  auto updates = available(c.route(package().size()) + name, signature_of(package()),
                           c.max_package_bytes(package().size()));
  auto state = download_update(*updates, events_);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->phase, UpdatePhase::kAvailable);
  EXPECT_EQ(state->error_code, UpdateErrorCode::kDownloadFailed);
  EXPECT_LT(state->downloaded_bytes, package().size());
  EXPECT_EQ(updates->lock()->package, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpdateDownloadLimits,
    ::testing::Values(LimitCase{"LargerThanTheLimit", [](std::size_t) { return std::string("/package/"); },
                                [](std::size_t size) { return size - 1; }},
                      LimitCase{"LargerThanTheLimitWithoutLength",
                                [](std::size_t) { return std::string("/package-unsized/"); },
                                [](std::size_t size) { return size / 2; }},
                      LimitCase{"RunsPastTheAnnouncedLength",
                                [](std::size_t size) { return "/package-chunked/" + std::to_string(size - 1000) + "/"; },
                                [](std::size_t) { return kMaxPackageBytes; }}),
    [](const auto& info) { return std::string(info.param.label); });

// A server that announces 3 GiB against the real cap of 1 GiB, and then
// sends the package, or nothing at all (which held the download until its
// 30-minute limit while it waited for a first block): the download fails
// when that header arrives, so nothing of the body is kept and no
// progress is published between the start and the failure. The test's own
// time limit catches a download that waits.
class UpdateDownloadAnnouncedAboveTheCap : public UpdateDownload, public ::testing::WithParamInterface<bool> {};

TEST_P(UpdateDownloadAnnouncedAboveTheCap, FailsWhenTheLengthArrives) {
  constexpr std::uint64_t kAnnounced = std::uint64_t{3} << 30;
  const bool sends_body = GetParam();
  const std::string route = sends_body ? "/package-announced/" + std::to_string(kAnnounced) + "/" + serve_package(package())
                                       : "/announce-only/" + std::to_string(kAnnounced);
  auto updates = available(route, signature_of(package()));
  auto state = download_update(*updates, events_);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->phase, UpdatePhase::kAvailable);
  EXPECT_EQ(state->error_code, UpdateErrorCode::kDownloadFailed);
  EXPECT_EQ(state->downloaded_bytes, 0u);
  EXPECT_EQ(state->total_bytes, std::nullopt);
  const std::vector<Progress> progress = progress_of(events_);
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].phase, "downloading");
  EXPECT_EQ(progress[1].phase, "available");
  EXPECT_EQ(updates->lock()->package, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Servers, UpdateDownloadAnnouncedAboveTheCap, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "ThenTheBody" : "AndNoBody"); });

struct RedirectedCase {
  const char* label;
  // The route, given the served package's name.
  std::function<std::string(const std::string& name)> route;
  LowSpeedLimit low_speed_limit;
  UpdatePhase phase;
};

void PrintTo(const RedirectedCase& c, std::ostream* os) { *os << c.label; }

class UpdateDownloadRedirected : public UpdateDownload, public ::testing::WithParamInterface<RedirectedCase> {};

// The package behind a redirect that announces 3 GiB of its own: only the
// final response is bounded, and the redirect's body is never read. The
// final response's bound and the low-speed limit still hold behind it.
TEST_P(UpdateDownloadRedirected, BoundsOnlyTheFinalResponse) {
  const RedirectedCase& c = GetParam();
  low_speed_limit_ = c.low_speed_limit;
  auto updates = available(c.route(serve_package(package())), signature_of(package()));
  auto state = download_update(*updates, events_);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->phase, c.phase);
  if (c.phase == UpdatePhase::kReady) {
    EXPECT_EQ(state->downloaded_bytes, package().size());
    EXPECT_NE(updates->lock()->package, nullptr);
  } else {
    EXPECT_EQ(state->error_code, UpdateErrorCode::kDownloadFailed);
    EXPECT_LT(state->downloaded_bytes, package().size());
    EXPECT_EQ(updates->lock()->package, nullptr);
  }
}

constexpr std::string_view kAnnouncing = "/redirect-announced/3221225472";

INSTANTIATE_TEST_SUITE_P(
    Servers, UpdateDownloadRedirected,
    ::testing::Values(
        RedirectedCase{"ThenAPackageWithinTheBound",
                       [](const std::string& name) { return std::string(kAnnouncing) + "/package/" + name; },
                       kUpdaterLowSpeedLimit, UpdatePhase::kReady},
        RedirectedCase{"ThenAPackageAnnouncedAboveTheBound",
                       [](const std::string&) { return std::string(kAnnouncing) + "/announce-only/3221225472"; },
                       kUpdaterLowSpeedLimit, UpdatePhase::kAvailable},
        RedirectedCase{"ThenADrip",
                       [](const std::string& name) { return std::string(kAnnouncing) + "/drip/100/" + name; },
                       LowSpeedLimit{1024, std::chrono::seconds(2)}, UpdatePhase::kAvailable}),
    [](const auto& info) { return std::string(info.param.label); });

struct SlowCase {
  const char* label;
  // The route, given the served package's name.
  std::function<std::string(const std::string& name)> route;
  // The server sends the first byte of the body at once.
  bool body_begins;
};

void PrintTo(const SlowCase& c, std::ostream* os) { *os << c.label; }

class UpdateDownloadTooSlow : public UpdateDownload, public ::testing::WithParamInterface<SlowCase> {};

// A server that drips the package a byte at a time, or never answers at
// all, fails the download at the low-speed limit (made short here) rather
// than holding it "downloading" until the 30-minute limit. The drip would
// take hours, and the test's own time limit catches a download that waits.
TEST_P(UpdateDownloadTooSlow, FailsAtTheLowSpeedLimit) {
  const SlowCase& c = GetParam();
  low_speed_limit_ = {1024, std::chrono::seconds(2)};
  auto updates = available(c.route(serve_package(package())), signature_of(package()));
  auto state = download_update(*updates, events_);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->phase, UpdatePhase::kAvailable);
  EXPECT_EQ(state->error_code, UpdateErrorCode::kDownloadFailed);
  EXPECT_LT(state->downloaded_bytes, package().size());
  if (c.body_begins) {
    EXPECT_GT(state->downloaded_bytes, 0u);
    EXPECT_EQ(state->total_bytes, package().size());
  } else {
    EXPECT_EQ(progress_of(events_).size(), 2u);  // "downloading", then "available"
  }
  EXPECT_EQ(updates->lock()->package, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, UpdateDownloadTooSlow,
    ::testing::Values(SlowCase{"DripsAByteEveryTenthOfASecond",
                               [](const std::string& name) { return "/drip/100/" + name; }, true},
                      SlowCase{"NeverAnswers", [](const std::string&) { return std::string("/stall"); }, false}),
    [](const auto& info) { return std::string(info.param.label); });

struct SignatureCase {
  const char* label;
  // The bytes served and the release's signature text.
  std::function<std::pair<std::string, std::string>()> make;
  UpdatePhase phase;
  std::optional<UpdateErrorCode> error_code;
};

void PrintTo(const SignatureCase& c, std::ostream* os) { *os << c.label; }

class UpdateDownloadSignatures : public UpdateDownload, public ::testing::WithParamInterface<SignatureCase> {};

TEST_P(UpdateDownloadSignatures, DecideBetweenReadyAndVerifyFailed) {
  const SignatureCase& c = GetParam();
  const auto [served, signature] = c.make();
  auto updates = available("/package/" + serve_package(served), signature);
  auto state = download_update(*updates, events_);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->phase, c.phase);
  EXPECT_EQ(state->error_code, c.error_code);
  // After a failure the counts stay those of the last block.
  EXPECT_EQ(state->downloaded_bytes, served.size());
  EXPECT_EQ(updates->lock()->package != nullptr, c.phase == UpdatePhase::kReady);
}

std::string base64_file(const std::string& file) { return encode_base64(test_support::bytes_of(file)); }

INSTANTIATE_TEST_SUITE_P(
    Table, UpdateDownloadSignatures,
    ::testing::Values(
        SignatureCase{"Signed", [] { return std::pair(package(), signature_of(package())); }, UpdatePhase::kReady,
                      std::nullopt},
        SignatureCase{"Legacy",
                      [] { return std::pair(package(), test_support::release_signature(key(), package(), false)); },
                      UpdatePhase::kReady, std::nullopt},
        // The check keeps the text as the manifest has it; the verifier
        // reads it trimmed.
        SignatureCase{"SignatureTextEndsWithALineBreak",
                      [] { return std::pair(package(), signature_of(package()) + "\n"); }, UpdatePhase::kReady,
                      std::nullopt},
        SignatureCase{"AnotherKey",
                      [] {
                        static const auto other = test_support::make_minisign_test_key();
                        return std::pair(package(), test_support::release_signature(other, package()));
                      },
                      UpdatePhase::kAvailable, UpdateErrorCode::kVerifyFailed},
        SignatureCase{"OnePackageByteChanged",
                      [] {
                        std::string changed = package();
                        changed[changed.size() / 2] ^= 0x01;
                        return std::pair(changed, signature_of(package()));
                      },
                      UpdatePhase::kAvailable, UpdateErrorCode::kVerifyFailed},
        SignatureCase{"TrustedCommentChanged",
                      [] {
                        std::string file = test_support::sign_minisign(key(), package());
                        const std::size_t at = file.find("timestamp:1700000000");
                        file.replace(at, 20, "timestamp:1800000000");
                        return std::pair(package(), base64_file(file));
                      },
                      UpdatePhase::kAvailable, UpdateErrorCode::kVerifyFailed}),
    [](const auto& info) { return std::string(info.param.label); });

// Starting a download forgets the skipped version: the file says null
// before the first byte arrives, and a later automatic check of the same
// version no longer marks it skipped.
TEST_F(UpdateDownload, TheSkippedVersionIsForgottenAtTheStart) {
  auto updates = available("/package/" + serve_package(package()), signature_of(package()));
  ASSERT_TRUE(skip_update(*updates, events_).value().skipped);
  ASSERT_EQ(data_.read_file("com.raduvozuvuvo.desktop/update-preferences.json"), R"({"skippedVersion":"1.0.0"})");

  // The first progress event is sent with the lock held, after the write.
  std::optional<std::string> file_at_start;
  class Watcher final : public vm::EventSink {
   public:
    Watcher(TempDir& data, std::optional<std::string>& seen) : data_(data), seen_(seen) {}
    bool emit(std::string_view, std::string payload) override {
      if (!seen_ && vm::Json::parse(payload).at("phase") == "downloading") {
        seen_ = data_.read_file("com.raduvozuvuvo.desktop/update-preferences.json");
        EXPECT_EQ(vm::Json::parse(payload).at("skipped"), false);
      }
      return true;
    }

   private:
    TempDir& data_;
    std::optional<std::string>& seen_;
  } watcher(data_, file_at_start);
  ASSERT_EQ(download_update(*updates, watcher).value().phase, UpdatePhase::kReady);
  EXPECT_EQ(file_at_start, R"({"skippedVersion":null})");
  EXPECT_EQ(updates->lock()->skipped_version, std::nullopt);

  updates->lock()->state.phase = UpdatePhase::kUpToDate;
  EXPECT_FALSE(check_for_updates(*updates, events_, false).value().skipped);
}

// Without a folder for the preferences the write fails; the download goes
// on and the skipped version stays in memory.
TEST_F(UpdateDownload, AFailedPreferencesWriteIsIgnored) {
  auto updates = available("/package/" + serve_package(package()), signature_of(package()));
  {
    auto data = updates->lock();
    data->preferences_path.reset();
    data->skipped_version = "1.0.0";
  }
  auto state = download_update(*updates, events_);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->phase, UpdatePhase::kReady);
  EXPECT_EQ(state->error_code, std::nullopt);
  EXPECT_EQ(updates->lock()->skipped_version, "1.0.0");
}

// Refusals that need no server: nothing changes and nothing is published.
TEST(UpdateDownloadRefusals, OnlyAnAvailableReleaseIsDownloaded) {
  auto updates_in = [](UpdatePhase phase, bool pending) {
    UpdatesData data;
    data.state.phase = phase;
    data.update_key = "key";
    if (pending) data.pending_update = ReleaseRecord{"1.0.0", std::nullopt, "https://example.test/p", "sig", {}, false};
    return std::make_shared<Updates>(std::move(data), UpdaterContext{});
  };
  vm::RecordingEventSink events;
  for (UpdatePhase phase : {UpdatePhase::kIdle, UpdatePhase::kUpToDate, UpdatePhase::kDownloading, UpdatePhase::kReady,
                            UpdatePhase::kInstalling, UpdatePhase::kError}) {
    SCOPED_TRACE(std::string(phase_text(phase)));
    auto updates = updates_in(phase, true);
    EXPECT_EQ(download_update(*updates, events).error().message, "notAvailable");
    EXPECT_EQ(updates->lock()->state.phase, phase);
  }
  EXPECT_EQ(download_update(*updates_in(UpdatePhase::kAvailable, false), events).error().message, "notAvailable");

  auto store = init_updater(test_support::app_config_with(nullptr, "com.raduvozuvuvo.desktop.store"));
  EXPECT_EQ(download_update(*store, events).value().phase, UpdatePhase::kStoreManaged);

  auto poisoned = updates_in(UpdatePhase::kAvailable, true);
  test_support::poison(*poisoned);
  EXPECT_EQ(download_update(*poisoned, events).error().message, "stateUnavailable");
  EXPECT_TRUE(events.events().empty());
}

TEST(UpdateDownloadClient, AsksForTheRawPackageOverHttpsOnly) {
  ReleaseRecord release;
  release.download_time_limit = std::chrono::seconds(1800);
  const HttpClientSettings client = download_client_settings(release, ReleaseCheckSettings{});
  EXPECT_EQ(client.total_timeout, std::chrono::seconds(1800));
  EXPECT_EQ(client.connect_timeout, std::chrono::seconds(15));
  EXPECT_TRUE(client.https_only);
  EXPECT_EQ(client.headers, std::vector<std::string>{"Accept: application/octet-stream"});
  EXPECT_EQ(client.user_agent, kUpdaterUserAgent);
  EXPECT_EQ(client.max_announced_body_bytes, kMaxPackageBytes);
  ASSERT_TRUE(client.low_speed_limit.has_value());
  EXPECT_EQ(client.low_speed_limit->bytes_per_second, 1024);
  EXPECT_EQ(client.low_speed_limit->time, std::chrono::seconds(60));
}

}  // namespace
}  // namespace vm::updater
