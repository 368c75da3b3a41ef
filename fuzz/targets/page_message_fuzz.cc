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
// to that member; any other text is refused, the malformed-message reply
// unless the command was read, and then the argument error of `args` with
// the very reason the reader gives. Nothing here recurses through a tree
// deeper than the bound, so inputs as deep as the largest input allows run
// through.

#include <cstddef>
#include <cstdint>
#include <optional>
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

void check_the_message(const vm::app::CommandMessage& read, const vm::Result<Json>& parsed) {
  const std::string malformed(vm::app::kMalformedMessageText);
  if (!parsed) {
    require(read.refusal.has_value(), "a message that is not read is refused");
    require(read.args_json.empty(), "a refused message hands on no arguments");
    if (*read.refusal != malformed) {
      require(*read.refusal == vm::app::invalid_args_error("args", read.command, parsed.error().message),
              "a refusal for the command gives the reader's own reason", *read.refusal);
    }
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vm::fuzz::text_of(data, size);
  const vm::Result<Json> parsed = vm::app::parse_page_json(text);
  check_the_reader(text, parsed);
  check_the_message(vm::app::read_command_message(text), parsed);
  return 0;
}
