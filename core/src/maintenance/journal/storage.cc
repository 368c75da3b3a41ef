#include "maintenance/journal/storage.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>

#include "base/sha256.h"
#include "base/unicode.h"
#include "maintenance/errors.h"
#include "maintenance/folder_listing.h"
#include "maintenance/journal/record_validation.h"
#include "maintenance/plan_checks.h"
#include "paths/native_path.h"

namespace vm::maintenance {
namespace {

using platform::FileSystem;
using platform::FileType;
using platform::Handle;

vm::Error invalid_record() { return maintenance_error(Code::kInvalidRecord); }
vm::Error too_large() { return maintenance_error(Code::kJournalTooLarge); }

std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text)); }

// Reads an open file of at most `cap` bytes with exactly one link.
vm::Result<std::string> read_open_bounded(FileSystem& fs, const Handle& file, std::uint64_t cap) {
  auto info = fs.stat(file);
  if (!info) return vm::fail(maintenance_io_error(info.error()));
  // A second link would let the file change under a name no check sees.
  if (info->links != 1) return vm::fail(invalid_record());
  if (info->size > cap) return vm::fail(too_large());
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(info->size) + 1);
  std::size_t filled = 0;
  // At most cap + 1 bytes: one more than allowed proves the file grew.
  const std::uint64_t limit = cap + 1;
  while (filled < limit) {
    if (filled == bytes.size()) bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, bytes.size() * 2)));
    auto got = fs.read(file, std::as_writable_bytes(std::span(bytes.data() + filled, bytes.size() - filled)));
    if (!got) return vm::fail(maintenance_io_error(got.error()));
    if (*got == 0) break;
    filled += *got;
  }
  if (filled > cap) return vm::fail(too_large());
  bytes.resize(filled);
  return bytes;
}

// Writes `text` in full to a new file or the end of an open one, then
// flushes it.
vm::Result<void> write_and_flush(FileSystem& fs, const Handle& file, std::string_view text) {
  if (auto written = text.empty() ? vm::Result<void>() : fs.write_all(file, bytes_of(text)); !written) {
    return vm::fail(maintenance_write_error(fs, file, written.error(), text.size()));
  }
  if (auto synced = fs.sync(file); !synced) return vm::fail(maintenance_write_error(fs, file, synced.error()));
  return {};
}

// EINVAL from a rename without replacing between two plain names of one
// held folder: the file system cannot promise not to replace (FUSE drivers
// such as exfat-fuse and fusefat), so no rename of a run can be made there.
bool rename_refused(const vm::Error& error) { return error.os_code == EINVAL; }

// The run number of a 20-digit name, or nullopt for any other name;
// invalidRecord for 20 digits beyond 64 bits.
vm::Result<std::optional<std::uint64_t>> run_number(std::string_view name) {
  if (name.size() != 20 || name.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char digit : name) {
    const std::uint64_t d = static_cast<std::uint64_t>(digit - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return vm::fail(invalid_record());
    value = value * 10 + d;
  }
  return value;
}

}  // namespace

vm::Result<Handle> write_whole_file(FileSystem& fs, const paths::PinnedChain& folder, std::string_view temporary,
                                    std::string_view name, std::string_view text, bool complete_existing) {
  Handle file;
  if (complete_existing) {
    auto entry = fs.stat_at(folder.folder(), temporary);
    if (!entry) return vm::fail(maintenance_io_error(entry.error()));
    if (entry->type != FileType::kRegular) return vm::fail(invalid_record());
    auto opened = fs.open_file_at(folder.folder(), temporary, platform::Access::kReadWrite);
    if (!opened) return vm::fail(maintenance_io_error(opened.error()));
    auto begun = read_open_bounded(fs, *opened, text.size());
    if (!begun) return vm::fail(has_code(begun.error(), Code::kJournalTooLarge) ? invalid_record() : begun.error());
    if (!text.starts_with(*begun)) return vm::fail(invalid_record());
    text.remove_prefix(begun->size());
    file = std::move(*opened);
  } else {
    auto created = paths::create_new_target_file_at(fs, folder, temporary);
    if (!created) return vm::fail(created.error());
    file = std::move(*created);
  }
  VM_TRY_VOID(write_and_flush(fs, file, text));
  if (auto renamed = fs.rename_at(folder.folder(), temporary, folder.folder(), name); !renamed) {
    if (!rename_refused(renamed.error())) {
      return vm::fail(maintenance_write_error(fs, folder.folder(), renamed.error()));
    }
    // Nothing but this file has been written for the rename: taken away
    // again, it leaves the folder as it was.
    if (!complete_existing) (void)fs.remove_file_at(folder.folder(), temporary);
    return vm::fail(maintenance_error(Code::kRenameUnsupported));
  }
  return file;
}

