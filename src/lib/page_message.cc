#include "page_message.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "dispatcher.h"

namespace vm::app {
namespace {

constexpr std::string_view kIdKey = "id";
constexpr std::string_view kCommandKey = "command";
constexpr std::string_view kArgsKey = "args";

std::string too_long_reason() { return fmt::format("longer than {} bytes", kMaxPageMessageBytes); }
std::string too_deep_reason() { return fmt::format("nested more than {} levels deep", kMaxPageMessageDepth); }

// The JSON library's parse error in plain words, without its own prefix
// ("[json.exception.parse_error.101] parse error at line 1, column 9:
// syntax error while parsing value - invalid literal; last read: '...'"
// reads "not valid JSON at line 1, column 9: invalid literal"). What was
// read is left out: it repeats the page's own text.
std::string plain_parse_error(const vm::Json::parse_error& error) {
  std::string_view text = error.what();
  constexpr std::string_view kAt = "parse error at ";
  std::string where = fmt::format("byte {}", error.byte);
  if (const std::size_t at = text.find(kAt); at != std::string_view::npos) {
    text.remove_prefix(at + kAt.size());
    const std::size_t colon = text.find(": ");
    if (colon != std::string_view::npos) {
      where = std::string(text.substr(0, colon));
      text.remove_prefix(colon + 2);
    }
  }
  if (const std::size_t dash = text.find(" - "); dash != std::string_view::npos) text.remove_prefix(dash + 3);
  if (const std::size_t read = text.find("; last read"); read != std::string_view::npos) {
    text = text.substr(0, read);
  }
  return fmt::format("not valid JSON at {}: {}", where, text);
}

struct BoundedTree {
  vm::Json value;
  // A container lay deeper than the bound; it was dropped as it started.
  bool too_deep = false;
};

// The one parse of the page's text into a tree. The library's parser keeps
// its own stack, so no depth makes it recurse; its callback drops each
// container that starts deeper than the bound, so nothing deeper is built.
// Throws the library's parse error.
BoundedTree parse_bounded(std::string_view text) {
  BoundedTree tree;
  auto keep = [&](int depth, vm::Json::parse_event_t event, vm::Json&) {
    using Event = vm::Json::parse_event_t;
    if (event != Event::object_start && event != Event::array_start) return true;
    if (static_cast<std::size_t>(depth) < kMaxPageMessageDepth) return true;
    tree.too_deep = true;
    return false;
  };
  tree.value = vm::Json::parse(text.begin(), text.end(), keep);
  return tree;
}

// What is known of a message before its arguments.
struct Envelope {
  std::optional<std::uint64_t> id;
  std::optional<std::string> command;
};

// The id and the command of a message too long to be read, found without
// building anything of it: the parse stops once it has both (the page sends
// them ahead of the arguments), or goes on to the end. Members of the wrong
// kind are left out.
Envelope envelope_ahead_of_the_rest(std::string_view text) {
  struct Found {};
  Envelope envelope;
  std::string_view at_key;
  auto watch = [&](int depth, vm::Json::parse_event_t event, vm::Json& parsed) {
    using Event = vm::Json::parse_event_t;
    if (depth == 0) return true;  // the message itself
    if (depth == 1 && event == Event::key) {
      const std::string& key = parsed.get_ref<const std::string&>();
      at_key = key == kIdKey ? kIdKey : key == kCommandKey ? kCommandKey : std::string_view();
      return !at_key.empty();
    }
    if (depth == 1 && event == Event::value) {
      if (at_key == kIdKey && parsed.is_number_unsigned()) envelope.id = parsed.get<std::uint64_t>();
      if (at_key == kCommandKey && parsed.is_string()) envelope.command = parsed.get<std::string>();
      if (envelope.id && envelope.command) throw Found{};
    }
    return false;
  };
  try {
    // Only the callback's findings count; g++ does not let a cast to void
    // drop a result the library marks as not to be ignored.
    [[maybe_unused]] vm::Json dropped = vm::Json::parse(text.begin(), text.end(), watch);
  } catch (const Found&) {
  } catch (const vm::Json::exception&) {
  }
  return envelope;
}

}  // namespace

vm::Result<vm::Json> parse_page_json(std::string_view text) {
  if (text.size() > kMaxPageMessageBytes) return vm::fail(too_long_reason());
  try {
    BoundedTree tree = parse_bounded(text);
    if (tree.too_deep) return vm::fail(too_deep_reason());
    return std::move(tree.value);
  } catch (const vm::Json::parse_error& error) {
    return vm::fail(plain_parse_error(error));
  } catch (const vm::Json::exception& error) {
    return vm::fail(error.what());
  }
}

CommandMessage read_command_message(std::string_view text) {
  CommandMessage read;
  const auto refuse = [&](std::string reply) {
    read.refusal = std::move(reply);
    return std::move(read);
  };
  if (text.size() > kMaxPageMessageBytes) {
    Envelope envelope = envelope_ahead_of_the_rest(text);
    read.id = envelope.id;
    if (!envelope.command) return refuse(std::string(kMalformedMessageText));
    read.command = std::move(*envelope.command);
    return refuse(invalid_args_error(kArgsKey, read.command, too_long_reason()));
  }
  BoundedTree tree;
  try {
    tree = parse_bounded(text);
  } catch (const vm::Json::exception&) {
    return refuse(std::string(kMalformedMessageText));
  }
  vm::Json& message = tree.value;
  if (!message.is_object()) return refuse(std::string(kMalformedMessageText));
  if (auto id = message.find(kIdKey); id != message.end() && id->is_number_unsigned()) {
    read.id = id->get<std::uint64_t>();
  }
  auto command = message.find(kCommandKey);
  if (command == message.end() || !command->is_string()) return refuse(std::string(kMalformedMessageText));
  read.command = command->get<std::string>();
  if (tree.too_deep) return refuse(invalid_args_error(kArgsKey, read.command, too_deep_reason()));
  // Moved, not copied, out of the message.
  if (auto args = message.find(kArgsKey); args != message.end()) read.args = std::move(*args);
  return read;
}

}  // namespace vm::app
