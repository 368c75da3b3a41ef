/*
 * Builds the error texts of filename maintenance and recognises them again. A code is turned into
 * its name, put behind the shared lead-in, and optionally followed by ": " and a detail. The I/O
 * overloads all end in the one that takes a ready text, and the write variant first decides
 * between a full drive and plain I/O. has_code rebuilds the same prefix to test a text, so
 * building and matching must change together.
 */
#include "maintenance/errors.h"

#include "paths/write_failure.h"

namespace vm::maintenance {

namespace {
constexpr std::string_view kLeadIn = "maintenance:";
}  // namespace

std::string_view code_name(Code code) {
  switch (code) {
    case Code::kCancelled: return "cancelled";
    case Code::kTrackLimit: return "trackLimit";
    case Code::kRecoveryRequired: return "recoveryRequired";
    case Code::kNotAudio: return "notAudio";
    case Code::kDuplicate: return "duplicate";
    case Code::kOutsideSource: return "outsideSource";
    case Code::kInvalidPath: return "invalidPath";
    case Code::kNameTooLong: return "nameTooLong";
    case Code::kNotRegularFile: return "notRegularFile";
    case Code::kHardLink: return "hardLink";
    case Code::kChanged: return "changed";
    case Code::kStalePlan: return "stalePlan";
    case Code::kStalePlanCommand: return "stale_plan";
    case Code::kStateUnavailable: return "state_unavailable";
    case Code::kCollision: return "collision";
    case Code::kJournalTooLarge: return "journalTooLarge";
    case Code::kInvalidRecord: return "invalidRecord";
    case Code::kSelectOriginalFolder: return "selectOriginalFolder";
    case Code::kNothingToRestore: return "nothingToRestore";
    case Code::kRenameUnsupported: return "renameUnsupported";
    case Code::kVolumeUnidentified: return "volumeUnidentified";
    case Code::kUnsupportedName: return "unsupportedName";
    case Code::kDriveFull: return "driveFull";
    case Code::kIo: return "io";
    case Code::kTaskFailed: return "task_failed";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "io";
}

vm::Error maintenance_error(Code code) {
  std::string text(kLeadIn);
  text += code_name(code);
  return vm::Error{std::move(text), 0};
}

vm::Error maintenance_error(Code code, std::string_view detail) {
  vm::Error error = maintenance_error(code);
  error.message += ": ";
  error.message += detail;
  return error;
}

vm::Error maintenance_io_error(const vm::Error& system_error) {
  // The view selects the overload that takes a ready text, which sets the errno to 0; the next
  // line puts the system's number back.
  vm::Error error = maintenance_io_error(std::string_view(system_error.message));
  error.os_code = system_error.os_code;
  return error;
}

vm::Error maintenance_io_error(const std::exception& json_writer_error) {
  return maintenance_io_error(std::string_view(json_writer_error.what()));
}

vm::Error maintenance_io_error(std::string_view detail) {
  std::string text(kLeadIn);
  text += "io: ";
  text += detail;
  return vm::Error{std::move(text), 0};
}

vm::Error maintenance_write_error(platform::FileSystem& fs, const platform::Handle& on_volume,
                                  const vm::Error& cause, std::uint64_t still_needed) {
  // Both outcomes add their own lead-in before the cause's text, so a cause that already carries
  // one would show it twice.
  if (!paths::ran_out_of_room(fs, on_volume, cause, still_needed)) return maintenance_io_error(cause);
  vm::Error error = maintenance_error(Code::kDriveFull, cause.message);
  error.os_code = cause.os_code;
  return error;
}

vm::Error join_errors(const vm::Error& first, const vm::Error& second) {
  // Only the first errno survives; the second error's number is lost unless its text spells it
  // out.
  return vm::Error{first.message + "; " + second.message, first.os_code};
}

bool has_code(const vm::Error& error, Code code) {
  std::string bare(kLeadIn);
  bare += code_name(code);
  const std::string_view text = error.message;
  if (!text.starts_with(bare)) return false;
  const std::string_view rest = text.substr(bare.size());
  // The code must end here or be followed by its detail: "maintenance:changedX" leaves "X" and
  // does not match kChanged. A joined text can match only by its first part, and only if that part
  // has a detail, because a bare code leaves "; ".
  return rest.empty() || rest.starts_with(": ");
}

vm::Result<void> check_maintenance_cancelled(const vm::CancelFlag& cancel) {
  if (vm::is_cancelled(cancel)) return vm::fail(maintenance_error(Code::kCancelled));
  return {};
}

}  // namespace vm::maintenance
