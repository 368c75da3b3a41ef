/*
 * Runs the updater's start on crafted settings and checks the first record it builds: channel,
 * phase, key, endpoints, skipped version. `Start` is the usual path: it supplies a temporary data
 * folder and a chosen identity answer, calls init_updater and returns the `Updates` whose data and
 * context the tests then read. Settings are made by altering one valid object, so that a refusal
 * can be traced to the alteration. The later tests call the building blocks directly: the key
 * check, the strict base64 decoder and the URL rules. One generated minisign key is shared by them
 * all, because the expected values are compared with that same key.
 */
#include "init_updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "minisign.h"
#include "platform/testing/temp_dir.h"
#include "update_url.h"
#include "updater_test_support.h"

namespace vm::updater {
namespace {

using platform::test_support::TempDir;
using test_support::app_config_with;
using test_support::bytes_of;
using test_support::make_minisign_test_key;
using test_support::MinisignTestKey;

// Already in the form libcurl writes out, so tests can compare it unchanged with the endpoints the
// start keeps.
constexpr std::string_view kEndpoint = "https://releases.example.test/usb-vel-marine/latest.json";

// The function-local static makes the key on the first call and hands out the same one afterwards.
// A new key for each call would break the comparisons between the settings a case was built from
// and the key a test expects.
const MinisignTestKey& test_key() {
  static const MinisignTestKey key = make_minisign_test_key();
  return key;
}

// The shipped shape of the settings, around the test key.
vm::Json valid_updater() {
  // Both halves of a working configuration are present, a key and one endpoint, together with the
  // accepted install mode. Cases that expect a refusal rely on this object being valid before they
  // alter it.
  return {{"endpoints", vm::Json::array({kEndpoint})},
          {"pubkey", test_key().pubkey},
          {"windows", {{"installMode", "passive"}}}};
}

// Takes the object by value, so the caller's settings stay as they were. An existing entry is
// replaced as a whole: a new "windows" value drops the old install mode instead of merging with
// it.
vm::Json with(vm::Json object, const std::string& key, vm::Json value) {
  object[key] = std::move(value);
  return object;
}

// Erasing makes the entry absent, which is a different case from one that is present with a null
// value.
vm::Json without(vm::Json object, const std::string& key) {
  object.erase(key);
  return object;
}

// A start with no package identity and a data folder in `data`.
struct Start {
  // Stands in for the user's application data folder. Files a test puts here before run() are
  // found by the start, since the environment keeps its default, the real file system.
  TempDir data;
  // Counts the identity questions, so a test can tell a start that never asked (0) from one that
  // asked and was told no (1).
  int identity_asked = 0;
  // Read when the start asks, not when the object is made, so a test sets it before run().
  bool has_identity = false;

