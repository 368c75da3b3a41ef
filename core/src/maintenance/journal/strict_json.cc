#include "maintenance/journal/strict_json.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace vm::maintenance::strict_json {
namespace {

using Sax = nlohmann::json_sax<nlohmann::json>;

// nlohmann skips a UTF-8 byte-order mark at the start; the formats do not.
bool starts_with_bom(std::string_view bytes) { return bytes.starts_with("\xEF\xBB\xBF"); }

template <class Handler>
bool run(std::string_view bytes, Handler& handler) {
  // The parser takes a raw NUL for the end of the input, so a record
  // followed by NUL and anything at all would pass. No valid JSON text holds
  // a raw NUL (inside a string it is a control byte, elsewhere no token).
  if (bytes.find('\0') != std::string_view::npos) return false;
  if (starts_with_bom(bytes)) return false;
  try {
    return nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &handler,
                                     nlohmann::json::input_format_t::json,
                                     /*strict=*/true, /*ignore_comments=*/false) &&
           handler.finished();
  } catch (...) {
    // The parser reports through parse_error; anything thrown regardless
    // (allocation) is a refusal too, and must not leave this module.
    return false;
  }
}

class RecordHandler final : public Sax {
 public:
  RecordHandler(const Schema& root, void* target) : root_(root), root_target_(target) {}

  bool finished() const { return root_read_ && stack_.empty(); }

  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }  // negative, "-0" included
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool binary(binary_t&) override { return false; }

  bool number_unsigned(number_unsigned_t value) override {
    const auto slot = next_slot();
    if (!slot) return false;
    if (slot->kind == FieldKind::kU32) {
      if (value > std::numeric_limits<std::uint32_t>::max()) return false;
      *static_cast<std::uint32_t*>(slot->target) = static_cast<std::uint32_t>(value);
      return true;
    }
    if (slot->kind != FieldKind::kU64) return false;
    *static_cast<std::uint64_t*>(slot->target) = value;
    return true;
  }

  bool string(string_t& value) override {
    const auto slot = next_slot();
    if (!slot || slot->kind != FieldKind::kString) return false;
    *static_cast<std::string*>(slot->target) = std::move(value);
    return true;
  }

  bool start_object(std::size_t) override {
    const auto slot = next_slot();
    if (!slot || slot->kind != FieldKind::kRecord) return false;
    return push(Frame{Frame::kObject, slot->schema, slot->target, nullptr});
  }

  bool start_array(std::size_t) override {
    const auto slot = next_slot();
    if (!slot) return false;
    if (slot->kind == FieldKind::kRecord) {
      return push(Frame{Frame::kArray, slot->schema, slot->target, nullptr});
    }
    if (slot->kind == FieldKind::kList) {
      return push(Frame{Frame::kList, slot->schema, slot->target, slot->field});
    }
    return false;
  }

  bool key(string_t& name) override {
    if (stack_.empty() || stack_.back().type != Frame::kObject) return false;
    Frame& frame = stack_.back();
    const auto fields = frame.schema->fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != name) continue;
      const std::uint64_t bit = std::uint64_t{1} << i;
      if ((frame.seen & bit) != 0) return false;
      frame.seen |= bit;
      frame.pending = i;
      return true;
    }
    return false;
  }

  bool end_object() override {
    if (stack_.empty() || stack_.back().type != Frame::kObject) return false;
    const Frame& frame = stack_.back();
    const std::size_t count = frame.schema->fields.size();
    const std::uint64_t all = count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
    if (frame.seen != all) return false;
    stack_.pop_back();
    return true;
  }

  bool end_array() override {
    if (stack_.empty()) return false;
    const Frame& frame = stack_.back();
    if (frame.type == Frame::kArray) {
      if (frame.next != frame.schema->fields.size()) return false;
    } else if (frame.type != Frame::kList) {
      return false;
    }
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  struct Frame {
    enum Type { kObject, kArray, kList };
    Frame(Type t, const Schema* s, void* p, const Field* f) : type(t), schema(s), target(p), field(f) {}
    Type type;
    const Schema* schema;  // the record's schema, or the element schema of a list
    void* target;          // the record, or the list
    const Field* field;    // kList: the list's field (for append)
    std::uint64_t seen = 0;
    std::size_t next = 0;
    std::optional<std::size_t> pending;
  };

  struct Slot {
    FieldKind kind;
    const Schema* schema;
    void* target;
    const Field* field;
  };

  bool push(Frame frame) {
    if (stack_.size() >= kMaxDepth) return false;
    stack_.push_back(frame);
    return true;
  }

  // Where the value that begins now belongs. Called once per value.
  std::optional<Slot> next_slot() {
    if (stack_.empty()) {
      if (root_read_) return std::nullopt;
      root_read_ = true;
      return Slot{FieldKind::kRecord, &root_, root_target_, nullptr};
    }
    Frame& frame = stack_.back();
    switch (frame.type) {
      case Frame::kObject: {
        if (!frame.pending) return std::nullopt;
        const Field& field = frame.schema->fields[*frame.pending];
        frame.pending.reset();
        return Slot{field.kind, field.nested, field.locate(frame.target), &field};
      }
      case Frame::kArray: {
        if (frame.next >= frame.schema->fields.size()) return std::nullopt;
        const Field& field = frame.schema->fields[frame.next++];
        return Slot{field.kind, field.nested, field.locate(frame.target), &field};
      }
      case Frame::kList:
        return Slot{FieldKind::kRecord, frame.schema, frame.field->append(frame.target), nullptr};
    }
    return std::nullopt;
  }

  const Schema& root_;
  void* root_target_;
  bool root_read_ = false;
  std::vector<Frame> stack_;
};

// Finds the tag of an event line while checking only the form of the rest,
// with a depth counter in place of any per-level state.
class TagHandler final : public Sax {
 public:
  explicit TagHandler(std::string& tag) : tag_(tag) {}

  bool finished() const { return has_tag_ && depth_ == 0; }

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return false; }

  bool string(string_t& value) override {
    if (expect_tag_) {
      expect_tag_ = false;
      tag_ = std::move(value);
      return true;
    }
    return scalar();
  }

  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;  // the line must be an object
    return open();
  }

  bool key(string_t& name) override {
    if (depth_ == 1 && name == "event") {
      if (has_tag_) return false;
      has_tag_ = true;
      expect_tag_ = true;
    }
    return true;
  }

  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // A scalar is fine anywhere but at the top or as the tag's value.
  bool scalar() const { return depth_ > 0 && !expect_tag_; }

  bool open() {
    if (expect_tag_) return false;
    if (depth_ >= kMaxDepth) return false;
    ++depth_;
    return true;
  }

  bool close() {
    if (depth_ == 0) return false;
    --depth_;
    return true;
  }

  std::string& tag_;
  std::size_t depth_ = 0;
  bool has_tag_ = false;
  bool expect_tag_ = false;
};

}  // namespace

bool read_record(std::string_view bytes, const Schema& root, void* target) {
  RecordHandler handler(root, target);
  return run(bytes, handler);
}

bool read_event_tag(std::string_view bytes, std::string& tag) {
  TagHandler handler(tag);
  return run(bytes, handler);
}

}  // namespace vm::maintenance::strict_json
