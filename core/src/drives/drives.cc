#include "drives/drives.h"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/error_text.h"
#include "base/unicode.h"
#include "drives/drives_messages.h"
#include "paths/path_rules.h"
#include "paths/quoted_path.h"
#include "paths/windows_path.h"

namespace vm::drives {
namespace {

constexpr std::string_view kVolumeGuidHead = "\\\\?\\volume{";
constexpr std::size_t kVolumeGuidLength = 49;

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Mount tables and paths come in either grammar: a leading "/" is a POSIX
// path, anything else is read by the Windows rules. Two paths of different
// grammars never contain one another.
bool is_posix(std::string_view path) { return !path.empty() && path.front() == '/'; }

bool is_absolute_path(std::string_view path) {
  return is_posix(path) || vm::paths::windows::is_absolute(utf8_to_utf16(path));
}

// A root as the system must return it: absolute, and in the Windows grammar
// ending with the separator.
bool is_valid_root(std::string_view root) {
  if (!root.empty() && root.front() == '/') return true;
  return root.ends_with('\\') && is_absolute_path(root);
}

// The root in display form: "\\?\UNC\server\share\" reads
// "\\server\share\", "\\?\E:\" reads "E:\"; anything else is unchanged.
std::string display_root(std::string_view root) {
  if (root.starts_with("\\\\?\\UNC\\")) return "\\\\" + std::string(root.substr(8));
  if (root.starts_with("\\\\?\\") && root.size() >= 6 && root[5] == ':') {
    return std::string(root.substr(4));
  }
  return std::string(root);
}

// The source the readings of one call go through (VolumeSource::begin_call).
class CallSource {
 public:
  explicit CallSource(platform::VolumeSource& source) : own_(source.begin_call()), source_(own_ ? *own_ : source) {}
  platform::VolumeSource& operator*() const { return source_; }
  platform::VolumeSource* operator->() const { return &source_; }

