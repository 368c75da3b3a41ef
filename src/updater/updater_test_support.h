#pragma once
// Test-only helpers of the updater's suites: minisign keys made at test
// time, a loopback HTTPS release server with a throw-away certificate, and
// configurations around an "updater" entry. Nothing here is part of the
// program, and no secret key is ever written to the source tree.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_config.h"
#include "base/json.h"
#include "init_updater.h"
#include "platform/testing/temp_dir.h"

namespace vm::updater::test_support {

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// A fresh Ed25519 key pair with a random key id.
struct MinisignTestKey {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> secret;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
  // The public-key file, as minisign writes it.
  std::string public_file;
  // base64 of public_file: the form of the configured "pubkey".
  std::string pubkey;
};
MinisignTestKey make_minisign_test_key();

// The minisign signature file of `message` made with `key`, as minisign
// writes it: pre-hashed (BLAKE2b-512) or legacy, with `trusted_comment`.
inline constexpr std::string_view kTestTrustedComment = "timestamp:1700000000\tfile:package";
std::string sign_minisign(const MinisignTestKey& key, std::string_view message,
                          std::string_view trusted_comment = kTestTrustedComment, bool prehashed = true);
// base64 of sign_minisign(): the form of a release's "signature".
std::string release_signature(const MinisignTestKey& key, std::string_view message, bool prehashed = true);

// The bytes of a text, for the base64 helpers.
std::vector<std::uint8_t> bytes_of(std::string_view text);

// An application configuration with `identifier`, version `version` and
// the plug-in settings {"updater": updater}; `updater` null leaves the map
// without an "updater" entry.
config::AppConfig app_config_with(const vm::Json& updater, std::string_view identifier = "com.raduvozuvuvo.desktop",
                                  std::string_view version = "0.7.5");

// Runs a program (found on PATH) with `argv`, standard input from
// /dev/null; answers its exit status (-1 when it could not be run).
int run_program(const std::vector<std::string>& argv);

// The release server of testing/release_server.py, started by the
// constructor and stopped by the destructor. The manifests it serves are
// the files of root(); write_manifest() adds one.
class ReleaseServer {
 public:
  ReleaseServer();
  ~ReleaseServer();
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  // False (with a message) when the server did not come up.
  bool running() const { return pid_ > 0 && https_port_ > 0; }
  const std::string& failure() const { return failure_; }

  // "https://127.0.0.1:PORT" + `path`.
  std::string url(std::string_view path) const;
  // "http://127.0.0.1:PLAIN" + `path`, the plain listener.
  std::string plain_url(std::string_view path) const;
  // The throw-away certificate, to be trusted through test_ca_file only.
  std::string ca_file() const { return root_.path("cert.pem"); }
  // True once the plain listener has been asked anything.
  bool plain_was_hit() const { return root_.exists("plain-hit"); }

  void write_manifest(std::string_view name, std::string_view body) const { root_.write_file(name, body); }

 private:
  platform::test_support::TempDir root_;
  int pid_ = -1;
  int https_port_ = 0;
  int plain_port_ = 0;
  std::string failure_;
};

// Unsets the proxy variables, so that the loopback server is reached
// directly whatever proxy the machine has configured.
void clear_proxy_environment();

// The start's environment for an updater that talks to `server`: no
// package identity, `data_folder` for update-preferences.json, and the
// server's certificate trusted.
UpdaterEnvironment loopback_environment(const ReleaseServer& server, const std::string& data_folder);

// A suite that talks to one release server, started before its first test
// and stopped after its last; each test serves what it needs under names of
// its own.
class ReleaseServerSuite : public ::testing::Test {
 public:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static ReleaseServer& server() { return *server_; }

 private:
  static ReleaseServer* server_;
};

// Poisons the `Updates` lock the way a failing holder would.
void poison(Updates& updates);

// A release manifest for `version` with one platform entry for `target`.
std::string manifest_json(std::string_view version, std::string_view target, std::string_view url,
                          std::string_view signature, const vm::Json& notes = vm::Json(nullptr));

}  // namespace vm::updater::test_support
