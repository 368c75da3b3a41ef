// The copy's blocks and their hashing thread: digests fed through it equal
// the plain digest of the same bytes, with the helper thread and without
// one, and blocks come back whichever way they are let go.

#include "copy/block_hasher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/sha256.h"

namespace vm::copy {
namespace {

constexpr std::size_t kBlocks = 4;
constexpr std::size_t kBlockBytes = 1000;

// Copies up to kBlockBytes of `text` from `offset` into a block of `hasher`.
BlockHasher::Lease filled_block(BlockHasher& hasher, const std::string& text, std::size_t offset) {
  BlockHasher::Lease block = hasher.take();
  const std::size_t n = std::min(kBlockBytes, text.size() - offset);
  std::memcpy(block.space().data(), text.data() + offset, n);
  block.set_size(n);
  return block;
}

struct HelperCase {
  const char* label;
  bool helper;
  friend std::ostream& operator<<(std::ostream& os, const HelperCase& c) { return os << c.label; }
};

class BlockHasherDigests : public testing::TestWithParam<HelperCase> {};

// Two streams fed block by block in turn (as a copy and its check), with far
// more blocks than exist, so every block is taken again after it was hashed.
TEST_P(BlockHasherDigests, EqualThePlainDigestOfEachStream) {
  std::string first, second;
  for (int i = 0; i < 40'000; ++i) first.push_back(static_cast<char>('a' + i % 23));
  for (int i = 0; i < 38'500; ++i) second.push_back(static_cast<char>('A' + i % 19));

  BlockHasher hasher(kBlocks, kBlockBytes, GetParam().helper);
  EXPECT_EQ(hasher.has_helper(), GetParam().helper);
  HashedDigest a(hasher);
  HashedDigest b(hasher);
  for (std::size_t offset = 0; offset < first.size() || offset < second.size(); offset += kBlockBytes) {
    if (offset < first.size()) a.feed(filled_block(hasher, first, offset));
    if (offset < second.size()) b.feed(filled_block(hasher, second, offset));
  }
  EXPECT_EQ(a.finish(), sha256(first));
  EXPECT_EQ(b.finish(), sha256(second));

  HashedDigest nothing(hasher);
  EXPECT_EQ(nothing.finish(), sha256(""));
}

INSTANTIATE_TEST_SUITE_P(Ways, BlockHasherDigests,
                         testing::Values(HelperCase{"OnTheHelperThread", true},
                                         HelperCase{"OnTheCallersThread", false}),
                         [](const auto& info) { return std::string(info.param.label); });

// Blocks dropped unhashed, moved over, or held by a digest that is dropped
// unfinished all come back: every block can be taken at once again, and
// the hasher stops cleanly afterwards.
TEST(BlockHasher, EveryBlockComesBackWhicheverWayItIsLetGo) {
  BlockHasher hasher(kBlocks, kBlockBytes);
  {
    std::vector<BlockHasher::Lease> held;
    for (std::size_t i = 0; i + 1 < kBlocks; ++i) held.push_back(hasher.take());
    BlockHasher::Lease last = hasher.take();
    held.front() = std::move(last);
  }
  {
    HashedDigest dropped(hasher);
    for (std::size_t i = 0; i < 3 * kBlocks; ++i) {
      BlockHasher::Lease block = hasher.take();
      block.set_size(kBlockBytes);
      dropped.feed(std::move(block));
    }
  }
  std::vector<BlockHasher::Lease> all;
  for (std::size_t i = 0; i < kBlocks; ++i) all.push_back(hasher.take());
  for (const BlockHasher::Lease& block : all) {
    EXPECT_EQ(block.space().size(), kBlockBytes);
    EXPECT_TRUE(block.bytes().empty()) << "a block taken again holds no bytes yet";
  }
}

}  // namespace
}  // namespace vm::copy
