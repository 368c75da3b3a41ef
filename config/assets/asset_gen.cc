// Build tool. Two modes:
//
//   vm_asset_gen page DIST_DIR OUT.cc [--global-script FILE]...
//     Compresses every file below DIST_DIR with brotli (quality 11) and writes
//     the C++ table behind vm::assets::embedded_page_assets(): one entry per
//     file, keyed "/" + its relative path, sorted by key; the hash sources of
//     each HTML document's inline scripts; and the hash sources of the host's
//     own injected scripts (the --global-script files).
//
//   vm_asset_gen embed SYMBOL FILE OUT.cc
//     Writes FILE's bytes as `extern const std::span<const std::uint8_t>
//     vm::embedded::SYMBOL`.
//
// Output is written to a temporary name and renamed, so an interrupted build
// never leaves a half-written table behind.

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "base/unicode.h"

namespace fs = std::filesystem;

namespace {

bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  out = buffer.str();
  return static_cast<bool>(in) || in.eof();
}

bool write_file_atomically(const fs::path& path, const std::string& text) {
  fs::path temporary = path;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    if (!out.flush()) return false;
  }
  std::error_code error;
  fs::rename(temporary, path, error);
  return !error;
}

std::string hash_source(const std::string& script) {
  vm::Sha256Digest digest = vm::sha256(script);
  std::string base64(4 * ((digest.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest.data(),
                               static_cast<int>(digest.size()));
  base64.resize(static_cast<std::size_t>(length));
  return "'sha256-" + base64 + "'";
}

// The bodies of <script> elements without a src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  std::string lower = vm::ascii_lower(html);
  std::size_t at = 0;
  while ((at = lower.find("<script", at)) != std::string::npos) {
    std::size_t open_end = lower.find('>', at);
    if (open_end == std::string::npos) break;
    std::string open_tag = lower.substr(at, open_end - at);
    std::size_t close = lower.find("</script", open_end);
    if (close == std::string::npos) break;
    if (open_tag.find(" src=") == std::string::npos && open_tag.find(" src ") == std::string::npos) {
      out.push_back(html.substr(open_end + 1, close - open_end - 1));
    }
    at = close;
  }
  return out;
}

void append_bytes(std::string& out, const std::string& bytes) {
  std::size_t column = 0;
  for (unsigned char byte : bytes) {
    out += std::to_string(byte);
    out += ',';
    if (++column == 32) {
      out += '\n';
      column = 0;
    }
  }
}

std::string cxx_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\%03o", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool compress(const std::string& plain, std::string& out) {
  out.resize(BrotliEncoderMaxCompressedSize(plain.size()));
  std::size_t size = out.size();
  if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                            reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                            reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_TRUE) {
    return false;
  }
  out.resize(size);
  return true;
}

