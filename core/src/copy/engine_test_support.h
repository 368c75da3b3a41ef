#pragma once
// Test helpers for the copy engine's suites: a volume list the test
// describes, snapshots of folder trees, and readers for the manifest and
// the progress events. Test-only (it calls the operating system directly).

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/event_sink.h"
#include "base/json.h"
#include "paths/native_path.h"
#include "platform/file_system.h"
#include "platform/volumes.h"

namespace vm::copy::test_support {

// A mount table of the test's choosing: each entry mounts a folder with a
// file-system name; a path's root is the deepest mount above it (none: not
// found). Nothing else is known about the volumes.
class FakeVolumes final : public platform::VolumeSource {
 public:
  void mount(std::string path, std::string file_system) {
    entries_.push_back(platform::VolumeEntry{"", std::move(path), std::move(file_system), 0, 0,
                                             false});
  }
  std::vector<platform::VolumeEntry> list_volumes() override { return entries_; }
  Result<std::string> volume_root(std::string_view path) override {
    const platform::VolumeEntry* best = nullptr;
    for (const platform::VolumeEntry& entry : entries_) {
      if (!paths::path_starts_with(path, entry.mount_path)) continue;
      if (best == nullptr || entry.mount_path.size() >= best->mount_path.size()) best = &entry;
    }
    if (best == nullptr) return fail(platform::os_error(ENOENT));
    return best->mount_path;
  }
  std::optional<std::string> volume_guid_name(std::string_view) override { return std::nullopt; }
  std::optional<platform::VolumeInformation> volume_information(std::string_view root) override {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (it->mount_path == root) return platform::VolumeInformation{"", it->file_system, std::nullopt};
    }
    return std::nullopt;
  }
  Result<platform::DiskSpace> disk_space(std::string_view) override {
    return platform::DiskSpace{};
  }
  bool is_removable(std::string_view) override { return false; }

 private:
  std::vector<platform::VolumeEntry> entries_;
};

// What one entry of a tree holds: "dir", "link -> target", or the file's
// bytes prefixed with "file " (size and time for files above
// kSnapshotBytesLimit).
using TreeSnapshot = std::map<std::string, std::string>;
inline constexpr std::uintmax_t kSnapshotBytesLimit = 16u << 20;

inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every entry below `root` (links not followed), keyed by relative path.
inline TreeSnapshot snapshot(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  TreeSnapshot out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& path = it->path();
    const std::string key = fs::relative(path, root).string();
    const fs::file_status status = fs::symlink_status(path);
    if (fs::is_symlink(status)) {
      out[key] = "link -> " + fs::read_symlink(path).string();
    } else if (fs::is_directory(status)) {
      out[key] = "dir";
    } else if (fs::file_size(path) > kSnapshotBytesLimit) {
      // A large (sparse) fixture: its size and time stand for its bytes.
      out[key] = "large file of " + std::to_string(fs::file_size(path)) + " bytes, written " +
                 std::to_string(fs::last_write_time(path).time_since_epoch().count());
    } else {
      out[key] = "file " + file_bytes(path);
    }
  }
  return out;
}

// The manifest file parsed, or nullopt when it is not (yet) whole JSON.
inline std::optional<Json> read_manifest(const std::filesystem::path& path) {
  const std::string text = file_bytes(path);
  Json json = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return std::nullopt;
  return json;
}

// The "prepare-progress" payloads, parsed, in order.
inline std::vector<Json> progress_events(const RecordingEventSink& sink) {
  std::vector<Json> out;
  for (const RecordingEventSink::Event& event : sink.events()) {
    EXPECT_EQ(event.name, "prepare-progress");
    out.push_back(Json::parse(event.payload));
  }
  return out;
}

}  // namespace vm::copy::test_support
