/*
 * Builds signed release data in memory and runs a loopback release server as a child process, so
 * that tests can exercise the updater without a stored key. A generated key pair gives the public
 * key for the configuration and signs messages; the encoded signature is what a manifest carries
 * for its platform. The server's constructor blocks until the child reports its ports, and URLs
 * built from it mean something only after that succeeds. Suites share one server through a static
 * pointer, set before their first test and cleared after their last.
 */
#include "updater_test_support.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "minisign.h"

extern char** environ;

namespace vm::updater::test_support {
namespace {

std::string key_id_hex(const std::array<std::uint8_t, 8>& key_id) {
  // minisign shows the little-endian key id as one number.
  std::string hex;
  // Testing before decrementing visits index 7 down to 0 without wrapping the unsigned counter.
  // Bytes 34 12 followed by six zeros give "0000000000001234".
  for (std::size_t i = key_id.size(); i-- > 0;) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", key_id[i]);
    hex += digits;
  }
  return hex;
}

// The result borrows the strings' storage, so `argv` must outlive it and stay unchanged. The
// closing null pointer is how the spawned program's argument list ends.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const std::string& arg : argv) out.push_back(const_cast<char*>(arg.c_str()));
  out.push_back(nullptr);
  return out;
}

const char* python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

}  // namespace

std::vector<std::uint8_t> bytes_of(std::string_view text) { return std::vector<std::uint8_t>(text.begin(), text.end()); }

MinisignTestKey make_minisign_test_key() {
  MinisignTestKey key;
  key.secret.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (key.secret == nullptr) {
    ADD_FAILURE() << "no Ed25519 key could be made";
    return key;
  }
  // In and out value: OpenSSL needs the buffer's size, 32, on entry.
  std::size_t length = key.public_key.size();
  EVP_PKEY_get_raw_public_key(key.secret.get(), key.public_key.data(), &length);
  RAND_bytes(key.key_id.data(), static_cast<int>(key.key_id.size()));
  // "Ed", the key id, the public key.
  std::vector<std::uint8_t> line(2 + key.key_id.size() + key.public_key.size());
  // The line is 42 bytes: the tag at 0-1, the key id at 2-9 and the public key at 10-41.
  line[0] = 'E';
  line[1] = 'd';
  std::copy(key.key_id.begin(), key.key_id.end(), line.begin() + 2);
  std::copy(key.public_key.begin(), key.public_key.end(), line.begin() + 2 + key.key_id.size());
  key.public_file = "untrusted comment: minisign public key " + key_id_hex(key.key_id) + "\n" + encode_base64(line) + "\n";
  // The whole file is encoded again, comment line included, so the key bytes end up under two
  // layers of base64.
  key.pubkey = encode_base64(bytes_of(key.public_file));
  return key;
}

namespace {

// Ed25519 hashes internally, so no digest is named and the message goes through in one call. On
// failure the test is marked failed and the returned bytes are not a usable signature.
std::vector<std::uint8_t> ed25519_sign(const MinisignTestKey& key, const std::vector<std::uint8_t>& message) {
  std::vector<std::uint8_t> signature(64);
  std::size_t length = signature.size();
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const bool signed_ok = context != nullptr &&
                         EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key.secret.get()) == 1 &&
                         EVP_DigestSign(context, signature.data(), &length, message.data(), message.size()) == 1;
  EVP_MD_CTX_free(context);
  if (!signed_ok) ADD_FAILURE() << "the Ed25519 signature could not be made";
  return signature;
}

}  // namespace

std::string sign_minisign(const MinisignTestKey& key, std::string_view message, std::string_view trusted_comment,
                          bool prehashed) {
  std::vector<std::uint8_t> signed_bytes = bytes_of(message);
  if (prehashed) {
    std::vector<std::uint8_t> digest(64);
    unsigned int length = 0;
    EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_blake2b512(), nullptr);
    // From here the signature covers the 64-byte digest instead of the message; the "ED" tag below
    // tells a verifier so, where "Ed" means the message itself was signed.
    signed_bytes = digest;
  }
  const std::vector<std::uint8_t> signature = ed25519_sign(key, signed_bytes);
  // The algorithm, the key id, the signature.
  std::vector<std::uint8_t> line = {'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
  line.insert(line.end(), key.key_id.begin(), key.key_id.end());
  line.insert(line.end(), signature.begin(), signature.end());
  // The second signature covers the first one plus the bare comment text, without its "trusted
  // comment: " label, so neither can be swapped alone.
  std::vector<std::uint8_t> global = signature;
  global.insert(global.end(), trusted_comment.begin(), trusted_comment.end());
  return "untrusted comment: signature from minisign secret key\n" + encode_base64(line) + "\ntrusted comment: " +
         std::string(trusted_comment) + "\n" + encode_base64(ed25519_sign(key, global)) + "\n";
}

