/*
 * Pins the compiled-in configuration record, and the parsers and matchers behind it, to exact
 * expected values. Cases about the record call built(), which makes a fresh record around one
 * shared empty asset set, and then look at one part of it. Permission decisions and version texts
 * are tables of rows, each run as its own test, so a new case is one more row. Two cases also read
 * files of the source tree, found through VM_SOURCE_DIR. The cases change no shared state and can
 * run in any order.
 */
#include "app/app_config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <fstream>
#include <sstream>

#include "base/json.h"

namespace vm::config {
namespace {

// The function-local static gives one object with a fixed address that outlives every record built
// here. The record keeps a plain pointer to its assets, so a temporary set would leave that
// pointer dangling.
const assets::AssetSet& empty_assets() {
  static const assets::AssetSet kEmpty({}, {}, {});
  return kEmpty;
}

// Uses EXPECT_TRUE because the ASSERT macros return without a value and so do not compile in a
// function that returns one. The error message is read only when the expectation fails.
AppConfig built() {
  auto config = build_app_config(empty_assets());
  EXPECT_TRUE(config.has_value()) << config.error().message;
  return std::move(*config);
}

TEST(AppConfig, IdentityAndPackage) {
  AppConfig config = built();
  EXPECT_EQ(config.identifier, "com.raduvozuvuvo.desktop");
  EXPECT_EQ(config.product_name, "USB Velmarine");
  EXPECT_EQ(config.package.package_name, "usb-vel-marine");
  EXPECT_EQ(config.package.version.major, 0u);
  EXPECT_EQ(config.package.version.minor, 7u);
  EXPECT_EQ(config.package.version.patch, 5u);
  EXPECT_TRUE(config.package.version.pre_release.empty());
  // Compares addresses, not contents: the record must refer to the very set it was given.
  EXPECT_EQ(config.assets, &empty_assets());
}

// Ties the page's package.json to kVersion, so a version change has to be made in both places.
// Without VM_SOURCE_DIR the case is skipped, not failed.
TEST(AppConfig, PageVersionMatchesProgramVersion) {
  const char* root = std::getenv("VM_SOURCE_DIR");
  if (root == nullptr) GTEST_SKIP() << "VM_SOURCE_DIR is not set";
  std::ifstream in(std::string(root) + "/page/package.json");
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(vm::Json::parse(text.str()).at("version"), std::string(kVersion));
}

TEST(AppConfig, MainWindowIsTheOnlyWindowAndStartsHidden) {
  AppConfig config = built();
  ASSERT_EQ(config.windows.size(), 1u);
  const WindowSettings* main = config.window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->url, "index.html");
  EXPECT_EQ(main->title, "USB Velmarine");
  EXPECT_FALSE(main->visible);
  EXPECT_FALSE(main->drag_drop_enabled);
  EXPECT_FALSE(main->zoom_hotkeys_enabled);
  EXPECT_FALSE(main->center);
  EXPECT_EQ(main->width, 1100.0);
  EXPECT_EQ(main->height, 780.0);
  // The limits are optional values; an empty one never equals a number, so these two lines also
  // fail when the minimum is missing.
  EXPECT_EQ(main->min_width, 860.0);
  EXPECT_EQ(main->min_height, 620.0);
  EXPECT_FALSE(main->max_width.has_value());
  EXPECT_FALSE(main->max_height.has_value());
  EXPECT_TRUE(main->resizable && main->maximizable && main->minimizable && main->closable);
  ASSERT_TRUE(main->background_color.has_value());
  EXPECT_EQ(main->background_color->red, 246);
  EXPECT_EQ(main->background_color->green, 247);
  EXPECT_EQ(main->background_color->blue, 249);
  EXPECT_EQ(main->background_color->alpha, 255);
  EXPECT_EQ(config.window("other"), nullptr);
}

// The whole text is compared, so even a change of spacing or directive order fails. This is the
// stored policy, before a document's nonces and hashes are added.
TEST(AppConfig, SecurityPolicyNamesOnlyTheCommandChannelForConnections) {
  AppConfig config = built();
  EXPECT_EQ(config.security_policy,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "font-src 'self'; connect-src ipc: http://ipc.localhost");
}

// The label becomes the last part of the test's name. GoogleTest therefore needs it to be unique
// within the table and made of letters, digits or underscores.
struct PermissionCase {
  const char* label;
  const char* window;
  const char* command;
  bool allowed;
};

class Permissions : public testing::TestWithParam<PermissionCase> {};

TEST_P(Permissions, Decide) {
  AppConfig config = built();
  EXPECT_EQ(config.permissions.allows(GetParam().window, GetParam().command), GetParam().allowed);
}

// The last two rows show that a grant depends on both parts: a command granted to "main" is
// refused to "splash", and a group name that differs only in case is refused too.
INSTANTIATE_TEST_SUITE_P(
    HostCommands, Permissions,
    testing::Values(PermissionCase{"EventListen", "main", "plugin:event|listen", true},
                    PermissionCase{"EventUnlisten", "main", "plugin:event|unlisten", true},
                    PermissionCase{"FolderPicker", "main", "plugin:dialog|open", true},
                    PermissionCase{"DialogMessage", "main", "plugin:dialog|message", false},
                    PermissionCase{"DialogSave", "main", "plugin:dialog|save", false},
                    PermissionCase{"WindowShow", "main", "plugin:window|show", false},
                    PermissionCase{"WindowSetTitle", "main", "plugin:window|set_title", false},
                    PermissionCase{"UpdaterCheck", "main", "plugin:updater|check", false},
                    PermissionCase{"OtherWindow", "splash", "plugin:dialog|open", false},
                    PermissionCase{"CaseDiffers", "main", "plugin:Dialog|open", false}),
    [](const testing::TestParamInfo<PermissionCase>& info) { return info.param.label; });

TEST(AppConfig, RefusalNamesTheCommand) {
  EXPECT_EQ(not_allowed_error("plugin:window|show"), "plugin:window|show not allowed by ACL");
}

TEST(AppConfig, UpdaterSettingsAreData) {
  AppConfig config = built();
  // The size of a JSON object is its number of keys, so settings for a second plug-in would fail
  // here.
  ASSERT_EQ(config.plugins.size(), 1u);
  const vm::Json& updater = config.plugins.at("updater");
  ASSERT_EQ(updater.at("endpoints").size(), 1u);
  std::string endpoint = updater.at("endpoints")[0];
  // The length and both ends are checked instead of the whole address, so a dropped or added
  // character in the middle is still noticed.
  EXPECT_EQ(endpoint.size(), 55u);
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/usb-vel-marine/latest.json"));
  std::string key = updater.at("pubkey");
  EXPECT_EQ(key.size(), 152u);
  EXPECT_EQ(key.find('='), std::string::npos);
  // Compares the complete object: an extra key beside installMode fails as well as a different
  // mode.
  EXPECT_EQ(updater.at("windows"), vm::Json({{"installMode", "passive"}}));
  EXPECT_FALSE(updater.contains("installerArgs"));
}

TEST(AppConfig, DefaultIconIs32By32Rgba) {
  EXPECT_EQ(built().default_window_icon.size(), 32u * 32u * 4u);
}

// Falls back to the current directory when VM_SOURCE_DIR is unset. Binary mode matters on Windows,
// where text mode would alter line endings and could stop at byte 0x1A, both of which occur in a
// PNG signature. A file that cannot be opened records a failure and yields an empty string, so
// callers must check the size before reading.
std::string source_file(const std::string& relative) {
  const char* root = std::getenv("VM_SOURCE_DIR");
  std::ifstream in(std::string(root != nullptr ? root : ".") + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << relative;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Goes from the last byte down to the first, so the first ends up lowest: bytes 01 02 give 2, then
// 2 * 256 + 1 = 513. The cast to unsigned char stops bytes from 0x80 up being sign-extended over
// the higher bits. The result holds at most four bytes, and at() throws past the end.
std::uint32_t little_endian(const std::string& bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes.at(at + i));
  return value;
}

// PNG stores its numbers with the highest byte first, unlike the icon directory around it: bytes
// 00 00 01 00 give 256.
std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes.at(at + i));
  return value;
}

