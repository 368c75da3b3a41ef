// The update key reader, check_update_key, with the strict base64 and the
// minisign public-key text beneath it.
//
// Properties: strict base64 is canonical (what it decodes encodes back to
// the same text) and every byte string survives encoding and decoding; a
// key is taken exactly when the trimmed text is strict base64 of UTF-8 that
// the public-key reader takes, and then it is that reader's key, whose key
// line is the base64 of "Ed", the key id and the key; a refusal is
// configInvalid.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/unicode.h"
#include "fuzz_support.h"
#include "minisign.h"

namespace {

using vm::fuzz::require;
using namespace vm::updater;

std::string_view text_of(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool same_key(const MinisignPublicKey& a, const MinisignPublicKey& b) { return a.key_id == b.key_id && a.key == b.key; }

// The key line of a public-key file: its second line, without the CRs
// before the line feed.
std::string_view key_line(std::string_view file) {
  std::string_view line = file.substr(file.find('\n') + 1);
  line = line.substr(0, line.find('\n'));
  while (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// "Ed", the key id and the key: the bytes of a public key's key line.
std::vector<std::uint8_t> key_line_bytes(const MinisignPublicKey& key) {
  std::vector<std::uint8_t> line(2 + key.key_id.size() + key.key.size());
  line[0] = 'E';
  line[1] = 'd';
  std::copy(key.key_id.begin(), key.key_id.end(), line.begin() + 2);
  std::copy(key.key.begin(), key.key.end(), line.begin() + 2 + static_cast<std::ptrdiff_t>(key.key_id.size()));
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vm::fuzz::text_of(data, size);
  const std::vector<std::uint8_t> raw(data, data + size);
  require(decode_base64_strict(encode_base64(raw)) == raw, "every byte string survives base64");
  if (auto decoded = decode_base64_strict(text)) {
    require(encode_base64(*decoded) == text, "strict base64 is canonical");
  }
  if (auto key = parse_minisign_public_key(text)) {
    require(encode_base64(key_line_bytes(*key)) == key_line(text), "the key line is the base64 of the key");
  }

  const auto checked = check_update_key(text);
  const auto decoded = decode_base64_strict(vm::trim_unicode_white_space(text));
  const bool utf8 = decoded && vm::is_valid_utf8(text_of(*decoded));
  const auto parsed = utf8 ? parse_minisign_public_key(text_of(*decoded)) : std::nullopt;
  if (!checked) {
    require(checked.error().message == "configInvalid", "a refused key is configInvalid", checked.error().message);
    require(!parsed, "check_update_key takes every acceptable key");
    return 0;
  }
  require(parsed && same_key(*parsed, *checked), "check_update_key takes only acceptable keys, as the reader reads them");
  return 0;
}
