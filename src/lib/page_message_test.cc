#include "page_message.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "dispatcher.h"

namespace vm::app {
namespace {

// `levels` arrays, one inside the other.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

const std::string kTooDeep = "nested more than 64 levels deep";

// The refusal of a one-line `text` at the first `needle` in it, for `reason`.
std::string not_json_at(std::string_view text, std::string_view needle, std::string_view reason) {
  const std::size_t at = text.find(needle);
  EXPECT_NE(at, std::string_view::npos) << needle << " is not in " << text;
  return fmt::format("not valid JSON at line 1, column {}: {}", at + 1, reason);
}

// The refusal of a one-line `text` that ends too early.
std::string at_the_end(std::string_view text) {
  return fmt::format("not valid JSON at line 1, column {}: unexpected end of input", text.size() + 1);
}

std::string args_error(std::string_view command, std::string_view reason) {
  return invalid_args_error("args", command, reason);
}

struct MessageCase {
  std::string label;
  std::string text;
  std::optional<std::uint64_t> id;
  // The command and the argument text, when it is dispatched.
  std::string command;
  std::string args_json;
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
    EXPECT_EQ(read.args_json, c.args_json);
  }
}

// A message whose text breaks or holds a fault once its id and command have
// been read is refused for its command, so the host can answer it.
MessageCase fault_after_the_command(std::string label, std::uint64_t id, std::string command, std::string text,
                                    std::string_view needle, std::string_view reason) {
  std::string refusal = args_error(command, not_json_at(text, needle, reason));
  return MessageCase{std::move(label), std::move(text), id, std::move(command), "", std::move(refusal)};
}

// A message whose fault lies anywhere but in its arguments is malformed,
// for that fault.
MessageCase fault_outside_the_arguments(std::string label, std::optional<std::uint64_t> id, std::string text,
                                        std::string_view needle, std::string_view reason) {
  std::string refusal = malformed_message_error(not_json_at(text, needle, reason));
  return MessageCase{std::move(label), std::move(text), id, "", "", std::move(refusal)};
}

const std::string kCutAfterTheCommand = R"({"id":12,"command":"scan_library",)";
const std::string kCutInsideTheArguments = R"({"id":14,"command":"prepare_usb","args":{"request":{"trackPaths":["/a")";

// The message itself is the first level: arguments may hold 63 more.
INSTANTIATE_TEST_SUITE_P(
    Messages, ReadCommandMessage,
    ::testing::Values(
        MessageCase{"arguments", R"({"id":3,"command":"scan_library","args":{"path":"/music"}})", 3, "scan_library",
                    R"({"path":"/music"})", std::nullopt},
        MessageCase{"arguments_kept_as_written",
                    R"({"id":3,"command":"scan_library","args": { "path" : "/m\u00fcsic" } })",
                    3, "scan_library", R"({ "path" : "/m\u00fcsic" })", std::nullopt},
        MessageCase{"no_arguments", R"({"id":4,"command":"list_drives"})", 4, "list_drives", "", std::nullopt},
        MessageCase{"null_arguments", R"({"id":4,"command":"cancel_operation","args":null})", 4, "cancel_operation",
                    "null", std::nullopt},
        MessageCase{"no_id", R"({"command":"list_drives","args":null})", std::nullopt, "list_drives", "null",
                    std::nullopt},
        MessageCase{"arguments_at_the_depth_bound", R"({"id":5,"command":"scan_library","args":)" + nested(63) + "}", 5,
                    "scan_library", nested(63), std::nullopt},
        MessageCase{"arguments_one_level_too_deep", R"({"id":6,"command":"scan_library","args":)" + nested(64) + "}", 6,
                    "", "", args_error("scan_library", kTooDeep)},
        // About 200 KB: the message that overflowed the stack of the main
        // thread when its tree was copied.
        MessageCase{"arguments_100000_levels_deep",
                    R"({"id":7,"command":"prepare_usb","args":{"request":)" + nested(100'000) + "}}", 7, "", "",
                    args_error("prepare_usb", kTooDeep)},
        MessageCase{"id_and_command_after_deep_arguments",
                    R"({"args":)" + nested(100'000) + R"(,"command":"cancel_operation","id":8})", 8, "", "",
                    args_error("cancel_operation", kTooDeep)},
        MessageCase{"deep_and_without_command", R"({"id":9,"args":)" + nested(100'000) + "}", 9, "", "",
                    malformed_message_error(kTooDeep)},
        // A bound passed outside the arguments is the message's fault.
        MessageCase{"deep_array_outside_the_arguments",
                    R"({"id":24,"command":"scan_library","args":{"path":"/m"},"x":)" + nested(100'000) + "}", 24,
                    "", "", malformed_message_error(kTooDeep)},
        MessageCase{"command_not_a_string", R"({"id":10,"command":7,"args":{}})", 10, "", "",
                    std::string(kMalformedMessageText)},
        // Read on for the fault that follows, though the host could route
        // nothing by such a command.
        fault_outside_the_arguments("command_not_a_string_then_a_fault", 31,
                                    R"({"id":31,"command":2list_drives","args":null})", "list", "expected ',' or '}'"),
        MessageCase{"id_not_a_number", R"({"id":"11","command":"list_drives"})", std::nullopt, "list_drives", "",
                    std::nullopt},
        // The end of the text: one past its last byte.
        MessageCase{"text_cut_after_the_command", kCutAfterTheCommand, 12, "", "",
                    malformed_message_error(at_the_end(kCutAfterTheCommand))},
        MessageCase{"text_cut_after_the_id", R"({"id":13,"comm)", 13, "", "",
                    malformed_message_error(at_the_end(R"({"id":13,"comm)"))},
        MessageCase{"text_cut_inside_the_arguments", kCutInsideTheArguments, 14, "prepare_usb", "",
                    args_error("prepare_usb", at_the_end(kCutInsideTheArguments))},
        // What the page's JSON.stringify writes for a string that holds a
        // lone surrogate.
        fault_after_the_command("lone_high_surrogate", 15, "scan_library",
                                R"({"id":15,"command":"scan_library","args":{"path":"/music/\ud800"}})", R"(\ud800)",
                                R"(lone surrogate \ud800 in a string)"),
        fault_after_the_command("lone_low_surrogate", 16, "scan_library",
                                R"({"id":16,"command":"scan_library","args":{"path":"/music/\udc00/x"}})", R"(\udc00)",
                                R"(lone surrogate \udc00 in a string)"),
        // "Mix 🎵" cut after the first half of the note's pair.
        fault_after_the_command(
            "folder_name_cut_inside_an_emoji_pair", 17, "prepare_usb",
            R"({"id":17,"command":"prepare_usb","args":{"request":{"sourceRoot":"/m","folderName":"Mix \ud83c"}}})",
            R"(\ud83c)", R"(lone surrogate \ud83c in a string)"),
        fault_after_the_command("pair_in_the_wrong_order", 18, "scan_library",
                                R"({"id":18,"command":"scan_library","args":{"path":"\udfb5\ud83c"}})", R"(\udfb5)",
                                R"(lone surrogate \udfb5 in a string)"),
        // A lone surrogate the page wrote raw, as the host hands it on.
        fault_after_the_command("encoded_surrogate_bytes", 19, "scan_library",
                                "{\"id\":19,\"command\":\"scan_library\",\"args\":{\"path\":\"/m\xed\xa0\x80\"}}",
                                "\xed", R"(lone surrogate \ud800 in a string)"),
        MessageCase{"surrogate_pair", R"({"id":20,"command":"scan_library","args":{"path":"/Mix \ud83c\udfb5"}})", 20,
                    "scan_library", R"({"path":"/Mix \ud83c\udfb5"})", std::nullopt},
        // A fault that leaves the rest readable does not hide what follows it.
        fault_after_the_command("fault_ahead_of_the_id", 21, "scan_library",
                                R"({"args":{"path":"\ud800"},"command":"scan_library","id":21})", R"(\ud800)",
                                R"(lone surrogate \ud800 in a string)"),
        fault_outside_the_arguments("surrogate_in_the_command", 22, R"({"id":22,"command":"scan\ud800"})",
                                    R"(\ud800)", R"(lone surrogate \ud800 in a string)"),
        fault_outside_the_arguments("syntax_error_in_another_member", 23,
                                    R"({"id":23,"command":"list_drives","args":null,"x":tru})", "tru",
                                    "invalid literal"),
        fault_outside_the_arguments("nul_after_the_closing_brace", 25,
                                    std::string(R"({"id":25,"command":"list_drives","args":null})") + '\0',
                                    std::string(1, '\0'), "unexpected text after the value"),
        fault_outside_the_arguments("surrogate_in_a_key_of_the_message", 26,
                                    R"({"id":26,"command":"list_drives","\udc00":1})", R"(\udc00)",
                                    R"(lone surrogate \udc00 in a string)"),
        fault_after_the_command("surrogate_in_a_key_of_the_arguments", 27, "scan_library",
                                R"({"id":27,"command":"scan_library","args":{"\udc00":1}})", R"(\udc00)",
                                R"(lone surrogate \udc00 in a string)"),
        // The host routes a message by its id and command as soon as it
        // has both, so neither may change further on.
        MessageCase{"command_given_twice", R"({"id":28,"command":"list_drives","command":"scan_library"})", 28, "",
                    "", malformed_message_error(R"(the member "command" is given twice)")},
        MessageCase{"id_given_twice", R"({"id":29,"command":"list_drives","args":null,"id":30})", 29, "", "",
                    malformed_message_error(R"(the member "id" is given twice)")},
        MessageCase{"not_an_object", R"([13,"scan_library"])", std::nullopt, "", "",
                    std::string(kMalformedMessageText)}),
    [](const auto& info) { return info.param.label; });

// The host reads a message only as far as its id and command, and leaves
// the rest to the command's own thread: the two readings together give
// what one reading of the whole gives.
TEST_P(ReadCommandMessage, ReadAsFarAsItsHeadThenInFullGivesTheSame) {
  const MessageCase& c = GetParam();
  const CommandMessage head = read_command_head(c.text);
  EXPECT_EQ(head.id, c.id);
  if (head.whole) {
    EXPECT_EQ(head.refusal, c.refusal);
    if (!c.refusal) {
      EXPECT_EQ(head.args_json, c.args_json);
    }
    return;
  }
  ASSERT_EQ(head.refusal, std::nullopt);
  EXPECT_EQ(head.args_json, "");
  if (!c.refusal) {
    EXPECT_EQ(head.command, c.command);
  }
  const vm::Result<std::string_view> args = command_arguments(head.command, PageText{c.text, nullptr, true});
  if (c.refusal) {
    EXPECT_EQ(args.error().message, c.refusal);
  } else {
    ASSERT_TRUE(args) << args.error().message;
    EXPECT_EQ(*args, c.args_json);
  }
}

// What stands after the command, sound or not, is not read on the way
// there.
TEST(ReadCommandHead, ReadsNoFurtherThanTheIdAndTheCommand) {
  for (const std::string rest : {R"("args":{"path":"/m"}})", R"("args":{"path":"\ud800"}})", "\"args\":[", "x"}) {
    SCOPED_TRACE(rest);
    const CommandMessage head = read_command_head(R"({"id":3,"command":"scan_library",)" + rest);
    EXPECT_EQ(head.id, 3u);
    EXPECT_EQ(head.command, "scan_library");
    EXPECT_EQ(head.refusal, std::nullopt);
    EXPECT_FALSE(head.whole);
  }
}

// A text over the size bound is read only as far as its id and command:
// its arguments are never built, and the refusal names the command.
TEST(ReadCommandMessageSize, ALongerMessageIsRefusedForItsCommand) {
  std::string text = R"({"id":14,"command":"prepare_usb","args":[)";
  text.append(kMaxPageMessageBytes + 1 - text.size(), ' ');
  text += "]}";
  for (const CommandMessage& read : {read_command_message(text), read_command_head(text)}) {
    EXPECT_EQ(read.id, 14u);
    EXPECT_EQ(read.refusal, "invalid args `args` for command `prepare_usb`: longer than 134217728 bytes");
  }
}

// The arguments of a command that needs few are read within its smaller
// bound, whether the host hands on their text or the whole message.
TEST(CommandArguments, AreReadWithinTheBoundTheyAreGiven) {
  const std::string message = R"({"id":1,"command":"cancel_operation","args":{"requestId":"r-1"}})";
  const std::string_view args = R"({"requestId":"r-1"})";
  EXPECT_EQ(command_arguments("cancel_operation", PageText{message, nullptr, true}, message.size()).value(), args);
  EXPECT_EQ(command_arguments("cancel_operation", PageText{args, nullptr}, args.size()).value(), args);
  const std::string refusal = invalid_args_error("args", "cancel_operation", "longer than 20 bytes");
  EXPECT_EQ(command_arguments("cancel_operation", PageText{message, nullptr, true}, 20).error().message, refusal);
  const std::string_view longer = R"({"requestId":"r-100"})";
  EXPECT_EQ(command_arguments("cancel_operation", PageText{longer, nullptr}, 20).error().message, refusal);
}

// Valid texts read to the very tree the JSON library builds of them.
struct ValidCase {
  std::string label;
  std::string text;
};
// Printed by its label alone: some texts hold characters (U+FFFF) that the
// test report's XML cannot carry.
void PrintTo(const ValidCase& valid, std::ostream* out) { *out << valid.label; }

class ParsePageJsonValid : public ::testing::TestWithParam<ValidCase> {};

TEST_P(ParsePageJsonValid, BuildsTheTreeTheJsonLibraryBuilds) {
  const std::string& text = GetParam().text;
  auto parsed = parse_page_json(text);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(to_compact_json(*parsed), to_compact_json(vm::Json::parse(text)));
}

// An object of `members` keys k0, k1, ..., then k1 again.
std::string many_members(int members) {
  std::string text = "{";
  for (int i = 0; i < members; ++i) text += fmt::format("\"k{}\":{},", i, i);
  return text + R"("k1":"again"})";
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParsePageJsonValid,
    ::testing::Values(
        ValidCase{"scalars_and_white_space", std::string(" \t\r\n[true, false,null ,\"\", {}, []]\n")},
        ValidCase{"escapes", std::string(R"(["\"\\\/\b\f\n\r\t\u0000\u00e9\u4e2d\ud83c\udfb5"])")},
        ValidCase{"utf8", std::string("[\"\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x8e\xb5 \xef\xbf\xbf \xf4\x8f\xbf\xbf\"]")},
        // Integers as unsigned, or signed when negative, while they fit;
        // anything else as a double, down to zero below the smallest.
        ValidCase{"numbers", std::string("[0,-0,7,-7,18446744073709551615,18446744073709551616,-9223372036854775808,"
                                         "-9223372036854775809,2.5,-0.0,1E+2,4.9e-324,1e-400,-1e-400,0.001e-322]")},
        // The later of a repeated key replaces the earlier in its place.
        ValidCase{"repeated_key", std::string(R"({"a":1,"b":{"c":2},"a":[3]})")},
        ValidCase{"repeated_key_among_many", many_members(40)},
        ValidCase{"nested", std::string(R"({"request":{"trackPaths":["/a","/b"],"numberedNames":true}})")}),
    [](const auto& info) { return info.param.label; });

struct RefusalCase {
  std::string label;
  std::string text;
  std::string reason;
};

class ParsePageJsonRefused : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ParsePageJsonRefused, NamesWhereAndWhyTheTextIsNotJson) {
  auto parsed = parse_page_json(GetParam().text);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message, GetParam().reason);
}

RefusalCase refused_at(std::string label, std::string text, std::string_view needle, std::string_view reason) {
  std::string message = not_json_at(text, needle, reason);
  return RefusalCase{std::move(label), std::move(text), std::move(message)};
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParsePageJsonRefused,
    ::testing::Values(
        refused_at("expected_a_value", R"({"path":x})", "x", "expected a value"),
        refused_at("trailing_comma", "[1,]", "]", "expected a value"),
        refused_at("invalid_literal", "[tru]", "tru", "invalid literal"),
        RefusalCase{"cut_short", R"({"path":)", "not valid JSON at line 1, column 9: unexpected end of input"},
        RefusalCase{"empty", "", "not valid JSON at line 1, column 1: unexpected end of input"},
        RefusalCase{"unterminated_string", R"(["abc)", "not valid JSON at line 1, column 6: unexpected end of input"},
        RefusalCase{"second_line", "{\n  \"path\" \"/m\"}", "not valid JSON at line 2, column 10: expected ':'"},
        refused_at("text_after_the_value", R"({"path":"/m"} x)", "x", "unexpected text after the value"),
        refused_at("nul_after_the_value", std::string("{}\0{}", 5), std::string(1, '\0'),
                   "unexpected text after the value"),
        refused_at("byte_order_mark", "\xef\xbb\xbf{}", "\xef", "expected a value"),
        refused_at("missing_comma", R"({"a":1 "b":2})", R"("b")", "expected ',' or '}'"),
        refused_at("bracket_mismatch", "[1}", "}", "expected ',' or ']'"),
        refused_at("leading_zero", "[01]", "1", "expected ',' or ']'"),
        refused_at("key_not_a_string", "{1:2}", "1", "expected a string key"),
        refused_at("minus_alone", "[-]", "]", "invalid number"),
        refused_at("point_without_digits", "[1.]", "]", "invalid number"),
        refused_at("exponent_without_digits", "[1e+]", "]", "invalid number"),
        refused_at("number_out_of_range", "[1,-1e400]", "-1e400", "number out of range"),
        refused_at("lone_high_surrogate", R"(["a\ud800b"])", R"(\ud800)", R"(lone surrogate \ud800 in a string)"),
        refused_at("lone_high_surrogate_at_the_end", R"(["a\uDBFF"])", R"(\uDBFF)",
                   R"(lone surrogate \udbff in a string)"),
        refused_at("high_surrogate_before_another_high", R"(["\ud83c\ud83c\udfb5"])", R"(\ud83c)",
                   R"(lone surrogate \ud83c in a string)"),
        refused_at("lone_low_surrogate", R"(["\udc00"])", R"(\udc00)", R"(lone surrogate \udc00 in a string)"),
        refused_at("raw_control_character", "[\"a\tb\"]", "\t", "control character U+0009 in a string"),
        refused_at("invalid_escape", R"(["\x"])", R"(\x)", "invalid escape in a string"),
        refused_at("short_unicode_escape", R"(["\u12"])", R"(\u12)", R"(invalid \u escape in a string)"),
        refused_at("overlong_utf8", "[\"\xc0\x80\"]", "\xc0", "ill-formed UTF-8 in a string"),
        refused_at("encoded_high_surrogate", "[\"\xed\xa0\x80\"]", "\xed", R"(lone surrogate \ud800 in a string)"),
        refused_at("encoded_low_surrogate", "[\"a\xed\xbf\xbf\"]", "\xed", R"(lone surrogate \udfff in a string)"),
        refused_at("encoded_surrogate_cut", "[\"\xed\xa0\"]", "\xed", "ill-formed UTF-8 in a string"),
        refused_at("beyond_the_last_character", "[\"\xf4\x90\x80\x80\"]", "\xf4", "ill-formed UTF-8 in a string"),
        refused_at("cut_utf8_sequence", "[\"\xe4\xb8\"]", "\xe4", "ill-formed UTF-8 in a string"),
        // The first fault counts, whatever follows it.
        refused_at("first_fault_counts", R"(["\ud800", x])", R"(\ud800)", R"(lone surrogate \ud800 in a string)")),
    [](const auto& info) { return info.param.label; });

TEST(ParsePageJson, BoundsTheDepthAndTheSize) {
  EXPECT_EQ(to_compact_json(parse_page_json(nested(64)).value()), nested(64));
  EXPECT_EQ(parse_page_json(nested(65)).error().message, kTooDeep);
  EXPECT_EQ(parse_page_json(R"({"a":)" + nested(100'000) + "}").error().message, kTooDeep);
  // Unclosed: the depth bound is passed before the text ends.
  EXPECT_EQ(parse_page_json(std::string(100'000, '[')).error().message, kTooDeep);
  EXPECT_EQ(parse_page_json(std::string(kMaxPageMessageBytes + 1, ' ')).error().message,
            "longer than 134217728 bytes");
}

// The message, its id, its command, the argument array and its elements are
// values alike. (The host builds none of the arguments, so this costs only
// the reading.)
TEST(ReadCommandMessageValues, AMessageOfMoreValuesIsRefusedForItsCommand) {
  const auto message = [](std::size_t elements) {
    std::string text = R"({"id":1,"command":"prepare_usb","args":[0)";
    for (std::size_t i = 1; i < elements; ++i) text += ",0";
    return text + "]}";
  };
  const CommandMessage at_the_bound = read_command_message(message(kMaxPageMessageValues - 4));
  EXPECT_EQ(at_the_bound.refusal, std::nullopt);
  EXPECT_EQ(at_the_bound.args_json.size(), 2 * (kMaxPageMessageValues - 4) + 1);
  EXPECT_EQ(read_command_message(message(kMaxPageMessageValues - 3)).refusal,
            args_error("prepare_usb", "holds more than 1000000 values"));
}

}  // namespace
}  // namespace vm::app