JournalState journal_state_from_record(Record record) {
  JournalState state;
  state.entry_states.reserve(record.entries.size());
  for (const Entry& entry : record.entries) state.entry_states.push_back({entry.from, entry.fingerprint});
  state.record = std::move(record);
  return state;
}

vm::Result<std::optional<MaintenanceDir>> open_maintenance_dir(FileSystem& fs, std::string_view root,
                                                               bool create) {
  auto chain = paths::pin_directory_chain(fs, root);
  if (!chain) return vm::fail(chain.error());
  MaintenanceDir dir{paths::join_path(root, kMaintenanceFolderName), std::move(*chain)};

  auto found = fs.stat_at(dir.chain.folder(), kMaintenanceFolderName);
  if (!found) {
    if (found.error().os_code != ENOENT) return vm::fail(maintenance_io_error(found.error()));
    if (!create) return std::nullopt;
    VM_TRY_VOID(check_no_case_variant(fs, dir.path));
    if (auto made = fs.make_directory_at(dir.chain.folder(), kMaintenanceFolderName); !made) {
      return vm::fail(maintenance_write_error(fs, dir.chain.folder(), made.error()));
    }
  } else if (found->type != FileType::kDirectory) {
    return vm::fail(invalid_record());
  }
  const bool made = !found;
  if (auto held = paths::extend_chain(fs, dir.chain, kMaintenanceFolderName); !held) {
    return vm::fail(held.error());
  }

  auto marker = fs.stat_at(dir.chain.folder(), kMarkerName);
  if (!marker) {
    if (marker.error().os_code != ENOENT) return vm::fail(maintenance_io_error(marker.error()));
    // A creation that stopped before the marker bore its name left the
    // folder empty or holding only the unfinished temporary marker: that is
    // no journal yet, and the next creation completes it.
    std::set<std::string> names;
    VM_TRY_VOID(for_each_name(fs, dir.chain.folder(), [&](const std::string& name) { names.insert(name); }));
    const bool begun = names.contains(std::string(kMarkerTemporaryName));
    if (names.size() > (begun ? 1u : 0u)) return vm::fail(invalid_record());
    if (!create) return std::nullopt;
    auto written = write_whole_file(fs, dir.chain, kMarkerTemporaryName, kMarkerName, kMarkerText, begun);
    if (!written) {
      // A drive that cannot rename keeps no maintenance folder of a journal
      // that never began: the folder of a parent's run would refuse it.
      if (made && has_code(written.error(), Code::kRenameUnsupported)) {
        (void)fs.remove_directory_at(dir.chain.handles()[dir.chain.handles().size() - 2], kMaintenanceFolderName);
      }
      return vm::fail(written.error());
    }
  }
  auto text = read_bounded_file_at(fs, dir.chain, kMarkerName, kMaxMarkerBytes);
  if (!text) return vm::fail(text.error());
  if (*text != kMarkerText) return vm::fail(invalid_record());
  return dir;
}

vm::Result<std::vector<RunFolder>> list_runs(FileSystem& fs, const MaintenanceDir& dir) {
  std::vector<RunFolder> runs;
  VM_TRY_VOID(for_each_name(fs, dir.chain.folder(), [&](const std::string& name) -> vm::Result<void> {
    if (!vm::is_valid_utf8(name)) return vm::fail(invalid_record());
    if (name == kMarkerName) return {};
    auto number = run_number(name);
    if (!number) return vm::fail(number.error());
    if (!*number) return vm::fail(invalid_record());
    std::string path = paths::join_path(dir.path, name);
    if (auto folder = paths::require_folder(fs, path); !folder) return vm::fail(folder.error());
    runs.push_back({**number, name, std::move(path)});
    if (runs.size() > kMaxRuns) return vm::fail(too_large());
    return {};
  }));
  std::sort(runs.begin(), runs.end(), [](const RunFolder& a, const RunFolder& b) { return a.number < b.number; });
  return runs;
}

