#pragma once
// Test helpers for the maintenance suites: a volume source that describes
// every volume as the test chooses, and a real exFAT volume (an image on a
// loop device through exfat-fuse) that can be unmounted and mounted again.
// Test-only: it runs system tools.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "maintenance/file_identity.h"
#include "maintenance/journal/events.h"
#include "maintenance/journal/record_validation.h"
#include "maintenance/journal/storage.h"
#include "maintenance/journal/records.h"
#include "maintenance/naming.h"
#include "maintenance/preview.h"
#include "maintenance/record_paths.h"
#include "maintenance/scope/scope.h"
#include "paths/native_path.h"
#include "platform/testing/fault_injecting_file_system.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/test_mount.h"
#include "platform/volumes.h"

namespace vm::maintenance::test_support {

// Every volume reports the chosen file system, serial and UUID; mount points,
// sizes and the rest come from the real enumeration, so the held folders and
// the mount table still agree.
class ChosenVolumes final : public platform::VolumeSource {
 public:
  ChosenVolumes(std::string file_system, std::optional<std::uint32_t> serial, std::string uuid = "")
      : info_{"", std::move(file_system), serial, std::move(uuid)} {}
  explicit ChosenVolumes(platform::VolumeInformation info) : info_(std::move(info)) {}

  std::vector<platform::VolumeEntry> list_volumes() override { return real().list_volumes(); }
  Result<std::string> volume_root(std::string_view path) override { return real().volume_root(path); }
  std::optional<std::string> volume_guid_name(std::string_view) override { return std::nullopt; }
  std::optional<platform::VolumeInformation> volume_information(std::string_view) override {
    return info_;
  }
  Result<platform::DiskSpace> disk_space(std::string_view root) override {
    return real().disk_space(root);
  }
  bool is_removable(std::string_view) override { return false; }

 private:
  static platform::VolumeSource& real() { return platform::real_volume_source(); }
  platform::VolumeInformation info_;
};

// The real volume source, except that a volume whose serial or UUID cannot
// be read here (this machine's own disk where even root may not read its
// device, as in a container without udev) is given a stand-in UUID made of
// its mount point. The suites of the engines run in temporary folders on
// that disk and are not about how it is identified: that is shown on
// volumes the tests make (stored_identity_test), and the refusal where it
// cannot be through ChosenVolumes.
class HostVolumes final : public platform::VolumeSource {
 public:
  std::vector<platform::VolumeEntry> list_volumes() override { return real().list_volumes(); }
  Result<std::string> volume_root(std::string_view path) override { return real().volume_root(path); }
  std::optional<std::string> volume_guid_name(std::string_view root) override {
    return real().volume_guid_name(root);
  }
  std::optional<platform::VolumeInformation> volume_information(std::string_view root) override {
    std::optional<platform::VolumeInformation> info = real().volume_information(root);
    if (info && info->has_volume_id && !info->serial && info->uuid.empty()) {
      info->uuid = sha256_hex(root).substr(0, 32);
    }
    return info;
  }
  Result<platform::DiskSpace> disk_space(std::string_view root) override { return real().disk_space(root); }
  bool is_removable(std::string_view root) override { return real().is_removable(root); }

