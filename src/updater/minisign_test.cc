#include "minisign.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"
#include "updater_test_support.h"

namespace vm::updater {
namespace {

using platform::test_support::TempDir;
using test_support::bytes_of;
using test_support::MinisignTestKey;
using test_support::sign_minisign;

constexpr std::string_view kPackage = "#!/bin/sh\necho the installer\n";

const MinisignTestKey& key() {
  static const auto made = test_support::make_minisign_test_key();
  return made;
}
const MinisignTestKey& other_key() {
  static const auto made = test_support::make_minisign_test_key();
  return made;
}

std::span<const std::byte> bytes(std::string_view text) { return std::as_bytes(std::span(text.data(), text.size())); }

std::string base64(std::string_view text) { return encode_base64(bytes_of(text)); }

// The signature file with its line `index` (0 to 3) replaced by `line`.
std::string with_line(const std::string& file, std::size_t index, const std::string& line) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < file.size()) {
    const std::size_t end = file.find('\n', start);
    lines.push_back(file.substr(start, end - start));
    start = end + 1;
  }
  lines.at(index) = line;
  std::string out;
  for (const std::string& each : lines) out += each + "\n";
  return out;
}

std::string line_of(const std::string& file, std::size_t index) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) start = file.find('\n', start) + 1;
  return file.substr(start, file.find('\n', start) - start);
}

// The signature line with byte `at` of its decoded form changed.
std::string with_signature_byte_flipped(const std::string& file, std::size_t at) {
  auto decoded = decode_base64_strict(line_of(file, 1));
  decoded->at(at) ^= 0x01;
  return with_line(file, 1, encode_base64(*decoded));
}

struct VerifyInput {
  std::string package;
  std::string signature_text;
  std::string key_text;
};

struct VerifyCase {
  const char* label;
  std::function<VerifyInput()> make;
  bool valid;
};

VerifyInput signed_package(std::string signature_file) {
  return {std::string(kPackage), base64(signature_file), key().pubkey};
}

void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.label; }

