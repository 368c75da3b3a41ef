#include "base/json_reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace vm {
namespace {

// The bounds are the caller's: a container past its depth, or a value past
// its count, is refused as such.
TEST(ReadBoundedJson, KeepsTheCallersBounds) {
  const JsonBounds bounds{.max_depth = 2, .max_values = 4};
  EXPECT_EQ(to_compact_json(read_bounded_json("[[1],2]", bounds).value()), "[[1],2]");
  EXPECT_EQ(read_bounded_json("[[[1]]]", bounds).error().message, "nested more than 2 levels deep");
  EXPECT_EQ(read_bounded_json(R"({"a":[1,2,3]})", bounds).error().message, "holds more than 4 values");
  // Keys are not values.
  EXPECT_TRUE(read_bounded_json(R"({"a":1,"b":2,"c":3})", bounds));
}

// An object of many members, looked up through the index of their places:
// every later member of a key already read replaces the earlier in its
// place, as the JSON library has it, wherever in the object either is.
TEST(ReadBoundedJson, AWideObjectKeepsEachKeyOnceInThePlaceOfItsFirst) {
  std::string text = "{";
  for (int i = 0; i < 20'000; ++i) text += fmt::format(R"("member {}":{},)", i, i);
  for (int i : {0, 15, 16, 17, 9'999, 19'999}) text += fmt::format(R"("member {}":"again {}",)", i, i);
  text += R"("member 16":["last"]})";
  const Result<Json> read = read_bounded_json(text, JsonBounds{.max_depth = 4, .max_values = 1'000'000});
  ASSERT_TRUE(read) << read.error().message;
  // Built by hand: the JSON library's own reading looks through an ordered
  // object's members one by one, and would take minutes here.
  Json expected = Json::object();
  auto& members = expected.get_ref<Json::object_t&>();
  members.reserve(20'000);
  for (int i = 0; i < 20'000; ++i) members.emplace_back(fmt::format("member {}", i), i);
  for (int i : {0, 15, 17, 9'999, 19'999}) expected[fmt::format("member {}", i)] = fmt::format("again {}", i);
  expected["member 16"] = Json::array({"last"});
  EXPECT_EQ(to_compact_json(*read), to_compact_json(expected));
}

}  // namespace
}  // namespace vm
