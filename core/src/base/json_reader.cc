#include "base/json_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "base/sip_hash.h"
#include "base/unicode.h"

namespace vm {
namespace {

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

std::string lone_surrogate_reason(std::uint32_t unit) {
  return fmt::format("lone surrogate \\u{:04x} in a string", unit);
}

// The surrogate whose generalized UTF-8 form (0xED, then 0xA0 to 0xBF, then
// a continuation byte) `bytes` begins with, if it does.
std::optional<std::uint32_t> encoded_surrogate(std::string_view bytes) {
  if (bytes.size() < 3) return std::nullopt;
  const auto lead = static_cast<unsigned char>(bytes[0]);
  const auto second = static_cast<unsigned char>(bytes[1]);
  const auto third = static_cast<unsigned char>(bytes[2]);
  if (lead != 0xED || second < 0xA0 || second > 0xBF || (third & 0xC0) != 0x80) return std::nullopt;
  return 0xD000u | (std::uint32_t{second & 0x3Fu} << 6) | (third & 0x3Fu);
}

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
// its end), or none for a bound, which belongs to no one place; and the
// top-level member whose value holds it, when a watch reads the text.
struct Fault {
  std::optional<std::size_t> offset;
  std::string reason;
  std::optional<std::string> member = std::nullopt;
};

// The fault with its place, if it has one.
std::string describe_fault(std::string_view text, const Fault& fault) {
  if (!fault.offset) return fault.reason;
  const std::string_view before = text.substr(0, *fault.offset);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = before.rfind('\n');
  const std::size_t column = line_start == std::string_view::npos ? *fault.offset + 1 : *fault.offset - line_start;
  return fmt::format("not valid JSON at line {}, column {}: {}", line, column, fault.reason);
}

// A built object's members, in the order of their first keys.
using Members = std::vector<std::pair<std::string, Json>>;

// The places of an object's members by their keys: a table of places, open
// addressing, at most half full, that compares each key where its member
// holds it, so that no key is copied (an index of keys of its own would
// hold a second copy of every key of a wide object, and a node for each).
// Each slot keeps the high half of its key's hash beside the place, so that
// a probe looks at a member's key only where the halves agree, and the
// table grows without hashing a key again. The members must not be
// reordered while it is in use.
//
// The keys come from outside, so they are hashed with the process's secret
// key (json_member_hash): keys chosen to share a hash, or to crowd into one
// run of slots, would make each new member look through all the earlier
// ones, and a wide object quadratic. Without the secret, keys meet in the
// table no more often than random keys do, and a member costs a few probes
// whatever the page sends.
class MemberIndex {
 public:
  bool empty() const { return slots_.empty(); }

  // The place of the member `key` among `members`, if it is indexed.
  std::optional<std::size_t> find(const Members& members, std::string_view key) const {
    if (slots_.empty()) return std::nullopt;
    const std::uint64_t hash = hash_of(key);
    for (std::size_t at = first_slot(hash);; at = next_slot(at)) {
      const std::uint64_t slot = slots_[at];
      if (slot == kEmpty) return std::nullopt;
      if (same_hash(slot, hash) && members[place_of(slot)].first == key) return place_of(slot);
    }
  }

  // Indexes the member at `place`, unless a member of its key is indexed
  // already: then the place of that one, and nothing is indexed.
  std::optional<std::size_t> add(const Members& members, std::size_t place) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    const std::string_view key = members[place].first;
    const std::uint64_t hash = hash_of(key);
    for (std::size_t at = first_slot(hash);; at = next_slot(at)) {
      const std::uint64_t slot = slots_[at];
      if (slot == kEmpty) {
        slots_[at] = (hash & kHashHalf) | (place + 1);
        ++used_;
        return std::nullopt;
      }
      if (same_hash(slot, hash) && members[place_of(slot)].first == key) return place_of(slot);
    }
  }

