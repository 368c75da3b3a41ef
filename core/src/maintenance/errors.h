#pragma once
// Error texts of filename maintenance. Every maintenance operation fails with
// one text of the forms
//   "maintenance:{code}"             a coded error,
//   "maintenance:io: {detail}"       an I/O error (system, JSON writer, clock),
//   "{first}; {second}"              two complete texts joined,
// which the page recognises by the "maintenance:" lead-in and maps to its own
// messages. Texts of the path rules pass through unchanged. Formatting an
// error text never fails.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/result.h"
#include "platform/file_system.h"

namespace vm::maintenance {

// The codes of the core (camel case) and of the command bodies and the shell
// (snake case).
enum class Code {
  kCancelled,
  kTrackLimit,
  kRecoveryRequired,
  kNotAudio,
  kDuplicate,
  kOutsideSource,
  kInvalidPath,
  kNameTooLong,
  kNotRegularFile,
  kHardLink,
  kChanged,
  kStalePlan,         // "stalePlan": the journal moved on since the preview
  kStalePlanCommand,  // "stale_plan": no pending plan, or another token
  kStateUnavailable,
  kCollision,
  kJournalTooLarge,
  kInvalidRecord,
  kSelectOriginalFolder,
  kNothingToRestore,
  kRenameUnsupported,  // the drive's driver cannot rename without replacing
  kVolumeUnidentified, // the volume has a serial or UUID that cannot be read (detail: which, below)
  kUnsupportedName,    // a track's name that a record cannot hold
  kDriveFull,          // a write ran out of room on the drive (detail: the system's text)
  kIo,
  kTaskFailed,
};

// The details of volumeUnidentified: what the drive keeps and could not be
// read, so that the page names it in the drive's own terms. Without one,
// nothing at all is known of the volume.
inline constexpr std::string_view kUnreadSerial = "serial";
inline constexpr std::string_view kUnreadUuid = "uuid";

// The code as it stands in the text ("invalidRecord", "stale_plan", ...).
std::string_view code_name(Code code);

// "maintenance:{code}"; with a detail, "maintenance:{code}: {detail}".
vm::Error maintenance_error(Code code);
vm::Error maintenance_error(Code code, std::string_view detail);

// "maintenance:io: {detail}". The forms differ in where the detail comes
// from: an operating-system (or clock) error contributes its whole message
// ("{text} (os error {n})") and keeps its errno; a JSON writer failure its
// what(); a ready text is used as it stands.
vm::Error maintenance_io_error(const vm::Error& system_error);
vm::Error maintenance_io_error(const std::exception& json_writer_error);
vm::Error maintenance_io_error(std::string_view detail);

// The error of a failed write, flush, folder creation or rename on the
// volume that holds `on_volume` (a held folder or an open file there):
// "maintenance:driveFull: {detail}" when it ran out of room there
// (paths::ran_out_of_room, `still_needed` as there), else
// "maintenance:io: {detail}"; the detail is `cause`'s text, the errno
// travels along.
vm::Error maintenance_write_error(platform::FileSystem& fs, const platform::Handle& on_volume,
                                  const vm::Error& cause, std::uint64_t still_needed = 0);

// "{first}; {second}", keeping the first error's errno. The rename step
// passes the failed rename first and its failed follow-up second.
vm::Error join_errors(const vm::Error& first, const vm::Error& second);

// True when `error` is the coded text of `code`, bare or with a detail
// ("maintenance:io: ...").
bool has_code(const vm::Error& error, Code code);

// Nothing while the flag is clear; "maintenance:cancelled" once it is set.
// Reads the flag once and keeps no state.
vm::Result<void> check_maintenance_cancelled(const vm::CancelFlag& cancel);

}  // namespace vm::maintenance
