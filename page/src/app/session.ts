// What the page keeps of itself for a document loaded again in the same
// window (its web process ended, or it was reloaded): the view and mode,
// the source folder and the arrangement of its list, and the choices of the
// copy and the test clips. It is kept in the window's session storage,
// which a new document of the same window reads and the next start of the
// program does not. The folder is scanned again and the arrangement laid
// back over the fresh list; an arrangement too large for storage is not
// kept, and the fresh list then comes in the order of a scan.

import { watch } from "vue";
import type { Drive } from "../rules/records";
import type { SortKey } from "../rules/tracks";
import type { Arrangement, LibraryFlows } from "./library";
import type { Root } from "./root";
import type { Mode, Placement } from "./state";

/** Key of the page's session storage. */
export const sessionStorageKey = "usb-velmarine-session-v1";

/** Where the session is kept: the window's session storage, or a test's. */
export type SessionStorage = Pick<Storage, "getItem" | "setItem">;

/** The arranged list by relative path, where it is not the order a scan gives. */
export interface KeptArrangement {
  order: string[];
  unselected: string[];
  orderKey: SortKey;
  searchText: string;
}

export interface KeptSession {
  view: "library" | "diagnose";
  mode: Mode;
  sourceFolder: string;
  targetPath: string;
  /** The listed drive the destination was chosen as; null for a folder destination. */
  chosenDrive: Drive | null;
  subfolderName: string;
  numbering: boolean;
  placement: Placement;
  testFolderName: string;
  showDetails: boolean;
  arrangement: KeptArrangement | null;
}

export interface SessionFlows {
  /** The session kept by the document before this one, or null. */
  read(): KeptSession | null;
  /** Puts the views back as `kept` had them; the folder is not scanned here. */
  restore(kept: KeptSession): void;
  /** Lays the kept arrangement back over the list as it now stands. */
  layBack(kept: KeptSession): void;
  /** Keeps the page as it is now, at once (before a write is sent). */
  keep(): void;
  /** Stops keeping until `resume` (while the kept session is being restored). */
  pause(): void;
  resume(): void;
}

// How long the page waits after a change before it keeps itself again, so
// that arranging a long list does not store it at every move.
const keepDelayMs = 400;

const strings = (value: unknown): value is string[] => Array.isArray(value) && value.every((item) => typeof item === "string");
const sortKeys: readonly string[] = ["filename", "title", "track", "manual"];

/** A kept arrangement as it was stored; null for anything else. */
function parseArrangement(value: unknown): KeptArrangement | null {
  if (typeof value !== "object" || value === null) return null;
  const { order, unselected, orderKey, searchText } = value as Record<string, unknown>;
  if (!strings(order) || !strings(unselected) || typeof searchText !== "string") return null;
  if (typeof orderKey !== "string" || !sortKeys.includes(orderKey)) return null;
  return { order, unselected, orderKey: orderKey as SortKey, searchText };
}

const optionalText = (value: unknown): boolean => value === null || typeof value === "string";

/** A kept drive as it was stored, chosen at `targetPath`; null for anything else. */
function parseDrive(value: unknown, targetPath: string): Drive | null {
  if (typeof value !== "object" || value === null) return null;
  const drive = value as Record<string, unknown>;
  const own = (key: string): unknown => (Object.hasOwn(drive, key) ? drive[key] : undefined);
  if (own("mountPoint") !== targetPath) return null;
  if (!["name", "fileSystem"].every((key) => typeof own(key) === "string")) return null;
  if (!["totalBytes", "availableBytes"].every((key) => typeof own(key) === "number")) return null;
  if (typeof own("removable") !== "boolean" || !optionalText(own("volumeId")) || !optionalText(own("volumeSerial"))) return null;
  return {
    name: own("name") as string,
    mountPoint: targetPath,
    fileSystem: own("fileSystem") as string,
    totalBytes: own("totalBytes") as number,
    availableBytes: own("availableBytes") as number,
    removable: own("removable") as boolean,
    volumeId: own("volumeId") as string | null,
    volumeSerial: own("volumeSerial") as string | null,
  };
}

