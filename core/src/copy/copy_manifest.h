#pragma once
// The copy manifest: one file in every output folder that says what the run
// planned, which files were written and verified, and how it ended. Created
// before the first track, rewritten in place after every verified track and
// once more with the outcome, always through the handle that created it.
//
// File layout (UTF-8, no byte-order mark, two spaces per level, one line
// feed at the end):
//   {
//     "application": "USB Velmarine",
//     "schemaVersion": 1,
//     "status": "incomplete" | "complete" | "failed" | "cancelled",
//     "verified": true only with "complete",
//     "intendedFiles": files in the plan,
//     "files": [ {"sequence", "originalRelativePath", "outputFile",
//                 "sizeBytes", "sha256"}, ... ]   (in copy order),
//     "error": null, or the text that ended a failed or cancelled run,
//     "note": "Sequential file copies with SHA-256 verification do not ..."
//   }

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/handle.h"

namespace vm::copy {

inline constexpr std::string_view kManifestApplication = "USB Velmarine";
inline constexpr std::uint32_t kManifestSchemaVersion = 1;
inline constexpr std::string_view kManifestNote =
    "Sequential file copies with SHA-256 verification do not guarantee a player's playback order.";
inline constexpr std::string_view kNewFolderManifestName = "USB-Velmarine-manifest.json";

enum class ManifestStatus { kIncomplete, kComplete, kFailed, kCancelled };

// "incomplete", "complete", "failed", "cancelled".
std::string_view manifest_status_text(ManifestStatus status);

// One verified file.
struct CopyManifestFile {
  // 1-based position in copy order, without gaps.
  std::uint64_t sequence = 0;
  // Relative to the canonical source folder, components joined by "\".
  std::string original_relative_path;
  // Name in the output folder.
  std::string output_file;
  std::uint64_t size_bytes = 0;
  // 64 lower-case hexadecimal digits.
  std::string sha256;
};

struct CopyManifest {
  ManifestStatus status = ManifestStatus::kIncomplete;
  bool verified = false;
  std::uint64_t intended_files = 0;
  std::vector<CopyManifestFile> files;
  // Set only after "failed" or "cancelled".
  std::optional<std::string> error;
};

// The manifest as a JSON object with the keys in file order (application,
// schemaVersion and note are the fixed values above).
Json copy_manifest_to_json(const CopyManifest& manifest);

// The exact file content: the indented JSON and one line feed.
std::string copy_manifest_text(const CopyManifest& manifest);

// The manifest's file name. A new output folder gets
// "USB-Velmarine-manifest.json"; a copy straight into a chosen folder gets
// "USB-Velmarine-manifest-{ns}-{pid}-{counter}.json" (lower-case hexadecimal:
// nanoseconds since 1970 from `clock`, this process's id, and a process-wide
// counter that starts at 0 and is raised atomically, so two names made at
// once never share a value). Fails only with the clock's error, and only for
// the second form; the counter is not raised then. Any thread.
Result<std::string> copy_manifest_name(bool new_folder, platform::Clock& clock);

// Replaces the whole content of the open file with the two-space form of
// `document` and one line feed: seek to the start, truncate to 0, write,
// flush to the device. A failed seek, truncate or write returns the system's
// error text alone; a failed flush returns `flush_failed_pattern` filled with
// the system's error text. A failure leaves the file as far as it got (the
// next successful rewrite repairs it). Never closes the handle. The copy
// manifest and the test manifest are both kept this way.
Result<void> rewrite_manifest_file(platform::FileSystem& fs, const platform::Handle& file,
                                   const Json& document, std::string_view flush_failed_pattern);

// Replaces the whole content of the open manifest `file` with
// copy_manifest_text(manifest): seek to the start, truncate to 0, write the
// JSON, write the line feed, flush to the device. A failed seek, truncate or
// write returns the system's error text alone; a failed flush returns
// "无法将清单写入磁盘：{system text}". A failure leaves the file as far as it
// got (the next successful rewrite repairs it). Never closes the handle.
Result<void> write_copy_manifest(platform::FileSystem& fs, const platform::Handle& file,
                                 const CopyManifest& manifest);

}  // namespace vm::copy
