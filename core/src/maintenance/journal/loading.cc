/*
 * Finds the newest sealed run under a root, checks its record against the seal and the root, and
 * replays its events files into a JournalState. Control runs from load_journal through
 * replay_events_files and replay_lines to replay_event, which moves entries between their recorded
 * names. Two things are shared along the way: the state, whose byte count limits what may still be
 * read, and one running SHA-256 over the record and then the events files in number order. After a
 * load, resolve_pending_intent settles a rename that was announced but not concluded, and
 * journal_revision names what was loaded.
 */
#include "maintenance/journal/loading.h"

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/unicode.h"
#include "maintenance/errors.h"
#include "maintenance/file_identity.h"
#include "maintenance/folder_listing.h"
#include "maintenance/journal/record_validation.h"
#include "maintenance/record_paths.h"
#include "paths/native_path.h"

namespace vm::maintenance {
namespace {

using platform::FileSystem;

vm::Error invalid_record() { return maintenance_error(Code::kInvalidRecord); }

// The number of an events file's name ("events-" + 8 digits + ".jsonl"),
// or nullopt for any other name.
std::optional<std::uint64_t> events_file_number(std::string_view name) {
  constexpr std::string_view kPrefix = "events-";
  constexpr std::string_view kSuffix = ".jsonl";
  // The exact length, 7 + 8 + 6 = 21 characters, is tested first, so prefix and suffix cannot
  // overlap and the eight characters between them exist.
  if (name.size() != kPrefix.size() + 8 + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  const std::string_view digits = name.substr(kPrefix.size(), 8);
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  // Digits only by now, so the subtraction stays within 0 to 9, and eight of them reach at most
  // 99,999,999. "events-00000012.jsonl" gives 12.
  for (char digit : digits) value = value * 10 + static_cast<std::uint64_t>(digit - '0');
  return value;
}

// Keeps the number beside the name as listed: the number orders the files, the name opens them.
struct EventsFileName {
  std::uint64_t number;
  std::string name;
};

// Replays the complete lines of one events file.
vm::Result<void> replay_lines(JournalState& state, std::string_view bytes) {
  // Ends only by a return: at the tail without a line feed, or at the first refused line. A file
  // that ends in a line feed leaves an empty tail and passes too.
  for (std::size_t start = 0;;) {
    const std::size_t end = bytes.find('\n', start);
    // What follows the last line feed is a line the program was writing
    // when it stopped; it is no event.
    if (end == std::string_view::npos) return {};
    // The line keeps its line feed, which counts towards the limit: in "ab\ncd\n" the first line
    // starts at 0, ends at 2 and is 3 bytes long.
    const std::string_view line = bytes.substr(start, end + 1 - start);
    // Tested before parsing, so the parser is not handed a longer line.
    if (line.size() > kMaxEventLineBytes) return vm::fail(invalid_record());
    auto event = parse_event_line(line);
    if (!event) return vm::fail(invalid_record());
    VM_TRY_VOID(replay_event(state, *event));
    start = end + 1;
  }
}

// Equality for a file that may have been renamed on a FAT-family volume, where the index can
// change but volume, size and digest must not.
bool same_but_index(const Fingerprint& a, const Fingerprint& b) {
  return a.size == b.size && a.sha256 == b.sha256 && a.identity.volume == b.identity.volume;
}

// The checks a Done and a Resolved share: the pending intent they settle.
vm::Result<Intent> settle(JournalState& state, std::uint64_t index, const Fingerprint& fingerprint) {
  if (!state.pending_intent) return vm::fail(invalid_record());
  Intent pending = std::move(*state.pending_intent);
  // Cleared before the checks, so after a refusal the intent is gone and the state must be
  // dropped. On success the caller gets the intent by value and reads its names from there.
  state.pending_intent.reset();
  if (index != pending.index || !is_lower_hex_digest(fingerprint.sha256) ||
      !same_but_index(fingerprint, pending.fingerprint)) {
    return vm::fail(invalid_record());
  }
  return pending;
}

// The member pointer picks the name to compare, &Entry::to for a finished apply and &Entry::from
// for a finished restore. Without entries the answer is true.
bool all_entries_at(const JournalState& state, std::string Entry::*where) {
  for (std::size_t i = 0; i < state.entry_states.size(); ++i) {
    if (state.entry_states[i].current != state.record.entries[i].*where) return false;
  }
  return true;
}

}  // namespace

vm::Result<std::optional<JournalState>> load_journal(IdentityReader& ids, std::string_view root) {
  FileSystem& fs = ids.fs();
  auto opened = open_maintenance_dir(fs, root, /*create=*/false);
  if (!opened) return vm::fail(opened.error());
  if (!*opened) return std::nullopt;
  // A reference into `opened`, which therefore has to live until the load ends: it holds the
  // folders open.
  MaintenanceDir& dir = **opened;
  auto runs = list_runs(fs, dir);
  if (!runs) return vm::fail(runs.error());

  // The newest run with a seal; every run's "ready" is asked for, so that a
  // failing query anywhere stops the load rather than picking another run.
  const RunFolder* chosen = nullptr;
  for (const RunFolder& run : *runs) {
    auto folder = fs.open_directory_at(dir.chain.folder(), run.name);
    if (!folder) return vm::fail(maintenance_io_error(folder.error()));
    auto seal = fs.stat_at(*folder, kSealName);
    if (seal) {
      // A later run replaces an earlier choice, so this counts on list_runs giving the oldest
      // first. The pointer leads into *runs, which must not change while it is used.
      chosen = &run;
    } else if (seal.error().os_code != ENOENT) {
      return vm::fail(maintenance_io_error(seal.error()));
    }
  }
  if (chosen == nullptr) return std::nullopt;
  // Another name for the same chain, not a copy. Once it is extended, its folder() is the run
  // folder and no longer the maintenance folder, so the runs have to be queried before this.
  paths::PinnedChain& run = dir.chain;
  if (auto held = paths::extend_chain(fs, run, chosen->name); !held) return vm::fail(held.error());

  auto record_bytes = read_bounded_file_at(fs, run, kRecordName, kMaxJournalBytes);
  if (!record_bytes) return vm::fail(record_bytes.error());
  // The bound is the seal's exact length, 64 hex digits and a line feed; a longer file fails here
  // as too large, before its content is compared.
  auto seal = read_bounded_file_at(fs, run, kSealName, kSealBytes);
  if (!seal) return vm::fail(seal.error());
  // Compared before the record is parsed, so what the reader sees is the very text that was
  // sealed.
  if (*seal != sha256_hex(*record_bytes) + "\n") return vm::fail(invalid_record());
  auto record = record_from_json(*record_bytes);
  if (!record) return vm::fail(invalid_record());
  VM_TRY_VOID(validate_record(*record));
  auto root_identity = folder_identity(ids, root);
  if (!root_identity) return vm::fail(root_identity.error());
  // Must come before the record is moved into the state below. It refuses a journal whose folder
  // now lies under another root than the one recorded.
  if (*root_identity != record->root_identity) return vm::fail(maintenance_error(Code::kChanged));

  JournalState state = journal_state_from_record(std::move(*record));
  state.run_dir = chosen->path;
  // Taken before the text is cleared; the events files are added to this count and share its
  // limit.
  state.journal_bytes = record_bytes->size();
  vm::Sha256 digest;
  // The record goes in first and the events files follow by number, so the digest is that of their
  // contents joined in this order.
  digest.update(*record_bytes);
  record_bytes->clear();
  VM_TRY_VOID(replay_events_files(fs, run, state, digest));
  state.digest = vm::to_hex(digest.finish());
  return state;
}

vm::Result<void> replay_events_files(FileSystem& fs, const paths::PinnedChain& run, JournalState& state,
                                     vm::Sha256& digest) {
  // Names are collected first and files read afterwards, since the order of a folder listing
  // cannot be relied on for replay or digest.
  std::vector<EventsFileName> files;
  std::optional<std::string> unfinished;
  VM_TRY_VOID(for_each_name(fs, run.folder(), [&](const std::string& name) -> vm::Result<void> {
    if (!vm::is_valid_utf8(name)) return vm::fail(invalid_record());
    if (name == kSealName || name == kRecordName) return {};
    // One temporary is set aside for the check below. A second one falls through to
    // events_file_number, gets no number and is refused.
    if (name.ends_with(kTemporarySuffix) && !unfinished) {
      unfinished = name;
      return {};
    }
    const std::optional<std::uint64_t> number = events_file_number(name);
    if (!number) return vm::fail(invalid_record());
    files.push_back({*number, name});
    // Tested inside the listing, so a folder with too many events files stops it at the 1025th.
    if (files.size() > kMaxEventsFiles) return vm::fail(maintenance_error(Code::kJournalTooLarge));
    return {};
  }));
  std::sort(files.begin(), files.end(),
            [](const EventsFileName& a, const EventsFileName& b) { return a.number < b.number; });
  // An events file whose creation stopped before it bore its name: empty,
  // and numbered as the next one, which will be made of it.
  if (unfinished) {
    // With files 0 and 1 present the size is 2, so only the temporary of events-00000002.jsonl is
    // accepted.
    if (*unfinished != events_file_name(files.size()) + std::string(kTemporarySuffix)) {
      return vm::fail(invalid_record());
    }
    auto info = fs.stat_at(run.folder(), *unfinished);
    if (!info) return vm::fail(maintenance_io_error(info.error()));
    if (info->type != platform::FileType::kRegular || info->size != 0) return vm::fail(invalid_record());
  }

  for (std::size_t i = 0; i < files.size(); ++i) {
    // One comparison on the sorted list finds gaps and repeats: 0, 2 fails at position 1 because 2
    // is not 1, and 0, 0 fails there too.
    if (files[i].number != i) return vm::fail(invalid_record());
    // Guards the unsigned subtraction: a count already at or past the limit leaves 0 instead of
    // wrapping to a huge allowance.
    const std::uint64_t left = state.journal_bytes < kMaxJournalBytes ? kMaxJournalBytes - state.journal_bytes : 0;
    auto bytes = read_bounded_file_at(fs, run, files[i].name, left);
    if (!bytes) return vm::fail(bytes.error());
    state.journal_bytes += bytes->size();
    // Counted and hashed whole before the replay, which skips a torn tail.
    digest.update(*bytes);
    VM_TRY_VOID(replay_lines(state, *bytes));
  }
  state.events_files = files.size();
  return {};
}

vm::Result<void> replay_event(JournalState& state, const Event& event) {
  if (state.is_restored) return vm::fail(invalid_record());
  // One overload for each kind of event; std::visit does not compile if a kind has none. The
  // operators are const but change the journal state through the reference.
  struct Replay {
    JournalState& state;

    vm::Result<void> operator()(const Intent& intent) const {
      // Comes first because the two lookups below do not check their index.
      if (intent.index >= state.record.entries.size()) return vm::fail(invalid_record());
      const Entry& entry = state.record.entries[intent.index];
      const EntryState& current = state.entry_states[intent.index];
      // An apply goes from -> temporary -> to, a restore goes current name -> undo -> from. As
      // intent.from must also equal the current name, a restore can start from `temporary` or
      // `to`, but not from a file that is already back at its old name. An entry whose name does
      // not change may not take the first apply step.
      const bool allowed =
          state.is_restoring
              ? (intent.to == entry.undo && intent.from != entry.from && intent.from != entry.undo) ||
                    (intent.from == entry.undo && intent.to == entry.from)
              : (intent.from == entry.from && intent.to == entry.temporary && entry.from != entry.to) ||
                    (intent.from == entry.temporary && intent.to == entry.to);
      if (!allowed || state.pending_intent || state.is_complete || intent.from != current.current ||
          intent.fingerprint != current.fingerprint) {
        return vm::fail(invalid_record());
      }
      // Only announces the rename. The entry keeps its name and fingerprint until a Done or
      // Resolved settles it.
      state.pending_intent = intent;
      return {};
    }

    vm::Result<void> operator()(const Done& done) const {
      auto pending = settle(state, done.index, done.fingerprint);
      if (!pending) return vm::fail(pending.error());
      // The index is in range because settle matched it to the intent's, which was checked when
      // that was replayed. The event's own fingerprint is stored, so the next Intent must carry
      // the new index if the rename changed it.
      state.entry_states[done.index] = {pending->to, done.fingerprint};
      return {};
    }

    vm::Result<void> operator()(const Resolved& resolved) const {
      auto pending = settle(state, resolved.index, resolved.fingerprint);
      if (!pending) return vm::fail(pending.error());
      // Found at the old name, the file must be the very one; at the new
      // name a FAT-family volume may have given it another index.
      const bool in_place =
          resolved.path == pending->from && resolved.fingerprint.identity.index == pending->fingerprint.identity.index;
      // Example: for an intent s0.mp3 -> s0.tmp, a Resolved at s0.tmp passes with any index, one
      // at s0.mp3 only with the intent's index, and one at a third name is refused.
      if (!in_place && resolved.path != pending->to) return vm::fail(invalid_record());
      state.entry_states[resolved.index] = {resolved.path, resolved.fingerprint};
      return {};
    }

    vm::Result<void> operator()(const Complete&) const {
      if (state.pending_intent || state.is_complete || state.is_restoring || !all_entries_at(state, &Entry::to)) {
        return vm::fail(invalid_record());
      }
      state.is_complete = true;
      return {};
    }

    vm::Result<void> operator()(const Restoring&) const {
      if (state.pending_intent) return vm::fail(invalid_record());
      // Accepted whether or not the apply was complete, and again after an interrupted restore;
      // the entries stay where the earlier events put them.
      state.is_complete = false;
      state.is_restoring = true;
      return {};
    }

    vm::Result<void> operator()(const Restored&) const {
      if (state.pending_intent || !state.is_restoring || !all_entries_at(state, &Entry::from)) {
        return vm::fail(invalid_record());
      }
      // is_restoring stays set, so a finished restore carries both flags.
      state.is_restored = true;
      state.is_complete = false;
      return {};
    }
  };
  return std::visit(Replay{state}, event);
}

vm::Result<void> resolve_pending_intent(IdentityReader& ids, JournalState& state, std::string_view root,
                                        const vm::CancelFlag& cancel) {
  if (!state.pending_intent) return {};
  // A reference into the state, valid to the end because the intent is not cleared here.
  const Intent& pending = *state.pending_intent;
  const std::optional<std::string> from = join_record_path(root, pending.from);
  const std::optional<std::string> to = join_record_path(root, pending.to);
  if (!from || !to) return vm::fail(maintenance_error(Code::kInvalidPath));
  auto at_from = path_exists_no_follow(ids.fs(), *from);
  if (!at_from) return vm::fail(at_from.error());
  auto at_to = path_exists_no_follow(ids.fs(), *to);
  if (!at_to) return vm::fail(at_to.error());
  // Equal answers mean the file is at both names or at neither, and then nothing tells which file
  // the intent meant.
  if (*at_from == *at_to) return vm::fail(maintenance_error(Code::kChanged));

  const std::string& path = *at_from ? *from : *to;
  // path_exists_no_follow also says yes to a link, so links are ruled out before the file is
  // opened and hashed.
  if (auto checked = paths::check_no_links(ids.fs(), path); !checked) return vm::fail(checked.error());
  auto handle = open_for_rename(ids.fs(), path);
  if (!handle) return vm::fail(handle.error());
  auto print = file_fingerprint(ids, handle->file(), cancel);
  if (!print) return vm::fail(print.error());
  // The looser comparison holds only at the new name. A file still at its old name was not
  // renamed, so its index has to match even on a FAT-family volume.
  const bool accepted =
      *print == pending.fingerprint ||
      (*at_to && same_but_index(*print, pending.fingerprint) && ids.is_fat_family_volume(root));
  if (!accepted) return vm::fail(maintenance_error(Code::kChanged));
  // The only write to the state, made after the last check, so a refusal leaves the entry as it
  // was.
  state.entry_states[pending.index] = {*at_from ? pending.from : pending.to, std::move(*print)};
  return {};
}

std::string journal_revision(const JournalState& state) {
  const std::optional<std::string_view> name = paths::path_file_name(state.run_dir);
  return std::string(name.value_or(std::string_view())) + ":" + state.digest;
}

vm::Result<bool> path_exists_no_follow(FileSystem& fs, std::string_view path) {
  const std::optional<std::string_view> parent = paths::parent_path(path);
  const std::optional<std::string_view> name = paths::path_file_name(path);
  // A relative path or one without a parent or a last name is reported as EINVAL, not as "does not
  // exist".
  if (!parent || !name || !paths::is_absolute_path(path)) {
    return vm::fail(maintenance_io_error(platform::os_error(EINVAL)));
  }
  const auto not_found = [](const vm::Error& error) {
    // ENOTDIR arises when something on the way is a file, as in "file/name"; nothing can exist
    // below it, so it counts as not found.
    return error.os_code == ENOENT || error.os_code == ENOTDIR;
  };
  auto folder = paths::open_folder_without_links(fs, *parent);
  if (!folder) {
    if (not_found(folder.error())) return false;
    return vm::fail(maintenance_io_error(folder.error()));
  }
  auto info = fs.stat_at(*folder, *name);
  if (!info) {
    if (not_found(info.error())) return false;
    return vm::fail(maintenance_io_error(info.error()));
  }
  return true;
}

}  // namespace vm::maintenance
