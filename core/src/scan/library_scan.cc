#include "scan/library_scan.h"

#include <cmath>

#include "base/json.h"

namespace vm::scan {
namespace {

// The keys, quotes and punctuation of one track's object, with room for
// its numbers.
constexpr std::size_t kTrackJsonOverhead = 220;

Json track_json(const LibraryTrack& t) {
  Json j = Json::object();
  j["id"] = t.id;
  j["path"] = t.path;
  j["relativePath"] = t.relative_path;
  j["fileName"] = t.file_name;
  j["extension"] = t.extension;
  j["sizeBytes"] = t.size_bytes;
  j["title"] = json_or_null(t.title);
  j["artist"] = json_or_null(t.artist);
  j["album"] = json_or_null(t.album);
  j["trackNumber"] = json_or_null(t.track_number);
  j["discNumber"] = json_or_null(t.disc_number);
  j["durationSeconds"] =
      t.duration_seconds && std::isfinite(*t.duration_seconds) ? Json(*t.duration_seconds) : Json(nullptr);
  return j;
}

}  // namespace

void push_scan_warning(LibraryScan& scan, std::string warning) {
  if (scan.warnings.size() < kMaxScanWarnings) {
    scan.warnings.push_back(std::move(warning));
  } else if (scan.warnings.size() == kMaxScanWarnings) {
    scan.warnings.emplace_back(kWarningCapText);
  }
}

// Written track by track into one text: a tree of every track at once
// would cost several times the text itself in small allocations, all freed
// again at the end (100,000 tracks: a reply of 45 MB beside a tree of some
// 200 MB). The text is reserved at about its final size, so that it is not
// copied as it grows either.
std::string library_scan_to_json(const LibraryScan& scan) {
  const auto size_of = [](const std::optional<std::string>& text) { return text ? text->size() : 0; };
  std::size_t estimate = 256;
  for (const LibraryTrack& t : scan.tracks) {
    estimate += kTrackJsonOverhead + t.id.size() + t.path.size() + 2 * t.relative_path.size() + t.file_name.size() +
                t.extension.size() + size_of(t.title) + size_of(t.artist) + size_of(t.album);
  }
  for (const std::string& warning : scan.warnings) estimate += warning.size() + 3;
  std::string out;
  out.reserve(estimate);
  out += R"({"rootPath":)";
  out += json_quote(scan.root_path);
  out += R"(,"tracks":[)";
  for (std::size_t i = 0; i < scan.tracks.size(); ++i) {
    if (i > 0) out += ',';
    out += to_compact_json(track_json(scan.tracks[i]));
  }
  out += R"(],"skippedMetadata":)";
  out += std::to_string(scan.skipped_metadata);
  out += R"(,"warnings":)";
  out += to_compact_json(Json(scan.warnings));
  out += '}';
  return out;
}

}  // namespace vm::scan
