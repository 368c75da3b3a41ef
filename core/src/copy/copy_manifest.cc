#include "copy/copy_manifest.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/error_text.h"
#include "base/uint128.h"
#include "copy/copy_messages.h"
#include "paths/native_path.h"
#include "paths/path_rules.h"
#include "paths/write_failure.h"

namespace vm::copy {
namespace {

// Raised once per name of the second form, for the life of the process.
std::atomic<std::uint64_t> manifest_name_counter{0};

std::span<const std::byte> as_bytes(std::string_view text) {
  return std::as_bytes(std::span<const char>(text.data(), text.size()));
}

// The file form of one version: the indented JSON and one line feed.
std::string version_text(const Json& document) {
  std::string text = to_pretty_json(document);
  text.push_back('\n');
  return text;
}

// `text` (one version) grown to `length` bytes with spaces at the end of the
// line before its closing brace: JSON white space, so the document, its
// layout and its final line feed stay as they are.
std::string padded_version(std::string_view text, std::uint64_t length) {
  std::string padded(text);
  if (length <= padded.size()) return padded;
  std::size_t at = padded.rfind('}');
  if (at == std::string::npos) at = padded.size();
  if (at > 0 && padded[at - 1] == '\n') --at;
  padded.insert(at, static_cast<std::size_t>(length - padded.size()), ' ');
  return padded;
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
  return version_text(copy_manifest_to_json(manifest));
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

std::uint64_t manifest_entry_bytes(std::string_view original_relative_path,
                                   std::string_view output_file) {
  // Keys and indentation take 192 bytes, the two numbers at most 20 digits
  // each.
  constexpr std::uint64_t kFrameBytes = 256;
  return kFrameBytes + json_quote(original_relative_path).size() + json_quote(output_file).size();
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
                                          const Json& first, std::uint64_t spare_room,
                                          std::string_view flush_failed_pattern) {
  ManifestFile file(fs, folder, folder_path, std::move(name), flush_failed_pattern);
  const std::string text = version_text(first);
  VM_TRY_VOID(file.fill_spare(text, /*last=*/false));
  // Why: moving the finished first version to the free name never leaves
  // an empty or partial manifest, and never replaces an entry that appeared
  // under that name since the names were checked.
  Result<void> published = fs.rename_at(folder, file.temporary_name_, folder, file.name_);
  if (published) {
    file.current_ = std::move(file.spare_);
    file.current_info_ = file.spare_info_;
    file.current_bytes_ = text.size();
  } else if (published.error().os_code == EINVAL) {
    VM_TRY_VOID(file.claim_current(text));
  } else {
    file.discard_spare();
    return fail(paths::cannot_create_error(paths::join_path(folder_path, file.name_),
                                           published.error()));
  }
  if (Result<void> spare = file.make_spare(text.size() + spare_room); !spare) {
    // The run does not start, so nothing of it stays, not even its first
    // version: the caller can then say that nothing was kept.
    file.remove_own(file.name_, file.current_info_);
    return fail(spare.error());
  }
  return file;
}

Result<void> ManifestFile::rewrite(const Json& document, std::uint64_t spare_room) {
  return write_version(document, false, spare_room);
}

Result<void> ManifestFile::rewrite_last(const Json& document) {
  Result<void> written = write_version(document, true, 0);
  // No version follows the outcome: a spare left by a failure would only
  // stand beside the manifest for good.
  discard_spare();
  return written;
}

Result<void> ManifestFile::write_version(const Json& document, bool last, std::uint64_t spare_room) {
  const std::string text = version_text(document);
  VM_TRY_VOID(fill_spare(text, last));
  VM_TRY_VOID(replace_current());
  if (last) return {};
  return make_spare(text.size() + spare_room);
}

Result<void> ManifestFile::make_spare(std::uint64_t room) {
  auto created = paths::create_new_target_file_at(*fs_, *folder_, folder_path_, temporary_name_);
  if (!created) return fail(created.error());
  auto info = fs_->stat(*created);
  if (!info) return fail(info.error());
  spare_ = std::move(*created);
  spare_info_ = *info;
  // Best effort: without the room a version still goes to the spare as the
  // device allows. What an attempt that ran out of room set aside is given
  // back like the rest.
  spare_reserved_ = false;
  spare_padding_ = 0;
  if (room == 0) return {};
  Result<void> reserved = fs_->reserve_space(spare_, room);
  spare_reserved_ = reserved || reserved.error().os_code != EOPNOTSUPP;
  if (!spare_reserved_) pad_spare(room);
  return {};
}

void ManifestFile::pad_spare(std::uint64_t room) {
  // Where the file system cannot set room aside (FUSE drivers offer no
  // fallocate), writing the room takes it: the next version is written over
  // these spaces and grown to their length with spaces of its own
  // (padded_version), which needs no truncate, and a device that fills up
  // meanwhile still has room for it. As far as the device allows.
  const std::string spaces(static_cast<std::size_t>(room), ' ');
  (void)fs_->write_all(spare_, as_bytes(spaces));
  auto info = fs_->stat(spare_);
  spare_padding_ = info ? info->size : room;
  bytes_written_ += spare_padding_;
}

Error ManifestFile::write_failed(const Error& cause) const {
  return error_text(kWriteFailed, name_, paths::write_failure(*fs_, *folder_, cause));
}

Error ManifestFile::flush_failed(const Error& cause) const {
  return error_text(flush_failed_pattern_, paths::write_failure(*fs_, *folder_, cause));
}

Result<void> ManifestFile::fill_spare(std::string_view text, bool last) {
  if (!spare_) VM_TRY_VOID(make_spare(0));
  Result<void> filled = [&]() -> Result<void> {
    const std::string version = padded_version(text, spare_padding_);
    if (spare_padding_ > 0) VM_TRY_VOID(fs_->seek(spare_, 0));
    Result<void> written = fs_->write_all(spare_, as_bytes(version));
    if (!written) return fail(write_failed(written.error()));
    bytes_written_ += version.size();
    spare_bytes_ = version.size();
    // The room set aside beyond the outcome would stay with the manifest for
    // good. Cut only where room was set aside: some FUSE drivers (fusefat)
    // cannot be trusted with a truncate.
    if (last && spare_reserved_) VM_TRY_VOID(fs_->truncate(spare_, text.size()));
    // Why: the rename must not make a version the manifest before its bytes
    // are on the device, or a power cut could leave the name on an empty
    // file.
    Result<void> synced = fs_->sync(spare_);
    if (!synced) return fail(flush_failed(synced.error()));
    // Closed now, a whole version before a rename replaces this file, and
    // only held from here on (see the class comment). The name is opened
    // again while the descriptor still pins the file, so a file swapped in
    // under it is told apart.
    auto held = fs_->open_file_at(*folder_, temporary_name_, platform::Access::kHold);
    if (!held) return fail(held.error());
    auto held_info = fs_->stat(*held);
    if (!held_info) return fail(held_info.error());
    if (!platform::same_file(*held_info, spare_info_)) return fail(platform::os_error(EEXIST));
    spare_ = std::move(*held);
    return {};
  }();
  if (!filled) discard_spare();
  return filled;
}

Result<void> ManifestFile::replace_current() {
  // The layer proves that both names still hold this run's files before it
  // renames, and flushes the folder afterwards.
  Result<void> replaced =
      fs_->replace_file_at(*folder_, temporary_name_, spare_info_, name_, current_info_);
  if (!replaced) {
    discard_spare();
    return replaced;
  }
  current_ = std::move(spare_);
  current_info_ = spare_info_;
  current_bytes_ = spare_bytes_;
  return {};
}

Result<void> ManifestFile::claim_current(std::string_view text) {
  // The file system cannot promise a rename that never replaces: the name
  // is claimed by creating it new (never opening an existing entry) and
  // the first version is written into it. The temporary file, which held
  // only this version, goes; the next spare takes its entry's room.
  // A failure after the name was claimed removes what was claimed: the run
  // does not start, and leaves nothing.
  auto made = paths::create_new_target_file_at(*fs_, *folder_, folder_path_, name_);
  if (!made) {
    discard_spare();
    return fail(made.error());
  }
  auto made_info = fs_->stat(*made);
  if (!made_info) {
    discard_spare();
    return fail(made_info.error());
  }
  Result<void> claimed = [&]() -> Result<void> {
    Result<void> written = fs_->write_all(*made, as_bytes(text));
    if (!written) return fail(write_failed(written.error()));
    bytes_written_ += text.size();
    Result<void> synced = fs_->sync(*made);
    if (!synced) return fail(flush_failed(synced.error()));
    auto held = fs_->open_file_at(*folder_, name_, platform::Access::kHold);
    if (!held) return fail(held.error());
    auto held_info = fs_->stat(*held);
    if (!held_info) return fail(held_info.error());
    if (!platform::same_file(*held_info, *made_info)) return fail(platform::os_error(EEXIST));
    current_ = std::move(*held);
    current_info_ = *made_info;
    current_bytes_ = text.size();
    return {};
  }();
  discard_spare();
  if (!claimed) remove_own(name_, *made_info);
  return claimed;
}

void ManifestFile::discard_spare() {
  if (!spare_) return;
  // The handle still pins the spare, so its identity cannot pass to another
  // file.
  remove_own(temporary_name_, spare_info_);
  spare_.reset();
  spare_reserved_ = false;
  spare_padding_ = 0;
}

void ManifestFile::remove_own(const std::string& name, const platform::FileInfo& own) {
  // A name that holds anything but this run's own file is left alone.
  auto there = fs_->stat_at(*folder_, name);
  if (there && there->type == platform::FileType::kRegular && platform::same_file(*there, own)) {
    (void)fs_->remove_file_at(*folder_, name);
  }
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

std::uint64_t RewriteSchedule::next_count_due(std::uint64_t recorded) {
  // due() holds once (n - recorded) × 16 >= n, that is n >= 16 × recorded / 15.
  const std::uint64_t divisor = kCountDivisor - 1;
  const std::uint64_t by_count = (recorded * kCountDivisor + divisor - 1) / divisor;
  return std::max(recorded + 1, by_count);
}

CopyManifestWriter::CopyManifestWriter(ManifestFile file, CopyManifest manifest,
                                       std::vector<std::uint64_t> entry_bytes, platform::Clock& clock)
    : file_(std::move(file)),
      manifest_(std::move(manifest)),
      entry_bytes_(std::move(entry_bytes)),
      schedule_(clock) {
  schedule_.rewritten(manifest_.files.size());
}

Result<CopyManifestWriter> CopyManifestWriter::create(
    platform::FileSystem& fs, const platform::Handle& folder, std::string_view folder_path,
    std::string name, CopyManifest manifest, std::vector<std::uint64_t> entry_bytes,
    platform::Clock& clock, std::string_view flush_failed_pattern) {
  auto file = ManifestFile::create(fs, folder, folder_path, std::move(name),
                                   copy_manifest_to_json(manifest),
                                   spare_room(entry_bytes, manifest.files.size()), flush_failed_pattern);
  if (!file) return fail(file.error());
  return CopyManifestWriter(std::move(*file), std::move(manifest), std::move(entry_bytes), clock);
}

std::uint64_t CopyManifestWriter::spare_room(const std::vector<std::uint64_t>& entry_bytes,
                                             std::uint64_t recorded) {
  // The next version by count, or an outcome before it, lists at most the
  // files up to that count, with a failure text in place of null.
  const std::uint64_t due = std::min<std::uint64_t>(RewriteSchedule::next_count_due(recorded),
                                                    entry_bytes.size());
  std::uint64_t room = kManifestErrorRoom;
  for (std::uint64_t i = recorded; i < due; ++i) room += entry_bytes[i];
  return room;
}

Result<void> CopyManifestWriter::record(CopyManifestFile file) {
  manifest_.files.push_back(std::move(file));
  const std::uint64_t recorded = manifest_.files.size();
  if (!schedule_.due(recorded, file_.current_bytes())) return {};
  VM_TRY_VOID(file_.rewrite(copy_manifest_to_json(manifest_), spare_room(entry_bytes_, recorded)));
  schedule_.rewritten(recorded);
  return {};
}

Result<void> CopyManifestWriter::write() {
  VM_TRY_VOID(file_.rewrite_last(copy_manifest_to_json(manifest_)));
  schedule_.rewritten(manifest_.files.size());
  return {};
}

}  // namespace vm::copy
