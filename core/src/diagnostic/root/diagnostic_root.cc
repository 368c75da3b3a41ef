#include "diagnostic/root/diagnostic_root.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>
#include <utility>

#include "base/error_text.h"
#include "base/sha256.h"
#include "base/unicode.h"
#include "diagnostic/root/root_messages.h"
#include "paths/native_path.h"
#include "paths/quoted_path.h"
#include "paths/write_failure.h"

namespace vm::diagnostic {
namespace {

using platform::FileSystem;
using platform::Handle;

// Room kept in the test manifest's spare beyond the version in place: the
// entries of the clips still to come (under 300 bytes each) and a failure
// text.
constexpr std::uint64_t kSpareRoom = kTestClipCount * 512 + copy::kManifestErrorRoom;

std::string_view as_text(std::span<const std::byte> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Json order_json(const std::array<std::uint8_t, 4>& order) {
  Json json = Json::array();
  for (std::uint8_t clip : order) json.push_back(clip);
  return json;
}

// The running state of one write_root_test_tracks call.
struct Run {
  FileSystem& fs;
  copy::ManifestFile& manifest_file;
  DiagnosticManifest& manifest;
  const paths::PinnedChain& folder;
  const CancelFlag& cancel;
  EventSink& events;
  std::uint64_t total_bytes;
  std::vector<std::byte> buffer;
  std::uint64_t copied = 0;

  void progress(std::string_view phase, std::uint64_t completed, std::string_view name) const {
    copy::emit_prepare_progress(
        events, copy::PrepareProgress{std::string(phase), completed,
                                      static_cast<std::uint64_t>(kTestClipCount), copied,
                                      total_bytes, std::string(name)});
  }
};

// Writes, flushes, reads back and records one clip at `position` (1-based).
// The writing and the reading handle close when this returns, on every path;
// the file itself stays as far as it was written.
Result<void> write_one_clip(Run& run, std::uint64_t position, const TestClip& clip) {
  const std::string_view name = kRootClipNames[static_cast<std::size_t>(clip.number - 1)];
  VM_TRY_VOID(check_diagnostic_cancelled(run.cancel));
  const std::string_view one_name[] = {name};
  VM_TRY_VOID(check_diagnostic_names(run.fs, run.folder.folder(), one_name));

  auto writer = paths::create_new_target_file_at(run.fs, run.folder, name);
  if (!writer) return fail(writer.error());
  run.progress("copying", position - 1, name);

  for (std::size_t offset = 0; offset < clip.bytes.size(); offset += kRootPieceBytes) {
    VM_TRY_VOID(check_diagnostic_cancelled(run.cancel));
    const std::span<const std::byte> piece =
        clip.bytes.subspan(offset, std::min(kRootPieceBytes, clip.bytes.size() - offset));
    auto written = run.fs.write_all(*writer, piece);
    if (!written) {
      const std::uint64_t still_needed = clip.bytes.size() - offset;
      return fail(error_text(kClipWriteFailed, name,
                             paths::write_failure(run.fs, run.folder.folder(), written.error(), still_needed)));
    }
    run.copied += piece.size();
    run.progress("copying", position - 1, name);
  }

  // The clip must be on the device before it is read back, so that the check
  // proves what the device holds and the manifest never lists a clip that a
  // power loss could still take away.
  auto synced = run.fs.sync(*writer);
  if (!synced) {
    return fail(error_text(kClipFlushFailed, name, paths::write_failure(run.fs, run.folder.folder(), synced.error())));
  }
  // Without this the read-back would be served from the page cache and
  // prove nothing about the device (best effort).
  run.fs.drop_cache(*writer);

  VM_TRY_VOID(check_diagnostic_cancelled(run.cancel));
  run.progress("verifying", position - 1, name);

  auto still_folder = paths::require_folder(run.fs, run.folder.path());
  if (!still_folder) return fail(still_folder.error());
  auto reader = paths::open_regular_file_at(run.fs, run.folder, name, /*share_write=*/true);
  if (!reader) return fail(reader.error());
  // The name may have been taken over by another file since the write; only
  // the file this call wrote may be vouched for.
  auto written_info = run.fs.stat(*writer);
  if (!written_info) return fail(error_text(kClipCheckFailed, name, written_info.error()));
  auto read_info = run.fs.stat(*reader);
  if (!read_info) return fail(error_text(kClipCheckFailed, name, read_info.error()));
  if (!platform::same_file(*written_info, *read_info)) return fail(error_text(kClipMismatch, name));

  Sha256 read_digest;
  std::uint64_t read_bytes = 0;
  for (;;) {
    VM_TRY_VOID(check_diagnostic_cancelled(run.cancel));
    auto n = run.fs.read(*reader, run.buffer);
    if (!n) return fail(error_text(kClipCheckFailed, name, n.error()));
    if (*n == 0) break;
    read_digest.update(std::span<const std::byte>(run.buffer.data(), *n));
    read_bytes += *n;
  }
  const Sha256Digest expected = sha256(as_text(clip.bytes));
  if (read_bytes != clip.bytes.size() || read_digest.finish() != expected) {
    return fail(error_text(kClipMismatch, name));
  }

  VM_TRY_VOID(check_diagnostic_cancelled(run.cancel));
  run.manifest.files.push_back(DiagnosticManifestFile{
      position, static_cast<std::uint8_t>(clip.number), std::string(name),
      static_cast<std::uint64_t>(clip.bytes.size()), to_hex(expected)});
  VM_TRY_VOID(write_diagnostic_manifest(run.manifest_file, run.manifest));
  run.progress("verifying", position, name);
  return {};
}

}  // namespace

Json diagnostic_manifest_to_json(const DiagnosticManifest& manifest) {
  Json files = Json::array();
  for (const DiagnosticManifestFile& file : manifest.files) {
    Json entry = Json::object();
    entry["sequence"] = file.sequence;
    entry["audibleIdentity"] = file.audible_identity;
    entry["outputFile"] = file.output_file;
    entry["sizeBytes"] = file.size_bytes;
    entry["sha256"] = file.sha256;
    files.push_back(std::move(entry));
  }
  Json json = Json::object();
  json["application"] = copy::kManifestApplication;
  json["schemaVersion"] = copy::kManifestSchemaVersion;
  json["kind"] = kTestManifestKind;
  json["status"] = copy::manifest_status_text(manifest.status);
  json["verified"] = manifest.verified;
  json["intendedFiles"] = manifest.intended_files;
  json["files"] = std::move(files);
  json["error"] = json_or_null(manifest.error);
  json["filenameOrder"] = order_json(kFilenameOrder);
  json["writeOrder"] = order_json(kWriteOrder);
  json["titleOrder"] = order_json(kTitleOrder);
  json["trackOrder"] = order_json(kTrackOrder);
  json["note"] = kTestManifestNote;
  return json;
}

std::string diagnostic_manifest_text(const DiagnosticManifest& manifest) {
  std::string text = to_pretty_json(diagnostic_manifest_to_json(manifest));
  text.push_back('\n');
  return text;
}

Result<void> write_diagnostic_manifest(copy::ManifestFile& file, const DiagnosticManifest& manifest) {
  const Json document = diagnostic_manifest_to_json(manifest);
  // An outcome is written after the last clip: no temporary file is needed
  // to keep the clips' entries in order behind it.
  if (manifest.status == copy::ManifestStatus::kIncomplete) return file.rewrite(document, kSpareRoom);
  return file.rewrite_last(document);
}

Result<void> check_diagnostic_cancelled(const CancelFlag& cancel) {
  if (is_cancelled(cancel)) return fail(std::string(kDiagnosticCancelledText));
  return {};
}

Result<void> check_diagnostic_names(FileSystem& fs, const Handle& folder,
                                    std::span<const std::string_view> names) {
  std::unordered_set<std::string> lowered;
  lowered.reserve(names.size());
  for (std::string_view name : names) lowered.insert(unicode_lower(name));

  auto listing = fs.list_directory(folder);
  if (!listing) {
    return fail(error_text(kCannotList, listing.error()));
  }
  for (;;) {
    auto entry = (*listing)->next();
    if (!entry) {
      return fail(error_text(kCannotListAll, entry.error()));
    }
    if (!*entry) break;
    const std::string& found = (*entry)->name;
    if (!is_valid_utf8(found)) continue;
    if (lowered.contains(unicode_lower(found))) return fail(error_text(kNameTakenAnyCase, paths::quoted_path(found)));
  }

  // The listing only shows names as stored; a direct look also catches a
  // name that resolves to an entry the listing did not match.
  for (std::string_view name : names) {
    auto info = fs.stat_at(folder, name);
    if (info) return fail(error_text(kNameTaken, name));
    if (info.error().os_code != ENOENT) return fail(error_text(kCannotQuery, name, info.error()));
  }
  return {};
}

Result<void> write_root_test_tracks(FileSystem& fs, copy::ManifestFile& manifest_file,
                                    DiagnosticManifest& manifest, const paths::PinnedChain& folder,
                                    const CancelFlag& cancel, EventSink& events,
                                    std::uint64_t total_bytes) {
  Run run{fs,     manifest_file, manifest, folder, cancel, events, total_bytes,
          std::vector<std::byte>(kRootPieceBytes)};
  std::uint64_t position = 0;
  for (int number : kTestClipWriteOrder) {
    ++position;
    VM_TRY_VOID(write_one_clip(run, position, test_clip(number)));
  }
  VM_TRY_VOID(check_diagnostic_cancelled(cancel));
  manifest.status = copy::ManifestStatus::kComplete;
  manifest.verified = true;
  VM_TRY_VOID(write_diagnostic_manifest(manifest_file, manifest));
  return check_diagnostic_cancelled(cancel);
}

copy::CopyOutcome<copy::CopyResult> create_diagnostic_at_root_core(
    FileSystem& fs, platform::VolumeSource& volumes, std::string_view target_path,
    const std::optional<drives::ChosenVolume>& target_volume, const CancelFlag& cancel, EventSink& events) {
  VM_TRY_VOID(check_diagnostic_cancelled(cancel));
  auto canonical = paths::require_folder(fs, target_path);
  if (!canonical) return fail(canonical.error());
  // Held until the call returns: every later step works in this folder.
  auto chain = paths::pin_directory_chain(fs, *canonical);
  if (!chain) return fail(chain.error());
  if (target_volume) {
    VM_TRY_VOID(drives::check_chosen_volume(fs, volumes, chain->folder(), *canonical, *target_volume));
  }

  const std::string temporary_name = copy::manifest_temporary_name(kTestManifestName);
  std::vector<std::string_view> names(kRootClipNames.begin(), kRootClipNames.end());
  names.push_back(kTestManifestName);
  names.push_back(temporary_name);
  VM_TRY_VOID(check_diagnostic_names(fs, chain->folder(), names));

  auto available = fs.available_bytes(chain->folder());
  if (!available) {
    return fail(error_text(kCannotReadSpace, available.error()));
  }
  // As in the copy: a volume that reports no size has unknown free space,
  // not none; a write that runs out of room still fails on its own.
  if (*available != platform::kUnknownAvailableBytes && *available < kRootRequiredBytes) {
    return fail(fmt::format(fmt::runtime(kNotEnoughSpace), kRootRequiredBytes, *available));
  }

  VM_TRY_VOID(check_diagnostic_cancelled(cancel));
  DiagnosticManifest manifest;
  auto manifest_file =
      copy::ManifestFile::create(fs, chain->folder(), chain->path(), std::string(kTestManifestName),
                                 diagnostic_manifest_to_json(manifest), kSpareRoom,
                                 kManifestFlushFailed);
  if (!manifest_file) {
    // Said with the folder, as every later failure is; the manifest's
    // creation leaves nothing when it fails.
    return fail(error_text(kNothingKept, clause_joined(manifest_file.error()), paths::quoted_path(*canonical)));
  }

  auto written =
      write_root_test_tracks(fs, *manifest_file, manifest, *chain, cancel, events,
                             kTestClipsTotalBytes);
  if (!written) {
    const Error& error = written.error();
    manifest.status = is_cancelled(cancel) ? copy::ManifestStatus::kCancelled
                                           : copy::ManifestStatus::kFailed;
    manifest.verified = false;
    manifest.error = error.message;
    auto saved = write_diagnostic_manifest(*manifest_file, manifest);
    const std::string suffix =
        saved ? std::string() : error_text(kManifestAlsoLost, saved.error()).message;
    return copy::fail_with_folder(
        error_text(kPartialFilesKept, clause_joined(error), paths::quoted_path(*canonical), suffix), *canonical);
  }

  copy::CopyResult result;
  result.output_path = lossy_utf8(*canonical);
  result.files_copied = kTestClipCount;
  result.bytes_copied = kTestClipsTotalBytes;
  result.verified = true;
  result.manifest_path = lossy_utf8(paths::join_path(*canonical, kTestManifestName));
  result.warnings.assign(kRootWarnings.begin(), kRootWarnings.end());
  return result;
}

copy::CopyOutcome<copy::CopyResult> create_diagnostic_at_root_core(FileSystem& fs, std::string_view target_path,
                                                                   const CancelFlag& cancel, EventSink& events) {
  return create_diagnostic_at_root_core(fs, platform::real_volume_source(), target_path, std::nullopt, cancel,
                                        events);
}

}  // namespace vm::diagnostic
