#include "page_message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vm::app {
namespace {

// `levels` arrays, one inside the other.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

const std::string kTooDeep = "nested more than 64 levels deep";

struct MessageCase {
  std::string label;
  std::string text;
  std::optional<std::uint64_t> id;
  // The command and the arguments as compact JSON, when it is dispatched.
  std::string command;
  std::string args;
  std::optional<std::string> refusal;
};

class ReadCommandMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ReadCommandMessage, ReadsTheIdTheCommandAndItsArgumentsOrTheRefusal) {
  const MessageCase& c = GetParam();
  const CommandMessage read = read_command_message(c.text);
  EXPECT_EQ(read.id, c.id);
  EXPECT_EQ(read.refusal, c.refusal);
  if (!c.refusal) {
    EXPECT_EQ(read.command, c.command);
    EXPECT_EQ(to_compact_json(read.args), c.args);
  }
}

// The message itself is the first level: arguments may hold 63 more.
INSTANTIATE_TEST_SUITE_P(
    Messages, ReadCommandMessage,
    ::testing::Values(
        MessageCase{"arguments", R"({"id":3,"command":"scan_library","args":{"path":"/music"}})", 3, "scan_library",
                    R"({"path":"/music"})", std::nullopt},
        MessageCase{"no_arguments", R"({"id":4,"command":"list_drives"})", 4, "list_drives", "null", std::nullopt},
        MessageCase{"no_id", R"({"command":"list_drives","args":null})", std::nullopt, "list_drives", "null",
                    std::nullopt},
        MessageCase{"arguments_at_the_depth_bound", R"({"id":5,"command":"scan_library","args":)" + nested(63) + "}", 5,
                    "scan_library", nested(63), std::nullopt},
        MessageCase{"arguments_one_level_too_deep", R"({"id":6,"command":"scan_library","args":)" + nested(64) + "}", 6,
                    "", "", "invalid args `args` for command `scan_library`: " + kTooDeep},
        // About 200 KB: the message that overflowed the stack of the main
        // thread when its tree was copied.
        MessageCase{"arguments_100000_levels_deep",
                    R"({"id":7,"command":"prepare_usb","args":{"request":)" + nested(100'000) + "}}", 7, "", "",
                    "invalid args `args` for command `prepare_usb`: " + kTooDeep},
        MessageCase{"id_and_command_after_deep_arguments",
                    R"({"args":)" + nested(100'000) + R"(,"command":"cancel_operation","id":8})", 8, "", "",
                    "invalid args `args` for command `cancel_operation`: " + kTooDeep},
        MessageCase{"deep_and_without_command", R"({"id":9,"args":)" + nested(100'000) + "}", 9, "", "",
                    std::string(kMalformedMessageText)},
        MessageCase{"command_not_a_string", R"({"id":10,"command":7,"args":{}})", 10, "", "",
                    std::string(kMalformedMessageText)},
        MessageCase{"id_not_a_number", R"({"id":"11","command":"list_drives"})", std::nullopt, "list_drives", "null",
                    std::nullopt},
        MessageCase{"not_json", R"({"id":12,"command":"scan_library",)", std::nullopt, "", "",
                    std::string(kMalformedMessageText)},
        MessageCase{"not_an_object", R"([13,"scan_library"])", std::nullopt, "", "",
                    std::string(kMalformedMessageText)}),
    [](const auto& info) { return info.param.label; });

// A text over the size bound is read only as far as its id and command:
// its arguments are never built, and the refusal names the command.
TEST(ReadCommandMessageSize, ALongerMessageIsRefusedForItsCommand) {
  std::string text = R"({"id":14,"command":"prepare_usb","args":[)";
  text.append(kMaxPageMessageBytes + 1 - text.size(), ' ');
  text += "]}";
  const CommandMessage read = read_command_message(text);
  EXPECT_EQ(read.id, 14u);
  EXPECT_EQ(read.refusal, "invalid args `args` for command `prepare_usb`: longer than 268435456 bytes");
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
