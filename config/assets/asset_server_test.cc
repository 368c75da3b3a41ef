/*
 * Serves requests from a small page built in memory and compares the key, headers and body that
 * come back. The fixture compresses plain texts with brotli, lays views over them in an AssetSet
 * and keeps the plain forms as the expected answers. Most tests go through serve_asset, while the
 * damage tests mainly hand altered streams straight to decompress_asset. Nonce sources that return
 * known texts make whole policies comparable; the default random source is used where the nonce
 * itself does not matter or must differ.
 */
#include "assets/asset_server.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace vm::assets {
namespace {

// `size` goes in as the room available and comes back as the bytes written, so the buffer is cut
// to it; without that the unused tail would count as bytes after the stream. The check is an
// EXPECT because an ASSERT cannot be used in a function that returns a value.
std::vector<std::uint8_t> brotli(const std::string& plain) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
  std::size_t size = out.size();
  EXPECT_EQ(BrotliEncoderCompress(11, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                  reinterpret_cast<const std::uint8_t*>(plain.data()), &size, out.data()),
            BROTLI_TRUE);
  out.resize(size);
  return out;
}

// Both script-src and style-src are present with 'self', so serving appends to them and adds no
// directive of its own.
constexpr std::string_view kPolicy = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";
// Two markers, to show that each occurrence gets its own nonce. There is no script marker, so
// script-src receives hashes only.
const std::string kIndex =
    "<!doctype html><style nonce=\"__VM_STYLE_NONCE__\">a{}</style><style nonce=\"__VM_STYLE_NONCE__\"></style>";

// A small page: plain files, their brotli streams, and the set over them.
class SmallPage : public testing::Test {
 protected:
  void add(std::string key, std::string plain) {
    keys_.push_back(std::move(key));
    plain_.push_back(std::move(plain));
  }
  // Runs once, after the last add(). The entries hold views into keys_ and stored_, and the set
  // holds a view of entries_, so each vector must be complete before the next step looks into it.
  // Growing keys_ later could move short strings and leave their views dangling.
  void finish() {
    for (const std::string& plain : plain_) stored_.push_back(brotli(plain));
    for (std::size_t i = 0; i < keys_.size(); ++i) entries_.push_back({keys_[i], stored_[i], plain_[i].size()});
    set_ = std::make_unique<AssetSet>(entries_, globals_, documents_);
  }
  void SetUp() override {
    add("/index.html", kIndex);
    add("/about.html", "<p>about</p>");
    add("/docs/index.html", "<p>docs</p>");
    add("/assets/app-1a2b3c4d.js", "export const x = 1;");
    add("/assets/style-1a2b3c4d.css", "body{}");
    add("/assets/128x128-1a2b3c4d.png", std::string("\x89PNG\r\n\x1a\n", 8));
    // The length is given because the text starts with a zero byte: built from the bare literal,
    // the string would be empty.
    add("/assets/icon-1a2b3c4d.ico", std::string("\0\0\1\0", 4));
    finish();
  }

  // These vectors own what the set only views. They are declared before set_, so they are
  // destroyed after it.
  std::vector<std::string> keys_;
  std::vector<std::string> plain_;
  std::vector<std::vector<std::uint8_t>> stored_;
  std::vector<AssetEntry> entries_;
  std::vector<std::string_view> globals_ = {"'sha256-GLOBALONE'", "'sha256-GLOBALTWO'"};
  // Belongs to /about.html through documents_, whose initializer takes a view of this vector; it
  // must therefore be declared first.
  std::vector<std::string_view> index_hashes_ = {"'sha256-DOC'"};
  std::vector<DocumentHashes> documents_ = {{"/about.html", index_hashes_}};
  std::unique_ptr<AssetSet> set_;
};

// The result has two layers: the outer one fails for a damaged stream, the inner one is empty for
// an unknown key. An absent file is thus a success without a value, which lets a caller try
// another key.
TEST_F(SmallPage, GetGivesTheExactBytesOrNothing) {
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    auto got = set_->get(keys_[i]);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, plain_[i]) << keys_[i];
  }
  auto missing = set_->get("/nope.js");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  // The set compares keys exactly; adding the leading slash is left to asset_key_for_path.
  EXPECT_FALSE(set_->get("index.html")->has_value()) << "keys carry their leading slash";
}

struct FallbackCase {
  const char* label;
  const char* path;
  const char* key;
};

class Fallback : public SmallPage, public testing::WithParamInterface<FallbackCase> {};

