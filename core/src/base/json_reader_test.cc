#include "base/json_reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/testing/colliding_keys.h"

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

// Keys built to share one hash of the C++ library's own, whatever its seed,
// once made every new member of a wide object look through every earlier
// one (65,536 of them took 20 s). Under the reader's hash they fall apart:
// the high halves, which place a key in the index and are compared before
// any key is, agree no more often than those of random keys. And the
// object is read as any other, every later member of a key read already
// in the place of its first.
TEST(ReadBoundedJson, KeysBuiltToCollideUnderAnUnkeyedHashAreKeptApart) {
  constexpr std::size_t kChunks = 14;
  constexpr std::uint64_t kKeys = std::uint64_t{1} << kChunks;
  std::vector<std::string> keys;
  const vm::testing::CollidingKeys colliding(kChunks);
  for (std::uint64_t i = 0; i < kKeys; ++i) keys.push_back(colliding.key(i));
  std::set<std::size_t> library_hashes;
  std::set<std::uint64_t> high_halves;
  for (const std::string& key : keys) {
    library_hashes.insert(std::hash<std::string_view>()(key));
    high_halves.insert(json_member_hash(key) >> 32);
  }
#if defined(__GLIBCXX__)
  EXPECT_EQ(library_hashes.size(), 1u) << "the keys no longer collide under the library's hash";
#endif
  // Of 2^14 random halves of 32 bits, two agree with a chance of 1 in 32.
  EXPECT_GE(high_halves.size(), kKeys - 4);

  std::string text = "{";
  for (std::uint64_t i = 0; i < kKeys; ++i) text += fmt::format(R"("{}":{},)", keys[i], i);
  for (std::uint64_t i : {0u, 1u, 8'191u, 16'383u}) text += fmt::format(R"("{}":"again",)", keys[i]);
  text += R"("last":true})";
  const Result<Json> read = read_bounded_json(text, JsonBounds{.max_depth = 2, .max_values = 1'000'000});
  ASSERT_TRUE(read) << read.error().message;
  Json expected = Json::object();
  auto& members = expected.get_ref<Json::object_t&>();
  members.reserve(kKeys + 1);
  for (std::uint64_t i = 0; i < kKeys; ++i) members.emplace_back(keys[i], i);
  for (std::size_t i : {0u, 1u, 8'191u, 16'383u}) (members.begin() + i)->second = "again";
  members.emplace_back("last", true);
  EXPECT_EQ(to_compact_json(*read), to_compact_json(expected));
}

}  // namespace
}  // namespace vm
