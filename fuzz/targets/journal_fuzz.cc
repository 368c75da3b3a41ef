// The journal loader, load_journal, over a maintenance folder laid out from
// the input in a scratch folder that is the maintained folder (the root).
//
// Input: sections (fuzz_support.h split_sections), each one file whose name
// is relative to ".usb-velmarine-maintenance": "format", or a run folder and
// a file in it ("00000000000000000001/record.json", ".../ready",
// ".../events-00000000.jsonl", or any other name). Folders are made as the
// names need them. Two defaults keep the fuzzer past the seals: a "format"
// that is neither a file nor a folder of the input is written with the
// marker's 44 bytes, and a run folder with a "record.json" but no "ready"
// gets the right seal. A file whose bytes are exactly "(none)" is not
// written, nor its default. Names that cannot be one file or one file in
// one folder, and repeats, are skipped. No section at all: no maintenance
// folder.
//
// The root is the mount point of a scratch exFAT volume (ScratchVolumes), so
// its stored identity is {kScratchSerial, digest of ""} on every machine and
// seeds can name it.
//
// Properties: the load refuses with the loader's own codes or texts, or
// gives nothing only when no run is sealed; it changes nothing on disk; an
// accepted journal is the newest sealed run, its record is the one its
// record.json holds and passes validation, its byte count, events-file count,
// digest and revision are those of its files, its flags and pending intent
// agree with one another, every entry stands at one of its four names, and
// replaying the complete lines of its events files in order once more gives
// the same state.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/sha256.h"
#include "fuzz_support.h"
#include "maintenance/journal/loading.h"
#include "maintenance/journal/record_validation.h"
#include "maintenance/stored_identity.h"
#include "paths/path_messages.h"
#include "platform/testing/temp_dir.h"

namespace {

using vm::fuzz::require;
using namespace vm::maintenance;

constexpr std::string_view kNotWritten = "(none)";
constexpr std::size_t kMaxSections = 64;
constexpr std::size_t kMaxNameBytes = 64;

// The maintenance folder as the input lays it out: files of the folder
// itself, and the files of each run folder.
struct Layout {
  std::map<std::string, std::string> top;
  std::map<std::string, std::map<std::string, std::string>> folders;
};

bool usable_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= kMaxNameBytes &&
         name.find('\0') == std::string_view::npos && name.find('/') == std::string_view::npos;
}

Layout layout_of(std::string_view input) {
  Layout layout;
  std::vector<vm::fuzz::Section> sections = vm::fuzz::split_sections(input);
  if (sections.size() > kMaxSections) sections.resize(kMaxSections);
  for (vm::fuzz::Section& section : sections) {
    const std::size_t slash = section.name.find('/');
    if (slash == std::string::npos) {
      if (usable_name(section.name) && !layout.folders.contains(section.name)) {
        layout.top.emplace(section.name, std::move(section.bytes));
      }
      continue;
    }
    const std::string folder = section.name.substr(0, slash);
    const std::string file = section.name.substr(slash + 1);
    if (usable_name(folder) && usable_name(file) && !layout.top.contains(folder)) {
      layout.folders[folder].emplace(file, std::move(section.bytes));
    }
  }
  if (!sections.empty()) {
    if (!layout.folders.contains(std::string(kMarkerName))) layout.top.emplace(kMarkerName, kMarkerText);
    for (auto& [name, files] : layout.folders) {
      const auto record = files.find(std::string(kRecordName));
      if (record != files.end()) files.emplace(kSealName, vm::sha256_hex(record->second) + "\n");
    }
  }
  return layout;
}

// Writes the layout into `maintenance` (relative to the scratch folder).
void write_layout(const platform::test_support::TempDir& dir, const std::string& maintenance, const Layout& layout) {
  dir.make_dir(maintenance);
  for (const auto& [name, bytes] : layout.top) {
    if (bytes != kNotWritten) dir.write_file(maintenance + "/" + name, bytes);
  }
  for (const auto& [folder, files] : layout.folders) {
    dir.make_dir(maintenance + "/" + folder);
    for (const auto& [name, bytes] : files) {
      if (bytes != kNotWritten) dir.write_file(maintenance + "/" + folder + "/" + name, bytes);
    }
  }
  vm::fuzz::require_fixture_ok();
}

bool is_run_name(std::string_view name) {
  return name.size() == 20 && name.find_first_not_of("0123456789") == std::string_view::npos;
}

bool written(const std::map<std::string, std::string>& files, std::string_view name) {
  const auto it = files.find(std::string(name));
  return it != files.end() && it->second != kNotWritten;
}

// The events files of a run in the order of their numbers, when the names
// are those the loader accepts.
std::vector<const std::string*> events_files_of(const std::map<std::string, std::string>& files) {
  std::vector<const std::string*> events;
  for (const auto& [name, bytes] : files) {
    if (name.starts_with("events-") && name.ends_with(".jsonl") && bytes != kNotWritten) events.push_back(&bytes);
  }
  return events;  // the map orders the equal-length names by their digits
}