// The answering key shows which step of the fallback chain matched, which the body alone would not
// name.
TEST_P(Fallback, AnswersWith) {
  auto served = serve_asset(*set_, GetParam().path, kPolicy, [] { return std::string("1"); });
  ASSERT_TRUE(served.has_value()) << served.error().message;
  EXPECT_EQ(served->key, GetParam().key);
}

// "/docs" misses as "/docs" and "/docs.html" before "/docs/index.html" answers. A missing script
// ends at the start page rather than in an error, and so does a path that differs only in case,
// because keys are matched byte for byte. The labels become parts of test names, so they must be
// unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Paths, Fallback,
    testing::Values(FallbackCase{"Empty", "", "/index.html"}, FallbackCase{"Root", "/", "/index.html"},
                    FallbackCase{"Exact", "/assets/app-1a2b3c4d.js", "/assets/app-1a2b3c4d.js"},
                    FallbackCase{"NoLeadingSlash", "assets/app-1a2b3c4d.js", "/assets/app-1a2b3c4d.js"},
                    FallbackCase{"DoubledSlashes", "//assets//app-1a2b3c4d.js", "/assets/app-1a2b3c4d.js"},
                    FallbackCase{"AddsHtml", "/about", "/about.html"},
                    FallbackCase{"AddsIndex", "/docs", "/docs/index.html"},
                    FallbackCase{"MissingAsset", "/assets/gone-00000000.js", "/index.html"},
                    FallbackCase{"CaseDiffers", "/ASSETS/app-1a2b3c4d.js", "/index.html"}),
    [](const testing::TestParamInfo<FallbackCase>& info) { return info.param.label; });

struct MimeCase {
  const char* label;
  const char* key;
  const char* mime;
};

class Mime : public testing::TestWithParam<MimeCase> {};

TEST_P(Mime, ByExtension) { EXPECT_EQ(mime_type_for(GetParam().key), GetParam().mime); }

// The extension is matched without regard to case, unlike the keys of the set. A name without a
// dot takes the same default as an unknown extension.
INSTANTIATE_TEST_SUITE_P(
    Keys, Mime,
    testing::Values(MimeCase{"Html", "/index.html", "text/html"}, MimeCase{"Script", "/a.js", "text/javascript"},
                    MimeCase{"Style", "/a.css", "text/css"}, MimeCase{"Png", "/a.png", "image/png"},
                    MimeCase{"Icon", "/a.ico", "image/vnd.microsoft.icon"},
                    MimeCase{"Svg", "/a.svg", "image/svg+xml"}, MimeCase{"UpperCase", "/A.PNG", "image/png"},
                    MimeCase{"Unknown", "/a.bin", "application/octet-stream"},
                    MimeCase{"NoExtension", "/LICENSE", "application/octet-stream"}),
    [](const testing::TestParamInfo<MimeCase>& info) { return info.param.label; });

// The counter makes the order visible: the first marker in the text gets 1, the second 2, and the
// policy lists them in that order.
TEST_F(SmallPage, HtmlGetsFreshNoncesAndThePolicyHeader) {
  int counter = 0;
  auto served = serve_asset(*set_, "/", kPolicy, [&] { return std::to_string(++counter); });
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->body,
            "<!doctype html><style nonce=\"1\">a{}</style><style nonce=\"2\"></style>");
  // An ASSERT, since the lines below index both headers.
  ASSERT_EQ(served->headers.size(), 2u);
  EXPECT_EQ(served->headers[0], std::make_pair(std::string("Content-Type"), std::string("text/html")));
  EXPECT_EQ(served->headers[1].first, "Content-Security-Policy");
  EXPECT_EQ(served->headers[1].second,
            "default-src 'self'; script-src 'self' 'sha256-GLOBALONE' 'sha256-GLOBALTWO'; "
            "style-src 'self' 'unsafe-inline' 'nonce-1' 'nonce-2'");
}

// The searched text starts at the directive's name, so it also proves that nothing stands between
// 'self' and the document's hash.
TEST_F(SmallPage, DocumentHashesComeBeforeGlobalOnes) {
  auto served = serve_asset(*set_, "/about", kPolicy, [] { return std::string("9"); });
  ASSERT_TRUE(served.has_value());
  EXPECT_NE(served->headers[1].second.find("script-src 'self' 'sha256-DOC' 'sha256-GLOBALONE' 'sha256-GLOBALTWO'"),
            std::string::npos);
}

TEST_F(SmallPage, OtherAssetsCarryOnlyTheirContentType) {
  auto served = serve_asset(*set_, "/assets/style-1a2b3c4d.css", kPolicy);
  ASSERT_TRUE(served.has_value());
  ASSERT_EQ(served->headers.size(), 1u);
  EXPECT_EQ(served->headers[0], std::make_pair(std::string("Content-Type"), std::string("text/css")));
  EXPECT_EQ(served->body, "body{}");
}

