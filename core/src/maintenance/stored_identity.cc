#include "maintenance/stored_identity.h"

#include <cerrno>

#include "base/sha256.h"
#include "base/unicode.h"
#include "maintenance/errors.h"
#include "maintenance/folder_listing.h"
#include "paths/native_path.h"
#include "paths/path_rules.h"

namespace vm::maintenance {
namespace {

using platform::FileInfo;
using platform::Handle;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string fold(std::string_view name) { return vm::unicode_lower(vm::lossy_utf8(name)); }

// The mount table and the held folders disagree about where an entry lies.
vm::Error not_on_that_volume() { return maintenance_io_error(platform::os_error(EXDEV)); }

// A volume whose serial or UUID could not be read, named by what it keeps:
// the FAT family and NTFS (and the FUSE drivers that mount them, which name
// no file system to whoever cannot probe the device) keep a serial number,
// every other file system a UUID.
vm::Error unidentified(const platform::VolumeInformation& info) {
  const std::string_view name = info.file_system;
  const bool serial = is_fat_family_name(name) || vm::ascii_iequals(name, "NTFS") || name.starts_with("fuse");
  return maintenance_error(Code::kVolumeUnidentified, serial ? kUnreadSerial : kUnreadUuid);
}

}  // namespace

vm::Result<std::uint64_t> stored_volume_number(const std::optional<platform::VolumeInformation>& info,
                                               std::uint64_t device) {
  if (!info) return vm::fail(maintenance_error(Code::kVolumeUnidentified));
  if (info->serial) return *info->serial;
  std::string digits;
  for (char c : info->uuid) {
    if (c == '-') continue;
    if (!is_hex_digit(c)) break;
    digits += c;
    if (digits.size() == 8) return std::stoull(digits, nullptr, 16);
  }
  if (info->has_volume_id) return vm::fail(unidentified(*info));
  return device;
}

std::uint64_t fat_path_index(std::string_view stored_relative) {
  const Sha256Digest digest = sha256(stored_relative);
  std::uint64_t index = 0;
  for (std::size_t i = 0; i < 8; ++i) index = (index << 8) | digest[i];
  return index;
}

bool is_fat_family_name(std::string_view file_system) {
  const std::string upper = vm::ascii_upper(file_system);
  return (upper.size() >= 3 && upper.starts_with("FAT")) || upper == "EXFAT" || upper == "MSDOS";
}

vm::Result<Identity> IdentityReader::of_handle(const Handle& handle, const FileInfo& info) {
  auto path = fs_.path_of(handle);
  if (!path) return vm::fail(maintenance_io_error(path.error()));
  return identity(*path, info);
}

vm::Result<Identity> IdentityReader::of_entry(const Handle& folder, std::string_view name,
                                              const FileInfo& info) {
  auto path = fs_.path_of(folder);
  if (!path) return vm::fail(maintenance_io_error(path.error()));
  return identity(paths::join_path(*path, name), info);
}

vm::Result<VolumeFacts> IdentityReader::volume_at(std::string_view path) {
  auto folder = paths::open_folder_without_links(fs_, path);
  if (!folder) return vm::fail(maintenance_io_error(folder.error()));
  auto info = fs_.stat(*folder);
  if (!info) return vm::fail(maintenance_io_error(info.error()));
  auto canonical = fs_.path_of(*folder);
  if (!canonical) return vm::fail(maintenance_io_error(canonical.error()));
  return facts_for(*canonical, info->device);
}

bool IdentityReader::is_fat_family_volume(std::string_view path) {
  auto facts = volume_at(path);
  return facts && facts->fat_family;
}

vm::Result<Identity> IdentityReader::identity(const std::string& path, const FileInfo& info) {
  auto facts = facts_for(path, info.device);
  if (!facts) return vm::fail(facts.error());
  if (!facts->fat_family) return Identity{facts->volume, info.inode};
  auto stored = stored_path(*facts, path, info);
  if (!stored) return vm::fail(stored.error());
  return Identity{facts->volume, fat_path_index(*stored)};
}

vm::Result<VolumeFacts> IdentityReader::facts_for(const std::string& path, std::uint64_t device) {
  for (const VolumeFacts& seen : volumes_seen_) {
    if (seen.device == device) return seen;
  }
  auto root = volumes_.volume_root(path);
  if (!root) return vm::fail(maintenance_io_error(root.error()));
  // The mount point must be the very volume the entry lies on: the mount
  // table is read by path text, the entry through held folders.
  auto held = paths::open_folder_without_links(fs_, *root);
  if (!held) return vm::fail(maintenance_io_error(held.error()));
  auto root_info = fs_.stat(*held);
  if (!root_info) return vm::fail(maintenance_io_error(root_info.error()));
  if (root_info->device != device) return vm::fail(not_on_that_volume());

  const std::optional<platform::VolumeInformation> info = volumes_.volume_information(*root);
  auto volume = stored_volume_number(info, device);
  if (!volume) return vm::fail(volume.error());
  VolumeFacts facts;
  facts.device = device;
  facts.volume = *volume;
  if (info) facts.file_system = info->file_system;
  facts.mount_root = std::move(*root);
  facts.fat_family = is_fat_family_name(facts.file_system);
  volumes_seen_.push_back(facts);
  return facts;
}

vm::Result<std::string> IdentityReader::stored_path(const VolumeFacts& facts, const std::string& path,
                                                    const FileInfo& info) {
  const auto names = paths::relative_components(path, facts.mount_root);
  if (!names) return vm::fail(not_on_that_volume());
  if (names->empty()) return std::string();

  auto folder = paths::open_folder_without_links(fs_, facts.mount_root);
  if (!folder) return vm::fail(maintenance_io_error(folder.error()));
  std::string key = facts.mount_root;
  std::string stored;
  for (std::size_t i = 0; i < names->size(); ++i) {
    const std::string name((*names)[i]);
    auto spelled = stored_spelling(*folder, key, name);
    if (!spelled) return vm::fail(spelled.error());
    if (i != 0) stored += '\\';
    stored += *spelled;
    if (i + 1 == names->size()) break;
    auto next = fs_.open_directory_at(*folder, name);
    if (!next) return vm::fail(maintenance_io_error(next.error()));
    folder = std::move(next);
    key = paths::join_path(key, name);
  }
  // The walk must end at the entry whose identity is asked for: a rename
  // between reading its path and walking it would name another entry.
  auto last = fs_.stat_at(*folder, names->back());
  if (!last) {
    if (last.error().os_code == ENOENT) return vm::fail(maintenance_error(Code::kChanged));
    return vm::fail(maintenance_io_error(last.error()));
  }
  if (!platform::same_file(*last, info)) return vm::fail(maintenance_error(Code::kChanged));
  return stored;
}

vm::Result<std::string> IdentityReader::stored_spelling(const Handle& folder, const std::string& key,
                                                        const std::string& name) {
  const std::string folded = fold(name);
  // A name seen in this operation's listing of the folder is spelled as
  // stored. So is a name that came since and folds like no listed name: only
  // a case variant of a listed name can be spelled otherwise on disk.
  if (auto known = listings_.find(key); known != listings_.end()) {
    Listing& cached = known->second;
    if (cached.names.contains(name)) return name;
    if (!cached.by_fold.contains(folded)) {
      cached.add(name, folded);
      return name;
    }
  }
  Listing listing;
  VM_TRY_VOID(for_each_name(fs_, folder, [&](const std::string& entry) { listing.add(entry, fold(entry)); }));
  std::string spelled = name;
  if (!listing.names.contains(name)) {
    // On a case-blind volume the one entry that folds alike is the stored
    // spelling; where none or several do, the name stays as it was reached.
    const auto alike = listing.by_fold.find(folded);
    if (alike != listing.by_fold.end() && alike->second.size() == 1) spelled = alike->second.front();
  }
  listings_[key] = std::move(listing);
  return spelled;
}

}  // namespace vm::maintenance
