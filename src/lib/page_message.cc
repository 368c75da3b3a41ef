#include "page_message.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/unicode.h"
#include "dispatcher.h"

namespace vm::app {
namespace {

constexpr std::string_view kIdKey = "id";
constexpr std::string_view kCommandKey = "command";
constexpr std::string_view kArgsKey = "args";

std::string too_long_reason() { return fmt::format("longer than {} bytes", kMaxPageMessageBytes); }

// The bytes that a string holds as they are: everything from the space on
// but the quotation mark, the backslash and what is not ASCII.
constexpr std::array<bool, 256> kPlainStringBytes = [] {
  std::array<bool, 256> plain{};
  for (int byte = 0x20; byte < 0x80; ++byte) plain[byte] = byte != '"' && byte != '\\';
  return plain;
}();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The code unit of the four hexadecimal digits at `at`, if there are four.
std::optional<std::uint32_t> code_unit_at(const char* at, const char* end) {
  if (end - at < 4) return std::nullopt;
  std::uint16_t unit = 0;
  const auto [stop, error] = std::from_chars(at, at + 4, unit, 16);
  if (error != std::errc() || stop != at + 4) return std::nullopt;
  return unit;
}

bool is_high_surrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The letters of the escapes of one character, and the characters they stand for.
constexpr std::string_view kEscapeLetters = "\"\\/bfnrt";
constexpr std::string_view kEscapedCharacters = "\"\\/\b\f\n\r\t";

// Whether a number whose conversion left the range of a double is too large
// (else it is too small, and reads as zero): the place of its first digit
// that is not 0, counted from the decimal point, plus its exponent.
bool beyond_the_largest_double(std::string_view number) {
  if (number.front() == '-') number.remove_prefix(1);
  const std::size_t exponent_at = number.find_first_of("eE");
  const std::string_view significand = number.substr(0, exponent_at);
  const std::size_t point = std::min(significand.find('.'), significand.size());
  const std::size_t first = significand.find_first_not_of("0.");
  if (first == std::string_view::npos) return false;
  long long place = first < point ? static_cast<long long>(point - first)
                                  : -static_cast<long long>(first - point - 1);
  if (exponent_at != std::string_view::npos) {
    std::string_view exponent = number.substr(exponent_at + 1);
    const bool negative = exponent.front() == '-';
    if (exponent.front() == '-' || exponent.front() == '+') exponent.remove_prefix(1);
    long long value = 0;
    for (char digit : exponent) value = std::min(value * 10 + (digit - '0'), 1'000'000'000LL);
    place += negative ? -value : value;
  }
  return place > 0;
}

// Why a text is refused, and where: the byte offset (the text's length at
// its end), or none for a bound, which belongs to no one place.
struct Fault {
  std::optional<std::size_t> offset;
  std::string reason;
};

// The fault with its place, if it has one: lines counted from 1 at each
// line feed, columns in bytes from 1.
std::string describe_fault(std::string_view text, const Fault& fault) {
  if (!fault.offset) return fault.reason;
  const std::string_view before = text.substr(0, *fault.offset);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = before.rfind('\n');
  const std::size_t column = line_start == std::string_view::npos ? *fault.offset + 1 : *fault.offset - line_start;
  return fmt::format("not valid JSON at line {}, column {}: {}", line, column, fault.reason);
}

// Told of each member of the top-level object as the reader reaches it.
struct TopLevelWatch {
  // Whether the value of the member `key` is built.
  std::function<bool(std::string_view key)> build;
  // The member's value has been read: its text, and its tree when it was
  // built. False ends the reading there.
  std::function<bool(std::string_view key, std::string_view text, vm::Json* value)> read;
};

// The one reader of the page's JSON text, which builds its tree. It works
// through the text with a stack of its own, so no depth makes it recurse:
// containers down to the depth bound are built with their frames, deeper
// ones only read, one bit each. A fault that leaves the rest of the text readable (a
// bound passed, a bad string, a number out of range) is kept and the reading
// goes on without building anything more, so that members after it are
// still seen; any other fault ends the reading. Only the first fault counts.
class PageJsonReader {
 public:
  explicit PageJsonReader(std::string_view text, const TopLevelWatch* watch = nullptr)
      : text_(text), at_(text.data()), end_(text.data() + text.size()), watch_(watch) {
    frames_.reserve(kMaxPageMessageDepth);
  }

  // Reads the text: one value, then nothing but white space; or as far as
  // the watch wants.
  void read() {
    skip_space();
    // With a watch only a top-level object is built, and of it only the
    // members that the watch asks for.
    if (!value(watch_ == nullptr || at('{') ? &tree_ : nullptr)) return;
    while (level() > 0) {
      if (!step()) return;
    }
    skip_space();
    if (at_ != end_) hard_fault("unexpected text after the value");
  }

  vm::Json& tree() { return tree_; }
  const std::optional<Fault>& fault() const { return fault_; }

 private:
  // A container within the depth bound.
  struct Frame {
    bool object = false;
    // The container being built, or null.
    vm::Json* node = nullptr;
    // A built object's members, moved into it when it closes. The object's
    // own list holds its keys const, so each time it grew it would copy
    // every member's whole tree instead of moving it.
    std::vector<std::pair<std::string, vm::Json>> members;
    // The members by key, once there are too many to look through.
    std::unordered_map<std::string, std::size_t> index;

    // The value of the member `key`, or null.
    vm::Json* find(const std::string& key) {
      if (index.empty()) {
        for (auto& [name, value] : members) {
          if (name == key) return &value;
        }
        return nullptr;
      }
      const auto it = index.find(key);
      return it == index.end() ? nullptr : &members[it->second].second;
    }
  };

  // Objects with more members are looked up through an index.
  static constexpr std::size_t kMembersWithoutIndex = 16;

  std::size_t level() const { return frames_.size() + deep_.size(); }
  bool top_is_object() const { return deep_.empty() ? frames_.back().object : deep_.back(); }
  // Nothing more is built once a fault is known.
  bool building() const { return !fault_; }
  std::size_t offset() const { return static_cast<std::size_t>(at_ - text_.data()); }
  bool at(char c) const { return at_ != end_ && *at_ == c; }

  void skip_space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }

  void soft_fault(std::optional<std::size_t> where, std::string reason) {
    if (!fault_) fault_ = Fault{where, std::move(reason)};
  }
  bool hard_fault(std::string reason) {
    soft_fault(offset(), at_ == end_ ? "unexpected end of input" : std::move(reason));
    return false;
  }

  // One token inside the innermost container: its first member or element,
  // the next one, or its end.
  bool step() {
    skip_space();
    const bool object = top_is_object();
    const bool first = std::exchange(just_opened_, false);
    if (at(object ? '}' : ']')) {
      ++at_;
      return close();
    }
    if (!first) {
      if (!at(',')) return hard_fault(object ? "expected ',' or '}'" : "expected ',' or ']'");
      ++at_;
    }
    return object ? member() : value(element_slot());
  }

  // Where the next element of the innermost array goes, or null.
  vm::Json* element_slot() {
    if (!deep_.empty() || frames_.back().node == nullptr || !building()) return nullptr;
    vm::Json& array = *frames_.back().node;
    array.push_back(nullptr);
    return &array.back();
  }

  // A member of the innermost object. The watched members of the top-level
  // object are built as the watch says even after a fault, so that the id
  // and the command behind it are still known.
  bool member() {
    skip_space();
    if (!at('"')) return hard_fault("expected a string key");
    const bool top_member = watch_ != nullptr && level() == 1;
    const bool built_object = deep_.empty() && frames_.back().node != nullptr;
    const bool needs_key = top_member || (built_object && building());
    std::optional<std::string> read_key;
    if (!string(needs_key ? &read_key : nullptr)) return false;
    std::string key = std::move(read_key).value_or(std::string());
    skip_space();
    if (!at(':')) return hard_fault("expected ':'");
    ++at_;
    skip_space();
    bool build = built_object && building();
    if (top_member) {
      build = built_object && watch_->build(key);
      top_key_ = key;
      top_value_at_ = at_;
    }
    return value(build ? member_slot(frames_.back(), std::move(key)) : nullptr);
  }

  // Where the member `key` of a built object goes: a new member, or the
  // value of the earlier one of that key, which the later replaces.
  vm::Json* member_slot(Frame& frame, std::string key) {
    if (vm::Json* found = frame.find(key)) {
      *found = nullptr;
      return found;
    }
    std::vector<std::pair<std::string, vm::Json>>& members = frame.members;
    if (!frame.index.empty()) frame.index.emplace(key, members.size());
    members.emplace_back(std::move(key), nullptr);
    if (members.size() == kMembersWithoutIndex) {
      for (std::size_t i = 0; i < members.size(); ++i) frame.index.emplace(members[i].first, i);
    }
    return &members.back().second;
  }

  // A value at the cursor, built into `slot` when it is not null (slots are
  // made only while building); a container is opened here and read on by
  // step().
  bool value(vm::Json* slot) {
    skip_space();
    if (++values_ > kMaxPageMessageValues) {
      soft_fault(std::nullopt, fmt::format("holds more than {} values", kMaxPageMessageValues));
      slot = nullptr;
    }
    if (at_ == end_) return hard_fault("");
    switch (*at_) {
      case '{':
      case '[':
        open(*at_ == '{', slot);
        return true;
      case '"':
        return string_value(slot) && finish_value();
      case 't':
        return literal("true", slot, vm::Json(true));
      case 'f':
        return literal("false", slot, vm::Json(false));
      case 'n':
        return literal("null", slot, vm::Json(nullptr));
      default:
        if (*at_ == '-' || is_digit(*at_)) return number(slot) && finish_value();
        return hard_fault("expected a value");
    }
  }

  void open(bool object, vm::Json* slot) {
    ++at_;
    just_opened_ = true;
    if (!deep_.empty() || frames_.size() == kMaxPageMessageDepth) {
      soft_fault(std::nullopt, fmt::format("nested more than {} levels deep", kMaxPageMessageDepth));
      deep_.push_back(object);
      return;
    }
    if (slot != nullptr) *slot = object ? vm::Json::object() : vm::Json::array();
    Frame& frame = frames_.emplace_back();
    frame.object = object;
    frame.node = slot;
  }

  bool close() {
    if (!deep_.empty()) {
      deep_.pop_back();
      return finish_value();
    }
    Frame& frame = frames_.back();
    if (frame.object && frame.node != nullptr) {
      auto& object = frame.node->get_ref<vm::Json::object_t&>();
      object.reserve(frame.members.size());  // so that nothing is copied
      for (auto& [key, value] : frame.members) object.emplace_back(std::move(key), std::move(value));
    }
    frames_.pop_back();
    return finish_value();
  }

  // A value has been read: a member of the top-level object is handed to
  // the watch.
  bool finish_value() {
    if (watch_ == nullptr || level() != 1 || !frames_.back().object) return true;
    vm::Json* built = frames_.back().node != nullptr ? frames_.back().find(top_key_) : nullptr;
    const std::string_view text(top_value_at_, static_cast<std::size_t>(at_ - top_value_at_));
    return watch_->read(top_key_, text, built);
  }

  bool literal(std::string_view word, vm::Json* slot, vm::Json literal_value) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) {
      return hard_fault("invalid literal");
    }
    at_ += word.size();
    if (slot != nullptr) *slot = std::move(literal_value);
    return finish_value();
  }