void check_loaded(const JournalState& state, const std::string& root, const Layout& layout) {
  // The newest run folder with a seal is the one loaded.
  std::string newest;
  for (const auto& [name, files] : layout.folders) {
    if (is_run_name(name) && written(files, kSealName)) newest = std::max(newest, name);
  }
  require(!newest.empty(), "a loaded journal has a sealed run");
  require(state.run_dir == root + "/" + std::string(vm::maintenance::kMaintenanceFolderName) + "/" + newest,
          "the newest sealed run is loaded", state.run_dir);
  const std::map<std::string, std::string>& files = layout.folders.at(newest);

  const std::string& record_bytes = files.at(std::string(kRecordName));
  auto record = record_from_json(record_bytes);
  require(record.has_value() && *record == state.record, "the state holds the run's record");
  require(validate_record(state.record).has_value(), "a loaded record passes validation");
  require(state.record.root_identity == vm::fuzz::scratch_root_identity(), "the record names the root");

  const std::vector<const std::string*> events = events_files_of(files);
  std::string journal = record_bytes;
  for (const std::string* file : events) journal += *file;
  require(state.events_files == events.size(), "events_files counts the run's events files");
  require(state.journal_bytes == journal.size(), "journal_bytes counts record.json and every events file");
  require(state.digest == vm::sha256_hex(journal), "the digest covers record.json and every events file");
  require(journal_revision(state) == newest + ":" + state.digest, "the revision names the run and its digest");

  require(state.entry_states.size() == state.record.entries.size(), "one entry state per entry");
  for (std::size_t i = 0; i < state.entry_states.size(); ++i) {
    const Entry& e = state.record.entries[i];
    const std::string& at = state.entry_states[i].current;
    require(at == e.from || at == e.to || at == e.temporary || at == e.undo,
            "every entry stands at one of its four names", at);
  }
  require(!(state.is_complete && state.is_restoring), "a run is never complete and restoring at once");
  require(!state.is_restored || (state.is_restoring && !state.pending_intent),
          "a restored run was restoring and has no pending rename");
  require(!state.is_complete || !state.pending_intent, "a complete run has no pending rename");
  require(!state.pending_intent || state.pending_intent->index < state.record.entries.size(),
          "a pending rename names an entry");

  // The complete lines once more, through the same replay.
  JournalState again = journal_state_from_record(state.record);
  for (const std::string* file : events) {
    std::size_t start = 0;
    for (std::size_t end; (end = file->find('\n', start)) != std::string::npos; start = end + 1) {
      auto event = parse_event_line(std::string_view(*file).substr(start, end + 1 - start));
      require(event.has_value() && replay_event(again, *event).has_value(), "every complete line replays");
    }
  }
  require(again.entry_states == state.entry_states && again.pending_intent == state.pending_intent &&
              again.is_complete == state.is_complete && again.is_restoring == state.is_restoring &&
              again.is_restored == state.is_restored,
          "the events replay to the loaded state");
}

// What the folder holds, for the check that loading only reads.
std::string snapshot(const platform::test_support::TempDir& dir, const std::string& maintenance,
                     const Layout& layout) {
  std::string out;
  for (const std::string& name : dir.list(maintenance)) out += name + "\n";
  for (const auto& [folder, files] : layout.folders) {
    for (const std::string& name : dir.list(maintenance + "/" + folder)) {
      out += folder + "/" + name + "=" + dir.read_file(maintenance + "/" + folder + "/" + name) + "\n";
    }
  }
  for (const auto& [name, bytes] : layout.top) {
    if (bytes != kNotWritten) out += name + "=" + dir.read_file(maintenance + "/" + name) + "\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Layout layout = layout_of(vm::fuzz::text_of(data, size));
  platform::test_support::TempDir dir;
  const std::string maintenance(kMaintenanceFolderName);
  const bool has_folder = !layout.top.empty() || !layout.folders.empty();
  if (has_folder) write_layout(dir, maintenance, layout);
  const std::string before = has_folder ? snapshot(dir, maintenance, layout) : "";

  vm::fuzz::ScratchVolumes volumes(dir.path());
  IdentityReader ids(platform::real_file_system(), volumes);
  auto loaded = load_journal(ids, dir.path());

  require((has_folder ? snapshot(dir, maintenance, layout) : "") == before, "loading changes nothing on disk");
  if (!loaded) {
    vm::fuzz::require_refusal_among(
        loaded.error(),
        {"maintenance:invalidRecord", "maintenance:journalTooLarge", "maintenance:changed",
         "maintenance:invalidPath", "maintenance:nameTooLong"},
        {vm::fuzz::lead_of(vm::paths::kNotFolder), vm::fuzz::lead_of(vm::paths::kNotRegular),
         vm::fuzz::lead_of(vm::paths::kCannotRead)});
    return 0;
  }
  if (!*loaded) {
    for (const auto& [name, files] : layout.folders) {
      require(!is_run_name(name) || !written(files, kSealName), "no journal only when no run is sealed");
    }
    return 0;
  }
  check_loaded(**loaded, dir.path(), layout);
  return 0;
}