 private:
  static platform::VolumeSource& real() { return platform::real_volume_source(); }
};

inline platform::VolumeSource& host_volumes() {
  static HostVolumes volumes;
  return volumes;
}

using platform::test_support::ExfatVolume;
using platform::test_support::run_quietly;

inline constexpr std::string_view kTestToken = "18c2f-1f-0";

// A valid scheme-3 record of the files `froms` ("\\"-separated relative paths
// of existing files) under `root`, with their present fingerprints.
inline Record record_of(IdentityReader& ids, const std::string& root, const std::vector<std::string>& froms) {
  Record record;
  record.format = 3;
  record.token = std::string(kTestToken);
  record.root_identity = folder_identity(ids, root).value();
  const vm::CancelFlag cancel{false};
  for (std::size_t i = 0; i < froms.size(); ++i) {
    const std::string& from = froms[i];
    const std::size_t cut = from.rfind('\\');
    const std::string folder = cut == std::string::npos ? "" : from.substr(0, cut + 1);
    Entry entry;
    entry.from = from;
    entry.base = from.substr(folder.size());
    entry.to = folder + prefixed_name(entry.base, i).value();
    entry.temporary = folder + temporary_name(record.token, i);
    entry.undo = folder + undo_name(record.token, i);
    auto handle = open_for_rename(ids.fs(), join_record_path(root, from).value()).value();
    entry.fingerprint = file_fingerprint(ids, handle.file(), cancel).value();
    record.entries.push_back(std::move(entry));
  }
  return record;
}

// An Intent and its Done for every entry, in entry order, each moving the
// entry from its `from_name` path to its `to_name` path unchanged.
inline void append_moves(std::vector<Event>& events, const Record& record, std::string Entry::*from_name,
                         std::string Entry::*to_name) {
  for (std::size_t i = 0; i < record.entries.size(); ++i) {
    const Entry& e = record.entries[i];
    // Built in place: a moved temporary trips a false maybe-uninitialized
    // warning of g++ 12 at -O3.
    events.emplace_back(std::in_place_type<Intent>, i, e.*from_name, e.*to_name, e.fingerprint);
    events.emplace_back(std::in_place_type<Done>, i, e.fingerprint);
  }
}

// The events of a whole apply of `record` (every file renamed through its
// temporary name, nothing moving its identity), ended by Complete.
inline std::vector<Event> apply_events(const Record& record) {
  std::vector<Event> events;
  append_moves(events, record, &Entry::from, &Entry::temporary);
  append_moves(events, record, &Entry::temporary, &Entry::to);
  events.push_back(Complete{});
  return events;
}

// The events of a whole restore after a whole apply, ended by Restored.
inline std::vector<Event> restore_events(const Record& record) {
  std::vector<Event> events{Restoring{}};
  append_moves(events, record, &Entry::to, &Entry::undo);
  append_moves(events, record, &Entry::undo, &Entry::from);
  events.push_back(Restored{});
  return events;
}

// The lines of an events file holding `events`.
inline std::string events_text(const std::vector<Event>& events) {
  std::string text;
  for (const Event& event : events) text += event_to_json(event) + "\n";
  return text;
}

inline const std::string kMaintenanceFolder = "music/.usb-velmarine-maintenance";
inline const std::string kRun1 = kMaintenanceFolder + "/00000000000000000001";
inline const std::string kRun2 = kMaintenanceFolder + "/00000000000000000002";

// A maintained folder "music" in a temporary folder, with two files and the
// record of a plan for them; journals are laid out from it.
class MaintainedFolder {
 public:
  MaintainedFolder() {
    dir.make_dir("music/Album");
    dir.write_file("music/Song.mp3", "song");
    dir.write_file("music/Album/Other.mp3", "other");
    record = record_of(ids, root(), {"Song.mp3", "Album\\Other.mp3"});
  }
  std::string root() const { return dir.path("music"); }

  // A sealed run of the record made by the storage primitives, with
  // `events` in its events file 0; its folder's name.
  std::string sealed_run(const std::vector<Event>& events) const {
    auto state = create_run(platform::real_file_system(), root(), record);
    EXPECT_TRUE(state.has_value()) << state.error().message;
    if (!state) return {};
    const std::string run = kMaintenanceFolder + "/" + std::string(*paths::path_file_name(state->run_dir));
    events_file(run, 0, events_text(events));
    return run;
  }
  // Writes events file `number` of the run folder `run` (relative).
  void events_file(const std::string& run, std::uint64_t number, const std::string& text) const {
    dir.write_file(run + "/events-" + fmt::format("{:08}", number) + ".jsonl", text);
  }

