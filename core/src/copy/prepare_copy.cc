#include "copy/prepare_copy.h"

#include <fmt/format.h>

#include <cerrno>
#include <limits>
#include <set>
#include <unordered_set>
#include <utility>

#include "base/error_text.h"
#include "base/unicode.h"
#include "copy/copy_messages.h"
#include "drives/drives.h"
#include "paths/name_rules.h"
#include "paths/native_path.h"
#include "paths/quoted_path.h"
#include "paths/write_failure.h"

namespace vm::copy {
namespace {

using platform::FileSystem;
using platform::Handle;

// The largest file count whose reserve (count × 65,536 + 1,048,576) still
// fits in 64 bits.
constexpr std::uint64_t kMaxReservedFiles =
    (std::numeric_limits<std::uint64_t>::max() - kReserveOverall) / kReservePerFile;

// A failure after the output folder was made: it stays, and the text says
// where.
std::unexpected<CopyFailure> unfinished(const Error& cause, std::string_view output_path) {
  return fail_with_folder(error_text(kUnfinishedFolder, cause, paths::quoted_path(output_path)), output_path);
}

struct Plan {
  std::vector<CopyPlanItem> items;
  std::uint64_t total = 0;
  std::uint64_t adjusted = 0;
};

// Checks every track in request order and plans its copy: size and time
// are read through a handle that is closed again at once; no content is
// read.
Result<Plan> plan_tracks(FileSystem& fs, const PrepareRequest& request, std::string_view source,
                         const std::optional<std::string>& file_system, const CancelFlag& cancel) {
  Plan plan;
  plan.items.reserve(request.track_paths.size());
  std::unordered_set<std::string> planned_sources;
  std::unordered_set<std::string> planned_outputs;
  // (device, inode) of every planned file: on a case-blind volume the path
  // the system reports keeps the case it was asked for, so two spellings of
  // one file read as two canonical paths.
  std::set<std::pair<std::uint64_t, std::uint64_t>> planned_identities;
  planned_sources.reserve(request.track_paths.size());
  planned_outputs.reserve(request.track_paths.size());

  std::uint64_t position = 0;
  for (const std::string& track : request.track_paths) {
    VM_TRY_VOID(check_cancelled(cancel));
    if (!paths::path_starts_with(track, request.source_root) &&
        !paths::path_starts_with(track, source)) {
      return fail(std::string(kOutsideSource));
    }
    auto canonical = paths::check_no_links(fs, track);
    if (!canonical) return fail(canonical.error());
    const std::string& c = *canonical;
    // A name holding "\" would read as two components in the stored
    // relative path (and cannot exist on FAT or NTFS); the scan never lists
    // such a file, so it is no supported audio of the source.
    auto relative = paths::stored_relative_path(source, c);
    if (!relative || !paths::is_audio_extension(c)) {
      return fail(error_text(kNotSupportedAudio, paths::quoted_path(track)));
    }
    const std::optional<std::string_view> name = paths::path_file_name(c);
    if (!name || !is_valid_utf8(*name)) return fail(std::string(kNameNotUnicode));
    if (name->size() >= 2 && name->starts_with("._")) return fail(std::string(kMacMetadata));
    if (!planned_sources.insert(c).second) return fail(error_text(kDuplicateTrack, paths::quoted_path(*name)));

    auto file = paths::open_regular_file_read(fs, c);
    if (!file) return fail(file.error());
    auto info = fs.stat(*file);
    if (!info) return fail(info.error());
    if (!planned_identities.emplace(info->device, info->inode).second) {
      return fail(error_text(kDuplicateTrack, paths::quoted_path(*name)));
    }

    ++position;
    std::string output = paths::output_file_name(
        *name, request.numbered_names ? std::optional<std::uint64_t>(position) : std::nullopt);
    if (!planned_outputs.insert(unicode_lower(output)).second) {
      return fail(error_text(kDuplicateOutput, paths::quoted_path(output)));
    }
    if (output != *name) ++plan.adjusted;
    VM_TRY_VOID(check_fat32_limit(file_system, info->size, *name));
    if (info->size > std::numeric_limits<std::uint64_t>::max() - plan.total) {
      return fail(std::string(kSizeOverflow));
    }
    plan.total += info->size;
    plan.items.push_back(CopyPlanItem{c, lossy_utf8(*relative), std::move(output), info->size,
                                      info->modified_ns});
  }
  return plan;
}

// `cause` followed by the kept-folder wording `pattern` (and its further
// parts), joined as the system's own joined texts are.
template <class Cause, class... Parts>
std::unexpected<CopyFailure> folder_kept(std::string_view pattern, const Cause& cause,
                                         std::string_view output_path, const Parts&... rest) {
  return fail_with_folder(error_text(pattern, clause_joined(cause), paths::quoted_path(output_path), rest...),
                          output_path);
}

// The outcome of a copy loop that failed with `cause`: the manifest takes
// "cancelled" or "failed" (the flag decides, whatever the text says) and the
// text, and the returned text names the folder that stays.
std::unexpected<CopyFailure> close_failed_copy(CopyManifestWriter& manifest, const CancelFlag& cancel,
                                               const Error& cause, std::string_view output_path) {
  CopyManifest& record = manifest.manifest();
  record.status = is_cancelled(cancel) ? ManifestStatus::kCancelled : ManifestStatus::kFailed;
  record.verified = false;
  record.error = cause.message;
  auto written = manifest.write();
  const std::string also =
      written ? std::string() : error_text(kManifestAlsoFailed, written.error()).message;
  return folder_kept(kCopyStopped, cause, output_path, also);
}

// Containment by the folders themselves, along the held chains: the text
// test above misses a second path to the same folder (a bind mount, a
// case-blind volume's other spelling). No folder of the target's chain may
// be the source folder (the output would lie inside it), and no folder of
// the source's chain may be the output folder where that already exists
// (the target itself without a folder name).
Result<void> check_containment(FileSystem& fs, std::string_view source,
                               const paths::PinnedChain& target, std::string_view folder_name) {
  auto source_chain = paths::pin_directory_chain(fs, source);
  if (!source_chain) return fail(source_chain.error());
  auto source_folder = fs.stat(source_chain->folder());
  if (!source_folder) return fail(source_folder.error());
  auto output = folder_name.empty() ? fs.stat(target.folder()) : fs.stat_at(target.folder(), folder_name);
  const auto holds = [&](const paths::PinnedChain& chain, const platform::FileInfo& folder) {
    for (const Handle& handle : chain.handles()) {
      auto info = fs.stat(handle);
      if (info && platform::same_file(*info, folder)) return true;
    }
    return false;
  };
  if (holds(target, *source_folder) ||
      (output && output->type == platform::FileType::kDirectory && holds(*source_chain, *output))) {
    return fail(std::string(kContainment));
  }
  return {};
}

// The target's limit on entry names. Most Linux file systems count bytes
// (255 on ext4); FAT, exFAT and NTFS count UTF-16 units, which the name
// rules already keep within (their kernel drivers report a byte limit that
// allows for it, some FUSE drivers the unit count itself).
struct NameLimits {
  std::uint64_t name_max = 0;
  std::optional<std::string> file_system;