 private:
  std::unique_ptr<platform::VolumeSource> own_;
  platform::VolumeSource& source_;
};

struct Reading {
  std::optional<std::string> guid_path;
  std::optional<platform::VolumeInformation> information;
};

Reading read_volume(platform::VolumeSource& source, std::string_view root) {
  Reading reading;
  if (std::optional<std::string> guid = source.volume_guid_name(root)) {
    reading.guid_path = normalize_volume_guid(*guid);
  }
  reading.information = source.volume_information(root);
  return reading;
}

// Two readings are of the same volume when their GUID paths are both absent
// or equal byte for byte, and their informations are both absent or carry
// the same serial (labels and file-system names may change).
bool same_reading(const Reading& a, const Reading& b) {
  if (a.guid_path != b.guid_path) return false;
  if (a.information.has_value() != b.information.has_value()) return false;
  return !a.information || a.information->serial == b.information->serial;
}

// One Drive per entry, texts converted leniently, identity left unknown.
std::vector<Drive> drives_without_identity(const std::vector<platform::VolumeEntry>& entries) {
  std::vector<Drive> drives;
  drives.reserve(entries.size());
  for (const platform::VolumeEntry& entry : entries) {
    Drive drive;
    drive.name = lossy_utf8(entry.label);
    drive.mount_point = lossy_utf8(entry.mount_path);
    drive.file_system = lossy_utf8(entry.file_system);
    drive.total_bytes = entry.total_bytes;
    drive.available_bytes = entry.free_bytes;
    drive.removable = entry.removable;
    drives.push_back(std::move(drive));
  }
  return drives;
}

// An identity field as the page compares it: trimmed and lower-cased,
// absent read as empty.
std::string key_part(const std::optional<std::string>& value) {
  return value ? unicode_lower(trim_unicode_white_space(*value)) : std::string();
}

// The page's device key: both parts, or nothing when either is blank.
std::optional<std::pair<std::string, std::string>> device_key(const std::optional<std::string>& id,
                                                              const std::optional<std::string>& serial) {
  std::string id_part = key_part(id);
  std::string serial_part = key_part(serial);
  if (id_part.empty() || serial_part.empty()) return std::nullopt;
  return std::pair{std::move(id_part), std::move(serial_part)};
}

// Whether the folder at `root`, opened from "/" now, lies on `device`.
Result<bool> root_on_device(platform::FileSystem& fs, std::string_view root, std::uint64_t device) {
  auto opened = vm::paths::open_folder_without_links(fs, root);
  if (!opened) return fail(opened.error());
  auto info = fs.stat(*opened);
  if (!info) return fail(info.error());
  return info->device == device;
}

}  // namespace

Json drive_to_json(const Drive& drive) {
  Json json = Json::object();
  json["name"] = drive.name;
  json["mountPoint"] = drive.mount_point;
  json["fileSystem"] = drive.file_system;
  json["totalBytes"] = drive.total_bytes;
  json["availableBytes"] = drive.available_bytes;
  json["removable"] = drive.removable;
  json["volumeId"] = json_or_null(drive.volume_id);
  json["volumeSerial"] = json_or_null(drive.volume_serial);
  return json;
}

Json drives_to_json(const std::vector<Drive>& drives) {
  Json json = Json::array();
  for (const Drive& drive : drives) json.push_back(drive_to_json(drive));
  return json;
}

std::optional<std::string> normalize_volume_guid(std::string_view text) {
  std::string lowered = ascii_lower(text);
  if (lowered.size() != kVolumeGuidLength || !lowered.starts_with(kVolumeGuidHead)) {
    return std::nullopt;
  }
  for (std::size_t i = kVolumeGuidHead.size(); i < 47; ++i) {
    const bool hyphen = i == 19 || i == 24 || i == 29 || i == 34;
    if (hyphen ? lowered[i] != '-' : !is_hex_digit(lowered[i])) return std::nullopt;
  }
  if (lowered[47] != '}' || lowered[48] != '\\') return std::nullopt;
  return lowered;
}

std::string format_volume_serial(std::uint32_t serial) {
  return fmt::format("{:04X}-{:04X}", serial >> 16, serial & 0xFFFFu);
}

std::optional<VolumeIdentity> read_volume_identity_once(platform::VolumeSource& source,
                                                        std::string_view root) {
  Reading reading = read_volume(source, root);
  if (!reading.information) return std::nullopt;
  VolumeIdentity identity{std::move(reading.guid_path), reading.information->serial};
  if (!identity.guid_path && !identity.serial) return std::nullopt;
  return identity;
}

std::optional<VolumeIdentity> volume_identity(platform::VolumeSource& source,
                                              std::string_view path) {
  if (!is_absolute_path(path)) return std::nullopt;
  Result<std::string> root = volume_root(source, path);
  if (!root) return std::nullopt;
  std::optional<VolumeIdentity> first = read_volume_identity_once(source, *root);
  std::optional<VolumeIdentity> second = read_volume_identity_once(source, *root);
  if (!first || !second || *first != *second) return std::nullopt;
  return first;
}

void refresh_volume_identity(platform::VolumeSource& source, Drive& drive) {
  drive.volume_id.reset();
  drive.volume_serial.reset();
  std::optional<VolumeIdentity> identity = volume_identity(source, drive.mount_point);
  if (!identity) return;
  drive.volume_id = std::move(identity->guid_path);
  if (identity->serial) drive.volume_serial = format_volume_serial(*identity->serial);
}

std::vector<Drive> drives_from_disks(platform::VolumeSource& source,
                                     const std::vector<platform::VolumeEntry>& entries) {
  std::vector<Drive> drives = drives_without_identity(entries);
  for (Drive& drive : drives) refresh_volume_identity(source, drive);
  return drives;
}

std::vector<Drive> list_drives_core(platform::VolumeSource& source) {
  const CallSource call(source);
  return drives_from_disks(*call, call->list_volumes());
}

Result<std::string> volume_root(platform::VolumeSource& source, std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    return fail(std::string(kEmptyVolumePath));
  }
  Result<std::string> root = source.volume_root(path);
  if (!root) return fail(error_text(kVolumeUnknown, root.error()));
  if (!is_valid_root(*root)) return fail(std::string(kInvalidRoot));
  return root;
}