  platform::test_support::TempDir dir;
  IdentityReader ids{platform::real_file_system(), host_volumes()};
  Record record;
};

// The names of the journal's own files, each renamed into place from its
// temporary: the marker, seals, scope files and events files.
inline bool is_journal_file_name(std::string_view name) {
  return name == kMarkerName || name == kSealName || name == kScopeFileName ||
         (name.starts_with("events-") && name.ends_with(".jsonl"));
}

// The renames of a person's files among the calls of `log`.
inline std::size_t audio_renames(const std::vector<platform::test_support::Call>& log) {
  return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [](const platform::test_support::Call& call) {
    return call.op == platform::test_support::Op::kRenameAt && !is_journal_file_name(call.to);
  }));
}

// The whole content of a file ("" when it cannot be read).
inline std::string read_bytes(const std::string& path) {
  std::string bytes;
  if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.append(buffer, n);
    std::fclose(file);
  }
  return bytes;
}

// What a folder holds: every file below `root` by its path relative to it
// ("/"-joined) with its bytes; the maintenance folder and scope files (and
// a scope file's unfinished temporary) are left out, the temporary and undo
// names of a run are not.
inline std::map<std::string, std::string> files_below(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (name == kMaintenanceFolderName) {
      it.disable_recursion_pending();
      continue;
    }
    if (name == kScopeFileName || name == kScopeTemporaryName || !it->is_regular_file()) continue;
    files[fs::relative(it->path(), root).string()] = read_bytes(it->path().string());
  }
  return files;
}

// Everything below `root`, the journal and scope files included: each file
// by its path relative to `root` with its bytes, each folder with "/" after
// its path and no bytes.
inline std::map<std::string, std::string> everything_below(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = fs::relative(it->path(), root).string();
    if (it->is_directory()) {
      entries[name + "/"] = "";
    } else {
      entries[name] = read_bytes(it->path().string());
    }
  }
  return entries;
}

// A folder "music" for one reorder of four files, in this arranged order:
// two whose numbered names swap, one that keeps its name, one in a
// subfolder that gets its first number.
class ReorderFolder {
 public:
  ReorderFolder() {
    dir.make_dir("music/Album");
    for (const auto& [name, bytes] : kBefore) dir.write_file("music/" + name, bytes);
  }
  std::string root() const { return dir.path("music"); }
  // The arranged order of the files as kBefore names them; with `applied`,
  // of the same files once renamed (as kAfter names them), which keeps
  // every name.
  MaintenanceRequest request(bool applied = false) const {
    MaintenanceRequest request{root(), {}};
    const std::vector<std::string> before = {"000002_JVX_Song.mp3", "000001_JVX_Song.mp3", "000003_JVX_Keep.mp3",
                                             "Album/Track.mp3"};
    const std::vector<std::string> after = {"000001_JVX_Song.mp3", "000002_JVX_Song.mp3", "000003_JVX_Keep.mp3",
                                            "Album/000004_JVX_Track.mp3"};
    for (const std::string& name : applied ? after : before) request.track_paths.push_back(dir.path("music/" + name));
    return request;
  }
  std::map<std::string, std::string> files() const { return files_below(root()); }

  inline static const std::map<std::string, std::string> kBefore = {
      {"000001_JVX_Song.mp3", "first song"},
      {"000002_JVX_Song.mp3", "second song, longer"},
      {"000003_JVX_Keep.mp3", "kept"},
      {"Album/Track.mp3", "album track"}};
  inline static const std::map<std::string, std::string> kAfter = {
      {"000001_JVX_Song.mp3", "second song, longer"},
      {"000002_JVX_Song.mp3", "first song"},
      {"000003_JVX_Keep.mp3", "kept"},
      {"Album/000004_JVX_Track.mp3", "album track"}};

  platform::test_support::TempDir dir;
};

