#include "page_message.h"

#include <fmt/format.h>

#include <utility>

namespace vm::app {
namespace {

constexpr std::string_view kIdKey = "id";
constexpr std::string_view kCommandKey = "command";
constexpr std::string_view kArgsKey = "args";

std::string too_long_reason(std::size_t max_bytes) { return fmt::format("longer than {} bytes", max_bytes); }

// The message in `text`; with `head_only`, read only until its id and its
// command are known.
CommandMessage read_message(std::string_view text, bool head_only) {
  CommandMessage read;
  std::optional<std::string> command;
  // The envelope's own keys, once each: a message that gives one twice
  // would be routed by the first and read by the last.
  bool id_seen = false;
  bool command_seen = false;
  std::optional<std::string> repeated;
  const bool too_long = text.size() > kMaxPageMessageBytes;
  // Only the id and the command are built; the arguments are read, and
  // kept as the text they are, once they have passed every check.
  const vm::JsonWatch watch{
      .build = [](std::string_view key) { return key == kIdKey || key == kCommandKey; },
      .read =
          [&](std::string_view key, std::string_view value_text, vm::Json* value) {
            if (key == kIdKey || key == kCommandKey) {
              bool& seen = key == kIdKey ? id_seen : command_seen;
              if (std::exchange(seen, true)) {
                repeated = fmt::format("the member \"{}\" is given twice", key);
                return false;
              }
            }
            if (key == kIdKey) {
              if (value != nullptr && value->is_number_unsigned()) read.id = value->get<std::uint64_t>();
            } else if (key == kCommandKey) {
              if (value != nullptr && value->is_string()) command = std::move(value->get_ref<std::string&>());
            } else if (key == kArgsKey) {
              read.args_json = value_text;
            }
            // A message too long to be read, or one whose head alone is
            // wanted, is read as far as both, once the command is one that
            // can be routed (the reading of any other goes on, for the
            // fault that the refusal then names).
            if ((too_long || head_only) && id_seen && command) {
              read.whole = false;
              return false;
            }
            return true;
          },
  };
  const std::optional<vm::JsonFault> fault = vm::read_watched_json(text, kPageMessageBounds, watch);

  const auto refuse = [&](std::string reply) {
    read.refusal = std::move(reply);
    read.args_json = {};
    read.whole = true;
    return std::move(read);
  };
  // The first fault counts: one the reader found, else a repeated key,
  // which ends the reading where it is.
  const bool in_args = fault && fault->member == kArgsKey && command;
  if (fault && !in_args) return refuse(malformed_message_error(fault->message));
  if (!fault && repeated) return refuse(malformed_message_error(*repeated));
  if (!command) return refuse(std::string(kMalformedMessageText));
  read.command = std::move(*command);
  if (too_long) return refuse(invalid_args_error(kArgsKey, read.command, too_long_reason(kMaxPageMessageBytes)));
  if (fault) return refuse(invalid_args_error(kArgsKey, read.command, fault->message));
  if (!read.whole) read.args_json = {};
  return read;
}

}  // namespace

std::string invalid_args_error(std::string_view key, std::string_view command, std::string_view reader_error) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reader_error);
}

std::string malformed_message_error(std::string_view reason) {
  return fmt::format("{}: {}", kMalformedMessageText, reason);
}

PageText PageText::of(std::string text) {
  auto owned = std::make_shared<const std::string>(std::move(text));
  return PageText{*owned, std::move(owned)};
}

vm::Result<vm::Json> parse_page_json(std::string_view text) {
  if (text.size() > kMaxPageMessageBytes) return vm::fail(too_long_reason(kMaxPageMessageBytes));
  return vm::read_bounded_json(text, kPageMessageBounds);
}

CommandMessage read_command_message(std::string_view text) { return read_message(text, false); }

CommandMessage read_command_head(std::string_view text) { return read_message(text, true); }

vm::Result<std::string_view> command_arguments(std::string_view command, const PageText& text,
                                               std::size_t max_bytes) {
  if (text.text.size() > max_bytes) return vm::fail(invalid_args_error(kArgsKey, command, too_long_reason(max_bytes)));
  if (!text.whole_message) return text.text;
  const CommandMessage message = read_command_message(text.text);
  if (message.refusal) return vm::fail(*message.refusal);
  return message.args_json;
}

}  // namespace vm::app
