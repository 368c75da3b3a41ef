#include "copy/copy_manifest.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/error_text.h"
#include "base/uint128.h"
#include "paths/native_path.h"
#include "paths/path_rules.h"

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

std::string manifest_temporary_name(std::string_view manifest_name) {
  constexpr std::string_view kJson = ".json";
  if (manifest_name.ends_with(kJson)) manifest_name.remove_suffix(kJson.size());
  return std::string(manifest_name) + ".temp";
}

ManifestFile::ManifestFile(platform::FileSystem& fs, const platform::Handle& folder,
                           std::string_view folder_path, std::string name,
                           std::string_view flush_failed_pattern)
    : fs_(&fs),
      folder_(&folder),
      folder_path_(folder_path),
      name_(std::move(name)),
      temporary_name_(manifest_temporary_name(name_)),
      flush_failed_pattern_(flush_failed_pattern) {}

Result<ManifestFile> ManifestFile::create(platform::FileSystem& fs, const platform::Handle& folder,
                                          std::string_view folder_path, std::string name,
                                          const Json& first, std::string_view flush_failed_pattern) {
  ManifestFile file(fs, folder, folder_path, std::move(name), flush_failed_pattern);
  VM_TRY_VOID(file.fill_temporary(first));
  // Why: moving the finished first version to the free name never leaves
  // an empty or partial manifest, and never replaces an entry that appeared
  // under that name since the names were checked.
  Result<void> published = fs.rename_at(folder, file.temporary_name_, folder, file.name_);
  if (published) {
    file.current_ = std::move(file.pending_);
    file.current_info_ = file.pending_info_;
    file.current_bytes_ = file.pending_bytes_;
  } else if (published.error().os_code == EINVAL) {
    // The file system cannot promise a rename that never replaces: the
    // name is claimed by creating it new (never opening an existing entry)
    // and the first version then replaces that empty file of this run's.
    auto claimed = paths::create_new_target_file_at(fs, folder, folder_path, file.name_);
    if (!claimed) return fail(claimed.error());
    auto claimed_info = fs.stat(*claimed);
    if (!claimed_info) return fail(claimed_info.error());
    file.current_ = std::move(*claimed);
    file.current_info_ = *claimed_info;
    VM_TRY_VOID(file.replace_current());
  } else {
    return fail(paths::cannot_create_error(paths::join_path(folder_path, file.name_),
                                           published.error()));
  }
  VM_TRY_VOID(file.make_temporary());
  return file;
}

Result<void> ManifestFile::rewrite(const Json& document) { return write_version(document, false); }

Result<void> ManifestFile::rewrite_last(const Json& document) { return write_version(document, true); }

Result<void> ManifestFile::write_version(const Json& document, bool last) {
  VM_TRY_VOID(fill_temporary(document));
  VM_TRY_VOID(replace_current());
  if (last) return {};
  return make_temporary();
}

Result<void> ManifestFile::make_temporary() {
  auto created = paths::create_new_target_file_at(*fs_, *folder_, folder_path_, temporary_name_);
  if (!created) return fail(created.error());
  auto info = fs_->stat(*created);
  if (!info) return fail(info.error());
  pending_ = std::move(*created);
  pending_info_ = *info;
  pending_bytes_ = 0;
  return {};
}

Result<void> ManifestFile::fill_temporary(const Json& document) {
  std::string text = to_pretty_json(document);
  text.push_back('\n');
  if (!pending_) {
    VM_TRY_VOID(make_temporary());
  } else if (pending_bytes_ > 0) {
    // Left by a failed attempt: still this run's own temporary file, never
    // the manifest, so it may be cut and written again.
    VM_TRY_VOID(fs_->seek(pending_, 0));
    VM_TRY_VOID(fs_->truncate(pending_, 0));
  }
  pending_bytes_ = text.size();
  VM_TRY_VOID(fs_->write_all(pending_, as_bytes(text)));
  bytes_written_ += text.size();
  // Why: the rename must not make a version the manifest before its bytes
  // are on the device, or a power cut could leave the name on an empty file.
  Result<void> synced = fs_->sync(pending_);
  if (!synced) return fail(error_text(flush_failed_pattern_, synced.error()));
  return {};
}

Result<void> ManifestFile::replace_current() {
  // The layer proves that both names still hold this run's files before it
  // renames, and flushes the folder afterwards.
  VM_TRY_VOID(fs_->replace_file_at(*folder_, temporary_name_, pending_info_, name_, current_info_));
  current_ = std::move(pending_);
  current_info_ = pending_info_;
  current_bytes_ = pending_bytes_;
  return {};
}

RewriteSchedule::RewriteSchedule(platform::Clock& clock) : clock_(clock) {}

bool RewriteSchedule::due(std::uint64_t recorded, std::uint64_t current_bytes) {
  const std::uint64_t added = recorded - recorded_at_rewrite_;
  if (added * kCountDivisor >= recorded) return true;
  if (current_bytes >= kTimedLimitBytes || !rewritten_at_) return false;
  Result<Uint128> now = clock_.unix_time_ns();
  return now && *now >= *rewritten_at_ && *now - *rewritten_at_ >= kIntervalNs;
}

void RewriteSchedule::rewritten(std::uint64_t recorded) {
  recorded_at_rewrite_ = recorded;
  Result<Uint128> now = clock_.unix_time_ns();
  rewritten_at_ = now ? std::optional<Uint128>(*now) : std::nullopt;
}

CopyManifestWriter::CopyManifestWriter(ManifestFile file, CopyManifest manifest,
                                       platform::Clock& clock)
    : file_(std::move(file)), manifest_(std::move(manifest)), schedule_(clock) {
  schedule_.rewritten(manifest_.files.size());
}

Result<void> CopyManifestWriter::record(CopyManifestFile file) {
  manifest_.files.push_back(std::move(file));
  if (!schedule_.due(manifest_.files.size(), file_.current_bytes())) return {};
  VM_TRY_VOID(file_.rewrite(copy_manifest_to_json(manifest_)));
  schedule_.rewritten(manifest_.files.size());
  return {};
}

Result<void> CopyManifestWriter::write() {
  VM_TRY_VOID(file_.rewrite_last(copy_manifest_to_json(manifest_)));
  schedule_.rewritten(manifest_.files.size());
  return {};
}

}  // namespace vm::copy
