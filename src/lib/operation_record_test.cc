#include "operation_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vm::app {
namespace {

// What the record pushed for the page, as "id ok json" lines.
std::vector<std::string> answers(OutboundQueue& outbound) {
  std::vector<std::string> lines;
  for (const Outbound& item : outbound.drain()) {
    if (item.kind == Outbound::Kind::kReply) {
      lines.push_back(std::to_string(item.reply_id) + (item.ok ? " ok " : " error ") + item.json);
    } else {
      lines.push_back("event " + item.name + " " + item.json);
    }
  }
  return lines;
}

class OperationRecordTest : public ::testing::Test {
 protected:
  OutboundQueue outbound_;
  OperationRecord record_{outbound_};
};

TEST_F(OperationRecordTest, NothingIsToldBeforeAnyWrite) {
  EXPECT_EQ(record_.state_json(), "null");
  record_.await_reply(7);
  EXPECT_EQ(answers(outbound_), std::vector<std::string>{"7 ok null"});
}

// The copy's page went while it ran; its reply came back having reached
// no page. The next page learns of the copy, with its last progress, and
// takes its reply once.
TEST_F(OperationRecordTest, AReplyThatReachedNoPageWaitsForTheNextPage) {
  record_.begin("prepare", std::nullopt, 3);
  record_.events().emit("prepare-progress", R"({"completedFiles":0})");
  record_.events().emit("update-state", R"({"revision":2})");
  record_.events().emit("prepare-progress", R"({"completedFiles":1})");
  EXPECT_EQ(answers(outbound_),
            (std::vector<std::string>{R"(event prepare-progress {"completedFiles":0})",
                                      R"(event update-state {"revision":2})",
                                      R"(event prepare-progress {"completedFiles":1})"}))
      << "every event goes on to the page";
  // Another call's reply, delivered or not, changes nothing.
  record_.reply_settled(2, false, true, "[]");
  record_.reply_settled(4, true, true, "{}");
  record_.reply_settled(3, false, true, R"({"verified":true})");

  EXPECT_EQ(record_.state_json(), R"({"kind":"prepare","requestId":null,"progress":{"completedFiles":1}})");
  record_.await_reply(11);
  EXPECT_EQ(answers(outbound_), std::vector<std::string>{R"(11 ok {"verified":true})"});
  record_.reply_settled(11, true, true, "");
  EXPECT_EQ(record_.state_json(), "null") << "the reply was taken";
  record_.await_reply(12);
  EXPECT_EQ(answers(outbound_), std::vector<std::string>{"12 ok null"});
}

// The page that came next waits for the write and goes before the write
// ends (loaded again, or its web process ended): the reply handed to its
// call reaches no page, and stays for the page after it, until a page has
// taken it. A page that asks while the host has not yet told what became
// of an earlier hand-over gets the reply too.
TEST_F(OperationRecordTest, AReplyHandedToAPageThatWentWaitsForTheNextPage) {
  record_.begin("prepare", std::nullopt, 3);
  record_.await_reply(31);
  record_.reply_settled(3, false, true, R"({"verified":true})");
  EXPECT_EQ(answers(outbound_), std::vector<std::string>{R"(31 ok {"verified":true})"});
  record_.reply_settled(31, false, true, R"({"verified":true})");
  EXPECT_EQ(record_.state_json(), R"({"kind":"prepare","requestId":null,"progress":null})")
      << "the outcome was forgotten with the page that went";

  record_.await_reply(41);
  record_.await_reply(42);
  EXPECT_EQ(answers(outbound_),
            (std::vector<std::string>{R"(41 ok {"verified":true})", R"(42 ok {"verified":true})"}));
  record_.reply_settled(41, false, true, R"({"verified":true})");
  EXPECT_NE(record_.state_json(), "null");
  record_.reply_settled(42, true, true, "");
  EXPECT_EQ(record_.state_json(), "null") << "a live page took it";
  record_.await_reply(43);
  EXPECT_EQ(answers(outbound_), std::vector<std::string>{"43 ok null"});
}

// The page that came next waits for the write, which then fails: every
// waiting call gets the failure as the write's own call would have.
TEST_F(OperationRecordTest, WaitingCallsGetTheReplyWhenItComes) {
  record_.begin("maintain", "5b7e-a1", 20);
  EXPECT_EQ(record_.state_json(), R"({"kind":"maintain","requestId":"5b7e-a1","progress":null})");
  record_.await_reply(30);
  record_.await_reply(31);
  EXPECT_TRUE(answers(outbound_).empty());
  record_.reply_settled(20, false, false, R"("maintenance:cancelled")");
  EXPECT_EQ(answers(outbound_), (std::vector<std::string>{R"(30 error "maintenance:cancelled")",
                                                          R"(31 error "maintenance:cancelled")"}));
  record_.reply_settled(31, true, false, "");
  EXPECT_EQ(record_.state_json(), "null");
}

// A reply that reached its own page is forgotten; a call that waited for
// it in vain (its page had ended unnoticed) is answered null, never left
// waiting.
TEST_F(OperationRecordTest, AReplyThatReachedItsPageEndsTheRecord) {
  record_.begin("diagnose", std::nullopt, 40);
  record_.await_reply(41);
  record_.reply_settled(40, true, true, "");
  EXPECT_EQ(answers(outbound_), std::vector<std::string>{"41 ok null"});
  EXPECT_EQ(record_.state_json(), "null");
}

// A new write replaces the old record, its kept reply included; calls that
// still waited are answered null.
TEST_F(OperationRecordTest, ANewWriteReplacesTheRecord) {
  record_.begin("prepare", std::nullopt, 50);
  record_.events().emit("prepare-progress", R"({"completedFiles":4})");
  record_.reply_settled(50, false, true, R"({"verified":true})");
  record_.begin("status", std::nullopt, 60);
  EXPECT_EQ(record_.state_json(), R"({"kind":"status","requestId":null,"progress":null})");
  record_.await_reply(61);
  record_.begin("preview", "id-2", 70);
  EXPECT_EQ(answers(outbound_), (std::vector<std::string>{R"(event prepare-progress {"completedFiles":4})",
                                                          "61 ok null"}));
  record_.reply_settled(60, false, true, R"({"state":"none"})");
  EXPECT_EQ(record_.state_json(), R"({"kind":"preview","requestId":"id-2","progress":null})")
      << "the reply of the replaced write counts no more";
}

struct KeptEndCase {
  const char* label;
  bool ok;
  const char* reply;
  WriteEnd end;
};

class KeptEnd : public OperationRecordTest, public ::testing::WithParamInterface<KeptEndCase> {};

// What the host tells of a write whose reply reached no page: that it
// succeeded, verified or not where its reply says, or its failure's text.
TEST_P(KeptEnd, TellsHowTheWriteEnded) {
  const KeptEndCase& given = GetParam();
  record_.begin("prepare", std::nullopt, 5);
  EXPECT_FALSE(record_.kept_end().has_value()) << "told while it runs";
  record_.reply_settled(5, false, given.ok, given.reply);
  std::optional<WriteEnd> end = record_.kept_end();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->succeeded, given.end.succeeded);
  EXPECT_EQ(end->verified, given.end.verified);
  EXPECT_EQ(end->failure, given.end.failure);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, KeptEnd,
    ::testing::Values(
        KeptEndCase{"VerifiedCopy", true, R"({"outputPath":"/m/Mix","filesCopied":2,"verified":true})", {true, true, ""}},
        KeptEndCase{"UnverifiedCopy", true, R"({"outputPath":"/m/Mix","verified":false})", {true, false, ""}},
        KeptEndCase{"PreviewWithoutVerification", true, R"({"token":"1-1","changedFiles":0})",
                    {true, std::nullopt, ""}},
        KeptEndCase{"FailureText", false, R"j("写入 a.mp3 失败：Input/output error (os error 5)")j",
                    {false, std::nullopt, "写入 a.mp3 失败：Input/output error (os error 5)"}},
        KeptEndCase{"FailureNamingItsFolder", false, R"({"message":"操作已取消。","folder":"/m/Mix"})",
                    {false, std::nullopt, "操作已取消。"}}),
    [](const ::testing::TestParamInfo<KeptEndCase>& info) { return std::string(info.param.label); });

// Nothing is kept once the reply has reached a page.
TEST_F(OperationRecordTest, NoEndIsKeptOnceAPageHadTheReply) {
  record_.begin("diagnose", std::nullopt, 8);
  record_.reply_settled(8, true, true, "");
  EXPECT_FALSE(record_.kept_end().has_value());
  record_.begin("prepare", std::nullopt, 9);
  record_.reply_settled(9, false, false, R"("x")");
  record_.await_reply(10);
  record_.reply_settled(10, true, false, "");
  EXPECT_FALSE(record_.kept_end().has_value());
}

}  // namespace
}  // namespace vm::app
