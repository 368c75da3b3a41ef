// Prints, as one JSON object, every text frame and code that native code
// sends the page, so that the page's tests can check its native-message
// catalog and its code maps against them:
//
//   {"frames": [...],            every Chinese message, each filled-in part
//                                named as in the page's catalog keys
//                                ("读取 {path} 失败：{detail}"),
//    "maintenanceTexts": [...],  every form of a maintenance error text,
//    "updater": {"errorCodes": [...], "refusalCodes": [...]}}
//                                the updater's failure and refusal codes.
//
// Frames are built from the constants the modules themselves use, so a
// changed text shows up here; a new one must be added to the table.

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error_text.h"
#include "base/json.h"
#include "copy/copy_files.h"
#include "copy/copy_messages.h"
#include "copy/prepare_copy.h"
#include "diagnostic/diagnostic_folder.h"
#include "diagnostic/diagnostic_messages.h"
#include "diagnostic/root/diagnostic_root.h"
#include "diagnostic/root/root_messages.h"
#include "dispatcher.h"
#include "drives/drives_messages.h"
#include "maintenance/errors.h"
#include "operations.h"
#include "paths/path_messages.h"
#include "scan/library_scan.h"
#include "scan/scan_messages.h"
#include "update_state.h"

namespace {

using vm::maintenance::Code;

constexpr std::string_view kPath = "{path}";
constexpr std::string_view kName = "{name}";
constexpr std::string_view kDetail = "{detail}";
constexpr std::string_view kExtra = "{extra}";
constexpr std::string_view kCount = "{count}";
constexpr std::string_view kNeeded = "{needed}";
constexpr std::string_view kAvailable = "{available}";

// `pattern` with its "{}" parts filled in order.
template <class... Parts>
std::string frame(std::string_view pattern, const Parts&... parts) {
  return fmt::format(fmt::runtime(pattern), parts...);
}

// A cause that a further clause follows, joined as the modules join it: a
// cause that ends a sentence is followed directly ("{detail}" above), any
// other by "；".
const std::string kJoinedDetail = vm::clause_joined(kDetail);

// A lead-in that the failure's own text follows.
std::string lead_in(std::string_view text) { return std::string(text) + std::string(kDetail); }

std::vector<std::string> frames() {
  namespace copy = vm::copy;
  namespace diagnostic = vm::diagnostic;
  namespace drives = vm::drives;
  namespace paths = vm::paths;
  namespace scan = vm::scan;
  namespace app = vm::app;
  std::vector<std::string> all = {
      // Path and file-name rules.
      frame(paths::kNotAbsolute),
      frame(paths::kDotComponent),
      frame(paths::kNotUnicode),
      frame(paths::kDriveWithoutRoot),
      frame(paths::kCannotAccess, kPath, kDetail),
      frame(paths::kLinkRefused, kPath),
      frame(paths::kCannotConfirm, kPath, kDetail),
      frame(paths::kNotFolder, kPath),
      frame(paths::kCannotPin, kPath, kDetail),
      frame(paths::kPinnedLink, kPath),
      frame(paths::kCannotRead, kPath, kDetail),
      frame(paths::kNotRegular, kPath),
      frame(paths::kNoParent),
      frame(paths::kCannotCreate, kPath, kDetail),
      frame(paths::kBadFolderName),
      frame(paths::kDriveFull, kDetail),
      // The scan.
      frame(scan::kScanNote),
      frame(scan::kWarningCapText),
      frame(scan::kTooDeep, kPath),
      frame(scan::kRootUnscannable, kDetail),
      frame(scan::kFolderUnscannable, kPath, kDetail),
      frame(scan::kEntryUnreadable, kDetail),
      frame(scan::kNotUnicode),
      frame(scan::kAttributesUnreadable, kPath, kDetail),
      frame(scan::kLinkSkipped, kPath),
      frame(scan::kSpecialSkipped, kPath),
      frame(scan::kBackslashSkipped, kPath),
      frame(scan::kTagsUnreadable, kName, kDetail),
      frame(scan::kUnknownAudioFormat),
      frame(scan::kTooManyTracks),
      // Drives.
      frame(drives::kEmptyVolumePath),
      frame(drives::kVolumeUnknown, kDetail),
      frame(drives::kInvalidRoot),
      frame(drives::kCapacityUnreadable, kDetail),
      frame(drives::kVolumeChanged),
      frame(drives::kNotChosenVolume, kPath),
      frame(drives::kChosenVolumeUnconfirmed, kDetail),
      // The copy.
      frame(copy::kCancelledText),
      frame(copy::kOrderWarning),
      frame(copy::kUnknownFileSystemWarning),
      frame(copy::kNoTracks),
      frame(copy::kTooManyTracks),
      frame(copy::kContainment),
      frame(copy::kOutputExists, kPath),
      frame(copy::kCannotCheckPath, kDetail),
      frame(copy::kOutsideSource),
      frame(copy::kNotSupportedAudio, kPath),
      frame(copy::kNameNotUnicode),
      frame(copy::kMacMetadata),
      frame(copy::kDuplicateTrack, kName),
      frame(copy::kDuplicateOutput, kName),
      frame(copy::kFat32TooLarge, kName),
      frame(copy::kSizeOverflow),
      frame(copy::kFreeSpaceUnknown, kDetail),
      frame(copy::kSpaceOverflow),
      frame(copy::kNotEnoughSpace, kNeeded, kAvailable),
      frame(copy::kAdjustedWarning, kCount),
      frame(copy::kCannotCreateFolder, kDetail),
      frame(copy::kCannotListTarget, kDetail),
      frame(copy::kCannotListTargetFully, kDetail),
      frame(copy::kNameTaken, kName),
      frame(copy::kUnfinishedFolder, kDetail, kPath),
      frame(copy::kCopyStopped, kDetail, kPath, ""),
      frame(copy::kCopyStopped, kJoinedDetail, kPath, ""),
      frame(copy::kCopyStopped, kDetail, kPath, frame(copy::kManifestAlsoFailed, kExtra)),
      frame(copy::kCopyStopped, kJoinedDetail, kPath, frame(copy::kManifestAlsoFailed, kExtra)),
      // Only ever after the cancelled text, which ends a sentence.
      frame(copy::kCancelledAfterCopy, kDetail, kPath),
      frame(copy::kNotComplete, kDetail, kPath),
      frame(copy::kNoSourceFolder),
      frame(copy::kSourceMoved),
      frame(copy::kChangedBeforeCopy, kPath),
      frame(copy::kReadFailed, kPath, kDetail),
      frame(copy::kSourceGrew, kPath),
      frame(copy::kWriteFailed, kPath, kDetail),
      frame(copy::kChangedDuringCopy, kPath),
      frame(copy::kFlushFailed, kPath, kDetail),
      frame(copy::kCheckFailed, kPath, kDetail),
      frame(copy::kDigestMismatch, kPath),
      frame(copy::kManifestWriteFailed, kDetail),
      // Test tracks in a new folder.
      frame(diagnostic::kDiagnosticFolderCancelledText),
      frame(diagnostic::kCannotMakeTemporary, kDetail),
      frame(diagnostic::kCannotReadTemporary, kDetail),
      frame(diagnostic::kCannotCreateClip, kName, kDetail),
      frame(diagnostic::kCannotWriteClip, kName, kDetail),
      // Test tracks at a folder root.
      frame(diagnostic::kDiagnosticCancelledText),
      frame(diagnostic::kManifestFlushFailed, kDetail),
      frame(diagnostic::kCannotList, kDetail),
      frame(diagnostic::kCannotListAll, kDetail),
      frame(diagnostic::kNameTakenAnyCase, kName),
      frame(diagnostic::kNameTaken, kName),
      frame(diagnostic::kCannotQuery, kName, kDetail),
      frame(diagnostic::kCannotReadSpace, kDetail),
      frame(diagnostic::kNotEnoughSpace, kNeeded, kAvailable),
      frame(diagnostic::kClipWriteFailed, kName, kDetail),
      frame(diagnostic::kClipFlushFailed, kName, kDetail),
      frame(diagnostic::kClipCheckFailed, kName, kDetail),
      frame(diagnostic::kClipMismatch, kName),
      frame(diagnostic::kPartialFilesKept, kDetail, kPath, kExtra),
      frame(diagnostic::kPartialFilesKept, kJoinedDetail, kPath, kExtra),
      frame(diagnostic::kManifestAlsoLost, kDetail),
      frame(diagnostic::kNothingKept, kDetail, kPath),
      frame(diagnostic::kNothingKept, kJoinedDetail, kPath),
      // The command dispatcher and the operations registry.
      frame(app::kMainWindowMissingText),
      lead_in(app::kScanAbortedLeadIn),
      lead_in(app::kDrivesAbortedLeadIn),
      lead_in(app::kIdentifyAbortedLeadIn),
      lead_in(app::kCopyAbortedLeadIn),
      lead_in(app::kDiagnosticAbortedLeadIn),
      lead_in(app::kDiagnosticRootAbortedLeadIn),
      frame(app::kBusyText),
      frame(app::kRegistryUnavailableText),
  };
  for (std::string_view warning : vm::diagnostic::kRootWarnings) all.push_back(frame(warning));
  return all;
}

// Every code of the enum, in its order. Adding a code anywhere but after
// the last changes the size the assertion expects.
constexpr std::array kMaintenanceCodes = {
    Code::kCancelled,        Code::kTrackLimit,      Code::kRecoveryRequired,
    Code::kNotAudio,         Code::kDuplicate,       Code::kOutsideSource,
    Code::kInvalidPath,      Code::kNameTooLong,     Code::kNotRegularFile,
    Code::kHardLink,         Code::kChanged,         Code::kStalePlan,
    Code::kStalePlanCommand, Code::kStateUnavailable, Code::kCollision,
    Code::kJournalTooLarge,  Code::kInvalidRecord,   Code::kSelectOriginalFolder,
    Code::kNothingToRestore, Code::kRenameUnsupported, Code::kVolumeUnidentified,
    Code::kUnsupportedName,  Code::kDriveFull,       Code::kIo,
    Code::kTaskFailed,
};
static_assert(kMaintenanceCodes.size() == static_cast<std::size_t>(Code::kTaskFailed) + 1);

std::vector<std::string> maintenance_texts() {
  namespace maintenance = vm::maintenance;
  std::vector<std::string> all;
  for (Code code : kMaintenanceCodes) all.push_back(maintenance::maintenance_error(code).message);
  const vm::Error io = maintenance::maintenance_io_error(std::string_view("Permission denied (os error 13)"));
  all.push_back(io.message);
  all.push_back(maintenance::maintenance_error(Code::kTaskFailed).message + ": task panicked");
  all.push_back(maintenance::maintenance_error(Code::kDriveFull, "Operation not permitted (os error 1)").message);
  all.push_back(maintenance::maintenance_error(Code::kUnsupportedName, "/media/you/USB/a:b.mp3").message);
  all.push_back(maintenance::maintenance_error(Code::kDuplicate, "/media/you/USB/A.mp3\n/media/you/USB/a.mp3").message);
  for (std::string_view unread : {maintenance::kUnreadSerial, maintenance::kUnreadUuid}) {
    all.push_back(maintenance::maintenance_error(Code::kVolumeUnidentified, unread).message);
  }
  all.push_back(maintenance::join_errors(maintenance::maintenance_error(Code::kCollision), io).message);
  all.push_back(maintenance::join_errors(io, maintenance::maintenance_error(Code::kChanged)).message);
  all.emplace_back(vm::app::kRequestCancelledText);
  all.emplace_back(vm::app::kRequestIdInvalidText);
  return all;
}

// The updater's stored failures (UpdateState.errorCode), every code of the
// enum in its order, and the codes with which its commands and the close
// guard refuse.
using vm::updater::UpdateErrorCode;
constexpr std::array kUpdaterErrorCodes = {
    UpdateErrorCode::kConfigInvalid, UpdateErrorCode::kCheckFailed,   UpdateErrorCode::kDownloadFailed,
    UpdateErrorCode::kVerifyFailed,  UpdateErrorCode::kStorageFailed, UpdateErrorCode::kInstallFailed,
    UpdateErrorCode::kOtherInstance, UpdateErrorCode::kBusy,
};
static_assert(kUpdaterErrorCodes.size() == static_cast<std::size_t>(UpdateErrorCode::kBusy) + 1);
constexpr std::array kUpdaterRefusalCodes = {
    vm::updater::kStateUnavailable, vm::updater::kNotAvailable,          vm::updater::kNotReady,
    vm::updater::kBusyRefusal,      vm::updater::kOtherInstanceRefusal, vm::updater::kInstallFailedRefusal,
};

vm::Json texts(std::span<const std::string_view> items) {
  vm::Json list = vm::Json::array();
  for (std::string_view item : items) list.push_back(std::string(item));
  return list;
}

vm::Json error_code_texts() {
  vm::Json list = vm::Json::array();
  for (UpdateErrorCode code : kUpdaterErrorCodes) list.push_back(std::string(vm::updater::error_code_text(code)));
  return list;
}

}  // namespace

int main() {
  vm::Json table = vm::Json::object();
  table["frames"] = frames();
  table["maintenanceTexts"] = maintenance_texts();
  table["updater"] = {{"errorCodes", error_code_texts()}, {"refusalCodes", texts(kUpdaterRefusalCodes)}};
  const std::string text = vm::to_pretty_json(table) + "\n";
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}
