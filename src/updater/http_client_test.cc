#include "http_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "updater_test_support.h"

namespace vm::updater {
namespace {

using namespace std::chrono_literals;

// The bytes of `text` in hexadecimal, for the server's /location/ route.
std::string hex(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

class HttpGet : public test_support::ReleaseServerSuite {
 public:
  static void SetUpTestSuite() {
    ReleaseServerSuite::SetUpTestSuite();
    server().write_manifest("hop.json", "{\"hop\":1}");
    // What a request for "/manifest/sp ace.json" asks for once libcurl has
    // encoded it: the server looks the name up as it is sent.
    server().write_manifest("sp%20ace.json", "{\"hop\":2}");
  }

  // The body of a GET of `url` by an updater client, or the failure.
  static std::string get(const std::string& url) {
    std::string body;
    auto head = http_get(url, updater_client_settings(20s, kUpdaterLowSpeedLimit, "application/json",
                                                      server().ca_file()),
                         [&body](const HttpHead&, std::span<const std::byte> block) {
                           body.append(reinterpret_cast<const char*>(block.data()), block.size());
                           return true;
                         });
    if (!head) return "<failed: " + head.error().message + ">";
    if (head->status != 200) return "<status " + std::to_string(head->status) + ">";
    return body;
  }
};

struct LocationCase {
  const char* label;
  // The Location, given the server's https and plain addresses of a path.
  std::function<std::string(const test_support::ReleaseServer&)> location;
  // The body the chain ends with; empty when the redirect is refused.
  std::string body;
};

void PrintTo(const LocationCase& c, std::ostream* os) { *os << c.label; }

class HttpGetRedirects : public HttpGet, public ::testing::WithParamInterface<LocationCase> {};

// A redirect is followed to the address libcurl resolves its Location to,
// and only when that address, as libcurl writes it out and would ask for
// it, is plain HTTPS. Each refused Location names the served manifest, so
// that following it would have succeeded.
TEST_P(HttpGetRedirects, AreFollowedOnlyToPlainHttpsInLibcurlsReading) {
  const LocationCase& c = GetParam();
  const std::string answer = get(server().url("/location/" + hex(c.location(server()))));
  if (c.body.empty()) {
    EXPECT_TRUE(answer.starts_with("<failed: a redirect")) << answer;
  } else {
    EXPECT_EQ(answer, c.body);
  }
  EXPECT_FALSE(server().plain_was_hit());
}

const std::string kHop = "{\"hop\":1}";

INSTANTIATE_TEST_SUITE_P(
    Locations, HttpGetRedirects,
    ::testing::Values(
        LocationCase{"Relative", [](auto&) { return std::string("/manifest/hop.json"); }, kHop},
        LocationCase{"Absolute", [](auto& s) { return s.url("/manifest/hop.json"); }, kHop},
        LocationCase{"SchemeRelative", [](auto& s) { return s.url("/manifest/hop.json").substr(6); }, kHop},
        LocationCase{"UpperCaseScheme", [](auto& s) { return "HTTPS" + s.url("/manifest/hop.json").substr(5); }, kHop},
        LocationCase{"DotSegments", [](auto&) { return std::string("/x/../manifest/./hop.json"); }, kHop},
        // libcurl encodes the space before it asks.
        LocationCase{"Space", [](auto&) { return std::string("/manifest/sp ace.json"); }, "{\"hop\":2}"},
        LocationCase{"Http", [](auto& s) { return s.plain_url("/manifest/hop.json"); }, ""},
        LocationCase{"User", [](auto& s) { return "https://me@" + s.url("/manifest/hop.json").substr(8); }, ""},
        LocationCase{"Password", [](auto& s) { return "https://:pw@" + s.url("/manifest/hop.json").substr(8); }, ""},
        LocationCase{"Fragment", [](auto& s) { return s.url("/manifest/hop.json#top"); }, ""},
        LocationCase{"RelativeWithFragment", [](auto&) { return std::string("/manifest/hop.json#top"); }, ""},
        LocationCase{"UnknownScheme", [](auto&) { return std::string("velmarine://127.0.0.1/manifest/hop.json"); },
                     ""},
        // Read once, a host of DEL and "ile"; libcurl's written form of it
        // does not read back.
        LocationCase{"ReadOtherwiseWhenWrittenOut", [](auto&) { return std::string("HTTPS:/%7file:///"); }, ""},
        LocationCase{"ControlCharacter", [](auto&) { return std::string("/manifest/hop\x01.json"); }, ""}),
    [](const auto& info) { return std::string(info.param.label); });

// The first address is judged the same way, and asked in libcurl's form.
TEST_F(HttpGet, TheFirstAddressIsJudgedInLibcurlsReading) {
  EXPECT_EQ(get("HTTPS" + server().url("/x/../manifest/hop.json").substr(5)), kHop);
  for (const std::string& refused :
       {"https://me@" + server().url("/manifest/hop.json").substr(8), server().url("/manifest/hop.json#top"),
        server().plain_url("/manifest/hop.json"), std::string("HTTPS:/%7file:///"),
        server().url("/manifest/hop.json") + std::string(1, '\0') + "x"}) {
    SCOPED_TRACE(refused);
    EXPECT_TRUE(get(refused).starts_with("<failed: the address")) << get(refused);
  }
  EXPECT_FALSE(server().plain_was_hit());
}

// Only the final 2xx response is bounded: a redirect that announces a large
// body of its own is followed without reading it.
TEST_F(HttpGet, TheBoundIsTheFinalResponsesOnly) {
  HttpClientSettings client =
      updater_client_settings(20s, kUpdaterLowSpeedLimit, "application/json", server().ca_file());
  client.max_announced_body_bytes = 100;
  const auto body_of = [&client](const std::string& url) -> std::string {
    auto head = http_get(url, client, [](const HttpHead&, std::span<const std::byte>) { return true; });
    return head ? "status " + std::to_string(head->status) : head.error().message;
  };
  EXPECT_EQ(body_of(server().url("/redirect-announced/3221225472/manifest/hop.json")), "status 200");
  EXPECT_EQ(body_of(server().url("/redirect-announced/3221225472/announce-only/101")),
            "the response announces 101 bytes, more than the 100 accepted");
}

}  // namespace
}  // namespace vm::updater