// The icon file and the page's favicon: six PNG-compressed images of 32 bits
// per pixel (8-bit RGBA), 32, 16, 24, 48, 64 and 256 pixels square, in this
// order; each entry's size in the directory is its own (0 stands for 256).
TEST(AppConfig, IconFileHoldsSixPngImagesOf32BitsInOrder) {
  const std::string icon = source_file("config/icons/icon.ico");
  EXPECT_EQ(source_file("page/src/assets/icon.ico"), icon) << "the favicon is the same file";
  ASSERT_GE(icon.size(), 6u);
  EXPECT_EQ(little_endian(icon, 0, 2), 0u);
  EXPECT_EQ(little_endian(icon, 2, 2), 1u) << "an icon, not a cursor";
  // Fatal on a mismatch, because the loop below reads six directory entries without checking the
  // count again.
  ASSERT_EQ(little_endian(icon, 4, 2), 6u);
  const std::uint32_t sizes[] = {32, 16, 24, 48, 64, 256};
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE("image " + std::to_string(i + 1));
    // The directory is a 6-byte header followed by 16-byte entries, so the third image (i = 2) has
    // its entry at byte 38.
    const std::size_t entry = 6 + 16 * i;
    // The size field is one byte wide, so 256 wraps to 0 while the smaller sizes stay as they are.
    EXPECT_EQ(little_endian(icon, entry, 1), sizes[i] % 256);
    EXPECT_EQ(little_endian(icon, entry + 1, 1), sizes[i] % 256);
    EXPECT_EQ(little_endian(icon, entry + 6, 2), 32u) << "bits per pixel";
    const std::uint32_t length = little_endian(icon, entry + 8, 4);
    const std::uint32_t offset = little_endian(icon, entry + 12, 4);
    // Widening the offset before the addition keeps the sum from wrapping at 32 bits where size_t
    // is 64 bits wide.
    ASSERT_LE(static_cast<std::size_t>(offset) + length, icon.size());
    const std::string png = icon.substr(offset, length);
    ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << "PNG-compressed";
    // The 8-byte signature and a 4-byte chunk length come first, which puts the chunk type at 12,
    // the width at 16, the height at 20, the bit depth at 24 and the colour type at 25.
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(big_endian(png, 16), sizes[i]);
    EXPECT_EQ(big_endian(png, 20), sizes[i]);
    EXPECT_EQ(static_cast<unsigned char>(png.at(24)), 8u) << "8 bits per channel";
    EXPECT_EQ(static_cast<unsigned char>(png.at(25)), 6u) << "red, green, blue and alpha";
  }
}