std::string release_signature(const MinisignTestKey& key, std::string_view message, bool prehashed) {
  return encode_base64(bytes_of(sign_minisign(key, message, kTestTrustedComment, prehashed)));
}

config::AppConfig app_config_with(const vm::Json& updater, std::string_view identifier, std::string_view version) {
  config::AppConfig app;
  app.identifier = std::string(identifier);
  app.version = std::string(version);
  auto parsed = config::parse_semantic_version(version);
  EXPECT_TRUE(parsed.has_value()) << version;
  // A version that does not parse fails the test but does not stop it; the package version then
  // keeps its default.
  if (parsed) app.package.version = *parsed;
  app.plugins = vm::Json::object();
  if (!updater.is_null()) app.plugins["updater"] = updater;
  return app;
}

int run_program(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  auto args = c_argv(argv);
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The spawn call returns an error number directly, and `pid` is meaningful only when that is
  // zero.
  if (spawned != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // A program ended by a signal has no exit status and also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ReleaseServer::ReleaseServer() {
  const char* source = std::getenv("VM_SOURCE_DIR");
  const std::string script = std::string(source != nullptr ? source : VM_SOURCE_DIR_FALLBACK) +
                             "/src/updater/testing/release_server.py";
  int out[2];
  if (::pipe(out) != 0) {
    failure_ = "no pipe for the release server";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The write end must become standard output before the originals are closed in the child.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  const std::vector<std::string> argv = {python(), script, root_.path()};
  auto args = c_argv(argv);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    failure_ = "python3 could not be started";
    return;
  }
  // Stored before the ports are known, so the destructor also stops and reaps a child that never
  // reported them.
  pid_ = pid;
  // One line, "PORTS <https> <http>", once both listeners are up; the read
  // ends early (EOF) when the script fails.
  std::string line;
  // End of file can arrive only because the parent has closed its own copy of the write end.
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  if (std::sscanf(line.c_str(), "PORTS %d %d", &https_port_, &plain_port_) != 2) {
    failure_ = "the release server did not start: \"" + line + "\"";
    // A line such as "PORTS 4443" fills the first port and still fails; zeroing it keeps running()
    // false.
    https_port_ = 0;
  }
}

ReleaseServer::~ReleaseServer() {
  // Without this guard a failed start would pass -1 to kill, which signals every process the user
  // may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Waiting here means the child has exited before the members, its served directory among them,
  // are destroyed.
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::string ReleaseServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(https_port_) + std::string(path);
}

std::string ReleaseServer::plain_url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(plain_port_) + std::string(path);
}

void clear_proxy_environment() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(name);
  }
}

UpdaterEnvironment loopback_environment(const ReleaseServer& server, const std::string& data_folder) {
  UpdaterEnvironment environment;
  environment.has_package_identity = [] { return false; };
  // The folder name is captured by copy, so the environment may outlive the argument.
  environment.local_app_data_folder = [data_folder] { return std::optional<std::string>(data_folder); };
  environment.check_settings.test_ca_file = server.ca_file();
  return environment;
}

// One pointer serves all derived suites, which works because the test framework runs suites one
// after another.
ReleaseServer* ReleaseServerSuite::server_ = nullptr;

void ReleaseServerSuite::SetUpTestSuite() {
  clear_proxy_environment();
  server_ = new ReleaseServer();
}

void ReleaseServerSuite::TearDownTestSuite() {
  delete server_;
  server_ = nullptr;
}

// A fatal failure here makes the framework skip the test body, so tests need not check the server
// themselves.
void ReleaseServerSuite::SetUp() { ASSERT_TRUE(server_->running()) << server_->failure(); }

void poison(Updates& updates) {
  try {
    // The exception destroys `held` during stack unwinding, while the lock is still taken; leaving
    // the scope normally would be an ordinary release.
    auto held = updates.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
}

std::string manifest_json(std::string_view version, std::string_view target, std::string_view url,
                          std::string_view signature, const vm::Json& notes) {
  vm::Json manifest = {{"version", version}, {"pub_date", "2025-01-01T00:00:00Z"}};
  // Null notes leave the key out altogether instead of writing a JSON null.
  if (!notes.is_null()) manifest["notes"] = notes;
  manifest["platforms"] = {{std::string(target), {{"url", url}, {"signature", signature}}}};
  return vm::to_compact_json(manifest);
}

}  // namespace vm::updater::test_support
