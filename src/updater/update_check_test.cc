#include "update_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/json.h"
#include "init_updater.h"
#include "minisign.h"
#include "platform/testing/temp_dir.h"
#include "updater_test_support.h"

namespace vm::updater {
namespace {

using platform::test_support::TempDir;
using test_support::app_config_with;
using test_support::bytes_of;
using test_support::manifest_json;
using ::testing::ElementsAre;

constexpr std::string_view kPackageUrl = "https://downloads.example.test/usb-velmarine-1.0.0.tar";
constexpr std::string_view kSignature = "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZQo=";

std::string target() { return std::string(current_update_target()); }

std::vector<std::string> phases_of(const vm::RecordingEventSink& events) {
  std::vector<std::string> phases;
  for (const auto& event : events.events()) {
    const vm::Json state = vm::Json::parse(event.payload);
    phases.push_back(state.at("phase").get<std::string>() + "@" + std::to_string(state.at("revision").get<int>()));
  }
  return phases;
}

class UpdateCheck : public test_support::ReleaseServerSuite {
 public:
  // An updater started with `endpoints` (paths on the server, or whole
  // URLs), the test key and the server's certificate trusted.
  std::shared_ptr<Updates> start(const std::vector<std::string>& endpoints,
                                 std::chrono::milliseconds limit = std::chrono::seconds(20),
                                 const std::string& pubkey = key().pubkey) {
    vm::Json urls = vm::Json::array();
    for (const std::string& endpoint : endpoints) {
      urls.push_back(endpoint.starts_with("/") ? server().url(endpoint) : endpoint);
    }
    UpdaterEnvironment environment = test_support::loopback_environment(server(), data_.path());
    environment.check_settings.request_time_limit = limit;
    auto updates = init_updater(app_config_with({{"endpoints", urls}, {"pubkey", pubkey}}), std::move(environment));
    EXPECT_EQ(updates->lock()->state.phase, UpdatePhase::kIdle);
    return updates;
  }

  // Serves `body` as /manifest/NAME and answers that path.
  std::string serve(const std::string& name, const std::string& body) {
    server().write_manifest(name, body);
    return "/manifest/" + name;
  }
  std::string serve_release(const std::string& name, std::string_view version,
                            const vm::Json& notes = vm::Json(nullptr)) {
    return serve(name, manifest_json(version, target(), kPackageUrl, kSignature, notes));
  }

  static const test_support::MinisignTestKey& key() {
    static const auto made = test_support::make_minisign_test_key();
    return made;
  }