// Three loads must leave three different policies in the set; a nonce reused between loads would
// make two of them equal.
TEST_F(SmallPage, RealNoncesDifferOnEveryLoad) {
  std::set<std::string> policies;
  for (int i = 0; i < 3; ++i) {
    auto served = serve_asset(*set_, "/index.html", kPolicy);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->body.find("__VM_STYLE_NONCE__"), std::string::npos);
    policies.insert(served->headers[1].second);
  }
  EXPECT_EQ(policies.size(), 3u);
}

// The largest 128-bit value, 2^128 - 1, has 39 decimal digits, and smaller ones may have fewer,
// hence an upper bound only. A repeat among 16 draws is too unlikely to make the test unstable.
TEST(RandomNonce, Is128BitsInDecimal) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    std::string nonce = random_nonce();
    EXPECT_FALSE(nonce.empty());
    EXPECT_LE(nonce.size(), 39u);
    EXPECT_EQ(nonce.find_first_not_of("0123456789"), std::string::npos);
    seen.insert(nonce);
  }
  EXPECT_EQ(seen.size(), 16u);
}

// The cases are a missing directive, an existing one without 'self', and no sources at all. In the
// second, 'self' goes behind what was there and before the new source. In the third the policy
// stays as it was, without an added 'self'.
TEST(PolicySources, MissingDirectiveIsAddedWithSelf) {
  EXPECT_EQ(add_policy_sources("default-src 'self'", "style-src", {"'nonce-5'"}),
            "default-src 'self'; style-src 'self' 'nonce-5'");
  EXPECT_EQ(add_policy_sources("style-src 'unsafe-inline'", "style-src", {"'nonce-5'"}),
            "style-src 'unsafe-inline' 'self' 'nonce-5'");
  EXPECT_EQ(add_policy_sources("style-src 'unsafe-inline'", "style-src", {}), "style-src 'unsafe-inline'");
}

// Damage of every kind is an error, never a shortened or padded file.
class DamagedEntry : public SmallPage {};

// Brotli streams carry no checksum, so a changed byte shows only when it breaks the format or the
// length. Two places are altered here, the middle and the last byte.
TEST_F(DamagedEntry, FlippedByte) {
  std::vector<std::uint8_t> bad = stored_[3];
  bad[bad.size() / 2] ^= 0x5a;
  bad.back() ^= 0xff;
  EXPECT_FALSE(decompress_asset(bad, plain_[3].size()).has_value());
}

TEST_F(DamagedEntry, CutShort) {
  std::vector<std::uint8_t> cut(stored_[0].begin(), stored_[0].end() - 3);
  EXPECT_FALSE(decompress_asset(cut, plain_[0].size()).has_value());
}

// The decoder itself succeeds here and leaves one input byte unread; the check for leftover input
// turns that into an error.
TEST_F(DamagedEntry, TrailingBytes) {
  std::vector<std::uint8_t> longer = stored_[0];
  longer.push_back(0);
  EXPECT_FALSE(decompress_asset(longer, plain_[0].size()).has_value());
}

// One byte too few makes the decoder ask for more room, one too many leaves room unused. The last
// line shows that the stream itself is sound.
TEST_F(DamagedEntry, RecordedSizeDisagrees) {
  EXPECT_FALSE(decompress_asset(stored_[0], plain_[0].size() - 1).has_value());
  EXPECT_FALSE(decompress_asset(stored_[0], plain_[0].size() + 1).has_value());
  EXPECT_TRUE(decompress_asset(stored_[0], plain_[0].size()).has_value());
}

// The message must name the key, which AssetSet::get puts in front of the decoder's reason.
TEST_F(DamagedEntry, ServingADamagedEntryFails) {
  std::vector<std::uint8_t> bad = stored_[0];
  bad.resize(bad.size() / 2);
  std::vector<AssetEntry> entries = {{"/index.html", bad, plain_[0].size()}};
  AssetSet set(entries, {}, {});
  auto served = serve_asset(set, "/", kPolicy);
  ASSERT_FALSE(served.has_value());
  EXPECT_NE(served.error().message.find("/index.html"), std::string::npos);
}

// Even the last fallback, "/index.html", is absent, so serving has to fail.
TEST(EmptySet, NothingAnswers) {
  AssetSet set({}, {}, {});
  EXPECT_FALSE(serve_asset(set, "/", kPolicy).has_value());
}

}  // namespace
}  // namespace vm::assets
