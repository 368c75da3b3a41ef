#include "page_message.h"

#include <fmt/format.h>

#include <utility>

namespace vm::app {
namespace {

constexpr std::string_view kIdKey = "id";
constexpr std::string_view kCommandKey = "command";
constexpr std::string_view kArgsKey = "args";

std::string too_long_reason() { return fmt::format("longer than {} bytes", kMaxPageMessageBytes); }

}  // namespace

std::string invalid_args_error(std::string_view key, std::string_view command, std::string_view reader_error) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reader_error);
}

PageText PageText::of(std::string text) {
  auto owned = std::make_shared<const std::string>(std::move(text));
  return PageText{*owned, std::move(owned)};
}

vm::Result<vm::Json> parse_page_json(std::string_view text) {
  if (text.size() > kMaxPageMessageBytes) return vm::fail(too_long_reason());
  return vm::read_bounded_json(text, kPageMessageBounds);
}

CommandMessage read_command_message(std::string_view text) {
  CommandMessage read;
  std::optional<std::string> command;
  const bool too_long = text.size() > kMaxPageMessageBytes;
  // Only the id and the command are built; the arguments are read, and
  // kept as the text they are, once they have passed every check.
  const vm::JsonWatch watch{
      .build = [](std::string_view key) { return key == kIdKey || key == kCommandKey; },
      .read =
          [&](std::string_view key, std::string_view value_text, vm::Json* value) {
            if (key == kIdKey) {
              read.id.reset();
              if (value != nullptr && value->is_number_unsigned()) read.id = value->get<std::uint64_t>();
            } else if (key == kCommandKey) {
              command.reset();
              if (value != nullptr && value->is_string()) command = std::move(value->get_ref<std::string&>());
            } else if (key == kArgsKey) {
              read.args_json = value_text;
            }
            // A message too long to be read is read as far as both.
            return !(too_long && read.id && command);
          },
  };
  const std::optional<std::string> fault = vm::read_watched_json(text, kPageMessageBounds, watch);

  const auto refuse = [&](std::string reply) {
    read.refusal = std::move(reply);
    read.args_json = {};
    return std::move(read);
  };
  if (!command) return refuse(std::string(kMalformedMessageText));
  read.command = std::move(*command);
  if (too_long) return refuse(invalid_args_error(kArgsKey, read.command, too_long_reason()));
  if (fault) return refuse(invalid_args_error(kArgsKey, read.command, *fault));
  return read;
}

}  // namespace vm::app