vm::Result<JournalState> create_run(FileSystem& fs, std::string_view root, Record record) {
  auto opened = open_maintenance_dir(fs, root, /*create=*/true);
  if (!opened) return vm::fail(opened.error());
  MaintenanceDir dir = std::move(**opened);
  auto runs = list_runs(fs, dir);
  if (!runs) return vm::fail(runs.error());
  if (runs->size() >= kMaxRuns) return vm::fail(too_large());
  // A run named with the largest number has no successor; nothing may be
  // created then, rather than wrapping round to a taken or lower number.
  if (!runs->empty() && runs->back().number == std::numeric_limits<std::uint64_t>::max()) {
    return vm::fail(too_large());
  }
  const std::uint64_t number = runs->empty() ? 1 : runs->back().number + 1;
  const std::string name = fmt::format("{:020}", number);
  if (auto made = fs.make_directory_at(dir.chain.folder(), name); !made) {
    return vm::fail(maintenance_write_error(fs, dir.chain.folder(), made.error()));
  }
  const std::string run_dir = paths::join_path(dir.path, name);
  paths::PinnedChain& run = dir.chain;
  if (auto held = paths::extend_chain(fs, run, name); !held) return vm::fail(held.error());

  const std::string json = record_to_json(record);
  if (json.size() > kMaxWrittenRecordBytes) return vm::fail(too_large());
  // record.json stays open until the seal is in place, as the seal is made
  // of exactly the bytes written here.
  auto record_file = paths::create_new_target_file_at(fs, run, kRecordName);
  if (!record_file) return vm::fail(record_file.error());
  VM_TRY_VOID(write_and_flush(fs, *record_file, json));
  // The run counts from the moment "ready" exists, so "ready" must never
  // exist torn: it is written whole under a temporary name and renamed.
  // That rename is the run's first: where the drive refuses it, the run
  // folder and its record go again and the journal is as it was.
  auto sealed = write_whole_file(fs, run, kSealTemporaryName, kSealName, sha256_hex(json) + "\n",
                                 /*complete_existing=*/false);
  if (!sealed) {
    if (has_code(sealed.error(), Code::kRenameUnsupported)) {
      record_file->reset();
      (void)fs.remove_file_at(run.folder(), kRecordName);
      (void)fs.remove_directory_at(run.handles()[run.handles().size() - 2], name);
    }
    return vm::fail(sealed.error());
  }

  JournalState state = journal_state_from_record(std::move(record));
  state.run_dir = run_dir;
  state.journal_bytes = json.size();
  return state;
}

vm::Result<EventsFile> open_events_file(FileSystem& fs, const JournalState& state) {
  if (state.events_files >= kMaxEventsFiles || state.journal_bytes >= kMaxJournalBytes) {
    return vm::fail(too_large());
  }
  auto run = paths::pin_directory_chain(fs, state.run_dir);
  if (!run) return vm::fail(run.error());
  const std::string name = events_file_name(state.events_files);
  const std::string temporary = name + std::string(kTemporarySuffix);
  auto begun = fs.stat_at(run->folder(), temporary);
  if (!begun && begun.error().os_code != ENOENT) return vm::fail(maintenance_io_error(begun.error()));
  // Created empty under its temporary name and renamed into place, so that a
  // drive that cannot rename is found before the first event is written.
  auto file = write_whole_file(fs, *run, temporary, name, "", begun.has_value());
  if (!file) return vm::fail(file.error());
  return EventsFile{std::move(*file), paths::join_path(state.run_dir, name), state.journal_bytes, std::nullopt};
}

std::string events_file_name(std::uint64_t number) { return fmt::format("events-{:08}.jsonl", number); }

vm::Result<void> append_event(FileSystem& fs, EventsFile& file, const Event& event) {
  if (file.failed) return vm::fail(*file.failed);
  const std::string line = event_to_json(event) + "\n";
  if (file.journal_bytes > kMaxJournalBytes || line.size() > kMaxJournalBytes - file.journal_bytes) {
    return vm::fail(too_large());
  }
  if (auto written = write_and_flush(fs, file.handle, line); !written) {
    file.failed = written.error();
    return written;
  }
  file.journal_bytes += line.size();
  return {};
}

vm::Result<std::string> read_bounded_file(FileSystem& fs, std::string_view path, std::uint64_t cap) {
  if (auto checked = paths::check_no_links(fs, path); !checked) return vm::fail(checked.error());
  auto file = paths::open_regular_file_read(fs, path);
  if (!file) return vm::fail(file.error());
  return read_open_bounded(fs, *file, cap);
}

vm::Result<std::string> read_bounded_file_at(FileSystem& fs, const paths::PinnedChain& folder,
                                             std::string_view name, std::uint64_t cap) {
  auto file = paths::open_regular_file_at(fs, folder, name, /*share_write=*/false);
  if (!file) return vm::fail(file.error());
  return read_open_bounded(fs, *file, cap);
}

}  // namespace vm::maintenance