// The descriptors this process has open, to prove an operation closed all
// it opened.
inline std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// "phase completed/total file-name" of every progress event, in order.
inline std::vector<std::string> progress_lines(const vm::RecordingEventSink& sink) {
  std::vector<std::string> lines;
  for (const auto& event : sink.events()) {
    const vm::Json payload = vm::Json::parse(event.payload);
    const std::string path = payload["currentFile"].get<std::string>();
    lines.push_back(fmt::format("{} {}/{} {}", payload["phase"].get<std::string>(),
                                payload["completedFiles"].get<std::uint64_t>(),
                                payload["totalFiles"].get<std::uint64_t>(), path.substr(path.rfind('/') + 1)));
  }
  return lines;
}

// What an operation's calls did wrong, as readable lines (none when all is
// well): a file deleted or truncated; a journal file renamed before it was
// written and flushed; a rename of a person's file that no flushed Intent
// naming both its names announced; a Done before the renamed file was
// flushed (the rename itself flushes its folders); a step begun while
// another is unfinished. Calls after a crash point never reached the disk
// and are not looked at.
inline std::vector<std::string> operation_log_faults(const std::vector<platform::test_support::Call>& log) {
  using platform::test_support::Op;
  enum class Stage { kIdle, kIntentWritten, kIntentFlushed, kRenamed, kRenamedFlushed, kRenameFailed };
  std::vector<std::string> faults;
  Stage stage = Stage::kIdle;
  std::optional<Intent> intent;
  bool written_flushed = true;
  const auto last_name = [](std::string_view path) { return std::string(path.substr(path.find_last_of("\\/") + 1)); };
  for (const platform::test_support::Call& call : log) {
    if (call.injected && call.error == EIO) break;  // the crash: nothing later reached the disk
    if (!platform::test_support::is_mutating(call.op)) continue;
    const std::string at = fmt::format("call {} ({})", call.number, platform::test_support::describe(call));
    switch (call.op) {
      case Op::kRemoveFileAt:
      case Op::kRemoveDirectoryAt:
      case Op::kTruncate:
        faults.push_back(at + ": deletes or truncates");
        break;
      case Op::kWriteAll: {
        written_flushed = false;
        auto event = call.written.starts_with("{\"event\":") ? parse_event_line(call.written)
                                                                : vm::Result<Event>(vm::fail("no event"));
        if (event && std::holds_alternative<Intent>(*event)) {
          if (stage != Stage::kIdle) faults.push_back(at + ": Intent while a step is unfinished");
          intent = std::get<Intent>(*event);
          stage = Stage::kIntentWritten;
        } else if (event && std::holds_alternative<Done>(*event)) {
          if (stage != Stage::kRenamedFlushed) faults.push_back(at + ": Done before the renamed file was flushed");
          stage = Stage::kIdle;
        } else if (event && std::holds_alternative<Resolved>(*event)) {
          if (stage != Stage::kIdle && stage != Stage::kRenameFailed) faults.push_back(at + ": Resolved out of place");
          stage = Stage::kIdle;
        } else if (stage != Stage::kIdle) {
          faults.push_back(at + ": a write inside a rename step");
        }
        break;
      }
      case Op::kSync:
        written_flushed = true;
        if (stage == Stage::kIntentWritten) stage = Stage::kIntentFlushed;
        if (stage == Stage::kRenamed) stage = Stage::kRenamedFlushed;
        break;
      case Op::kRenameAt: {
        if (is_journal_file_name(call.to)) {
          if (call.name != call.to + ".tmp") faults.push_back(at + ": a journal file renamed from another name");
          if (!written_flushed) faults.push_back(at + ": a journal file renamed before its bytes were flushed");
          if (stage != Stage::kIdle) faults.push_back(at + ": a journal file renamed inside a rename step");
          break;
        }
        if (stage != Stage::kIntentFlushed || !intent || last_name(intent->from) != call.name ||
            last_name(intent->to) != call.to) {
          faults.push_back(at + ": a rename no flushed Intent announced");
        }
        stage = call.error == 0 ? Stage::kRenamed : Stage::kRenameFailed;
        break;
      }
      default:
        if (stage == Stage::kRenamed) faults.push_back(at + ": the renamed file was not flushed first");
        break;
    }
  }
  return faults;
}

}  // namespace vm::maintenance::test_support
