// scan_folder over 10,000 small tagged files against the baseline of a bare
// TagLib loop (FileRef by path, the same five tag items and the duration)
// over the same files, measured in the same run. Prints both medians and
// "ratio scan/taglib: X.XX"; the goal is 1.3 or less.
//
// The files are generated once (in memory, written through the platform
// layer) into the build folder and reused by later runs. An optional first
// argument names another cache folder.

#include <fmt/format.h>
#include <taglib/audioproperties.h>
#include <taglib/fileref.h>
#include <taglib/tfile.h>
#include <taglib/tpropertymap.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "paths/path_rules.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "scan/scan_folder.h"
#include "scan/testing/audio_fixtures.h"

namespace {

using vm::bench::Clock;
using vm::bench::median;
using vm::bench::seconds_since;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr int kRounds = 5;
constexpr char kCorpusName[] = "scan-corpus-v1";

std::string folder_name(int folder) {
  return fmt::format("Artist {:02} - Album {:02}", folder / 10, folder % 10);
}

bool is_flac(int index) { return index % 5 == 4; }

std::string file_name(int folder, int index) {
  return fmt::format("{:02} Track {:05}.{}", index + 1, folder * kFilesPerFolder + index,
                     is_flac(index) ? "flac" : "mp3");
}

std::string file_bytes(int folder, int index) {
  using vm::scan::testing::FixtureTags;
  const FixtureTags tags = {{"TITLE", fmt::format("Track {}", folder * kFilesPerFolder + index)},
                            {"ARTIST", fmt::format("Artist {:02}", folder / 10)},
                            {"ALBUM", fmt::format("Album {:02}", folder % 10)},
                            {"TRACKNUMBER", fmt::format("{}/{}", index + 1, kFilesPerFolder)},
                            {"DISCNUMBER", "1"}};
  return is_flac(index) ? vm::scan::testing::flac_bytes(tags)
                        : vm::scan::testing::mp3_bytes(tags, /*frames=*/8);
}

vm::Result<void> write_new_file(platform::FileSystem& fs, const platform::Handle& dir,
                                const std::string& name, const std::string& bytes) {
  auto file = fs.create_file_at(dir, name);
  if (!file) return vm::fail(file.error());
  return fs.write_all(*file, std::as_bytes(std::span(bytes.data(), bytes.size())));
}

// Builds the corpus under a private name and renames it into place when it
// is complete, so an interrupted run never leaves a half corpus that a later
// run would take for the real one.
vm::Result<void> ensure_corpus(platform::FileSystem& fs, const std::string& cache) {
  auto chain = vm::paths::pin_directory_chain(fs, cache);
  if (!chain) return vm::fail(chain.error());
  if (auto info = fs.stat_at(chain->folder(), kCorpusName);
      info && info->type == platform::FileType::kDirectory) {
    return {};
  }
  std::printf("generating %d files under %s/%s ...\n", kFolders * kFilesPerFolder, cache.c_str(),
              kCorpusName);
  const std::string building = fmt::format("{}.tmp-{}", kCorpusName, platform::current_process_id());
  VM_TRY_VOID(fs.make_directory_at(chain->folder(), building));
  auto root = fs.open_directory_at(chain->folder(), building);
  if (!root) return vm::fail(root.error());
  for (int folder = 0; folder < kFolders; ++folder) {
    VM_TRY_VOID(fs.make_directory_at(*root, folder_name(folder)));
    auto dir = fs.open_directory_at(*root, folder_name(folder));
    if (!dir) return vm::fail(dir.error());
    for (int index = 0; index < kFilesPerFolder; ++index) {
      VM_TRY_VOID(write_new_file(fs, *dir, file_name(folder, index), file_bytes(folder, index)));
    }
  }
  return fs.rename_at(chain->folder(), building, chain->folder(), kCorpusName);
}

// The baseline: what TagLib alone costs for the same reads.
std::size_t taglib_loop(const std::vector<std::string>& files) {
  std::size_t seen = 0;
  for (const std::string& path : files) {
    TagLib::FileRef ref(path.c_str(), true, TagLib::AudioProperties::Average);
    if (ref.isNull()) continue;
    const TagLib::PropertyMap map = ref.file()->properties();
    for (const char* key : {"TITLE", "ARTIST", "ALBUM", "TRACKNUMBER", "DISCNUMBER"}) {
      if (map.contains(key)) seen += map[key].front().size();
    }
    if (const TagLib::AudioProperties* audio = ref.audioProperties()) {
      seen += static_cast<std::size_t>(audio->lengthInMilliseconds() > 0);
    }
  }
  return seen;
}

}  // namespace

int main(int argc, char** argv) {
  platform::FileSystem& fs = platform::real_file_system();
  const std::string cache = argc > 1 ? argv[1] : VM_SCAN_BENCH_CACHE;
  if (auto made = ensure_corpus(fs, cache); !made) {
    std::fprintf(stderr, "cannot prepare the corpus: %s\n", made.error().message.c_str());
    return 1;
  }
  const std::string corpus = cache + "/" + kCorpusName;
  std::vector<std::string> files;
  for (int folder = 0; folder < kFolders; ++folder) {
    for (int index = 0; index < kFilesPerFolder; ++index) {
      files.push_back(corpus + "/" + folder_name(folder) + "/" + file_name(folder, index));
    }
  }

  // One untimed pass of each warms the page cache for both.
  auto warm = vm::scan::scan_folder(fs, corpus);
  if (!warm || warm->tracks.size() != files.size() || warm->warnings.size() != 1) {
    std::fprintf(stderr, "the scan did not list the corpus cleanly\n");
    return 1;
  }
  const std::size_t expected = taglib_loop(files);

  std::vector<double> scan_times;
  std::vector<double> taglib_times;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    auto scan = vm::scan::scan_folder(fs, corpus);
    scan_times.push_back(seconds_since(start));
    if (!scan || scan->tracks.size() != files.size()) return 1;

    start = Clock::now();
    const std::size_t seen = taglib_loop(files);
    taglib_times.push_back(seconds_since(start));
    if (seen != expected) return 1;
  }
  const double scan_s = median(scan_times);
  const double taglib_s = median(taglib_times);
  std::printf("files: %zu, rounds: %d (medians)\n", files.size(), kRounds);
  std::printf("scan_folder: %.3f s\n", scan_s);
  std::printf("taglib loop: %.3f s\n", taglib_s);
  std::printf("ratio scan/taglib: %.2f\n", scan_s / taglib_s);
  return 0;
}
