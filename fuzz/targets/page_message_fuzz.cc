// The host's reading of one message of the page (read_command_message) and
// the page's JSON reader behind it (parse_page_json).
//
// Input: the message's text as the page sent it.
//
// Properties: the reader takes exactly the JSON that nlohmann's DOM takes,
// less a NUL (where nlohmann's reading ends) and a byte-order mark (which it
// passes over), and within 64 levels builds the very tree nlohmann builds.
// The host's reading agrees with the reader over the whole text: a message
// that is an object with a string "command" is dispatched with that command,
// the unsigned "id" it holds and its "args" member's own text, which reads
// to that member, unless it gives its "id" or its "command" twice (then it
// is malformed for that); any other text is refused, with the very reason
// the reader gives, as the argument error of `args` or as a malformed
// message. Reading a message only as far as its id and command, and the
// rest of it where its command runs, gives what one reading of the whole
// gives. Nothing here recurses through a tree deeper than the bound, so
// inputs as deep as the largest input allows run through.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "fuzz_support.h"
#include "page_message.h"

namespace {

using vm::fuzz::require;
using vm::Json;

void check_the_reader(std::string_view text, const vm::Result<Json>& parsed) {
  const bool json = text.find('\0') == std::string_view::npos && vm::fuzz::is_json(text);
  if (!json) {
    require(!parsed, "text that is not JSON is refused");
    return;
  }
  if (vm::fuzz::nesting_depth(text) > vm::app::kMaxPageMessageDepth) {
    require(!parsed && parsed.error().message == "nested more than 64 levels deep",
            "JSON nested past the bound is refused as such", parsed ? "" : parsed.error().message);
    return;
  }
  require(parsed.has_value(), "JSON within the bounds is read", parsed ? "" : parsed.error().message);
  require(*parsed == Json::parse(text), "the tree is the one the JSON library builds");
}

// The first of "id" and "command" that the top-level object of JSON `text`
// gives a second time, if one is; found without building anything.
std::optional<std::string> first_repeated_envelope_key(std::string_view text) {
  struct Keys : nlohmann::json_sax<Json> {
    std::size_t depth = 0;
    std::set<std::string> seen;
    std::optional<std::string> repeated;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return ++depth, true; }
    bool end_object() override { return --depth, true; }
    bool start_array(std::size_t) override { return ++depth, true; }
    bool end_array() override { return --depth, true; }
    bool key(string_t& key) override {
      if (depth == 1 && (key == "id" || key == "command") && !seen.insert(key).second && !repeated) repeated = key;
      return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  } keys;
  Json::sax_parse(text, &keys);
  return keys.repeated;
}

void check_the_message(std::string_view text, const vm::app::CommandMessage& read, const vm::Result<Json>& parsed) {
  const std::string malformed(vm::app::kMalformedMessageText);
  if (!parsed) {
    require(read.refusal.has_value(), "a message that is not read is refused");
    require(read.args_json.empty(), "a refused message hands on no arguments");
    const std::string& reason = parsed.error().message;
    const bool given_twice = read.refusal->starts_with(malformed + ": the member \"");
    require(*read.refusal == vm::app::malformed_message_error(reason) || given_twice ||
                *read.refusal == vm::app::invalid_args_error("args", read.command, reason),
            "a refusal gives the reader's own reason", *read.refusal);
    return;
  }
  if (const std::optional<std::string> repeated = first_repeated_envelope_key(text)) {
    require(read.refusal == vm::app::malformed_message_error("the member \"" + *repeated + "\" is given twice"),
            "a message that gives its id or command twice is malformed", read.refusal.value_or(""));
    return;
  }
  const auto command = parsed->is_object() ? parsed->find("command") : parsed->end();
  if (!parsed->is_object() || command == parsed->end() || !command->is_string()) {
    require(read.refusal == malformed, "a message without a string command is malformed");
    return;
  }
  require(!read.refusal, "a message with a string command is dispatched", read.refusal.value_or(""));
  require(read.command == command->get<std::string>(), "the command is the message's");
  const auto id = parsed->find("id");
  const bool has_id = id != parsed->end() && id->is_number_unsigned();
  require(read.id == (has_id ? std::optional(id->get<std::uint64_t>()) : std::nullopt),
          "the id is the message's unsigned id");
  const auto args = parsed->find("args");
  if (args == parsed->end()) {
    require(read.args_json.empty(), "a message without arguments hands on none");
    return;
  }
  const vm::Result<Json> args_tree = vm::app::parse_page_json(read.args_json);
  require(args_tree && *args_tree == *args, "the argument text reads to the message's arguments",
          read.args_json);
}

void check_the_head(std::string_view text, const vm::app::CommandMessage& read) {
  const vm::app::CommandMessage head = vm::app::read_command_head(text);
  require(head.id == read.id, "the head gives the message's id");
  if (head.whole) {
    require(head.refusal == read.refusal, "a head read to the end gives the whole's refusal",
            head.refusal.value_or(""));
    if (!read.refusal) require(head.command == read.command && head.args_json == read.args_json, "... and its parts");
    return;
  }
  require(!head.refusal && head.args_json.empty(), "a head that stops early refuses nothing and hands on nothing");
  if (!read.refusal) require(head.command == read.command, "the head gives the message's command");
  const vm::Result<std::string_view> args = vm::app::command_arguments(head.command, {text, nullptr, true});
  if (read.refusal) {
    require(!args && args.error().message == *read.refusal, "the rest read later gives the whole's refusal");
  } else {
    require(args && *args == read.args_json, "the rest read later gives the whole's arguments");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vm::fuzz::text_of(data, size);
  const vm::Result<Json> parsed = vm::app::parse_page_json(text);
  check_the_reader(text, parsed);
  const vm::app::CommandMessage read = vm::app::read_command_message(text);
  check_the_message(text, read, parsed);
  check_the_head(text, read);
  return 0;
}