Result<Drive> identify_volume(platform::VolumeSource& whole, std::string_view path) {
  const CallSource call(whole);
  platform::VolumeSource& source = *call;
  Result<std::string> root = volume_root(source, path);
  if (!root) return fail(std::move(root).error());

  const Reading first = read_volume(source, *root);
  Result<platform::DiskSpace> space = source.disk_space(*root);
  if (!space) {
    return fail(error_text(kCapacityUnreadable, space.error()));
  }
  const bool removable = source.is_removable(*root);
  // Read again after the slow calls: a stick swapped in between must not be
  // reported under the first one's identity.
  const Reading second = read_volume(source, *root);
  if (!same_reading(first, second)) return fail(std::string(kVolumeChanged));

  Drive drive;
  drive.mount_point = lossy_utf8(display_root(*root));
  drive.total_bytes = space->total_bytes;
  drive.available_bytes = space->available_bytes;
  drive.removable = removable;
  if (first.information) {
    drive.name = lossy_utf8(first.information->label);
    drive.file_system = lossy_utf8(first.information->file_system);
    drive.volume_id = first.guid_path;
    if (first.information->serial) {
      drive.volume_serial = format_volume_serial(*first.information->serial);
    }
  }
  return drive;
}

Result<Drive> identify_device_core(platform::FileSystem& fs, platform::VolumeSource& source,
                                   std::string_view path) {
  Result<std::string> folder = vm::paths::require_folder(fs, path);
  if (!folder) return fail(std::move(folder).error());
  return identify_volume(source, *folder);
}

bool same_volume(const ChosenVolume& chosen, const Drive& found) {
  const auto found_key = device_key(found.volume_id, found.volume_serial);
  if (const auto chosen_key = device_key(chosen.volume_id, chosen.volume_serial)) return found_key == chosen_key;
  return !found_key && key_part(chosen.volume_id) == key_part(found.volume_id) &&
         key_part(chosen.volume_serial) == key_part(found.volume_serial) && chosen.name == found.name &&
         chosen.file_system == found.file_system && chosen.total_bytes == found.total_bytes;
}

Result<void> check_chosen_volume(platform::FileSystem& fs, platform::VolumeSource& whole,
                                 const platform::Handle& folder, std::string_view path,
                                 const ChosenVolume& chosen) {
  const auto unconfirmed = [](const Error& reason) { return fail(error_text(kChosenVolumeUnconfirmed, reason)); };
  const auto another = [&] { return fail(error_text(kNotChosenVolume, vm::paths::quoted_path(path))); };
  auto held = fs.stat(folder);
  if (!held) return unconfirmed(held.error());
  const CallSource call(whole);
  Result<std::string> root = volume_root(*call, path);
  if (!root) return unconfirmed(root.error());
  // The mount table is read by path text, the folder through held
  // descriptors: what the table says of the root is true of the folder only
  // while the root on the path is on the held folder's device. Asked before
  // and after the reading, so that a stick swapped in between is not taken
  // for the one held.
  const auto held_at_root = [&]() -> Result<void> {
    Result<bool> on_device = root_on_device(fs, *root, held->device);
    if (!on_device) return unconfirmed(on_device.error());
    if (!*on_device) return another();
    return {};
  };
  VM_TRY_VOID(held_at_root());
  Result<Drive> found = identify_volume(*call, *root);
  if (!found) return unconfirmed(found.error());
  VM_TRY_VOID(held_at_root());
  if (!same_volume(chosen, *found)) return another();
  return {};
}

std::optional<std::string> file_system_for_path(platform::VolumeSource& whole,
                                                std::string_view path) {
  const CallSource call(whole);
  Result<std::string> root = volume_root(*call, path);
  if (!root) return std::nullopt;
  std::optional<platform::VolumeInformation> information = call->volume_information(*root);
  if (!information || information->file_system.empty()) return std::nullopt;
  return lossy_utf8(information->file_system);
}

}  // namespace vm::drives
