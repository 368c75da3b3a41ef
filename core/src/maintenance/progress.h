#pragma once
// Progress of preview, apply and restore: one "prepare-progress" event per
// entry and step, never throttled, with both byte counts 0 and the current
// file's full path in display form. A failure to deliver is ignored.
//
// Phases and counts, n entries (tracks in a preview), i the 0-based
// position:
//   preview, per track             "verifying" i + 1
//   apply / restore, first pass    "renaming" / "restoring" i
//   apply / restore, second pass   "renaming" / "restoring" i + 1
//   apply / restore, final check   "verifying" i + 1

#include <cstdint>
#include <string_view>

#include "base/event_sink.h"

namespace vm::maintenance {

inline constexpr std::string_view kPhaseVerifying = "verifying";
inline constexpr std::string_view kPhaseRenaming = "renaming";
inline constexpr std::string_view kPhaseRestoring = "restoring";

// Sends {phase, completedFiles, totalFiles, copiedBytes: 0, totalBytes: 0,
// currentFile: display_path(full_path)} as "prepare-progress" through
// `sink`. Called from the operation's worker thread.
void emit_maintenance_progress(vm::EventSink& sink, std::string_view phase, std::uint64_t completed,
                               std::uint64_t total, std::string_view full_path);

}  // namespace vm::maintenance