  static Result<NameLimits> read(FileSystem& fs, const Handle& folder,
                                 std::optional<std::string> file_system) {
    auto name_max = fs.name_max(folder);
    if (!name_max) return fail(error_text(kCannotCheckPath, name_max.error()));
    return NameLimits{*name_max, std::move(file_system)};
  }

  bool fits(std::string_view name) const {
    if (name.size() <= name_max) return true;
    const bool counts_units = file_system && (file_system->starts_with("FAT") ||
                                              *file_system == "exFAT" || *file_system == "NTFS");
    return counts_units && utf16_length(name) <= name_max;
  }
};

}  // namespace

Result<void> check_free_space(std::uint64_t available, std::uint64_t total,
                              std::uint64_t file_count) {
  if (file_count > kMaxReservedFiles) return fail(std::string(kSpaceOverflow));
  const std::uint64_t reserve = file_count * kReservePerFile + kReserveOverall;
  if (total > std::numeric_limits<std::uint64_t>::max() - reserve) {
    return fail(std::string(kSpaceOverflow));
  }
  const std::uint64_t needed = total + reserve;
  if (available < needed) {
    return fail(fmt::format(fmt::runtime(kNotEnoughSpace), needed, available));
  }
  return {};
}

Result<void> check_fat32_limit(std::optional<std::string_view> file_system, std::uint64_t size,
                               std::string_view file_name) {
  if (!file_system) return {};
  const bool fat = ascii_iequals(*file_system, "vfat") || ascii_iequals(*file_system, "fat32");
  if (fat && size >= kFat32FileLimit) return fail(error_text(kFat32TooLarge, paths::quoted_path(file_name)));
  return {};
}

Result<void> check_target_names(FileSystem& fs, const paths::PinnedChain& output,
                                std::span<const std::string_view> names) {
  std::unordered_set<std::string> lowered;
  lowered.reserve(names.size());
  for (std::string_view name : names) lowered.insert(unicode_lower(name));

  auto listing = fs.list_directory(output.folder());
  if (!listing) return fail(error_text(kCannotListTarget, listing.error()));
  for (;;) {
    auto entry = (*listing)->next();
    if (!entry) return fail(error_text(kCannotListTargetFully, entry.error()));
    if (!*entry) break;
    const std::string& found = (*entry)->name;
    if (!is_valid_utf8(found)) continue;
    if (lowered.contains(unicode_lower(found))) return fail(error_text(kNameTaken, paths::quoted_path(found)));
  }

  for (std::string_view name : names) {
    auto there = fs.stat_at(output.folder(), name);
    if (there) return fail(error_text(kNameTaken, paths::quoted_path(name)));
    if (there.error().os_code != ENOENT) {
      return fail(error_text(kCannotCheckPath, there.error()));
    }
  }
  return {};
}

std::vector<std::string_view> plan_output_names(std::span<const CopyPlanItem> plan) {
  std::vector<std::string_view> names;
  names.reserve(plan.size());
  for (const CopyPlanItem& item : plan) names.push_back(item.output);
  return names;
}

CopyOutcome<CopyResult> prepare_copy(FileSystem& fs, platform::VolumeSource& volumes,
                                     platform::Clock& clock, PrepareRequest request,
                                     const CancelFlag& cancel, EventSink& events) {
  VM_TRY_VOID(check_cancelled(cancel));
  const bool new_folder = !request.folder_name.empty();
  if (new_folder) VM_TRY_VOID(paths::validate_folder_name(request.folder_name));
  auto source = paths::require_folder(fs, request.source_root);
  if (!source) return fail(source.error());
  auto target = paths::require_folder(fs, request.target_path);
  if (!target) return fail(target.error());

  if (request.track_paths.empty()) return fail(std::string(kNoTracks));
  if (request.track_paths.size() > kMaxTracks) return fail(std::string(kTooManyTracks));

  // Without a folder name the output is the target itself, written with a
  // trailing separator.
  const std::string output_path = paths::join_path(*target, request.folder_name);
  if (paths::path_starts_with(output_path, *source) ||
      paths::path_starts_with(*source, output_path)) {
    return fail(std::string(kContainment));
  }
  // The chain of T, held from here until the call returns (extended by the
  // new folder when there is one), so every later step works in the folders
  // that were checked.
  auto pinned = paths::pin_directory_chain(fs, *target);
  if (!pinned) return fail(pinned.error());
  paths::PinnedChain& output = *pinned;
  if (request.target_volume) {
    VM_TRY_VOID(drives::check_chosen_volume(fs, volumes, output.folder(), *target, *request.target_volume));
  }
  VM_TRY_VOID(check_containment(fs, *source, output, request.folder_name));

  auto limits = NameLimits::read(fs, output.folder(), drives::file_system_for_path(volumes, *target));
  if (!limits) return fail(limits.error());
  if (new_folder) {
    // A name the target cannot hold is refused now rather than by the
    // system once the work has begun.
    if (!limits->fits(request.folder_name)) {
      return fail(error_text(kCannotCreateFolder, platform::os_error(ENAMETOOLONG)));
    }
    auto there = fs.stat_at(output.folder(), request.folder_name);
    if (there) return fail_with_folder(error_text(kOutputExists, paths::quoted_path(output_path)), output_path);
    if (there.error().os_code != ENOENT) {
      return fail(error_text(kCannotCheckPath, there.error()));
    }
  }

  CopyResult result;
  result.warnings.emplace_back(kOrderWarning);
  if (!limits->file_system) result.warnings.emplace_back(kUnknownFileSystemWarning);

  auto plan = plan_tracks(fs, request, *source, limits->file_system, cancel);
  if (!plan) return fail(plan.error());
  for (const CopyPlanItem& item : plan->items) {
    if (!limits->fits(item.output)) {
      return fail(paths::cannot_create_error(paths::join_path(output_path, item.output),
                                             platform::os_error(ENAMETOOLONG)));
    }
  }

  auto available = fs.available_bytes(output.folder());
  if (!available) return fail(error_text(kFreeSpaceUnknown, available.error()));
  // A volume that reports no size at all (fusefat's statvfs counts no
  // blocks) has unknown free space, not none, and is not refused as full.
  // A copy that runs out of room there stops at the write that failed, and
  // the manifest records that outcome and every file verified before it.
  if (*available != platform::kUnknownAvailableBytes) {
    VM_TRY_VOID(check_free_space(*available, plan->total, plan->items.size()));
  }
  if (plan->adjusted > 0) {
    result.warnings.push_back(
        fmt::format(fmt::runtime(kAdjustedWarning), plan->adjusted));
  }
  VM_TRY_VOID(check_cancelled(cancel));

  if (new_folder) {
    // Made here, never reused: an existing entry of that name fails.
    auto made = fs.make_directory_at(output.folder(), request.folder_name);
    if (!made) {
      Error refused = error_text(kCannotCreateFolder, paths::write_failure(fs, output.folder(), made.error()));
      // A folder of that name that came meanwhile exists now all the same.
      if (made.error().os_code == EEXIST) return fail_with_folder(std::move(refused), output_path);
      return fail(std::move(refused));
    }
    auto extended = paths::extend_chain(fs, output, request.folder_name);
    if (!extended) return unfinished(extended.error(), output_path);
  }

  auto manifest_name = copy_manifest_name(new_folder, clock);
  if (!manifest_name) return fail(manifest_name.error());
  const std::string temporary_name = manifest_temporary_name(*manifest_name);
  std::vector<std::string_view> names = plan_output_names(plan->items);
  names.push_back(*manifest_name);
  names.push_back(temporary_name);
  if (auto free_names = check_target_names(fs, output, names); !free_names) {
    if (new_folder) return unfinished(free_names.error(), output_path);
    return fail(free_names.error());
  }
  if (auto go_on = check_cancelled(cancel); !go_on) {
    if (!new_folder) return fail(go_on.error());
    return folder_kept(kCancelledAfterCopy, go_on.error(), output_path);
  }

  const std::string manifest_path = paths::join_path(output_path, *manifest_name);
  CopyManifest first;
  first.intended_files = plan->items.size();
  std::vector<std::uint64_t> entry_bytes;
  entry_bytes.reserve(plan->items.size());
  for (const CopyPlanItem& item : plan->items) {
    entry_bytes.push_back(manifest_entry_bytes(item.relative, item.output));
  }
  auto created = CopyManifestWriter::create(fs, output.folder(), output.path(), *manifest_name,
                                            std::move(first), std::move(entry_bytes), clock,
                                            kManifestWriteFailed);
  if (!created) return unfinished(created.error(), output_path);
  CopyManifestWriter& manifest = *created;

  auto copied = copy_planned_files(fs, plan->items, *source, output, plan->total, cancel, events,
                                   manifest);
  if (!copied) return close_failed_copy(manifest, cancel, copied.error(), output_path);

  if (is_cancelled(cancel)) {
    // Every file is in place and verified, yet the run counts as cancelled.
    manifest.manifest().status = ManifestStatus::kCancelled;
    manifest.manifest().error = std::string(kCancelledText);
    if (auto written = manifest.write(); !written) {
      // The manifest still reads "incomplete": say which folder is left.
      return folder_kept(kCopyStopped, kCancelledText, output_path,
                         error_text(kManifestAlsoFailed, written.error()));
    }
    return folder_kept(kCancelledAfterCopy, kCancelledText, output_path);
  }
  manifest.manifest().status = ManifestStatus::kComplete;
  manifest.manifest().verified = true;
  if (auto written = manifest.write(); !written) {
    return fail_with_folder(error_text(kNotComplete, written.error(), paths::quoted_path(output_path)), output_path);
  }

  result.output_path = lossy_utf8(output_path);
  result.files_copied = plan->items.size();
  result.bytes_copied = plan->total;
  result.verified = true;
  result.manifest_path = lossy_utf8(manifest_path);
  return result;
}

CopyOutcome<CopyResult> prepare_copy(FileSystem& fs, platform::Clock& clock, PrepareRequest request,
                                     const CancelFlag& cancel, EventSink& events) {
  return prepare_copy(fs, platform::real_volume_source(), clock, std::move(request), cancel,
                      events);
}

}  // namespace vm::copy
