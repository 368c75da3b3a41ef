#pragma once
// The copy manifest: one file in every output folder that says what the run
// planned, which files were written and verified, and how it ended. Created
// before the first track, rewritten as verified tracks are added and once
// more with the outcome. Every version is written whole to a temporary file
// beside it and moved over the manifest in one rename (ManifestFile), so the
// file on disk is always one complete document, old or new, whenever the
// process dies or the device goes away.
//
// File layout (UTF-8, no byte-order mark, two spaces per level, one line
// feed at the end):
//   {
//     "application": "USB Velmarine",
//     "schemaVersion": 1,
//     "status": "incomplete" | "complete" | "failed" | "cancelled",
//     "verified": true only with "complete",
//     "intendedFiles": files in the plan,
//     "files": [ {"sequence", "originalRelativePath", "outputFile",
//                 "sizeBytes", "sha256"}, ... ]   (in copy order),
//     "error": null, or the text that ended a failed or cancelled run,
//     "note": "Sequential file copies with SHA-256 verification do not ..."
//   }

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/uint128.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/handle.h"

namespace vm::copy {

inline constexpr std::string_view kManifestApplication = "USB Velmarine";
inline constexpr std::uint32_t kManifestSchemaVersion = 1;
inline constexpr std::string_view kManifestNote =
    "Sequential file copies with SHA-256 verification do not guarantee a player's playback order.";
inline constexpr std::string_view kNewFolderManifestName = "USB-Velmarine-manifest.json";

enum class ManifestStatus { kIncomplete, kComplete, kFailed, kCancelled };

// "incomplete", "complete", "failed", "cancelled".
std::string_view manifest_status_text(ManifestStatus status);

// One verified file.
struct CopyManifestFile {
  // 1-based position in copy order, without gaps.
  std::uint64_t sequence = 0;
  // Relative to the canonical source folder, components joined by "\".
  std::string original_relative_path;
  // Name in the output folder.
  std::string output_file;
  std::uint64_t size_bytes = 0;
  // 64 lower-case hexadecimal digits.
  std::string sha256;
};

struct CopyManifest {
  ManifestStatus status = ManifestStatus::kIncomplete;
  bool verified = false;
  std::uint64_t intended_files = 0;
  std::vector<CopyManifestFile> files;
  // Set only after "failed" or "cancelled".
  std::optional<std::string> error;
};

// The manifest as a JSON object with the keys in file order (application,
// schemaVersion and note are the fixed values above).
Json copy_manifest_to_json(const CopyManifest& manifest);

// The exact file content: the indented JSON and one line feed.
std::string copy_manifest_text(const CopyManifest& manifest);

// The manifest's file name. A new output folder gets
// "USB-Velmarine-manifest.json"; a copy straight into a chosen folder gets
// "USB-Velmarine-manifest-{ns}-{pid}-{counter}.json" (lower-case hexadecimal:
// nanoseconds since 1970 from `clock`, this process's id, and a process-wide
// counter that starts at 0 and is raised atomically, so two names made at
// once never share a value). Fails only with the clock's error, and only for
// the second form; the counter is not raised then. Any thread.
Result<std::string> copy_manifest_name(bool new_folder, platform::Clock& clock);

// The temporary file a manifest is rewritten through, beside it: the
// manifest's name with ".json" replaced by ".temp". Of the same length, so
// that on FAT and exFAT its directory entries take exactly the room of the
// manifest's. It must be as free as the manifest's own name before the run.
std::string manifest_temporary_name(std::string_view manifest_name);

// Room kept for the failure text of an outcome: it names at most a couple of
// paths (PATH_MAX, 4,096 bytes, each) and a system message.
inline constexpr std::uint64_t kManifestErrorRoom = 16 * 1024;

// An upper bound of the bytes that one entry of the copy manifest adds to
// its file: the two texts as JSON strings and at most 256 bytes for the
// keys, indentation, numbers, digest and separators.
std::uint64_t manifest_entry_bytes(std::string_view original_relative_path,
                                   std::string_view output_file);

// One manifest file of this run, kept whole across a crash. Each version is
// written in full to the temporary name (the spare), flushed, and then moved
// over the manifest in one rename, after proving that both names still hold
// this run's own files (usually in its own new folder: nothing of the
// person's is ever replaced). Runs on the caller's thread; the held folder
// must outlive it.
//
// Directory order: players that play in "write order" follow the order of
// the entries in a FAT or exFAT directory, where a new entry takes the first
// gap that fits. A rename over the manifest leaves such a gap (where the
// temporary file or the old manifest was), and a track copied next would
// fill it, ahead of the tracks before it. So until the last version the next
// spare is made at once after each rename: of the same size, it takes that
// gap, and the manifest's pair of entries stays ahead of every track.
//
// No file is ever open for reading or writing while a rename replaces it:
// a version's descriptor is closed once it is flushed, before its own
// rename, and the file in place is only held (Access::kHold) from then on.
// A FUSE driver built on libfuse (fusefat, exfat-fuse) that sees a rename
// over an open file hides that file under a new ".fuse_hidden…" entry
// instead and frees the entry when the file is closed, which leaves a gap
// that the next track takes. Because such a driver learns of a close only a
// little later, the file a rename replaces was closed at least one whole
// version earlier.
//
// Full device: the spare is made with room for the next version, so that
// the outcome of a copy that filled the device, and every file verified
// before it, is still recorded. The room is set aside (reserve_space) where
// the file system offers that; elsewhere (FUSE drivers) it is written as
// spaces, and each version written over them is grown to their length with
// JSON white space before its closing brace, since a truncate cannot be
// trusted there either.
class ManifestFile {
 public:
  // Publishes `first` as the new file `name` in the held `folder` (whose
  // path, for messages, is `folder_path`): the text goes to the temporary
  // name first and is then moved to `name` without replacing anything
  // (rename_at). Where the file system cannot rename without replacing
  // (FUSE drivers), `name` is claimed as a new file and `first` written
  // into it, and the temporary file is removed. Then the next spare is made
  // with room for `first` and `spare_room` more bytes. A name that cannot
  // be taken gives create_new_target_file's text naming it; a failed write
  // "写入 {name} 失败：{system text}"; a failed flush `flush_failed_pattern`
  // with the system's error text (each told as paths::write_failure tells
  // it: a drive out of room is called full). A failure leaves nothing:
  // neither the temporary file nor the manifest.
  static Result<ManifestFile> create(platform::FileSystem& fs, const platform::Handle& folder,
                                     std::string_view folder_path, std::string name,
                                     const Json& first, std::uint64_t spare_room,
                                     std::string_view flush_failed_pattern);