  // Replaces two answers of the environment and leaves its other defaults. Both lambdas capture
  // `this`, which is sound because init_updater calls them before it returns and does not pass
  // them on to the `Updates` it builds.
  std::shared_ptr<Updates> run(const config::AppConfig& app) {
    UpdaterEnvironment environment;
    environment.has_package_identity = [this] {
      ++identity_asked;
      return has_identity;
    };
    environment.local_app_data_folder = [this] { return std::optional<std::string>(data.path()); };
    return init_updater(app, std::move(environment));
  }
};

// One start: the "updater" settings and the phase they must lead to. The label becomes part of the
// test's name, so it has to be unique within the suite and made of letters, digits or underscores.
struct ConfigCase {
  const char* label;
  vm::Json updater;  // null: no "updater" entry
  UpdatePhase phase;
};

class UpdaterConfiguration : public ::testing::TestWithParam<ConfigCase> {};

// Derives every other expectation from the phase. Bad settings do not change the channel, the
// error code accompanies the error phase alone, and the key and the plug-in are kept only by an
// idle start. A refused configuration must therefore leave nothing behind that a later check could
// use.
TEST_P(UpdaterConfiguration, DecidesTheStartPhase) {
  Start start;
  auto updates = start.run(app_config_with(GetParam().updater));
  auto data = updates->lock();
  EXPECT_EQ(data->state.channel, UpdateChannel::kDirect);
  EXPECT_EQ(data->state.phase, GetParam().phase);
  EXPECT_EQ(data->state.error_code,
            GetParam().phase == UpdatePhase::kError ? std::optional(UpdateErrorCode::kConfigInvalid) : std::nullopt);
  EXPECT_EQ(data->update_key.has_value(), GetParam().phase == UpdatePhase::kIdle);
  EXPECT_EQ(updates->context().plugin.has_value(), GetParam().phase == UpdatePhase::kIdle);
  EXPECT_EQ(data->state.revision, 0u);
}

// Short names for the table. kInvalid is the general error phase; that its code is kConfigInvalid
// is checked in the test body.
const auto kIdle = UpdatePhase::kIdle;
const auto kInvalid = UpdatePhase::kError;
const auto kNotConfigured = UpdatePhase::kNotConfigured;

// The accept-invalid-certs flag may be absent or false, but true and null are refused, and so is
// the text "false" for the host name flag. A blank key with no endpoints counts as not configured,
// while a key without endpoints, or endpoints without a key, is an error. One insecure endpoint
// spoils the whole list, even after a good one. Install modes are compared with case: "passive"
// passes, "Passive" does not.
INSTANTIATE_TEST_SUITE_P(
    Rules, UpdaterConfiguration,
    ::testing::Values(
        ConfigCase{"Valid", valid_updater(), kIdle},
        ConfigCase{"ValidWithoutWindows", without(valid_updater(), "windows"), kIdle},
        // 1. no entry
        ConfigCase{"NoUpdaterEntry", vm::Json(nullptr), kNotConfigured},
        // 2. not an object
        ConfigCase{"UpdaterIsAnArray", vm::Json::array({1}), kInvalid},
        ConfigCase{"UpdaterIsAText", "on", kInvalid},
        // 3. the dangerous flags
        ConfigCase{"InsecureTransportTrue", with(valid_updater(), "dangerousInsecureTransportProtocol", true), kInvalid},
        ConfigCase{"InvalidCertsFalse", with(valid_updater(), "dangerousAcceptInvalidCerts", false), kIdle},
        ConfigCase{"InvalidCertsTrue", with(valid_updater(), "dangerousAcceptInvalidCerts", true), kInvalid},
        ConfigCase{"InvalidCertsNull", with(valid_updater(), "dangerousAcceptInvalidCerts", nullptr), kInvalid},
        ConfigCase{"InvalidHostnamesText", with(valid_updater(), "dangerousAcceptInvalidHostnames", "false"),
                   kInvalid},
        // 4.-6. key and endpoints
        ConfigCase{"EmptyObject", vm::Json::object(), kNotConfigured},
        ConfigCase{"BlankKeyNoEndpoints", {{"pubkey", " \n"}, {"endpoints", vm::Json::array()}}, kNotConfigured},
        ConfigCase{"OnlyPubkey", without(valid_updater(), "endpoints"), kInvalid},
        ConfigCase{"PubkeyWithEmptyEndpoints", with(valid_updater(), "endpoints", vm::Json::array()), kInvalid},
        ConfigCase{"OnlyEndpoints", without(valid_updater(), "pubkey"), kInvalid},
        ConfigCase{"PubkeyNotAText", with(valid_updater(), "pubkey", 5), kInvalid},
        // 7. the key
        ConfigCase{"KeyNotBase64", with(valid_updater(), "pubkey", "not base64!"), kInvalid},
        ConfigCase{"KeyNotAMinisignKey",
                   with(valid_updater(), "pubkey", encode_base64(bytes_of("untrusted comment: x\nQUJD\n"))), kInvalid},
        ConfigCase{"KeyWithWhiteSpaceAround", with(valid_updater(), "pubkey", " \n" + test_key().pubkey + "\r\n "),
                   kIdle},
        // 8. the endpoints
        ConfigCase{"HttpEndpoint", with(valid_updater(), "endpoints", {"http://releases.example.test/latest.json"}),
                   kInvalid},
        ConfigCase{"EndpointWithUser", with(valid_updater(), "endpoints", {"https://me@releases.example.test/l.json"}),
                   kInvalid},
        ConfigCase{"EndpointWithPassword",
                   with(valid_updater(), "endpoints", {"https://:pw@releases.example.test/l.json"}), kInvalid},
        ConfigCase{"EndpointWithFragment",
                   with(valid_updater(), "endpoints", {"https://releases.example.test/l.json#top"}), kInvalid},
        ConfigCase{"EndpointWithQuery",
                   with(valid_updater(), "endpoints", {"https://releases.example.test/l.json?channel=1"}), kIdle},
        ConfigCase{"SecondEndpointInsecure",
                   with(valid_updater(), "endpoints", {std::string(kEndpoint), "http://releases.example.test/l"}),
                   kInvalid},
        ConfigCase{"EndpointNotAText", with(valid_updater(), "endpoints", {5}), kInvalid},
        ConfigCase{"EndpointNotAbsolute", with(valid_updater(), "endpoints", {"/latest.json"}), kInvalid},
        // 9. the Windows section
        ConfigCase{"WindowsNotAnObject", with(valid_updater(), "windows", "passive"), kInvalid},
        ConfigCase{"BasicUiMode", with(valid_updater(), "windows", {{"installMode", "basicUi"}}), kInvalid},
        ConfigCase{"PassiveInCapitals", with(valid_updater(), "windows", {{"installMode", "Passive"}}), kInvalid},
        ConfigCase{"OneInstallerArgument",
                   with(valid_updater(), "windows", {{"installMode", "passive"}, {"installerArgs", {"/S"}}}), kInvalid},
        ConfigCase{"EmptyInstallerArguments",
                   with(valid_updater(), "windows", {{"installMode", "passive"}, {"installerArgs", vm::Json::array()}}),
                   kIdle},
        // 10. the plug-in's reader
        ConfigCase{"ReaderRefusesTwoSpellings",
                   with(with(valid_updater(), "dangerousAcceptInvalidCerts", false), "dangerous-accept-invalid-certs",
                        false),
                   kInvalid},
        ConfigCase{"ReaderRefusesAnUnknownMode",
                   with(valid_updater(), "windows", {{"installMode", "passive"}, {"install-mode", "silent"}}),
                   kInvalid},
        // 11. what the reader took, under its other spellings
        ConfigCase{"KebabInvalidCertsTrue", with(valid_updater(), "dangerous-accept-invalid-certs", true), kInvalid},
        ConfigCase{"KebabInsecureTransportTrue",
                   with(valid_updater(), "dangerous-insecure-transport-protocol", true), kInvalid},
        ConfigCase{"KebabInstallMode", with(valid_updater(), "windows", {{"install-mode", "quiet"}}), kInvalid},
        ConfigCase{"KebabInstallerArgs", with(valid_updater(), "windows", {{"installer-args", {"/S"}}}), kInvalid},
        ConfigCase{"KebabFlagFalse", with(valid_updater(), "dangerous-accept-invalid-hostnames", false), kIdle}),
    [](const auto& info) { return std::string(info.param.label); });

// The scheme becomes lower case and "x/.." disappears from the path, which leaves exactly
// kEndpoint.
TEST(UpdaterStart, EndpointsAreKeptAsLibcurlAsksForThem) {
  Start start;
  auto updates = start.run(app_config_with(
      with(valid_updater(), "endpoints", {"HTTPS://releases.example.test/usb-vel-marine/x/../latest.json"})));
  // An assertion that ends the test, because the next line dereferences the plug-in, which is
  // present only after a valid start.
  ASSERT_EQ(updates->lock()->state.phase, UpdatePhase::kIdle);
  EXPECT_EQ(updates->context().plugin->endpoints, std::vector<std::string>{std::string(kEndpoint)});
}

// The tab before the key and the line break after it must be gone from the stored key.
TEST(UpdaterStart, ValidStartKeepsTheTrimmedKeyAndTheVersion) {
  Start start;
  auto updates = start.run(app_config_with(with(valid_updater(), "pubkey", "\t" + test_key().pubkey + "\n")));
  auto data = updates->lock();
  EXPECT_EQ(data->update_key, test_key().pubkey);
  EXPECT_EQ(updates->context().plugin->endpoints, std::vector<std::string>{std::string(kEndpoint)});
  // Compares the whole text, so the order of the members and the explicit nulls are fixed as well:
  // renaming, moving or leaving out a member fails here.
  EXPECT_EQ(update_state_to_json(data->state),
            R"({"revision":0,"channel":"direct","phase":"idle","currentVersion":"0.7.5","version":null,)"
            R"("notes":null,"downloadedBytes":0,"totalBytes":null,"skipped":false,"installOnExit":false,)"
            R"("errorCode":null})");
  // The path is the data folder, then the identifier, then the file name. It is set although no
  // such file was written, so a missing file does not prevent a start.
  EXPECT_EQ(data->preferences_path, start.data.path("com.raduvozuvuvo.desktop/update-preferences.json"));
  EXPECT_EQ(start.identity_asked, 1);
}

// The settings are valid, so only the identifier can lead to the store channel.
TEST(UpdaterStart, StoreIdentifierIsStoreManagedWithoutAskingForIdentity) {
  Start start;
  start.data.make_dir("com.raduvozuvuvo.desktop.store");
  // A readable file in the matching folder gives the check below its meaning: without it, an empty
  // skipped version could simply mean that there was nothing to read.
  start.data.write_file("com.raduvozuvuvo.desktop.store/update-preferences.json", R"({"skippedVersion":"1.0.0"})");
  auto updates = start.run(app_config_with(valid_updater(), "com.raduvozuvuvo.desktop.store"));
  auto data = updates->lock();
  EXPECT_EQ(data->state.channel, UpdateChannel::kMicrosoftStore);
  EXPECT_EQ(data->state.phase, UpdatePhase::kStoreManaged);
  EXPECT_EQ(data->preferences_path, std::nullopt);
  EXPECT_EQ(data->skipped_version, std::nullopt);
  EXPECT_EQ(data->update_key, std::nullopt);
  // The identifier is compared first and the `||` stops there, so the identity question is never
  // reached.
  EXPECT_EQ(start.identity_asked, 0);
}

// The identifier is an ordinary one here, so the package identity alone must be enough, and it
// wins over valid settings.
TEST(UpdaterStart, PackageIdentityIsStoreManaged) {
  Start start;
  start.has_identity = true;
  auto updates = start.run(app_config_with(valid_updater()));
  auto data = updates->lock();
  EXPECT_EQ(data->state.channel, UpdateChannel::kMicrosoftStore);
  EXPECT_EQ(data->state.phase, UpdatePhase::kStoreManaged);
  EXPECT_EQ(data->preferences_path, std::nullopt);
}

// An identifier that only begins like the store's is an ordinary copy.
TEST(UpdaterStart, StoreIdentifierMustMatchExactly) {
  // `has_identity` stays false, so only a comparison by prefix could make this copy store-managed.
  Start start;
  auto updates = start.run(app_config_with(valid_updater(), "com.raduvozuvuvo.desktop.storefront"));
  EXPECT_EQ(updates->lock()->state.channel, UpdateChannel::kDirect);
}

// The three settings end in three different phases: idle, not configured and, for the key "x",
// error. Reading the skipped version must not depend on which one it was.
TEST(UpdaterStart, SkippedVersionIsReadWhateverTheConfiguration) {
  for (const vm::Json& updater : {valid_updater(), vm::Json(nullptr), with(valid_updater(), "pubkey", "x")}) {
    // Made anew in each round, so that every start gets its own folder and file.
    Start start;
    start.data.make_dir("com.raduvozuvuvo.desktop");
    start.data.write_file("com.raduvozuvuvo.desktop/update-preferences.json", R"({"skippedVersion":"1.2.0"})");
    auto updates = start.run(app_config_with(updater));
    auto data = updates->lock();
    EXPECT_EQ(data->skipped_version, "1.2.0") << vm::to_compact_json(updater);
    // The start loads the skipped version but does not set this flag, as no offered version exists
    // yet to compare it with.
    EXPECT_FALSE(data->state.skipped);
  }
}

// Builds the environment by hand because `Start` always supplies a folder. The missing folder
// costs only the preferences; the phase is still decided by the settings.
TEST(UpdaterStart, UnknownDataFolderGivesNoPath) {
  UpdaterEnvironment environment;
  environment.has_package_identity = [] { return false; };
  environment.local_app_data_folder = [] { return std::optional<std::string>(); };
  auto updates = init_updater(app_config_with(valid_updater()), std::move(environment));
  auto data = updates->lock();
  EXPECT_EQ(data->preferences_path, std::nullopt);
  EXPECT_EQ(data->state.phase, UpdatePhase::kIdle);
}

// The compiled-in key and endpoint pass every check.
TEST(UpdaterStart, TheShippedConfigurationStartsIdle) {
  static const assets::AssetSet no_assets({}, {}, {});
  auto shipped = config::build_app_config(no_assets);
  ASSERT_TRUE(shipped.has_value()) << shipped.error().message;
  Start start;
  // `Start` denies a package identity, so reaching idle also shows that the shipped identifier is
  // not the store's.
  auto updates = start.run(*shipped);
  auto data = updates->lock();
  EXPECT_EQ(data->state.phase, UpdatePhase::kIdle);
  // A literal, so it has to be changed together with the version in the shipped configuration.
  EXPECT_EQ(data->state.current_version, "0.7.5");
}

// The setting is the base64 form of a whole public key file: a comment line followed by the key
// line. Both layers are checked, and the result must carry the same id and key bytes as the
// generated pair.
TEST(UpdateKey, AcceptsOnlyAMinisignPublicKeyInStrictBase64) {
  const auto& key = test_key();
  auto parsed = check_update_key(key.pubkey);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->key_id, key.key_id);
  EXPECT_EQ(parsed->key, key.public_key);
  // U+3000 is the ideographic space: trimming covers Unicode white space, not just the ASCII kind.
  EXPECT_TRUE(check_update_key("\u3000" + key.pubkey + " \n").has_value());