  bool number(vm::Json* slot) {
    const char* start = at_;
    if (at('-')) ++at_;
    if (at('0')) {
      ++at_;
    } else if (at_ != end_ && is_digit(*at_)) {
      while (at_ != end_ && is_digit(*at_)) ++at_;
    } else {
      return hard_fault("invalid number");
    }
    bool integer = true;
    if (at('.')) {
      ++at_;
      integer = false;
      if (at_ == end_ || !is_digit(*at_)) return hard_fault("invalid number");
      while (at_ != end_ && is_digit(*at_)) ++at_;
    }
    if (at('e') || at('E')) {
      ++at_;
      integer = false;
      if (at('+') || at('-')) ++at_;
      if (at_ == end_ || !is_digit(*at_)) return hard_fault("invalid number");
      while (at_ != end_ && is_digit(*at_)) ++at_;
    }
    // As the JSON library reads numbers: an integer as unsigned, or signed
    // when negative, while it fits; anything else as a double.
    if (integer && *start != '-') {
      std::uint64_t unsigned_value = 0;
      if (std::from_chars(start, at_, unsigned_value).ec == std::errc()) {
        if (slot != nullptr) *slot = unsigned_value;
        return true;
      }
    } else if (integer) {
      std::int64_t signed_value = 0;
      if (std::from_chars(start, at_, signed_value).ec == std::errc()) {
        if (slot != nullptr) *slot = signed_value;
        return true;
      }
    }
    double double_value = 0;
    if (std::from_chars(start, at_, double_value).ec != std::errc()) {
      const std::string_view text(start, static_cast<std::size_t>(at_ - start));
      if (beyond_the_largest_double(text)) {
        soft_fault(static_cast<std::size_t>(start - text_.data()), "number out of range");
        return true;
      }
      double_value = *start == '-' ? -0.0 : 0.0;
    }
    if (slot != nullptr) *slot = double_value;
    return true;
  }