  ManifestFile(ManifestFile&&) = default;
  ManifestFile& operator=(ManifestFile&&) = delete;

  // Replaces the manifest with the two-space form of `document` and one line
  // feed, then makes the next spare with room for this version and
  // `spare_room` more bytes. rewrite_last makes no spare: it writes the
  // outcome, after which no track follows, and gives back the room it did
  // not use. Failures leave the last complete version in place: creating
  // the spare gives create_new_target_file's text naming it; writing it
  // "写入 {name} 失败：{system text}"; the rename (also when either name no
  // longer holds this run's file: ENOENT or EEXIST) the system's error text
  // alone; its flush the flush pattern. A spare that a failed attempt wrote
  // to is removed, and the next attempt makes a new one; after
  // rewrite_last, whatever its result, no spare is left.
  Result<void> rewrite(const Json& document, std::uint64_t spare_room);
  Result<void> rewrite_last(const Json& document);

  // Bytes written so far (every version, and the room written where it
  // could not be set aside), and of the version now in place.
  std::uint64_t bytes_written() const { return bytes_written_; }
  std::uint64_t current_bytes() const { return current_bytes_; }

 private:
  ManifestFile(platform::FileSystem& fs, const platform::Handle& folder, std::string_view folder_path,
               std::string name, std::string_view flush_failed_pattern);
  // Makes the empty spare, with room for `room` bytes where the device has
  // it (best effort): set aside, or else written (pad_spare).
  Result<void> make_spare(std::uint64_t room);
  // Writes `room` spaces to the new spare, as far as the device allows.
  void pad_spare(std::uint64_t room);
  // Writes `text` to the spare (made first where there is none), over its
  // spaces and grown to their length, gives back the room set aside that it
  // did not use when `last`, flushes it, and then holds it without its
  // descriptor. Removes the spare on failure.
  Result<void> fill_spare(std::string_view text, bool last);
  // Moves the filled spare over the manifest's name. Removes the spare on
  // failure.
  Result<void> replace_current();
  // Where the file system cannot rename without replacing: claims the
  // manifest's name as a new file holding `text` and removes the spare.
  Result<void> claim_current(std::string_view text);
  // Removes the spare, when its name still holds it; forgets it either way.
  void discard_spare();
  // Removes `name` when it still holds the file `own` of this run.
  void remove_own(const std::string& name, const platform::FileInfo& own);
  Result<void> write_version(const Json& document, bool last, std::uint64_t spare_room);
  // The failure to write or to flush a version of the manifest (`cause`),
  // as the copy tells it; a full drive is said to be full.
  Error write_failed(const Error& cause) const;
  Error flush_failed(const Error& cause) const;