 private:
  // A slot holds the high half of its key's hash and its member's place
  // plus one (places are below 2^32 - 1: the reader's values bound).
  static constexpr std::uint64_t kEmpty = 0;
  static constexpr std::uint64_t kHashHalf = ~std::uint64_t{0} << 32;
  static constexpr std::size_t kFirstSize = 64;

  static std::uint64_t hash_of(std::string_view key) { return json_member_hash(key); }
  static bool same_hash(std::uint64_t slot, std::uint64_t hash) { return ((slot ^ hash) & kHashHalf) == 0; }
  static std::size_t place_of(std::uint64_t slot) { return static_cast<std::size_t>((slot & ~kHashHalf) - 1); }
  // Placed by the high half of the hash, which the slot keeps.
  std::size_t first_slot(std::uint64_t hash) const { return (hash >> 32) & (slots_.size() - 1); }
  std::size_t next_slot(std::size_t at) const { return (at + 1) & (slots_.size() - 1); }

  void grow() {
    std::vector<std::uint64_t> old = std::exchange(slots_, {});
    slots_.assign(std::max(kFirstSize, old.size() * 2), kEmpty);
    for (std::uint64_t slot : old) {
      if (slot == kEmpty) continue;
      std::size_t at = first_slot(slot);
      while (slots_[at] != kEmpty) at = next_slot(at);
      slots_[at] = slot;
    }
  }

  std::vector<std::uint64_t> slots_;
  std::size_t used_ = 0;
};

// The one reader. Containers down to the depth bound are built with their
// frames, deeper ones only read, one bit each. A fault that leaves the rest
// of the text readable is kept and the reading goes on without building
// anything more, so that members after it are still seen; any other fault
// ends the reading. Only the first fault counts.
class Reader {
 public:
  Reader(std::string_view text, const JsonBounds& bounds, const JsonWatch* watch = nullptr)
      : text_(text),
        at_(text.data()),
        end_(text.data() + text.size()),
        bounds_{bounds.max_depth,
                std::min<std::size_t>(bounds.max_values, std::numeric_limits<std::uint32_t>::max() - 1)},
        watch_(watch) {
    frames_.reserve(bounds_.max_depth);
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

  Json& tree() { return tree_; }
  std::optional<JsonFault> fault() const {
    if (!fault_) return std::nullopt;
    return JsonFault{describe_fault(text_, *fault_), fault_->member};
  }

 private:
  // A container within the depth bound.
  struct Frame {
    bool object = false;
    // The container being built, or null.
    Json* node = nullptr;
    // A built object's members, moved into it when it closes. The object's
    // own list holds its keys const, so each time it grew it would copy
    // every member's whole tree instead of moving it.
    Members members;
    // The members by key, once there are too many to look through.
    MemberIndex index;

    // The value of the member `key`, or null.
    Json* find(std::string_view key) {
      if (index.empty()) {
        for (auto& [name, value] : members) {
          if (name == key) return &value;
        }
        return nullptr;
      }
      const std::optional<std::size_t> place = index.find(members, key);
      return place ? &members[*place].second : nullptr;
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
    if (!fault_) fault_ = Fault{where, std::move(reason), in_top_value_ ? std::optional(top_key_) : std::nullopt};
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
  Json* element_slot() {
    if (!deep_.empty() || frames_.back().node == nullptr || !building()) return nullptr;
    Json& array = *frames_.back().node;
    array.push_back(nullptr);
    return &array.back();
  }

  // A member of the innermost object. The watched members of the top-level
  // object are built as the watch says even after a fault, so that the
  // members it looks for behind the fault are still known.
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
      in_top_value_ = true;
    }
    return value(build ? member_slot(frames_.back(), std::move(key)) : nullptr);
  }

  // Where the member `key` of a built object goes: a new member, or the
  // value of the earlier one of that key, which the later replaces.
  Json* member_slot(Frame& frame, std::string key) {
    Members& members = frame.members;
    if (frame.index.empty()) {
      if (Json* found = frame.find(key)) {
        *found = nullptr;
        return found;
      }
      members.emplace_back(std::move(key), nullptr);
      if (members.size() == kMembersWithoutIndex) {
        for (std::size_t place = 0; place < members.size(); ++place) frame.index.add(members, place);
      }
      return &members.back().second;
    }
    // Added first, so that the index can hold its key where it lies.
    members.emplace_back(std::move(key), nullptr);
    if (const std::optional<std::size_t> earlier = frame.index.add(members, members.size() - 1)) {
      members.pop_back();
      members[*earlier].second = nullptr;
      return &members[*earlier].second;
    }
    return &members.back().second;
  }

  // A value at the cursor, built into `slot` when it is not null (slots are
  // made only while building); a container is opened here and read on by
  // step().
  bool value(Json* slot) {
    skip_space();
    if (++values_ > bounds_.max_values) {
      soft_fault(std::nullopt, fmt::format("holds more than {} values", bounds_.max_values));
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
        return literal("true", slot, Json(true));
      case 'f':
        return literal("false", slot, Json(false));
      case 'n':
        return literal("null", slot, Json(nullptr));
      default:
        if (*at_ == '-' || is_digit(*at_)) return number(slot) && finish_value();
        return hard_fault("expected a value");
    }
  }

  void open(bool object, Json* slot) {
    ++at_;
    just_opened_ = true;
    if (!deep_.empty() || frames_.size() == bounds_.max_depth) {
      soft_fault(std::nullopt, fmt::format("nested more than {} levels deep", bounds_.max_depth));
      deep_.push_back(object);
      return;
    }
    if (slot != nullptr) *slot = object ? Json::object() : Json::array();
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
      auto& object = frame.node->get_ref<Json::object_t&>();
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
    in_top_value_ = false;
    Json* built = frames_.back().node != nullptr ? frames_.back().find(top_key_) : nullptr;
    const std::string_view text(top_value_at_, static_cast<std::size_t>(at_ - top_value_at_));
    return watch_->read(top_key_, text, built);
  }

  bool literal(std::string_view word, Json* slot, Json literal_value) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) {
      return hard_fault("invalid literal");
    }
    at_ += word.size();
    if (slot != nullptr) *slot = std::move(literal_value);
    return finish_value();
  }