  TempDir data_;
  vm::RecordingEventSink events_;
};

struct RouteCase {
  const char* label;
  // Serves what the case needs and answers the endpoint path.
  std::function<std::string(UpdateCheck&)> endpoint;
  UpdatePhase phase;
  std::optional<std::string> version;
};

class UpdateCheckRoutes : public UpdateCheck, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(UpdateCheckRoutes, EndInTheExpectedPhase) {
  const RouteCase& route = GetParam();
  auto updates = start({route.endpoint(*this)});
  auto state = check_for_updates(*updates, events_, true);
  ASSERT_TRUE(state.has_value()) << state.error().message;
  EXPECT_EQ(state->phase, route.phase);
  EXPECT_EQ(state->version, route.version);
  EXPECT_EQ(state->error_code,
            route.phase == UpdatePhase::kError ? std::optional(UpdateErrorCode::kCheckFailed) : std::nullopt);
  EXPECT_EQ(state->revision, 2u);
  EXPECT_THAT(phases_of(events_), ElementsAre("checking@1", std::string(phase_text(route.phase)) + "@2"));
  auto data = updates->lock();
  EXPECT_EQ(data->pending_update.has_value(), route.phase == UpdatePhase::kAvailable);
  if (data->pending_update) {
    EXPECT_EQ(data->pending_update->download_url, kPackageUrl);
    EXPECT_EQ(data->pending_update->signature, kSignature);
    EXPECT_EQ(data->pending_update->download_time_limit, std::chrono::seconds(1800));
  }
  EXPECT_FALSE(server().plain_was_hit());
}

std::string release_with_url(std::string_view url, std::string_view signature = kSignature) {
  return manifest_json("1.0.0", target(), url, signature);
}

const auto kAvailable = UpdatePhase::kAvailable;
const auto kUpToDate = UpdatePhase::kUpToDate;
const auto kFailed = UpdatePhase::kError;

INSTANTIATE_TEST_SUITE_P(
    Routes, UpdateCheckRoutes,
    ::testing::Values(
        RouteCase{"Newer", [](auto& t) { return t.serve_release("newer.json", "1.0.0"); }, kAvailable, "1.0.0"},
        RouteCase{"NewerPreRelease", [](auto& t) { return t.serve_release("pre.json", "0.7.6-beta.1"); }, kAvailable,
                  "0.7.6-beta.1"},
        RouteCase{"Same", [](auto& t) { return t.serve_release("same.json", "0.7.5"); }, kUpToDate, std::nullopt},
        RouteCase{"SameWithBuildMetadata", [](auto& t) { return t.serve_release("build.json", "0.7.5+7"); },
                  kUpToDate, std::nullopt},
        RouteCase{"Older", [](auto& t) { return t.serve_release("older.json", "0.7.4"); }, kUpToDate, std::nullopt},
        RouteCase{"PreReleaseOfTheRunningVersion", [](auto& t) { return t.serve_release("rc.json", "0.7.5-rc.1"); },
                  kUpToDate, std::nullopt},
        RouteCase{"NoContent", [](auto&) { return std::string("/status/204"); }, kUpToDate, std::nullopt},
        RouteCase{"NotFound", [](auto&) { return std::string("/status/404"); }, kFailed, std::nullopt},
        RouteCase{"ServerError", [](auto&) { return std::string("/status/500"); }, kFailed, std::nullopt},
        RouteCase{"MalformedJson", [](auto& t) { return t.serve("malformed.json", R"({"version": "1.0.0",)"); },
                  kFailed, std::nullopt},
        RouteCase{"NotAnObject", [](auto& t) { return t.serve("array.json", R"(["1.0.0"])"); }, kFailed,
                  std::nullopt},
        RouteCase{"InvalidVersion",
                  [](auto& t) { return t.serve("v.json", manifest_json("v1.0.0", target(), kPackageUrl, kSignature)); },
                  kFailed, std::nullopt},
        RouteCase{"MissingPlatform",
                  [](auto& t) {
                    return t.serve("other.json", manifest_json("1.0.0", "windows-aarch64", kPackageUrl, kSignature));
                  },
                  kFailed, std::nullopt},
        RouteCase{"OlderWithoutThisPlatform",
                  [](auto& t) {
                    return t.serve("old-other.json", manifest_json("0.7.0", "windows-aarch64", kPackageUrl, kSignature));
                  },
                  kUpToDate, std::nullopt},
        RouteCase{"UnknownKeysIgnored",
                  [](auto& t) {
                    vm::Json manifest = vm::Json::parse(release_with_url(kPackageUrl));
                    manifest["future"] = {{"x", 1}};
                    manifest["platforms"][target()]["size"] = 5;
                    return t.serve("extra.json", vm::to_compact_json(manifest));
                  },
                  kAvailable, "1.0.0"},
        RouteCase{"FiveRedirects", [](auto& t) { return "/redirect/5/" + t.serve_release("r5.json", "1.0.0").substr(10); },
                  kAvailable, "1.0.0"},
        RouteCase{"SixRedirects", [](auto& t) { return "/redirect/6/" + t.serve_release("r6.json", "1.0.0").substr(10); },
                  kFailed, std::nullopt},
        // The redirect's own body is neither bounded nor read.
        RouteCase{"RedirectAnnouncingALargeBody",
                  [](auto& t) {
                    return "/redirect-announced/3221225472" + t.serve_release("r-large.json", "1.0.0");
                  },
                  kAvailable, "1.0.0"},
        RouteCase{"RedirectToHttpIsNeverFollowed",
                  [](auto& t) { return "/redirect-http/" + t.serve_release("plain.json", "1.0.0").substr(10); },
                  kFailed, std::nullopt},
        RouteCase{"InsecureDownloadUrl",
                  [](auto& t) { return t.serve("http-url.json", release_with_url("http://downloads.example.test/p")); },
                  kFailed, std::nullopt},
        RouteCase{"DownloadUrlWithUser",
                  [](auto& t) { return t.serve("user-url.json", release_with_url("https://u@downloads.example.test/p")); },
                  kFailed, std::nullopt},
        // The release keeps the address in the form libcurl asks for it.
        RouteCase{"DownloadUrlAsLibcurlWritesIt",
                  [](auto& t) {
                    return t.serve("written-url.json",
                                   release_with_url("HTTPS://downloads.example.test/x/../usb-velmarine-1.0.0.tar"));
                  },
                  kAvailable, "1.0.0"},
        RouteCase{"DownloadUrlThatLibcurlReadsOtherwiseWhenWrittenOut",
                  [](auto& t) { return t.serve("reread-url.json", release_with_url("HTTPS:/%7file:///")); }, kFailed,
                  std::nullopt},
        RouteCase{"DownloadUrlWithFragment",
                  [](auto& t) { return t.serve("frag-url.json", release_with_url("https://downloads.example.test/p#x")); },
                  kFailed, std::nullopt},
        RouteCase{"BlankSignature",
                  [](auto& t) { return t.serve("blank.json", release_with_url(kPackageUrl, " \n\t\u3000")); },
                  kFailed, std::nullopt},
        RouteCase{"OversizedManifest",
                  [](auto& t) {
                    return t.serve("huge.json", manifest_json("1.0.0", target(), kPackageUrl, kSignature,
                                                              std::string(kMaxManifestBytes, 'n')));
                  },
                  kFailed, std::nullopt},
        // The same without Content-Length: refused as it grows past the
        // bound, not when its headers arrive.
        RouteCase{"OversizedManifestWithoutLength",
                  [](auto& t) {
                    return "/package-unsized/" +
                           t.serve("huge-unsized.json", manifest_json("1.0.0", target(), kPackageUrl, kSignature,
                                                                      std::string(kMaxManifestBytes, 'n')))
                               .substr(10);
                  },
                  kFailed, std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

// The endpoint accepts the connection and never answers: the check ends at
// its time limit (made short here).
TEST_F(UpdateCheck, AStalledEndpointFailsAtTheTimeLimit) {
  auto updates = start({"/stall"}, std::chrono::milliseconds(1500));
  auto state = check_for_updates(*updates, events_, true);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->phase, UpdatePhase::kError);
  EXPECT_EQ(state->error_code, UpdateErrorCode::kCheckFailed);
}

// An http endpoint is refused before anything is sent.
TEST_F(UpdateCheck, AnHttpEndpointIsRefusedBeforeAnyRequest) {
  const std::string path = serve_release("plain-endpoint.json", "1.0.0");
  UpdaterPluginConfig plugin;
  plugin.endpoints = {server().plain_url(path)};
  ReleaseCheckSettings settings;
  settings.test_ca_file = server().ca_file();
  auto current = config::parse_semantic_version("0.7.5");
  EXPECT_FALSE(check_release(plugin, *current, settings).has_value());
  EXPECT_FALSE(server().plain_was_hit());
  // ... and the start never accepts one.
  UpdaterEnvironment environment;
  environment.local_app_data_folder = [this] { return std::optional<std::string>(data_.path()); };
  auto updates = init_updater(
      app_config_with({{"endpoints", {server().plain_url(path)}}, {"pubkey", key().pubkey}}), std::move(environment));
  EXPECT_EQ(updates->lock()->state.error_code, UpdateErrorCode::kConfigInvalid);
}

// Without the test's certificate authority the server is not trusted.
TEST_F(UpdateCheck, AnUntrustedCertificateFailsTheCheck) {
  const std::string path = serve_release("untrusted.json", "1.0.0");
  UpdaterPluginConfig plugin;
  plugin.endpoints = {server().url(path)};
  auto current = config::parse_semantic_version("0.7.5");
  EXPECT_FALSE(check_release(plugin, *current, ReleaseCheckSettings{}).has_value());
}

TEST_F(UpdateCheck, EndpointsAreTriedInOrder) {
  auto updates = start({"/status/404", "/status/503", serve_release("second.json", "1.0.0")});
  EXPECT_EQ(check_for_updates(*updates, events_, true).value().phase, UpdatePhase::kAvailable);
  // The first one that answers decides, also when it says up to date.
  auto first_decides = start({"/status/204", serve_release("ignored.json", "1.0.0")});
  EXPECT_EQ(check_for_updates(*first_decides, events_, true).value().phase, UpdatePhase::kUpToDate);
}

struct SkipCase {
  const char* label;
  std::optional<std::string> skipped_version;
  const char* found;
  bool manual;
  bool skipped;
};

class UpdateCheckSkipping : public UpdateCheck, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(UpdateCheckSkipping, MarksOnlyTheSkippedVersionOfAnAutomaticCheck) {
  const SkipCase& c = GetParam();
  auto updates = start({serve_release(std::string(c.found) + ".json", c.found)});
  updates->lock()->skipped_version = c.skipped_version;
  auto state = check_for_updates(*updates, events_, c.manual);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->phase, UpdatePhase::kAvailable);
  EXPECT_EQ(state->skipped, c.skipped);
  EXPECT_EQ(updates->lock()->skipped_version, c.skipped_version);
}

INSTANTIATE_TEST_SUITE_P(Table, UpdateCheckSkipping,
                         ::testing::Values(SkipCase{"SkippedAutomatic", "1.2.0", "1.2.0", false, true},
                                           SkipCase{"SkippedManual", "1.2.0", "1.2.0", true, false},
                                           SkipCase{"OtherAutomatic", "1.2.0", "1.2.1", false, false},
                                           SkipCase{"OtherManual", "1.2.0", "1.2.1", true, false},
                                           SkipCase{"NoneAutomatic", std::nullopt, "1.2.0", false, false},
                                           SkipCase{"NoneManual", std::nullopt, "1.2.0", true, false}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(UpdateCheck, NotesAreCutAtTwelveThousandCharacters) {
  struct NotesCase {
    const char* label;
    vm::Json notes;
    std::optional<std::string> expected;
  };
  std::string ascii(12'001, 'a');
  std::string two_bytes;
  for (int i = 0; i < 12'001; ++i) two_bytes += "\u00e9";
  std::string four_bytes = std::string(11'999, 'a') + "\U0001F3B5\U0001F3B6";
  const NotesCase cases[] = {
      {"Ascii", ascii, std::string(12'000, 'a')},
      {"TwoByteCharacters", two_bytes, two_bytes.substr(0, 24'000)},
      {"FourByteCharacters", four_bytes, std::string(11'999, 'a') + "\U0001F3B5"},
      {"Short", "What changed", "What changed"},
      {"Empty", "", ""},
      {"Absent", vm::Json(nullptr), std::nullopt},
  };
  for (const NotesCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto updates = start({serve_release(std::string("notes-") + c.label + ".json", "1.0.0", c.notes)});
    auto state = check_for_updates(*updates, events_, true);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->notes, c.expected);
  }
  // A manifest that says null in so many words is no different.
  auto updates = start({serve("null-notes.json", R"({"version":"1.0.0","notes":null,"platforms":{")" + target() +
                                                     R"(":{"url":"https://d.example.test/p","signature":"c2ln"}}})")});
  EXPECT_EQ(check_for_updates(*updates, events_, true).value().notes, std::nullopt);
}

TEST(UpdateCheckClient, AsksForTheManifestOverHttpsOnly) {
  const HttpClientSettings client = check_client_settings(ReleaseCheckSettings{});
  EXPECT_EQ(client.total_timeout, std::chrono::seconds(20));
  EXPECT_EQ(client.connect_timeout, std::chrono::seconds(15));
  EXPECT_TRUE(client.https_only);
  EXPECT_EQ(client.headers, std::vector<std::string>{"Accept: application/json"});
  EXPECT_EQ(client.max_announced_body_bytes, kMaxManifestBytes);
  ASSERT_TRUE(client.low_speed_limit.has_value());
  EXPECT_EQ(client.low_speed_limit->bytes_per_second, 1024);
  EXPECT_EQ(client.low_speed_limit->time, std::chrono::seconds(60));
}

TEST(ContentLength, OnlyAPlainNumberThatFits) {
  EXPECT_EQ(parse_content_length("1024"), 1024u);
  EXPECT_EQ(parse_content_length("+7"), 7u);
  EXPECT_EQ(parse_content_length("18446744073709551615"), 18446744073709551615u);
  for (std::string_view refused : {"", "+", "-1", "18446744073709551616", "0x10", "1 2", "1\x01", "\xef\xbc\x91"}) {
    EXPECT_EQ(parse_content_length(refused), std::nullopt) << refused;
  }
}

TEST(FirstCharacters, NeverCutsInsideACharacter) {
  EXPECT_EQ(first_characters("abc", 2), "ab");
  EXPECT_EQ(first_characters("\u00e9\u4e2d\U0001F3B5x", 3), "\u00e9\u4e2d\U0001F3B5");
  EXPECT_EQ(first_characters("ab", 5), "ab");
  EXPECT_EQ(first_characters("", 5), "");
}

TEST_F(UpdateCheck, ACheckFromAvailableStartsOverAndDropsThePendingRelease) {
  auto updates = start({"/status/404"});
  {
    auto data = updates->lock();
    data->state.phase = UpdatePhase::kAvailable;
    data->state.version = "1.0.0";
    data->state.notes = "old";
    data->state.skipped = true;
    data->pending_update = ReleaseRecord{"1.0.0", "old", std::string(kPackageUrl), "sig", {}, false};
    data->package = std::make_shared<const std::vector<std::byte>>(4);
  }
  auto state = check_for_updates(*updates, events_, true);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->phase, UpdatePhase::kError);
  ASSERT_EQ(events_.events().size(), 2u);
  const vm::Json checking = vm::Json::parse(events_.events()[0].payload);
  EXPECT_EQ(checking.at("phase"), "checking");
  EXPECT_TRUE(checking.at("version").is_null());
  EXPECT_TRUE(checking.at("notes").is_null());
  EXPECT_EQ(checking.at("skipped"), false);
  auto data = updates->lock();
  EXPECT_FALSE(data->pending_update.has_value());
  EXPECT_EQ(data->package, nullptr);
}

TEST_F(UpdateCheck, BusyPhasesAndInactiveUpdatersAnswerUnchanged) {
  for (UpdatePhase phase : {UpdatePhase::kChecking, UpdatePhase::kDownloading, UpdatePhase::kReady,
                            UpdatePhase::kInstalling}) {
    SCOPED_TRACE(std::string(phase_text(phase)));
    auto updates = start({serve_release("busy.json", "1.0.0")});
    auto package = std::make_shared<const std::vector<std::byte>>(4);
    {
      auto data = updates->lock();
      data->state.phase = phase;
      data->state.revision = 7;
      data->package = package;
    }
    auto state = check_for_updates(*updates, events_, true);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->phase, phase);
    EXPECT_EQ(state->revision, 7u);
    EXPECT_EQ(updates->lock()->package, package);
  }
  EXPECT_TRUE(events_.events().empty());

  for (const vm::Json& updater : {vm::Json(nullptr), vm::Json{{"pubkey", "x"}}}) {
    auto updates = init_updater(app_config_with(updater));
    const UpdateState before = updates->lock()->state;
    EXPECT_EQ(check_for_updates(*updates, events_, true).value(), before);
  }
  auto store = init_updater(app_config_with(nullptr, "com.raduvozuvuvo.desktop.store"));
  EXPECT_EQ(check_for_updates(*store, events_, false).value().phase, UpdatePhase::kStoreManaged);
  EXPECT_TRUE(events_.events().empty());
}

TEST_F(UpdateCheck, APoisonedStateIsRefused) {
  auto updates = start({serve_release("poisoned.json", "1.0.0")});
  test_support::poison(*updates);
  EXPECT_EQ(check_for_updates(*updates, events_, true).error().message, "stateUnavailable");
  EXPECT_TRUE(events_.events().empty());
}

// A key pair and a signature made by Debian's minisign tool: the start
// reads the key, and the check accepts the release that carries the
// signature.
TEST_F(UpdateCheck, KeyAndSignatureOfTheMinisignToolAreAccepted) {
  if (test_support::run_program({"minisign", "-v"}) != 0) GTEST_SKIP() << "minisign is not installed";
  TempDir keys;
  keys.write_file("package.tar", "the installer package");
  ASSERT_EQ(test_support::run_program({"minisign", "-G", "-W", "-p", keys.path("key.pub"), "-s", keys.path("key.sec")}),
            0);
  ASSERT_EQ(test_support::run_program({"minisign", "-S", "-s", keys.path("key.sec"), "-m", keys.path("package.tar"),
                                       "-t", "usb-velmarine 1.0.0"}),
            0);
  const std::string public_file = keys.read_file("key.pub");
  const std::string signature_file = keys.read_file("package.tar.minisig");
  ASSERT_TRUE(signature_file.starts_with("untrusted comment: "));

  const std::string pubkey = encode_base64(bytes_of(public_file));
  auto key = check_update_key(pubkey);
  ASSERT_TRUE(key.has_value());
  const std::string signature = encode_base64(bytes_of(signature_file));
  // The signature names the key that made it: bytes 2 to 9 of its line.
  auto signature_line = decode_base64_strict(signature_file.substr(signature_file.find('\n') + 1, 100));
  ASSERT_TRUE(signature_line.has_value());
  EXPECT_TRUE(std::equal(key->key_id.begin(), key->key_id.end(), signature_line->begin() + 2));

  auto updates = start({serve("minisign.json", manifest_json("1.0.0", target(), kPackageUrl, signature))},
                       std::chrono::seconds(20), pubkey);
  auto state = check_for_updates(*updates, events_, true);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->phase, UpdatePhase::kAvailable);
  auto data = updates->lock();
  EXPECT_EQ(data->update_key, pubkey);
  ASSERT_TRUE(data->pending_update.has_value());
  EXPECT_EQ(data->pending_update->signature, signature);
}

}  // namespace
}  // namespace vm::updater