struct VersionCase {
  const char* label;
  const char* text;
  bool ok;
};

class Versions : public testing::TestWithParam<VersionCase> {};

// Checks only whether a text is accepted; the parsed numbers are checked in IdentityAndPackage.
TEST_P(Versions, Parse) { EXPECT_EQ(parse_semantic_version(GetParam().text).has_value(), GetParam().ok); }

// Leading zeros are judged by place: "beta.01" is refused in a pre-release, while "+001" passes as
// build metadata. A lone "0" has no leading zero and is accepted.
INSTANTIATE_TEST_SUITE_P(
    Texts, Versions,
    testing::Values(VersionCase{"Plain", "0.7.5", true}, VersionCase{"PreRelease", "1.2.3-beta.1", true},
                    VersionCase{"BuildMetadata", "1.2.3+abc", true}, VersionCase{"TwoParts", "0.7", false},
                    VersionCase{"FourParts", "0.7.5.0", false}, VersionCase{"LeadingZero", "0.07.5", false},
                    VersionCase{"Letters", "0.x.5", false}, VersionCase{"Empty", "", false},
                    VersionCase{"EmptyPreRelease", "1.2.3-", false},
                    VersionCase{"PreReleaseLeadingZero", "1.2.3-beta.01", false},
                    VersionCase{"PreReleaseZero", "1.2.3-0.a-b", true},
                    VersionCase{"BuildLeadingZero", "1.2.3+001", true},
                    VersionCase{"EmptyPreReleaseIdentifier", "1.2.3-a..b", false},
                    VersionCase{"LeadingV", "v1.2.3", false}),
    [](const testing::TestParamInfo<VersionCase>& info) { return info.param.label; });

// Each version ranks strictly below the next (the list of the versioning
// rules' own example, then a release and its successors).
TEST(SemanticVersions, PrecedenceFollowsTheVersioningRules) {
  // Neighbours are chosen to catch comparison as text, which would put "beta.11" before "beta.2".
  const char* ordered[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                           "1.0.1",            "1.1.0",         "1.10.0",           "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    SCOPED_TRACE(std::string(ordered[i]) + " < " + ordered[i + 1]);
    auto lower = parse_semantic_version(ordered[i]);
    auto higher = parse_semantic_version(ordered[i + 1]);
    ASSERT_TRUE(lower.has_value() && higher.has_value());
    EXPECT_LT(compare_semantic_versions(*lower, *higher), 0);
    // Checking the swapped pair as well catches a comparison that gives the same sign whichever
    // way round it is called.
    EXPECT_GT(compare_semantic_versions(*higher, *lower), 0);
  }
  auto plain = parse_semantic_version("1.2.3");
  auto built = parse_semantic_version("1.2.3+build.7");
  ASSERT_TRUE(plain.has_value() && built.has_value());
  EXPECT_EQ(compare_semantic_versions(*plain, *built), 0);
}

// A port must be written out even though http has a default one. 70000 must be refused, not cut to
// the 16-bit field, where it would become 4464.
TEST(AppConfig, DevAddress) {
  auto url = parse_dev_url("http://localhost:1420/");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->host, "localhost");
  EXPECT_EQ(url->port, 1420);
  EXPECT_EQ(url->path, "/");
  EXPECT_FALSE(parse_dev_url("http://localhost/").has_value());
  EXPECT_FALSE(parse_dev_url("ftp://localhost:21/").has_value());
  EXPECT_FALSE(parse_dev_url("http://localhost:70000/").has_value());
}

// A pattern has to cover the whole label, hence "mainx" fails against "ma*n". The star may also
// stand for nothing, which is how "man" matches.
TEST(AppConfig, WindowPatterns) {
  auto exact = WindowPattern::compile("main");
  ASSERT_TRUE(exact.has_value());
  EXPECT_TRUE(exact->matches("main"));
  EXPECT_FALSE(exact->matches("main2"));
  auto wild = WindowPattern::compile("ma*n");
  ASSERT_TRUE(wild.has_value());
  EXPECT_TRUE(wild->matches("main"));
  EXPECT_TRUE(wild->matches("man"));
  EXPECT_FALSE(wild->matches("mainx"));
  EXPECT_FALSE(WindowPattern::compile("").has_value());
  EXPECT_FALSE(WindowPattern::compile("ma in").has_value());
}

}  // namespace
}  // namespace vm::config