int generate_page(const fs::path& dist, const fs::path& output, const std::vector<fs::path>& globals) {
  struct File {
    std::string key;
    std::string plain;
    std::string stored;
    std::vector<std::string> hashes;
  };
  std::vector<File> files;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(dist, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (!it->is_regular_file()) continue;
    File file;
    file.key = "/";
    file.key += fs::relative(it->path(), dist).generic_string();
    if (!read_file(it->path(), file.plain)) {
      std::cerr << "vm_asset_gen: cannot read " << it->path() << "\n";
      return 1;
    }
    if (!compress(file.plain, file.stored)) {
      std::cerr << "vm_asset_gen: cannot compress " << it->path() << "\n";
      return 1;
    }
    if (file.key.ends_with(".html")) {
      for (const std::string& script : inline_scripts(file.plain)) file.hashes.push_back(hash_source(script));
    }
    files.push_back(std::move(file));
  }
  if (error) {
    std::cerr << "vm_asset_gen: cannot list " << dist << ": " << error.message() << "\n";
    return 1;
  }
  if (files.empty()) {
    std::cerr << "vm_asset_gen: " << dist << " holds no files; build the page first\n";
    return 1;
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });

  std::vector<std::string> global_hashes;
  for (const fs::path& path : globals) {
    std::string script;
    if (!read_file(path, script)) {
      std::cerr << "vm_asset_gen: cannot read " << path << "\n";
      return 1;
    }
    global_hashes.push_back(hash_source(script));
  }

  std::string out =
      "// Generated by vm_asset_gen from the built page. Do not edit.\n"
      "#include <cstdint>\n#include <string_view>\n\n#include \"assets/asset_set.h\"\n\n"
      "namespace vm::assets {\nnamespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out += "// " + files[i].key + "\nconst std::uint8_t kStored" + std::to_string(i) + "[] = {\n";
    append_bytes(out, files[i].stored);
    out += "};\n\n";
  }
  out += "const AssetEntry kEntries[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out += "    {" + cxx_string(files[i].key) + ", kStored" + std::to_string(i) + ", " +
           std::to_string(files[i].plain.size()) + "},\n";
  }
  out += "};\n\nconst std::string_view kGlobalHashes[] = {\n";
  for (const std::string& hash : global_hashes) out += "    " + cxx_string(hash) + ",\n";
  if (global_hashes.empty()) out += "    \"\",\n";
  out += "};\n\n";
  std::string documents = "const DocumentHashes kDocuments[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!files[i].key.ends_with(".html")) continue;
    if (files[i].hashes.empty()) {
      documents += "    {" + cxx_string(files[i].key) + ", std::span<const std::string_view>()},\n";
      continue;
    }
    std::string name = "kHashes" + std::to_string(i);
    out += "const std::string_view " + name + "[] = {\n";
    for (const std::string& hash : files[i].hashes) out += "    " + cxx_string(hash) + ",\n";
    out += "};\n";
    documents += "    {" + cxx_string(files[i].key) + ", std::span<const std::string_view>(" + name + ")},\n";
  }
  documents += "};\n";
  out += documents;
  out += "\n}  // namespace\n\nconst AssetSet& embedded_page_assets() {\n"
         "  static const AssetSet kSet(kEntries, std::span<const std::string_view>(kGlobalHashes, " +
         std::to_string(global_hashes.size()) +
         "), kDocuments);\n  return kSet;\n}\n\n}  // namespace vm::assets\n";

  if (!write_file_atomically(output, out)) {
    std::cerr << "vm_asset_gen: cannot write " << output << "\n";
    return 1;
  }
  return 0;
}

int generate_embed(const std::string& symbol, const fs::path& input, const fs::path& output) {
  std::string bytes;
  if (!read_file(input, bytes)) {
    std::cerr << "vm_asset_gen: cannot read " << input << "\n";
    return 1;
  }
  std::string out = "// Generated by vm_asset_gen from " + input.filename().string() +
                    ". Do not edit.\n#include <cstdint>\n#include <span>\n\nnamespace vm::embedded {\nnamespace {\n"
                    "const std::uint8_t kBytes[] = {\n";
  append_bytes(out, bytes);
  if (bytes.empty()) out += "0";
  out += "};\n}  // namespace\nextern const std::span<const std::uint8_t> " + symbol + ";\n";
  out += "const std::span<const std::uint8_t> " + symbol + "(kBytes, " + std::to_string(bytes.size()) + ");\n";
  out += "}  // namespace vm::embedded\n";
  if (!write_file_atomically(output, out)) {
    std::cerr << "vm_asset_gen: cannot write " << output << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "page") {
    std::vector<fs::path> globals;
    for (std::size_t i = 3; i < args.size(); ++i) {
      if (args[i] == "--global-script" && i + 1 < args.size()) {
        globals.emplace_back(args[++i]);
      } else {
        std::cerr << "vm_asset_gen: unexpected argument " << args[i] << "\n";
        return 2;
      }
    }
    return generate_page(args[1], args[2], globals);
  }
  if (args.size() == 4 && args[0] == "embed") return generate_embed(args[1], args[2], args[3]);
  std::cerr << "usage: vm_asset_gen page DIST_DIR OUT.cc [--global-script FILE]...\n"
               "       vm_asset_gen embed SYMBOL FILE OUT.cc\n";
  return 2;
}
