// The generated table against the page folder it was built from.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <openssl/evp.h>

#include "app/app_config.h"
#include "assets/asset_server.h"
#include "base/sha256.h"

namespace vm::assets {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line endings as stored, so sizes and hashes match. A file that cannot be
// opened reads as an empty string.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(PageAssets, EveryBuiltFileIsServedWithItsTypeAndBytes) {
  const AssetSet& set = embedded_page_assets();
  std::size_t files = 0;
  for (const auto& item : fs::recursive_directory_iterator(VM_PAGE_DIST)) {
    if (!item.is_regular_file()) continue;
    ++files;
    // Appended rather than "/" + ...: g++ 12 at -O3 reports a false overlap
    // (-Wrestrict) in the operator+ that takes a C string and a temporary.
    std::string key = "/";
    // generic_string() separates with "/" on every platform, as the keys do.
    key += fs::relative(item.path(), VM_PAGE_DIST).generic_string();
    SCOPED_TRACE(key);
    const AssetEntry* entry = set.find(key);
    ASSERT_NE(entry, nullptr);
    std::string plain = read(item.path());
    EXPECT_EQ(entry->plain_size, plain.size());
    auto served = serve_asset(set, key, config::kContentSecurityPolicy);
    ASSERT_TRUE(served.has_value()) << served.error().message;
    EXPECT_EQ(served->key, key);
    EXPECT_EQ(served->headers.at(0), std::make_pair(std::string("Content-Type"), std::string(mime_type_for(key))));
    // An HTML body is not compared with the file, because nonces may have replaced its markers;
    // its second header is the policy.
    if (key.ends_with(".html")) {
      EXPECT_EQ(served->headers.size(), 2u);
    } else {
      EXPECT_EQ(served->body, plain);
      EXPECT_EQ(served->headers.size(), 1u);
    }
  }
  // Each file found its own entry above, so equal counts mean that the table holds no entry
  // without a file.
  EXPECT_EQ(files, set.entries().size());
}

TEST(PageAssets, DocumentPolicyListsTheNonceAndTheBridgeHash) {
  const AssetSet& set = embedded_page_assets();
  auto served = serve_asset(set, "/", config::kContentSecurityPolicy);
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->key, "/index.html");
  EXPECT_EQ(served->body.find(kStyleNonceMarker), std::string::npos);
  std::size_t at = served->body.find("<style nonce=\"");
  ASSERT_NE(at, std::string::npos);
  // 14 is the length of the searched text up to and including the opening quotation mark; the
  // nonce runs from there to the next one.
  std::string nonce = served->body.substr(at + 14, served->body.find('"', at + 14) - at - 14);
  const std::string& policy = served->headers.at(1).second;
  EXPECT_NE(policy.find("'nonce-" + nonce + "'"), std::string::npos);

  vm::Sha256Digest digest = vm::sha256(read(VM_BRIDGE_SCRIPT));
  // The 32 digest bytes become 44 base64 characters and a terminating zero, 45 bytes in all.
  unsigned char base64[64] = {};
  EVP_EncodeBlock(base64, digest.data(), static_cast<int>(digest.size()));
  std::string bridge_hash = "'sha256-" + std::string(reinterpret_cast<char*>(base64)) + "'";
  EXPECT_EQ(set.script_hashes("/index.html"), std::vector<std::string>{bridge_hash});
  // The ";" right after the hash proves that script-src ends there, with no nonce or further hash.
  EXPECT_NE(policy.find("script-src 'self' " + bridge_hash + ";"), std::string::npos);
}

// An inline script would need a hash or nonce of its own in the policy, so each script tag must
// name a source. Closing tags do not match "<script". If a tag has no ">", `end` is npos and the
// next search ends the loop.
TEST(PageAssets, ThePageHasNoInlineScript) {
  std::string html = read(fs::path(VM_PAGE_DIST) / "index.html");
  std::size_t at = 0;
  while ((at = html.find("<script", at)) != std::string::npos) {
    std::size_t end = html.find('>', at);
    EXPECT_NE(html.substr(at, end - at).find(" src="), std::string::npos) << html.substr(at, end - at);
    at = end;
  }
}

}  // namespace
}  // namespace vm::assets