  bool string_value(vm::Json* slot) {
    if (slot == nullptr) return string(nullptr);
    std::optional<std::string> text;
    if (!string(&text)) return false;
    if (text) *slot = std::move(*text);
    return true;
  }

  // A string at the cursor (its opening quotation mark); its text goes to
  // `out` when that is not null and the string itself is sound.
  bool string(std::optional<std::string>* out) {
    const char* start = ++at_;
    // The string's text up to `copied`, its escapes decoded as they are
    // read; what follows the last escape is appended at the end, so a
    // string without one is copied once.
    std::string decoded;
    const char* copied = start;
    bool sound = true;
    const auto fault_here = [&](std::size_t where, std::string reason) {
      sound = false;
      soft_fault(where, std::move(reason));
    };
    for (;;) {
      // Through a local cursor: the bytes read could alias at_, which the
      // loop would then store at every byte.
      const char* plain = at_;
      while (plain != end_ && kPlainStringBytes[static_cast<unsigned char>(*plain)]) ++plain;
      at_ = plain;
      if (at_ == end_) return hard_fault("");
      const auto byte = static_cast<unsigned char>(*at_);
      if (byte == '"') break;
      if (byte == '\\') {
        if (out != nullptr) {
          // No escape decodes longer than itself: the bytes up to the next
          // quotation mark are room enough for a string that holds no
          // escaped one.
          if (copied == start) decoded.reserve(static_cast<std::size_t>(std::find(at_, end_, '"') - start));
          decoded.append(copied, at_);
        }
        if (auto fault = escape(out != nullptr ? &decoded : nullptr)) {
          fault_here(fault->offset.value_or(0), std::move(fault->reason));
        }
        copied = at_;
      } else if (byte < 0x20) {
        fault_here(offset(), fmt::format("control character U+{:04X} in a string", byte));
        ++at_;
      } else if (const std::size_t length = utf8_sequence_length(std::string_view(at_, static_cast<std::size_t>(end_ - at_))); length > 0) {
        at_ += length;
      } else {
        fault_here(offset(), "ill-formed UTF-8 in a string");
        ++at_;
      }
    }
    const char* stop = at_++;
    if (out != nullptr && sound) {
      decoded.append(copied, stop);
      *out = std::move(decoded);
    }
    return true;
  }

