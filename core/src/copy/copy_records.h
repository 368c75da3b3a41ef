#pragma once
// The records that cross the command boundary around the ordered copy: the
// request the page sends with `prepare_usb`, the result it gets back, and the
// payload of the "prepare-progress" event that the copy, test-track and
// maintenance engines send while they work.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_sink.h"
#include "base/json.h"
#include "base/result.h"
#include "drives/drives.h"

namespace vm::copy {

// Argument of `prepare_usb`. JSON keys, in declaration order: sourceRoot,
// targetPath, folderName, trackPaths, numberedNames, all required; then
// targetVolume, which may be absent or null.
struct PrepareRequest {
  std::string source_root;
  // An existing folder; the new output folder is made inside it, or the
  // copies go straight into it when folder_name is empty.
  std::string target_path;
  std::string folder_name;
  // Full paths in copy order (the order of the number prefixes).
  std::vector<std::string> track_paths;
  bool numbered_names = false;
  // The drive chosen as the destination, as the page knows it; none for a
  // folder destination (picked in the folder dialog or typed).
  std::optional<drives::ChosenVolume> target_volume = std::nullopt;
};

// Reads a request from a parsed JSON value: an object (keys matched exactly,
// unknown keys skipped, the first missing required key in declaration order
// reported) or an array of exactly the five required values in declaration
// order. Errors are the reader texts "missing field `{}`", "invalid type:
// {found}, expected {what}" and "invalid length {n}, expected struct
// PrepareRequest with 5 elements"; a targetVolume is read as
// read_target_volume reads it.
// A parsed object holds one value per key, so this reader never reports a
// duplicate; use read_prepare_request_text where the raw bytes are at hand.
Result<PrepareRequest> read_prepare_request(const Json& value);

// Reads a request from the raw JSON text of the value, by the same rules,
// and also refuses a key met twice with "duplicate field `{}`". Text that is
// not JSON fails with the parser's message.
Result<PrepareRequest> read_prepare_request_text(std::string_view json_text);

// The `targetVolume` of a write request, or of the test-clip commands: null
// for a folder destination (nullopt), else an object with the keys
// volumeId and volumeSerial (a string or null), name and fileSystem
// (strings) and totalBytes (an unsigned integer), all required, unknown
// keys skipped. Errors are the texts of read_prepare_request, the struct
// named TargetVolume.
Result<std::optional<drives::ChosenVolume>> read_target_volume(const Json& value);

// Result of `prepare_usb`, `create_diagnostic` and `create_diagnostic_at_root`.
struct CopyResult {
  // Full path of the folder written to; ends with the separator when the
  // copies went straight into the target folder.
  std::string output_path;
  std::uint64_t files_copied = 0;
  std::uint64_t bytes_copied = 0;
  // True on every result (a failure is an error text, never a result).
  bool verified = false;
  std::string manifest_path;
  // Notes for the person, in the order the engine added them.
  std::vector<std::string> warnings;
};

// {outputPath, filesCopied, bytesCopied, verified, manifestPath, warnings},
// in that order. Serialise with vm::to_compact_json.
Json copy_result_to_json(const CopyResult& result);

// The failure of a copy or test-clip write: its text and, where it is about
// a folder that the write left behind (an unfinished or stopped output
// folder, the folder that keeps partial test files) or found existing,
// that folder's full path, in the form results give paths. The page reads
// the folder from here, never out of the text, which quotes long paths
// shortened.
struct CopyFailure : Error {
  CopyFailure(Error error, std::optional<std::string> folder_path = std::nullopt)
      : Error(std::move(error)), folder(std::move(folder_path)) {}
  std::optional<std::string> folder;
};

// A copy's or test-clip write's result, or its failure.
template <class T>
using CopyOutcome = std::expected<T, CopyFailure>;

// `error` as the failure about `folder` (a full path, converted to UTF-8
// leniently as result paths are).
std::unexpected<CopyFailure> fail_with_folder(Error error, std::string_view folder);

// Payload of "prepare-progress".
struct PrepareProgress {
  // "copying", "verifying", "renaming" or "restoring".
  std::string phase;
  std::uint64_t completed_files = 0;
  std::uint64_t total_files = 0;
  // Bytes written so far and in total (0 for maintenance).
  std::uint64_t copied_bytes = 0;
  std::uint64_t total_bytes = 0;
  // Always sent, empty text included.
  std::string current_file;
};

// {phase, completedFiles, totalFiles, copiedBytes, totalBytes, currentFile},
// in that order.
Json prepare_progress_to_json(const PrepareProgress& progress);

// The one way to send progress: one "prepare-progress" event with the
// compact JSON payload, broadcast through `sink`. A failure the sink reports
// is ignored; nothing is throttled or coalesced. Called from the engine's
// worker thread.
inline constexpr std::string_view kPrepareProgressEvent = "prepare-progress";
void emit_prepare_progress(EventSink& sink, PrepareProgress progress);

}  // namespace vm::copy