  platform::FileSystem* fs_;
  const platform::Handle* folder_;
  std::string folder_path_;
  std::string name_;
  std::string temporary_name_;
  std::string flush_failed_pattern_;
  // The file now under name_, held (Access::kHold).
  platform::Handle current_;
  platform::FileInfo current_info_;
  // The spare: open for writing until it is filled, then held.
  platform::Handle spare_;
  platform::FileInfo spare_info_;
  // Room was set aside in the spare (reserve_space did not say the file
  // system cannot).
  bool spare_reserved_ = false;
  // Bytes of spaces written to the spare in place of room set aside.
  std::uint64_t spare_padding_ = 0;
  // Bytes of the version written to the spare.
  std::uint64_t spare_bytes_ = 0;
  std::uint64_t current_bytes_ = 0;
  std::uint64_t bytes_written_ = 0;
};

// When a manifest that gains one entry per verified file is rewritten.
// Rewriting the whole document after every file makes the cost grow with
// the square of the file count (about 1 GB written and flushed for 3,000
// small files, terabytes for the 100,000 a copy may hold). So a rewrite
// follows a verified file only when the files added since the last rewrite
// number at least a sixteenth of those recorded (every file while there are
// at most 16), or when ten seconds have passed since the last rewrite while
// the manifest is under 1 MiB; the outcome is always written.
//
// The bound: from one count-driven rewrite to the next the number of files
// recorded grows by at least a factor 16/15, so those rewrites together list
// fewer than 16 times the final number of entries, and write less than
// about 16 times the final manifest plus one fixed head per rewrite (of which
// there are about 16 × ln(files)); the time rule adds at most 1 MiB every ten
// seconds. After a crash the manifest lacks at most the files verified
// since the last rewrite: fewer than a sixteenth of all verified so far.
class RewriteSchedule {
 public:
  static constexpr std::uint64_t kCountDivisor = 16;
  static constexpr Uint128 kIntervalNs = 10'000'000'000;
  static constexpr std::uint64_t kTimedLimitBytes = 1u << 20;

  // `clock` tells the time between rewrites; a reading that fails never
  // makes a rewrite due.
  explicit RewriteSchedule(platform::Clock& clock);

  // True when `recorded` files are listed now and the manifest in place
  // holds `current_bytes`.
  bool due(std::uint64_t recorded, std::uint64_t current_bytes);
  // Notes a rewrite that listed `recorded` files.
  void rewritten(std::uint64_t recorded);

  // The number of recorded files at which a rewrite falls due by count
  // after one that listed `recorded` (the time rule may come earlier).
  static std::uint64_t next_count_due(std::uint64_t recorded);

 private:
  platform::Clock& clock_;
  std::uint64_t recorded_at_rewrite_ = 0;
  std::optional<Uint128> rewritten_at_;
};

// The copy manifest of one run and its file. prepare_copy creates it and
// sets the outcome; copy_planned_files records the verified files.
class CopyManifestWriter {
 public:
  // Publishes `manifest` as the new file `name` (ManifestFile::create).
  // `entry_bytes` holds, in plan order, manifest_entry_bytes of every
  // planned file: the spare is kept with room for the entries that may be
  // recorded until the next rewrite by count and for a failure text.
  static Result<CopyManifestWriter> create(platform::FileSystem& fs, const platform::Handle& folder,
                                           std::string_view folder_path, std::string name,
                                           CopyManifest manifest, std::vector<std::uint64_t> entry_bytes,
                                           platform::Clock& clock,
                                           std::string_view flush_failed_pattern);

  CopyManifest& manifest() { return manifest_; }
  const CopyManifest& manifest() const { return manifest_; }
  const ManifestFile& file() const { return file_; }

  // Appends a verified file, then rewrites the manifest when the schedule
  // says so. Rewrite failures as ManifestFile::rewrite.
  Result<void> record(CopyManifestFile file);
  // Writes the outcome now (ManifestFile::rewrite_last).
  Result<void> write();

 private:
  CopyManifestWriter(ManifestFile file, CopyManifest manifest, std::vector<std::uint64_t> entry_bytes,
                     platform::Clock& clock);
  // The room the spare needs beyond the version listing `recorded` files.
  static std::uint64_t spare_room(const std::vector<std::uint64_t>& entry_bytes,
                                  std::uint64_t recorded);

  ManifestFile file_;
  CopyManifest manifest_;
  std::vector<std::uint64_t> entry_bytes_;
  RewriteSchedule schedule_;
};

}  // namespace vm::copy
