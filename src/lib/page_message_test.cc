#include "page_message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vm::app {
namespace {

// `levels` arrays, one inside the other.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

struct MessageCase {
  std::string label;
  std::string text;
  // The command and the arguments as compact JSON, or the refusal.
  std::string command;
  std::string args;
  std::optional<std::string> refusal;
};

class ReadCommandMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ReadCommandMessage, ReadsTheCommandAndItsArgumentsOrRefusesTheMessage) {
  const MessageCase& c = GetParam();
  auto read = read_command_message(c.text);
  if (c.refusal) {
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, *c.refusal);
  } else {
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->command, c.command);
    EXPECT_EQ(to_compact_json(read->args), c.args);
  }
}

const std::string kTooDeep = "nested more than 64 levels deep";

// The message itself is the first level: arguments may hold 63 more.
INSTANTIATE_TEST_SUITE_P(
    Messages, ReadCommandMessage,
    ::testing::Values(
        MessageCase{"arguments", R"({"command":"scan_library","args":{"path":"/music"},"id":3})", "scan_library",
                    R"({"path":"/music"})", std::nullopt},
        MessageCase{"no_arguments", R"({"command":"list_drives"})", "list_drives", "null", std::nullopt},
        MessageCase{"arguments_at_the_depth_bound", R"({"command":"scan_library","args":)" + nested(63) + "}",
                    "scan_library", nested(63), std::nullopt},
        MessageCase{"arguments_one_level_too_deep", R"({"command":"scan_library","args":)" + nested(64) + "}", "",
                    "", "invalid args `args` for command `scan_library`: " + kTooDeep},
        // About 200 KB: the message that overflowed the stack of the main
        // thread when its tree was copied.
        MessageCase{"arguments_100000_levels_deep", R"({"command":"prepare_usb","args":{"request":)" +
                                                        nested(100'000) + "}}",
                    "", "", "invalid args `args` for command `prepare_usb`: " + kTooDeep},
        MessageCase{"command_after_deep_arguments", R"({"args":)" + nested(100'000) + R"(,"command":"cancel_operation"})",
                    "", "", "invalid args `args` for command `cancel_operation`: " + kTooDeep},
        MessageCase{"not_json", R"({"command":"scan_library",)", "", "", std::string(kMalformedMessageText)},
        MessageCase{"not_an_object", R"(["scan_library"])", "", "", std::string(kMalformedMessageText)},
        MessageCase{"command_not_a_string", R"({"command":7,"args":{}})", "", "", std::string(kMalformedMessageText)},
        MessageCase{"deep_and_without_command", "{\"args\":" + nested(100'000) + "}", "", "",
                    std::string(kMalformedMessageText)}),
    [](const auto& info) { return info.param.label; });

// A text over the size bound is read only for its command: its arguments
// are never built, and the refusal names the command.
TEST(ReadCommandMessageSize, ALongerMessageIsRefusedForItsCommand) {
  std::string text = R"({"command":"prepare_usb","args":[)";
  text.append(kMaxPageMessageBytes + 1 - text.size(), ' ');
  text += "]}";
  auto read = read_command_message(text);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "invalid args `args` for command `prepare_usb`: longer than 268435456 bytes");
}

TEST(ParsePageJson, BoundsTheDepthAndTheSizeAndNamesWhereTextIsNotJson) {
  EXPECT_EQ(to_compact_json(parse_page_json(nested(64)).value()), nested(64));
  EXPECT_EQ(parse_page_json(nested(65)).error().message, kTooDeep);
  EXPECT_EQ(parse_page_json(R"({"a":)" + nested(100'000) + "}").error().message, kTooDeep);
  EXPECT_EQ(parse_page_json(std::string(kMaxPageMessageBytes + 1, ' ')).error().message,
            "longer than 268435456 bytes");
  EXPECT_EQ(parse_page_json(R"({"path":x})").error().message, "not valid JSON at line 1, column 9: invalid literal");
  // Unclosed: the text ends before the bound matters.
  EXPECT_EQ(parse_page_json(std::string(100'000, '[')).error().message.substr(0, 33),
            "not valid JSON at line 1, column ");
}

}  // namespace
}  // namespace vm::app
