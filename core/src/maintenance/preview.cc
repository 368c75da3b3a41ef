/*
 * Turns the chosen tracks into a checked rename plan and into the lists shown for it.
 * preview_rename_plan checks the root and the newest run's journal, then fingerprints each track
 * in request order and forms its names, and finally checks the record as a whole. The journal also
 * supplies the base names of files that run already numbered, so they are not treated as new.
 * build_preview and maintenance_preview_to_json then only reshape a finished plan for display. The
 * token counter is the one state kept between calls.
 */
#include "maintenance/preview.h"

#include <fmt/format.h>

#include <atomic>
#include <limits>
#include <unordered_map>
#include <utility>

#include "base/unicode.h"
#include "base/uint128.h"
#include "maintenance/errors.h"
#include "maintenance/file_identity.h"
#include "maintenance/journal/events.h"
#include "maintenance/journal/loading.h"
#include "maintenance/journal/record_validation.h"
#include "maintenance/naming.h"
#include "maintenance/plan_checks.h"
#include "maintenance/progress.h"
#include "maintenance/record_paths.h"
#include "maintenance/scope/scope.h"
#include "paths/name_rules.h"
#include "paths/native_path.h"
#include "paths/path_rules.h"
#include "paths/quoted_path.h"

namespace vm::maintenance {
namespace {

// Counts record tokens, apart from the copy manifest's name counter.
std::atomic<std::uint64_t> record_token_counter{0};

// What the newest run knows of a file at one relative path.
struct RecordedBase {
  // The name that numbering starts from, carried over from one run's record to the next plan.
  std::string base;
  Fingerprint fingerprint;
};

// The newest run's files by where they are now.
std::unordered_map<std::string, RecordedBase> recorded_bases(const JournalState& state) {
  // entry_states[i] describes record.entries[i], so the two lists must run in step. The key is the
  // exact stored path, with no case folding.
  std::unordered_map<std::string, RecordedBase> table;
  table.reserve(state.entry_states.size());
  for (std::size_t i = 0; i < state.entry_states.size(); ++i) {
    table.insert_or_assign(state.entry_states[i].current,
                           RecordedBase{state.record.entries[i].base, state.entry_states[i].fingerprint});
  }
  return table;
}

// The full path of a stored relative path of a checked plan.
std::string full_path(std::string_view root, std::string_view relative) {
  // Callers get the stored relative text if the join fails, as build_preview has no way to report
  // an error.
  return join_record_path(root, relative).value_or(std::string(relative));
}

}  // namespace

// A restored run is settled whatever its other flags say. Otherwise a run needs recovery if it did
// not complete, if a restore was begun, or if an announced rename has no known outcome.
bool needs_recovery(const JournalState& state) {
  return !state.is_restored && (!state.is_complete || state.is_restoring || state.pending_intent.has_value());
}

// The token joins clock, process id and counter in hexadecimal: process 31 making its first token
// gives "{time}-1f-0". The counter keeps two tokens apart when the clock reads the same twice;
// relaxed order is enough because only the uniqueness of the number matters.
vm::Result<std::string> make_record_token(platform::Clock& clock) {
  auto now = clock.unix_time_ns();
  if (!now) return vm::fail(maintenance_io_error(now.error()));
  const std::uint64_t counter = record_token_counter.fetch_add(1, std::memory_order_relaxed);
  return fmt::format("{}-{:x}-{:x}", vm::to_hex_string(*now), platform::current_process_id(), counter);
}

// Refuses a plan whose journal could outgrow its limits, before the run starts. The total is an
// estimate: a record of 100,000 bytes counts as 12 * 100,000 + 1,048,576 = 2,248,576 bytes, which
// must stay below kMaxJournalBytes. After that, the longest Intent line of each renamed entry is
// measured.
vm::Result<void> check_journal_bounds(const Record& record) {
  constexpr std::uint64_t kRecordShare = 12;
  constexpr std::uint64_t kEventsReserve = 1'048'576;
  const std::uint64_t record_bytes = record_to_json(record).size();
  if (kRecordShare * record_bytes + kEventsReserve >= kMaxJournalBytes) {
    return vm::fail(maintenance_error(Code::kJournalTooLarge));
  }
  for (std::size_t i = 0; i < record.entries.size(); ++i) {
    const Entry& entry = record.entries[i];
    // An entry that keeps its name is never renamed, so it writes no Intent.
    if (entry.from == entry.to) continue;
    // Sizes are taken after JSON quoting, because escapes lengthen the text: each "\" in a stored
    // path takes two bytes.
    const std::size_t from = vm::json_quote(entry.from).size();
    const std::size_t to = vm::json_quote(entry.to).size();
    const std::size_t temporary = vm::json_quote(entry.temporary).size();
    const std::size_t undo = vm::json_quote(entry.undo).size();
    // The moves a run of this entry can announce: apply from -> temporary
    // -> to, restore (to or temporary) -> undo -> from.
    const std::pair<const std::string*, const std::string*> moves[] = {
        {&entry.from, &entry.temporary}, {&entry.temporary, &entry.to}, {&entry.to, &entry.undo},
        {&entry.temporary, &entry.undo}, {&entry.undo, &entry.from}};
    // Must keep the order of `moves`, since the index of the widest sum picks the pair to write.
    const std::size_t widths[] = {from + temporary, temporary + to, to + undo, temporary + undo, undo + from};
    std::size_t widest = 0;
    for (std::size_t m = 1; m < std::size(widths); ++m) {
      if (widths[m] > widths[widest]) widest = m;
    }
    Fingerprint fingerprint = entry.fingerprint;
    // A rename on a FAT-family volume gives a new index: count the widest.
    fingerprint.identity = {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()};
    // Writing out the real event measures the field names, the index and the fingerprint along
    // with the two paths.
    const std::string line =
        event_to_json(Intent{i, *moves[widest].first, *moves[widest].second, std::move(fingerprint)});
    if (line.size() + 1 > kMaxEventLineBytes) return vm::fail(maintenance_error(Code::kJournalTooLarge));
  }
  return {};
}

// The first failure ends the preview, so one refused track means no plan at all. The position of a
// track in the request decides its number.
vm::Result<MaintenancePlan> preview_rename_plan(IdentityReader& ids, platform::Clock& clock,
                                                const MaintenanceRequest& request, const vm::CancelFlag& cancel,
                                                vm::EventSink& events) {
  platform::FileSystem& fs = ids.fs();
  VM_TRY_VOID(check_maintenance_cancelled(cancel));
  const std::size_t total = request.track_paths.size();
  // Comes before any disk access, so an empty or oversized request costs nothing.
  if (total == 0 || total > kMaxEntries) return vm::fail(maintenance_error(Code::kTrackLimit));
  auto root = paths::require_folder(fs, request.source_root);
  if (!root) return vm::fail(root.error());
  // Held until the plan is made, so the folder checked is the one planned.
  auto held_root = paths::pin_directory_chain(fs, *root);
  if (!held_root) return vm::fail(held_root.error());
  // Asked with no entries first, so that a refusal of the folder itself comes before the tracks
  // are read; the finished entries are checked again below.
  VM_TRY_VOID(check_scope(ids, *root, {}));
  auto journal = load_journal(ids, *root);
  if (!journal) return vm::fail(journal.error());
  // The table built next trusts the journal's current paths, so the last run must be settled
  // first.
  if (*journal && needs_recovery(**journal)) return vm::fail(maintenance_error(Code::kRecoveryRequired));
  const std::unordered_map<std::string, RecordedBase> recorded =
      *journal ? recorded_bases(**journal) : std::unordered_map<std::string, RecordedBase>();
  auto token = make_record_token(clock);
  if (!token) return vm::fail(token.error());

  MaintenancePlan plan;
  plan.root_path = *root;
  // Has to match prefixed_name below: later readers of the record take the naming scheme from this
  // number.
  plan.record.format = 3;
  plan.record.token = std::move(*token);
  plan.record.entries.reserve(total);
  // The tracks met so far, by folded relative path and by identity, each
  // with its path, so that a refusal names both tracks that clash.
  std::unordered_map<std::string, std::string> seen_paths;
  // Catches what the path table cannot: two different paths that lead to one file, such as hard
  // links.
  std::unordered_map<Identity, std::string, IdentityHash> seen_files;
  const auto clash = [](const std::string& first, const std::string& second) {
    return vm::fail(
        maintenance_error(Code::kDuplicate, paths::quoted_path(first) + "\n" + paths::quoted_path(second)));
  };
  for (std::size_t i = 0; i < total; ++i) {
    VM_TRY_VOID(check_maintenance_cancelled(cancel));
    auto canonical = paths::check_no_links(fs, request.track_paths[i]);
    if (!canonical) return vm::fail(canonical.error());
    auto relative = relative_track_path(*root, *canonical);
    if (!relative) return vm::fail(relative.error());
    if (!paths::is_audio_extension(*canonical)) return vm::fail(maintenance_error(Code::kNotAudio));
    auto name = file_name_text(*relative);
    if (!name) return vm::fail(name.error());
    // macOS leaves "._" side files beside the real ones on FAT volumes; "._Song.mp3" has an audio
    // extension but holds no audio.
    if (name->starts_with("._")) return vm::fail(maintenance_error(Code::kNotAudio));
    // try_emplace leaves the first path in place when the key exists, so `seen` still names the
    // earlier track. The key is folded: "A.mp3" and "a.mp3" are refused together even where the
    // disk keeps them apart.
    if (auto [seen, fresh] = seen_paths.try_emplace(vm::unicode_lower(*relative), *canonical); !fresh) {
      return clash(seen->second, *canonical);
    }
    const std::optional<std::string_view> parent = paths::parent_path(*canonical);
    if (!parent) return vm::fail(maintenance_error(Code::kInvalidPath));
    // The track's folder is held while the file is read, so the file that
    // is fingerprinted is the one in the folder that was checked.
    auto held_folder = paths::pin_directory_chain(fs, *parent);
    if (!held_folder) return vm::fail(held_folder.error());
    auto file = paths::open_regular_file(fs, *canonical, /*share_write=*/false);
    if (!file) return vm::fail(file.error());
    auto fingerprint = file_fingerprint(ids, *file, cancel);
    if (!fingerprint) return vm::fail(fingerprint.error());
    if (auto [seen, fresh] = seen_files.try_emplace(fingerprint->identity, *canonical); !fresh) {
      return clash(seen->second, *canonical);
    }

    // The stored folder part of the relative path ("" directly in the root).
    const std::string folder(relative->substr(0, relative->size() - name->size()));
    // The recorded base is used only if both path and fingerprint match. Suppose the last run
    // turned "Song.mp3" into "000003_JVX_Song.mp3": an untouched file gets the base "Song.mp3"
    // back, while another file put at that path is taken by its present name.
    const auto known = recorded.find(*relative);
    const std::string base =
        known != recorded.end() && known->second.fingerprint == *fingerprint ? known->second.base : std::string(*name);
    auto new_name = prefixed_name(base, i);
    if (!new_name) return vm::fail(new_name.error());
    Entry entry;
    // `relative` can be given away here because `folder`, `base` and the new name are strings of
    // their own.
    entry.from = std::move(*relative);
    // The three names stay in the track's own folder, so a run never moves a file between folders.
    // For i = 0 in Album, `to` starts with "Album\000001_JVX_" while the temporary name ends in
    // "-00000.tmp".
    entry.to = folder + *new_name;
    entry.temporary = folder + temporary_name(plan.record.token, i);
    entry.undo = folder + undo_name(plan.record.token, i);
    entry.base = base;
    entry.fingerprint = std::move(*fingerprint);
    if (!vm::is_valid_utf8(entry.to) || !vm::is_valid_utf8(entry.temporary) || !vm::is_valid_utf8(entry.undo)) {
      return vm::fail(maintenance_error(Code::kInvalidPath));
    }
    plan.record.entries.push_back(std::move(entry));
    // Sent after the track is done, so the count runs from 1 to `total`.
    emit_maintenance_progress(events, kPhaseVerifying, i + 1, total, *canonical);
  }

  auto root_identity = folder_identity(ids, *root);
  if (!root_identity) return vm::fail(root_identity.error());
  plan.record.root_identity = *root_identity;
  // The record is complete only now that the root identity is set. The collision check lists
  // folders from these names, so it follows the validation of the record.
  VM_TRY_VOID(validate_record(plan.record));
  VM_TRY_VOID(check_scope(ids, *root, plan.record.entries));
  VM_TRY_VOID(check_journal_bounds(plan.record));
  VM_TRY_VOID(check_plan_collisions(fs, *root, plan.record.entries));
  VM_TRY_VOID(check_maintenance_cancelled(cancel));
  // Ties the plan to the journal state its base names came from; without a journal the field keeps
  // its initial value.
  if (*journal) plan.preview_revision = journal_revision(**journal);
  return plan;
}

// Lists the entries in plan order, including those that keep their name; only real renames add to
// changed_files. `token` is not filled in here, and the record's token is not copied into it.
MaintenancePreview build_preview(const MaintenancePlan& plan) {
  MaintenancePreview preview;
  preview.source_root = paths::display_path(plan.root_path);
  preview.entries.reserve(plan.record.entries.size());
  for (const Entry& entry : plan.record.entries) {
    if (entry.to != entry.from) ++preview.changed_files;
    preview.entries.push_back({paths::display_path(full_path(plan.root_path, entry.from)),
                               paths::display_path(full_path(plan.root_path, entry.to))});
  }
  return preview;
}

// The paths written are display texts, not the stored relative paths of the record. `token` goes
// out as it stands, so it must be set beforehand if the reader needs it.
vm::Json maintenance_preview_to_json(const MaintenancePreview& preview) {
  vm::Json entries = vm::Json::array();
  for (const PreviewEntry& entry : preview.entries) {
    vm::Json item = vm::Json::object();
    item["fromPath"] = entry.from_path;
    item["toPath"] = entry.to_path;
    entries.push_back(std::move(item));
  }
  vm::Json json = vm::Json::object();
  json["token"] = preview.token;
  json["sourceRoot"] = preview.source_root;
  json["changedFiles"] = preview.changed_files;
  json["entries"] = std::move(entries);
  return json;
}

}  // namespace vm::maintenance
