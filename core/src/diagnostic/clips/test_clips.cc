/*
 * Joins each clip's catalogue entry to its embedded bytes and hands out views of the result. The
 * table is built once, on first use. A compile-time sum ties the catalogue's sizes to the total in
 * the header.
 */
#include "diagnostic/clips/test_clips.h"

#include <cstdlib>

#include "diagnostic/clips/clip_catalog.h"
#include "diagnostic/clips/test_clip_data.h"

namespace vm::diagnostic {
namespace {

constexpr std::uint64_t catalog_total() {
  std::uint64_t total = 0;
  for (const clips::ClipEntry& entry : clips::kClipCatalog) total += entry.size;
  return total;
}
static_assert(catalog_total() == kTestClipsTotalBytes);

std::array<TestClip, 4> make_clips() {
  std::array<TestClip, 4> clips{};
  for (std::size_t i = 0; i < clips.size(); ++i) {
    // Entry and bytes are matched by position alone, so both arrays must keep clip order.
    const clips::ClipEntry& entry = clips::kClipCatalog[i];
    const std::span<const unsigned char> data = detail::kClipData[i];
    clips[i] = TestClip{static_cast<int>(i) + 1,
                        entry.file_name,
                        entry.title,
                        entry.track_tag,
                        entry.tone_count,
                        std::as_bytes(data)};
  }
  return clips;
}

const std::array<TestClip, 4>& all_clips() {
  // The language runs this initialiser once, even when threads race to the first call.
  static const std::array<TestClip, 4> clips = make_clips();
  return clips;
}

}  // namespace

const TestClip& test_clip(int n) {
  if (n < 1 || n > kTestClipCount) std::abort();
  return all_clips()[static_cast<std::size_t>(n - 1)];
}

std::span<const TestClip, 4> test_clips() { return all_clips(); }

}  // namespace vm::diagnostic
