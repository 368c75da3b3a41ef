#include "copy/copy_manifest.h"

#include <atomic>
#include <cstddef>
#include <span>

#include <fmt/format.h>

#include "base/error_text.h"
#include "base/uint128.h"
#include "copy/copy_messages.h"

namespace vm::copy {
namespace {

// Raised once per name of the second form, for the life of the process.
std::atomic<std::uint64_t> manifest_name_counter{0};

std::span<const std::byte> as_bytes(std::string_view text) {
  return std::as_bytes(std::span<const char>(text.data(), text.size()));
}

}  // namespace

std::string_view manifest_status_text(ManifestStatus status) {
  switch (status) {
    case ManifestStatus::kIncomplete:
      return "incomplete";
    case ManifestStatus::kComplete:
      return "complete";
    case ManifestStatus::kFailed:
      return "failed";
    case ManifestStatus::kCancelled:
      return "cancelled";
  }
  return "incomplete";
}

Json copy_manifest_to_json(const CopyManifest& manifest) {
  Json files = Json::array();
  for (const CopyManifestFile& file : manifest.files) {
    Json entry = Json::object();
    entry["sequence"] = file.sequence;
    entry["originalRelativePath"] = file.original_relative_path;
    entry["outputFile"] = file.output_file;
    entry["sizeBytes"] = file.size_bytes;
    entry["sha256"] = file.sha256;
    files.push_back(std::move(entry));
  }
  Json json = Json::object();
  json["application"] = kManifestApplication;
  json["schemaVersion"] = kManifestSchemaVersion;
  json["status"] = manifest_status_text(manifest.status);
  json["verified"] = manifest.verified;
  json["intendedFiles"] = manifest.intended_files;
  json["files"] = std::move(files);
  json["error"] = json_or_null(manifest.error);
  json["note"] = kManifestNote;
  return json;
}

std::string copy_manifest_text(const CopyManifest& manifest) {
  std::string text = to_pretty_json(copy_manifest_to_json(manifest));
  text.push_back('\n');
  return text;
}

Result<std::string> copy_manifest_name(bool new_folder, platform::Clock& clock) {
  if (new_folder) return std::string(kNewFolderManifestName);
  Result<Uint128> now = clock.unix_time_ns();
  if (!now) return fail(std::move(now).error());
  const std::uint64_t counter = manifest_name_counter.fetch_add(1, std::memory_order_relaxed);
  return fmt::format("USB-Velmarine-manifest-{}-{:x}-{:x}.json", to_hex_string(*now),
                     platform::current_process_id(), counter);
}

Result<void> rewrite_manifest_file(platform::FileSystem& fs, const platform::Handle& file,
                                   const Json& document, std::string_view flush_failed_pattern) {
  const std::string json = to_pretty_json(document);
  // Truncating before the write means a shorter text never keeps the old
  // tail; a reader may meanwhile see the file empty or half written, which
  // the next rewrite repairs.
  VM_TRY_VOID(fs.seek(file, 0));
  VM_TRY_VOID(fs.truncate(file, 0));
  VM_TRY_VOID(fs.write_all(file, as_bytes(json)));
  VM_TRY_VOID(fs.write_all(file, as_bytes("\n")));
  // The manifest is the record of what was verified: it must be on the
  // device before the next file is reported as written.
  Result<void> synced = fs.sync(file);
  if (!synced) return fail(error_text(flush_failed_pattern, synced.error()));
  return {};
}

Result<void> write_copy_manifest(platform::FileSystem& fs, const platform::Handle& file,
                                 const CopyManifest& manifest) {
  return rewrite_manifest_file(fs, file, copy_manifest_to_json(manifest), kManifestWriteFailed);
}

}  // namespace vm::copy
