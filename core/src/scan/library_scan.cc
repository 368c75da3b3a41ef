#include "scan/library_scan.h"

#include <cmath>

#include "base/json.h"

namespace vm::scan {
namespace {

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

std::string library_scan_to_json(const LibraryScan& scan) {
  Json tracks = Json::array();
  for (const LibraryTrack& t : scan.tracks) tracks.push_back(track_json(t));
  Json j = Json::object();
  j["rootPath"] = scan.root_path;
  j["tracks"] = std::move(tracks);
  j["skippedMetadata"] = scan.skipped_metadata;
  j["warnings"] = scan.warnings;
  return to_compact_json(j);
}

}  // namespace vm::scan
