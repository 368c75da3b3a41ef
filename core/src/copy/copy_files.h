#pragma once
// The inner loop of the ordered copy: the planned files are copied one after
// another, in plan order, each completely (written, flushed, read back,
// compared and recorded in the manifest) before the next one is created, so
// the order of creation on the device is the order of the plan.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/event_sink.h"
#include "base/result.h"
#include "copy/copy_manifest.h"
#include "paths/path_rules.h"
#include "platform/file_system.h"
#include "platform/handle.h"

namespace vm::copy {

// Size of each copy block; every read of a source and of a check is one
// block at most.
inline constexpr std::size_t kCopyBlockBytes = 262'144;

inline constexpr std::string_view kCancelledText = "操作已取消。";

// One planned copy, built by the plan and consumed by copy_planned_files.
struct CopyPlanItem {
  // Canonical full path of the track.
  std::string source;
  // `source` relative to the canonical source folder, components joined by
  // "\", as lenient UTF-8.
  std::string relative;
  // File name in the output folder (output_file_name).
  std::string output;
  // Size in bytes, read from the open file while planning.
  std::uint64_t size = 0;
  // Last modification (nanoseconds since 1970), read from the open file
  // while planning; always set in a plan.
  std::optional<std::int64_t> modified;
};

// Nothing, or "操作已取消。" when the flag is set. A relaxed load; the flag is
// never cleared here.
Result<void> check_cancelled(const CancelFlag& cancel);

// Copies every item of `plan` into the held output folder `output`, in
// order. For each item: the source is found again through its pinned folder
// chain (it must still lie inside `source_root`, the canonical source
// folder, and still have the planned size and modification time); the copy
// is created new (an existing name is never replaced) and written in
// kCopyBlockBytes blocks while its SHA-256 is computed, with the cancel flag
// read before each block; the source's size and time are checked again; the
// copy is flushed, its cached pages dropped, reopened by name (the reopened
// file must be the one written: same device and inode) and read back and
// hashed again; only when sizes and digests agree is the file recorded in
// `manifest` (which rewrites the manifest file as its schedule says).
// "prepare-progress" events go to `events` ("copying" before the first
// block and after each one, "verifying" after the flush and after the
// manifest entry), with totals `plan.size()` files and `total` bytes.
//
// Each file is created only once the one before it is recorded, so the
// folder's entries come in plan order. Within that order the work overlaps:
// the device starts writing each block as soon as it is written; SHA-256
// runs on a helper thread while the next block is read and written or read
// back; and while a file is read back the next file's source is opened and
// its first blocks read into memory (nothing of it is created before the
// file before it is verified, and whatever fails there is reported only
// when the copy reaches that file). At most a fixed number of blocks
// (2 MiB) is in memory at once.
//
// The first failure ends the call with its text; files already recorded
// stay recorded, the file in progress stays on disk as it is, nothing is
// deleted and no source is ever written. Runs on the caller's thread, which
// makes every file call and sends every event; the helper thread only
// hashes, belongs to this call and is joined before it returns, whichever
// way it ends.
Result<void> copy_planned_files(platform::FileSystem& fs, std::span<const CopyPlanItem> plan,
                                std::string_view source_root, const paths::PinnedChain& output,
                                std::uint64_t total, const CancelFlag& cancel, EventSink& events,
                                CopyManifestWriter& manifest);

}  // namespace vm::copy
