// Runs a fuzz target once over every input it keeps, without the fuzzer, so
// that the ordinary test build (AddressSanitizer, UndefinedBehavior-
// Sanitizer) replays its seeds and the inputs of the faults found.
//
//   NAME_replay FOLDER...
//
// Every regular file directly inside each FOLDER (an absolute path) is one
// input, taken in byte order of its name; a folder that does not exist holds
// none. A broken property aborts, which fails the test; otherwise the
// program prints how many inputs it replayed and ends with 0.

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/file_system.h"
#include "platform/testing/temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::string read_all(platform::FileSystem& fs, const platform::Handle& file, const std::string& where) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    auto n = fs.read(file, std::as_writable_bytes(std::span(buffer)));
    vm::fuzz::require(n.has_value(), "the input can be read", where);
    if (*n == 0) return bytes;
    bytes.append(buffer, *n);
  }
}

// The names of the regular files in `folder`, sorted; none when it is missing.
std::vector<std::string> input_names(platform::FileSystem& fs, const platform::Handle& folder) {
  std::vector<std::string> names;
  auto listing = fs.list_directory(folder);
  vm::fuzz::require(listing.has_value(), "the input folder can be listed");
  for (;;) {
    auto entry = (*listing)->next();
    vm::fuzz::require(entry.has_value(), "the input folder can be listed");
    if (!*entry) break;
    auto info = fs.stat_at(folder, (*entry)->name);
    if (info && info->type == platform::FileType::kRegular) names.push_back((*entry)->name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  platform::FileSystem& fs = platform::real_file_system();
  std::size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string path = argv[i];
    auto folder = platform::test_support::open_directory_path(fs, path);
    if (!folder && folder.error().os_code == ENOENT) continue;
    vm::fuzz::require(folder.has_value(), "the input folder can be opened", path);
    for (const std::string& name : input_names(fs, *folder)) {
      const std::string where = path + "/" + name;
      auto file = fs.open_file_at(*folder, name, platform::Access::kRead);
      vm::fuzz::require(file.has_value(), "the input can be opened", where);
      const std::string bytes = read_all(fs, *file, where);
      std::printf("replaying %s\n", where.c_str());
      std::fflush(stdout);
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      ++replayed;
    }
  }
  std::printf("%zu inputs replayed\n", replayed);
  return 0;
}