  // An escape at the cursor (its backslash), whose character is appended
  // to `decoded` when that is not null. The cursor moves past it, or past
  // its backslash alone when it is not one, and the fault is told.
  std::optional<Fault> escape(std::string* decoded) {
    const std::size_t where = offset();
    ++at_;
    if (at_ == end_) return std::nullopt;  // the string's end is missing
    const char letter = *at_;
    if (const std::size_t simple = kEscapeLetters.find(letter); simple != std::string_view::npos) {
      ++at_;
      if (decoded != nullptr) *decoded += kEscapedCharacters[simple];
      return std::nullopt;
    }
    if (letter != 'u') return Fault{where, "invalid escape in a string"};
    const std::optional<std::uint32_t> unit = code_unit_at(at_ + 1, end_);
    if (!unit) return Fault{where, "invalid \\u escape in a string"};
    at_ += 5;
    std::uint32_t point = *unit;
    if (is_high_surrogate(point) && end_ - at_ >= 2 && at_[0] == '\\' && at_[1] == 'u') {
      if (const std::optional<std::uint32_t> low = code_unit_at(at_ + 2, end_); low && is_low_surrogate(*low)) {
        point = 0x10000 + ((point - 0xD800) << 10) + (*low - 0xDC00);
        at_ += 6;
      }
    }
    if (is_high_surrogate(point) || is_low_surrogate(point)) {
      return Fault{where, fmt::format("lone surrogate \\u{:04x} in a string", point)};
    }
    if (decoded != nullptr) append_utf8(*decoded, point);
    return std::nullopt;
  }

  std::string_view text_;
  const char* at_;
  const char* end_;
  const TopLevelWatch* watch_;

  vm::Json tree_;
  std::vector<Frame> frames_;
  // The containers past the depth bound, read but never built: true for an
  // object.
  std::vector<bool> deep_;
  bool just_opened_ = false;
  std::size_t values_ = 0;
  std::optional<Fault> fault_;
  // The member of the top-level object being read, and where its value
  // begins.
  std::string top_key_;
  const char* top_value_at_ = nullptr;
};

}  // namespace

vm::Result<vm::Json> parse_page_json(std::string_view text) {
  if (text.size() > kMaxPageMessageBytes) return vm::fail(too_long_reason());
  PageJsonReader reader(text);
  reader.read();
  if (reader.fault()) return vm::fail(describe_fault(text, *reader.fault()));
  return std::move(reader.tree());
}

CommandMessage read_command_message(std::string_view text) {
  CommandMessage read;
  std::optional<std::string> command;
  const bool too_long = text.size() > kMaxPageMessageBytes;
  // Only the id and the command are built; the arguments are read, and
  // kept as the text they are, once they have passed every check.
  const TopLevelWatch watch{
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
  PageJsonReader reader(text, &watch);
  reader.read();

  const auto refuse = [&](std::string reply) {
    read.refusal = std::move(reply);
    read.args_json = {};
    return std::move(read);
  };
  if (!command) return refuse(std::string(kMalformedMessageText));
  read.command = std::move(*command);
  if (too_long) return refuse(invalid_args_error(kArgsKey, read.command, too_long_reason()));
  if (reader.fault()) return refuse(invalid_args_error(kArgsKey, read.command, describe_fault(text, *reader.fault())));
  return read;
}

}  // namespace vm::app
