// The state every view and flow of the page shares, owned by the root. Top
// level only is reactive: every change replaces a value (the rules return
// new lists and sets), and the track list stays a plain array, so that
// sorting and filtering 100,000 tracks never goes through proxies.

import { shallowReactive } from "vue";
import type { SortKey } from "../rules/tracks";
import type {
  CopyResult,
  Drive,
  LibraryScan,
  LibraryTrack,
  MaintenancePreview,
  MaintenanceResult,
  MaintenanceStatus,
  PrepareProgress,
  UpdateState,
} from "../rules/records";
import { emptyHistory, type DeviceHistory, type PlayerProfile } from "../history";
import type { UpdateError } from "../i18n";
import { initialUpdateState } from "../update/state";
import { currentLocale } from "./texts";

export type View = "library" | "diagnose" | "history" | "help" | "about";
export type Mode = "maintain" | "copy";
export const operationKinds = ["preview", "maintain", "restore", "prepare", "diagnose"] as const;
export type OperationKind = (typeof operationKinds)[number];
export type Placement = "root" | "folder";
/**
 * How an operation ended: "done" (its verified result is shown, or the
 * preview's dialog), "failed" (the operation error), or "stopped" (the
 * person's cancel took effect).
 */
export interface Outcome {
  kind: OperationKind;
  end: "done" | "failed" | "stopped";
}
/** A shown message: a text, or a function that renders it in the current language. */
export type Message = string | (() => string);

export interface RootState {
  view: View;
  backStack: readonly View[];
  aboutKey: number;
  toolsMenuOpen: boolean;
  mode: Mode;
  demo: boolean;

  sourceFolder: string;
  scanResult: LibraryScan | null;
  tracks: readonly LibraryTrack[];
  selectedIds: ReadonlySet<string>;
  orderKey: SortKey;
  searchText: string;
  scanning: boolean;
  scanPath: string;
  secondsWaited: number;
  draggedId: string | null;
  dropTargetId: string | null;
  showDetails: boolean;
  /** Raised whenever a scan of the source ends, so that what was said about the folder before it can be let go. */
  scansEnded: number;
  scanError: Message;
  orderNotice: Message;
  /** The order notice says why a typed position was refused (shown as an error). */
  orderNoticeIsError: boolean;

  maintenanceStatus: MaintenanceStatus | null;
  statusLoading: boolean;
  statusError: Message;
  /** The status was refused because the folder's volume cannot be identified: no filename can be changed there. */
  statusVolumeUnread: boolean;
  /** The plan the maintenance dialog shows (kind "preview"). */
  dialogPlan: MaintenancePreview | null;
  /** The verified result of the last apply or restore, shown in the maintain panel. */
  lastMaintenanceResult: MaintenanceResult | null;
  lastWasRestore: boolean;

  drives: readonly Drive[];
  drivesLoading: boolean;
  targetPath: string;
  /**
   * The listed drive the destination was chosen as in the drive list, as
   * the newest list shows it; null for a folder chosen with the folder
   * dialog (or no destination).
   */
  chosenDrive: Drive | null;
  subfolderName: string;
  numbering: boolean;
  copyResult: CopyResult | null;
  testResult: CopyResult | null;
  /** The drive each result was written to had gone from the drive list read after the write (set with the result). */
  copyDriveGone: boolean;
  testDriveGone: boolean;
  testFolderName: string;
  placement: Placement;
  identifiedDevice: Drive | null;
  identifiedPath: string;
  identifying: boolean;

  operationKind: OperationKind | null;
  maintenanceRequestId: string | null;
  progress: PrepareProgress | null;
  cancelRequested: boolean;
  /** How the last operation ended, set once its overlay has gone and the drives were read again; none before the first. */
  lastOutcome: Outcome | null;
  /** Set by flows of other views (player rules) while they wait for native work. */
  playerBusy: boolean;

  updateState: UpdateState;
  updatePending: boolean;
  updateError: UpdateError | null;
  updateDialogOpen: boolean;
  /** The dialog should open by itself as soon as nothing stands in its way. */
  updateAutoOpen: boolean;
  /** Set while a dialog of the maintain mode is shown. */
  dialogKind: "preview" | "restore" | null;

  /** The saved devices in memory; storage follows each change. */
  deviceHistory: DeviceHistory;
  /** The saved player whose rule is in use for the identified device. */
  activeProfile: PlayerProfile | null;
  /** Step 2 of the test view: the typed heard order and the player name. */
  heardInput: string;
  showResult: boolean;
  playerName: string;
  playerSaved: boolean;
  /** The saved device chosen for linking older player records. */
  linkDeviceKey: string;

  /** Raised by every write to a message slot, so that readers render again. */
  messageRevision: number;
}

export function initialState(): RootState {
  return shallowReactive<RootState>({
    view: "library",
    backStack: [],
    aboutKey: 0,
    toolsMenuOpen: false,
    mode: "maintain",
    demo: false,
    sourceFolder: "",
    scanResult: null,
    tracks: [],
    selectedIds: new Set(),
    orderKey: "filename",
    searchText: "",
    scanning: false,
    scanPath: "",
    secondsWaited: 0,
    draggedId: null,
    dropTargetId: null,
    showDetails: false,
    scansEnded: 0,
    scanError: "",
    orderNotice: "",
    orderNoticeIsError: false,
    maintenanceStatus: null,
    statusLoading: false,
    statusError: "",
    statusVolumeUnread: false,
    dialogPlan: null,
    lastMaintenanceResult: null,
    lastWasRestore: false,
    drives: [],
    drivesLoading: false,
    targetPath: "",
    chosenDrive: null,
    subfolderName: "",
    numbering: true,
    copyResult: null,
    testResult: null,
    copyDriveGone: false,
    testDriveGone: false,
    testFolderName: "USB-Velmarine-Test",
    placement: "root",
    identifiedDevice: null,
    identifiedPath: "",
    identifying: false,
    operationKind: null,
    maintenanceRequestId: null,
    progress: null,
    cancelRequested: false,
    lastOutcome: null,
    playerBusy: false,
    updateState: initialUpdateState,
    updatePending: false,
    updateError: null,
    updateDialogOpen: false,
    updateAutoOpen: false,
    dialogKind: null,
    deviceHistory: emptyHistory(),
    activeProfile: null,
    heardInput: "",
    showResult: false,
    playerName: "",
    playerSaved: false,
    linkDeviceKey: "",
    messageRevision: 0,
  });
}

/**
 * A message as text ("" for none), in the current language: reading it
 * depends on the language, whatever its function translates with, so that
 * whatever shows it renders again when the language changes.
 */
export function messageText(message: Message): string {
  void currentLocale();
  return typeof message === "function" ? message() : message;
}
