#pragma once
// The page's files as compiled into the program: each one a complete brotli
// stream under its key (the path inside the built page folder, "/" separated,
// with a leading "/"), plus the script hashes that the security policy of
// each served document must list. Read-only; shared by every thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vm::assets {

struct AssetEntry {
  std::string_view key;
  // One complete brotli stream (RFC 7932, no custom dictionary).
  std::span<const std::uint8_t> stored;
  // The size of the file before compression; decompression must give exactly this.
  std::size_t plain_size = 0;
};

// The hash sources ("'sha256-…'") of one HTML document's inline scripts.
struct DocumentHashes {
  std::string_view key;
  std::span<const std::string_view> hashes;
};

class AssetSet {
 public:
  // Views into data that must outlive the set (normally static tables).
  AssetSet(std::span<const AssetEntry> entries, std::span<const std::string_view> global_hashes,
           std::span<const DocumentHashes> documents);

  // The entry stored under exactly `key`, or null.
  const AssetEntry* find(std::string_view key) const;
  // The decompressed bytes of `key`; nullopt when there is no such entry; an
  // error when the stored stream is damaged (never a shortened file).
  vm::Result<std::optional<std::string>> get(std::string_view key) const;
  // Every entry, in stored order.
  std::span<const AssetEntry> entries() const { return entries_; }
  // The document's own hash sources followed by the global ones.
  std::vector<std::string> script_hashes(std::string_view document_key) const;

 private:
  std::span<const AssetEntry> entries_;
  std::span<const std::string_view> global_hashes_;
  std::span<const DocumentHashes> documents_;
};

// Decompresses one brotli stream that must yield exactly `plain_size` bytes.
vm::Result<std::string> decompress_asset(std::span<const std::uint8_t> stored, std::size_t plain_size);

// The page built with this program (generated at build time).
const AssetSet& embedded_page_assets();

}  // namespace vm::assets