  bool number(Json* slot) {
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

  bool string_value(Json* slot) {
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
      const std::string_view rest(at_, static_cast<std::size_t>(end_ - at_));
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
      } else if (const std::size_t length = utf8_sequence_length(rest); length > 0) {
        at_ += length;
      } else if (const std::optional<std::uint32_t> surrogate = encoded_surrogate(rest)) {
        fault_here(offset(), lone_surrogate_reason(*surrogate));
        at_ += 3;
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
    if (is_high_surrogate(point) || is_low_surrogate(point)) return Fault{where, lone_surrogate_reason(point)};
    if (decoded != nullptr) append_utf8(*decoded, point);
    return std::nullopt;
  }

  std::string_view text_;
  const char* at_;
  const char* end_;
  const JsonBounds bounds_;
  const JsonWatch* watch_;

  Json tree_;
  std::vector<Frame> frames_;
  // The containers past the depth bound, read but never built: true for an
  // object.
  std::vector<bool> deep_;
  bool just_opened_ = false;
  std::size_t values_ = 0;
  std::optional<Fault> fault_;
  // The member of the top-level object being read, where its value
  // begins, and whether the reading is inside that value.
  std::string top_key_;
  const char* top_value_at_ = nullptr;
  bool in_top_value_ = false;
};

}  // namespace

std::uint64_t json_member_hash(std::string_view key) { return sip_hash(process_sip_hash_key(), key); }

Result<Json> read_bounded_json(std::string_view text, const JsonBounds& bounds) {
  Reader reader(text, bounds);
  reader.read();
  if (std::optional<JsonFault> fault = reader.fault()) return fail(std::move(fault->message));
  return std::move(reader.tree());
}

std::optional<JsonFault> read_watched_json(std::string_view text, const JsonBounds& bounds, const JsonWatch& watch) {
  Reader reader(text, bounds, &watch);
  reader.read();
  return reader.fault();
}

}  // namespace vm