class VerifyUpdatePackage : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(VerifyUpdatePackage, AcceptsOnlyAnIntactSignatureOfTheKey) {
  const VerifyInput input = GetParam().make();
  auto verified = verify_update_package(bytes(input.package), input.signature_text, input.key_text);
  if (GetParam().valid) {
    EXPECT_TRUE(verified.has_value()) << verified.error().message;
  } else {
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error().message, "verifyFailed");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, VerifyUpdatePackage,
    ::testing::Values(
        VerifyCase{"PreHashed", [] { return signed_package(sign_minisign(key(), kPackage)); }, true},
        VerifyCase{"Legacy",
                   [] { return signed_package(sign_minisign(key(), kPackage, test_support::kTestTrustedComment, false)); },
                   true},
        VerifyCase{"SignatureTextInWhiteSpace",
                   [] {
                     VerifyInput input = signed_package(sign_minisign(key(), kPackage));
                     input.signature_text = " \r\n" + input.signature_text + "\n\t ";
                     return input;
                   },
                   true},
        VerifyCase{"KeyTextInWhiteSpace",
                   [] {
                     VerifyInput input = signed_package(sign_minisign(key(), kPackage));
                     input.key_text = "\n" + input.key_text + " \n";
                     return input;
                   },
                   true},
        VerifyCase{"LinesEndingInCarriageReturns",
                   [] {
                     // minisign reads its lines without every carriage return at their end.
                     const std::string file = sign_minisign(key(), kPackage);
                     return signed_package(with_line(with_line(file, 2, line_of(file, 2) + "\r\r"), 1,
                                                     line_of(file, 1) + "\r"));
                   },
                   true},
        VerifyCase{"EmptySignatureText",
                   [] { return VerifyInput{std::string(kPackage), "", key().pubkey}; }, false},
        VerifyCase{"SignatureTextNotBase64",
                   [] { return VerifyInput{std::string(kPackage), "not base64!", key().pubkey}; }, false},
        VerifyCase{"KeyTextNotAKey",
                   [] {
                     VerifyInput input = signed_package(sign_minisign(key(), kPackage));
                     input.key_text = input.signature_text;
                     return input;
                   },
                   false},
        VerifyCase{"AnotherKey", [] { return signed_package(sign_minisign(other_key(), kPackage)); }, false},
        VerifyCase{"KeyIdChanged",
                   [] { return signed_package(with_signature_byte_flipped(sign_minisign(key(), kPackage), 2)); },
                   false},
        VerifyCase{"SignatureChanged",
                   [] { return signed_package(with_signature_byte_flipped(sign_minisign(key(), kPackage), 20)); },
                   false},
        VerifyCase{"UnknownAlgorithm",
                   [] { return signed_package(with_signature_byte_flipped(sign_minisign(key(), kPackage), 1)); },
                   false},
        VerifyCase{"PackageChanged",
                   [] {
                     VerifyInput input = signed_package(sign_minisign(key(), kPackage));
                     input.package[3] = 'X';
                     return input;
                   },
                   false},
        VerifyCase{"TrustedCommentChanged",
                   [] {
                     return signed_package(
                         with_line(sign_minisign(key(), kPackage), 2, "trusted comment: timestamp:1700000001"));
                   },
                   false},
        VerifyCase{"GlobalSignatureOfAnotherComment",
                   [] {
                     const std::string file = sign_minisign(key(), kPackage);
                     const std::string other = sign_minisign(key(), kPackage, "another comment");
                     return signed_package(with_line(file, 3, line_of(other, 3)));
                   },
                   false},
        VerifyCase{"TrustedCommentMissing",
                   [] {
                     const std::string file = sign_minisign(key(), kPackage);
                     return signed_package(with_line(file, 2, "comment: " + line_of(file, 2).substr(17)));
                   },
                   false},
        VerifyCase{"ALineTooMany",
                   [] { return signed_package(sign_minisign(key(), kPackage) + "untrusted comment: more\n"); },
                   false}),
    [](const auto& info) { return std::string(info.param.label); });

// The system's minisign tool and this verifier agree, both ways: what the
// tool signs (pre-hashed and legacy) verifies here, and the test signer
// that the other suites rely on makes signatures the tool accepts.
TEST(MinisignTool, AgreesWithTheVerifier) {
  if (test_support::run_program({"minisign", "-v"}) != 0) GTEST_SKIP() << "minisign is not installed";
  TempDir dir;
  dir.write_file("package", std::string(kPackage));
  ASSERT_EQ(test_support::run_program({"minisign", "-G", "-W", "-p", dir.path("key.pub"), "-s", dir.path("key.sec")}), 0);
  const std::string pubkey = base64(dir.read_file("key.pub"));
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "pre-hashed");
    std::vector<std::string> sign = {"minisign", "-S", "-s", dir.path("key.sec"), "-m", dir.path("package"),
                                     "-t", "usb-velmarine 1.0.0"};
    if (legacy) sign.push_back("-l");
    ASSERT_EQ(test_support::run_program(sign), 0);
    const std::string signature = base64(dir.read_file("package.minisig"));
    EXPECT_TRUE(verify_update_package(bytes(kPackage), signature, pubkey).has_value());
    EXPECT_FALSE(verify_update_package(bytes("#!/bin/sh\necho another\n"), signature, pubkey).has_value());
  }

  dir.write_file("ours.pub", key().public_file);
  dir.write_file("ours.minisig", sign_minisign(key(), kPackage));
  EXPECT_EQ(test_support::run_program({"minisign", "-V", "-q", "-p", dir.path("ours.pub"), "-x",
                                       dir.path("ours.minisig"), "-m", dir.path("package")}),
            0);
}

}  // namespace
}  // namespace vm::updater