  // Splits the key file after its first line break, so that the cases below can replace one half
  // and keep the other. `comment` retains its line break.
  const std::string line = key.public_file.substr(key.public_file.find('\n') + 1);
  const std::string comment = key.public_file.substr(0, key.public_file.find('\n') + 1);
  std::string unpadded = encode_base64(bytes_of(key.public_file + "x"));
  while (unpadded.ends_with('=')) unpadded.pop_back();
  // Some texts fail as base64, others only once decoded. Dropping the last four characters removes
  // one full group, so the rest still decodes and the shortened key file must be what is refused.
  // "RUQ" stands for the values 17, 20 and 16, whose bits begin with 0x45 0x44, the letters "ED";
  // a key for "Ed" (0x45 0x64) begins with "RW".
  const std::string refused[] = {
      "",
      key.pubkey.substr(0, key.pubkey.size() - 4),   // cut short
      key.pubkey + "\n" + key.pubkey,                // white space inside
      unpadded,                                      // padding left out
      encode_base64(bytes_of(line)),                 // no comment line
      encode_base64(bytes_of("comment\n" + line)),   // not an untrusted comment
      encode_base64(bytes_of(key.public_file + "more\n")),
      encode_base64(bytes_of(comment + "RUQ" + line.substr(3))),  // "ED", not "Ed"
      encode_base64(bytes_of(comment + "\xff\n")),                 // not UTF-8
  };
  for (const std::string& text : refused) {
    auto checked = check_update_key(text);
    ASSERT_FALSE(checked.has_value()) << text;
    // The same message whatever the cause, so callers cannot tell from it which check failed.
    EXPECT_EQ(checked.error().message, "configInvalid");
  }
}

TEST(StrictBase64, RefusesEveryNonCanonicalForm) {
  EXPECT_EQ(decode_base64_strict("QUJD"), bytes_of("ABC"));
  EXPECT_EQ(decode_base64_strict("QUI="), bytes_of("AB"));
  EXPECT_EQ(decode_base64_strict("QQ=="), bytes_of("A"));
  EXPECT_EQ(decode_base64_strict(""), bytes_of(""));
  for (const char* text : {"QUI", "QQ", "QQ=", "QR==", "QUJ=", "Q===", "QU=I", "QUJD====", "QU JD", "QUJ-", "QUJ_"}) {
    EXPECT_EQ(decode_base64_strict(text), std::nullopt) << text;
  }
  // Lengths 0 to 4 cover every remainder by three, and so the forms with no, one and two padding
  // signs.
  for (std::string_view text : {"", "A", "AB", "ABC", "ABCD"}) {
    EXPECT_EQ(decode_base64_strict(encode_base64(bytes_of(text))), bytes_of(text)) << text;
  }
}

struct UrlCase {
  const char* label;
  const char* url;
  bool secure;
};

class SecureUpdateUrls : public ::testing::TestWithParam<UrlCase> {};

TEST_P(SecureUpdateUrls, AllowOnlyPlainHttps) { EXPECT_EQ(is_secure_update_url(GetParam().url), GetParam().secure); }

// A port and a query are allowed. "Password" has an empty user name, so a check of the user alone
// would let it through.
INSTANTIATE_TEST_SUITE_P(Urls, SecureUpdateUrls,
                         ::testing::Values(UrlCase{"Https", "https://example.test/latest.json", true},
                                           UrlCase{"UpperCaseScheme", "HTTPS://example.test/latest.json", true},
                                           UrlCase{"Port", "https://example.test:8443/latest.json", true},
                                           UrlCase{"Query", "https://example.test/latest.json?a=1", true},
                                           UrlCase{"Http", "http://example.test/latest.json", false},
                                           UrlCase{"Ftp", "ftp://example.test/latest.json", false},
                                           UrlCase{"UnknownScheme", "velmarine://example.test/x", false},
                                           UrlCase{"User", "https://user@example.test/x", false},
                                           UrlCase{"Password", "https://:secret@example.test/x", false},
                                           UrlCase{"UserAndPassword", "https://u:p@example.test/x", false},
                                           UrlCase{"Fragment", "https://example.test/x#part", false},
                                           UrlCase{"Relative", "/latest.json", false},
                                           UrlCase{"NoUrl", "not a url", false},
                                           // Hosts libcurl decodes into a control
                                           // character, which its written form
                                           // then does not read back with.
                                           UrlCase{"ReadOtherwiseWhenWrittenOut", "HTTPS:/%7file:///", false},
                                           UrlCase{"EncodedControlInTheHost", "https://ex%01ample.test/x", false}),
                         [](const auto& info) { return std::string(info.param.label); });

// The address kept is the one libcurl asks for; a text with a NUL inside
// would be read only up to it, and is no URL.
TEST(ParsedUpdateUrl, KeepsTheAddressAsLibcurlWritesIt) {
  // An empty path becomes "/", a single slash after the scheme is accepted, "./" and "b/../" are
  // resolved while the query stays, "%61" is decoded to "a", and an IPv6 host keeps its brackets
  // and port.
  const std::pair<std::string, std::string> written[] = {
      {"HTTPS://example.test", "https://example.test/"},
      {"https:/example.test/a/./b/../latest.json?x=1", "https://example.test/a/latest.json?x=1"},
      {"https://ex%61mple.test/latest.json", "https://example.test/latest.json"},
      {"https://[::1]:8443/latest.json", "https://[::1]:8443/latest.json"},
  };
  for (const auto& [text, url] : written) {
    auto parsed = parse_url(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(parsed->url, url);
    EXPECT_TRUE(is_secure_update_url(*parsed)) << text;
  }
  // The length is given because the constructor would otherwise stop at the NUL: 21 characters of
  // address, the NUL and 4 more make 26. Cut at the NUL, the text would be a valid address.
  EXPECT_EQ(parse_url(std::string("https://example.test/\0evil", 26)), std::nullopt);
}

}  // namespace
}  // namespace vm::updater