/** `text` read as a kept session; null for anything else. */
export function parseSession(text: string | null): KeptSession | null {
  let value: unknown;
  try {
    value = text === null ? null : JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const kept = value as Record<string, unknown>;
  const own = (key: string): unknown => (Object.hasOwn(kept, key) ? kept[key] : undefined);
  const view = own("view");
  const mode = own("mode");
  const placement = own("placement");
  if (view !== "library" && view !== "diagnose") return null;
  if (mode !== "maintain" && mode !== "copy") return null;
  if (placement !== "root" && placement !== "folder") return null;
  const texts = ["sourceFolder", "targetPath", "subfolderName", "testFolderName"];
  if (texts.some((key) => typeof own(key) !== "string")) return null;
  if (typeof own("numbering") !== "boolean" || typeof own("showDetails") !== "boolean") return null;
  const targetPath = own("targetPath") as string;
  // A destination chosen as a drive comes back only as that drive, so that
  // the next reading of the drives can tell whether it is still there.
  const chosenDrive = own("chosenDrive") === null ? null : parseDrive(own("chosenDrive"), targetPath);
  if (own("chosenDrive") !== null && chosenDrive === null) return null;
  return {
    view,
    mode,
    sourceFolder: own("sourceFolder") as string,
    targetPath,
    chosenDrive,
    subfolderName: own("subfolderName") as string,
    numbering: own("numbering") as boolean,
    placement,
    testFolderName: own("testFolderName") as string,
    showDetails: own("showDetails") as boolean,
    arrangement: parseArrangement(own("arrangement")),
  };
}

/** The window's session storage, or none where it cannot be reached. */
function windowSession(): SessionStorage | undefined {
  try {
    return typeof sessionStorage === "undefined" ? undefined : sessionStorage;
  } catch {
    return undefined;
  }
}

export function sessionFlows(root: Root, library: LibraryFlows, storage: SessionStorage | undefined = windowSession()): SessionFlows {
  const { state } = root;
  let paused = false;
  let timer: ReturnType<typeof setTimeout> | undefined;

  // The arrangement, unless it is the one a scan gives (by file name, all
  // selected, no search).
  const arrangement = (): KeptArrangement | null => {
    if (state.scanResult === null || state.scanning) return null;
    const unselected = state.tracks.filter((track) => !state.selectedIds.has(track.id)).map((track) => track.relativePath);
    if (state.orderKey === "filename" && unselected.length === 0 && state.searchText === "") return null;
    return { order: state.tracks.map((track) => track.relativePath), unselected, orderKey: state.orderKey, searchText: state.searchText };
  };

  const session = (): KeptSession => ({
    view: state.view === "diagnose" ? "diagnose" : "library",
    mode: state.mode,
    sourceFolder: state.sourceFolder,
    targetPath: state.targetPath,
    chosenDrive: state.chosenDrive,
    subfolderName: state.subfolderName,
    numbering: state.numbering,
    placement: state.placement,
    testFolderName: state.testFolderName,
    showDetails: state.showDetails,
    arrangement: null,
  });

  const store = (kept: KeptSession): boolean => {
    try {
      storage?.setItem(sessionStorageKey, JSON.stringify(kept));
      return true;
    } catch {
      return false;
    }
  };

  const flows: SessionFlows = {
    read() {
      try {
        return parseSession(storage?.getItem(sessionStorageKey) ?? null);
      } catch {
        return null;
      }
    },

    restore(kept) {
      state.mode = kept.mode;
      state.view = kept.view;
      state.backStack = kept.view === "library" ? [] : ["library"];
      state.targetPath = kept.targetPath;
      state.chosenDrive = kept.chosenDrive;
      state.subfolderName = kept.subfolderName;
      state.numbering = kept.numbering;
      state.placement = kept.placement;
      state.testFolderName = kept.testFolderName;
      state.showDetails = kept.showDetails;
      state.sourceFolder = kept.sourceFolder;
    },

    layBack(kept) {
      const saved = kept.arrangement;
      if (saved === null || state.scanResult === null) return;
      const byRelative = new Map(state.tracks.map((track) => [track.relativePath, track.path]));
      const paths = saved.order.flatMap((relative) => byRelative.get(relative) ?? []);
      const unselected = new Set(saved.unselected);
      const laid: Arrangement = {
        paths,
        selected: new Set(saved.order.filter((relative) => !unselected.has(relative)).flatMap((relative) => byRelative.get(relative) ?? [])),
        orderKey: saved.orderKey,
        searchText: saved.searchText,
      };
      library.layBack(laid);
    },

    keep() {
      if (timer !== undefined) clearTimeout(timer);
      timer = undefined;
      if (paused || !root.desktop) return;
      // Demo mode reads no folder: nothing of it is kept.
      const kept = state.demo ? { ...session(), sourceFolder: "" } : session();
      const arranged = state.demo ? null : arrangement();
      // Too large for storage: the folder is kept, its arrangement not.
      if (arranged === null || !store({ ...kept, arrangement: arranged })) store(kept);
    },

    pause() {
      paused = true;
    },
    resume() {
      paused = false;
      flows.keep();
    },
  };

  watch(
    [
      () => state.view,
      () => state.mode,
      () => state.demo,
      () => state.sourceFolder,
      () => state.scanResult,
      () => state.tracks,
      () => state.selectedIds,
      () => state.orderKey,
      () => state.searchText,
      () => state.targetPath,
      () => state.chosenDrive,
      () => state.subfolderName,
      () => state.numbering,
      () => state.placement,
      () => state.testFolderName,
      () => state.showDetails,
    ],
    () => {
      if (paused || !root.desktop) return;
      if (timer !== undefined) clearTimeout(timer);
      timer = setTimeout(() => flows.keep(), keepDelayMs);
    },
  );
  root.onDispose(() => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
  });
  return flows;
}
