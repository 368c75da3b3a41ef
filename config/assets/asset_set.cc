/*
 * Looks up page files by key and decompresses them on each request; nothing is cached. get()
 * relies on find() for the entry and on decompress_asset() for the bytes, and adds the key to its
 * error. The set keeps only views and changes nothing after construction, so concurrent reads need
 * no lock.
 */
#include "assets/asset_set.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

namespace vm::assets {

AssetSet::AssetSet(std::span<const AssetEntry> entries, std::span<const std::string_view> global_hashes,
                   std::span<const DocumentHashes> documents)
    : entries_(entries), global_hashes_(global_hashes), documents_(documents) {}

// A linear search by exact comparison; with duplicate keys the first entry wins. The pointer leads
// into the caller's table, not into the set.
const AssetEntry* AssetSet::find(std::string_view key) const {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const AssetEntry& entry) { return entry.key == key; });
  return it == entries_.end() ? nullptr : &*it;
}

vm::Result<std::optional<std::string>> AssetSet::get(std::string_view key) const {
  const AssetEntry* entry = find(key);
  if (entry == nullptr) return std::optional<std::string>();
  auto plain = decompress_asset(entry->stored, entry->plain_size);
  if (!plain) return vm::fail(fmt::format("page asset {} is damaged: {}", key, plain.error().message));
  return std::optional<std::string>(std::move(*plain));
}

// A document without an entry gets the global hashes alone. Several entries of one key add up, and
// repeated hashes are kept.
std::vector<std::string> AssetSet::script_hashes(std::string_view document_key) const {
  std::vector<std::string> out;
  for (const DocumentHashes& document : documents_) {
    if (document.key != document_key) continue;
    for (std::string_view hash : document.hashes) out.emplace_back(hash);
  }
  for (std::string_view hash : global_hashes_) out.emplace_back(hash);
  return out;
}

vm::Result<std::string> decompress_asset(std::span<const std::uint8_t> stored, std::size_t plain_size) {
  // The deleter frees the decoder on every return below. Null allocators select the library's own.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return vm::fail("the brotli decoder could not be created");

  // The output has exactly the recorded size, so one call is enough: a correct stream ends with
  // both counters at zero.
  std::string out(plain_size, '\0');
  std::size_t available_in = stored.size();
  const std::uint8_t* next_in = stored.data();
  std::size_t available_out = out.size();
  auto* next_out = reinterpret_cast<std::uint8_t*>(out.data());
  BrotliDecoderResult result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                             &available_out, &next_out, nullptr);
  // A stream that needs more output than the recorded size is as wrong as a
  // short one: both mean the table and the bytes disagree.
  if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return vm::fail("the stream is longer than recorded");
  if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return vm::fail("the stream ends early");
  if (result != BROTLI_DECODER_RESULT_SUCCESS) {
    return vm::fail(fmt::format("the stream is corrupt ({})",
                                BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get()))));
  }
  // Success only means that the stream reached its end. With 10 bytes recorded and 9 produced,
  // available_out is still 1, and the zero-filled tail must not pass as content.
  if (available_in != 0) return vm::fail("bytes follow the end of the stream");
  if (available_out != 0) return vm::fail("the stream is shorter than recorded");
  return out;
}

}  // namespace vm::assets
