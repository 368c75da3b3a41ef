// The records that cross the command boundary, as native code writes them
// (camelCase keys) or as the page sends them. Paths in results are full
// verbatim paths ("\\?\" forms on Windows): the page sends them back
// unchanged and cleans them only for display (cleanPath).

/** Argument `request` of `prepare_usb`. */
export interface PrepareRequest {
  sourceRoot: string;
  targetPath: string;
  /** "" copies straight into targetPath. */
  folderName: string;
  /** Full paths of the tracks, in copy order. */
  trackPaths: string[];
  numberedNames: boolean;
  /** The drive chosen in the list as the destination; absent (or null) for a folder destination. */
  targetVolume?: TargetVolume | null;
}

/**
 * What the page knows of the drive chosen as a write's destination, sent
 * with the write (`targetVolume` of `prepare_usb`'s request, of
 * `create_diagnostic` and `create_diagnostic_at_root`): native code writes
 * only while the target it holds is on that drive.
 */
export type TargetVolume = Pick<Drive, "volumeId" | "volumeSerial" | "name" | "fileSystem" | "totalBytes">;

/**
 * The failure of `prepare_usb` or `create_diagnostic` that concerns a
 * folder the write left behind or found already there: its text as every
 * other failure has it, and that folder's full path.
 */
export interface FolderFailure {
  message: string;
  folder: string;
}

/** One audio file found by the scan; tags and duration may be null. */
export interface LibraryTrack {
  /** 64 lower-case hex digits: SHA-256 of relativePath. */
  id: string;
  path: string;
  relativePath: string;
  fileName: string;
  extension: string;
  sizeBytes: number;
  title: string | null;
  artist: string | null;
  album: string | null;
  trackNumber: number | null;
  discNumber: number | null;
  durationSeconds: number | null;
}

/** Result of `scan_library`; tracks sorted by relativePath. */
export interface LibraryScan {
  rootPath: string;
  tracks: LibraryTrack[];
  /** Skipped macOS metadata files ("._" names). */
  skippedMetadata: number;
  /** The note on the list's order (`scanOrderNote`) first, then the walk's warnings. */
  warnings: string[];
}

/** The note every scan puts first among its warnings. */
export const scanOrderNote = "列表顺序不是文件在磁盘上的顺序，播放器也可能按其他顺序播放。";

/** One volume, from `list_drives` and `identify_device`. */
export interface Drive {
  name: string;
  mountPoint: string;
  fileSystem: string;
  totalBytes: number;
  availableBytes: number;
  removable: boolean;
  volumeId: string | null;
  /** "XXXX-XXXX" in upper-case hex, or null. */
  volumeSerial: string | null;
}

/** Result of `prepare_usb`, `create_diagnostic` and `create_diagnostic_at_root`. */
export interface CopyResult {
  outputPath: string;
  filesCopied: number;
  bytesCopied: number;
  verified: boolean;
  manifestPath: string;
  warnings: string[];
}

export type ProgressPhase = "copying" | "verifying" | "renaming" | "restoring";

/** Payload of "prepare-progress"; maintenance sends 0 for both byte counts. */
export interface PrepareProgress {
  phase: ProgressPhase;
  completedFiles: number;
  totalFiles: number;
  copiedBytes: number;
  totalBytes: number;
  currentFile: string;
}

/** Argument `request` of `preview_maintenance`: every track of the folder, in the arranged order. */
export interface MaintenanceRequest {
  sourceRoot: string;
  trackPaths: string[];
}

export interface MaintenanceEntry {
  fromPath: string;
  toPath: string;
}

/** Result of `preview_maintenance` (display paths). */
export interface MaintenancePreview {
  token: string;
  sourceRoot: string;
  /** Entries whose fromPath differs from toPath. */
  changedFiles: number;
  entries: MaintenanceEntry[];
}

/** Result of `apply_maintenance` and `restore_maintenance`. */
export interface MaintenanceResult {
  sourceRoot: string;
  filesRenamed: number;
  verified: boolean;
  recordPath: string;
}

export type MaintenanceState = "none" | "complete" | "incomplete" | "restored";

/** Result of `get_maintenance_status`. */
export interface MaintenanceStatus {
  state: MaintenanceState;
  canRestore: boolean;
  recordPath: string | null;
  /** False where the folder's drive cannot rename without the risk of replacing a file; absent counts as true. */
  canRename?: boolean;
}

export type UpdateChannel = "direct" | "microsoftStore";

export type UpdatePhase =
  | "idle"
  | "checking"
  | "upToDate"
  | "available"
  | "downloading"
  | "ready"
  | "installing"
  | "error"
  | "notConfigured"
  | "storeManaged";

/** Stored failures of the updater. */
export type UpdateErrorCode =
  | "configInvalid"
  | "checkFailed"
  | "downloadFailed"
  | "verifyFailed"
  | "storageFailed"
  | "installFailed"
  | "otherInstance"
  | "busy";

/** Payload of "update-state" and result of every updater command that is not refused. */
export interface UpdateState {
  /** Raised by one with every change; the page keeps the highest. */
  revision: number;
  channel: UpdateChannel;
  phase: UpdatePhase;
  currentVersion: string;
  version: string | null;
  notes: string | null;
  downloadedBytes: number;
  totalBytes: number | null;
  skipped: boolean;
  installOnExit: boolean;
  errorCode: UpdateErrorCode | null;
}
