// The library view's flows: choosing the source folder and scanning it,
// the demo library, the search filter and the selection, and arranging by
// order key, drag, arrows and typed position.

import { computed, type ComputedRef } from "vue";
import type { LibraryScan, LibraryTrack } from "../rules/records";
import { cleanPath } from "../rules/names";
import {
  formatSize,
  moveTrack,
  moveTrackToPosition,
  selectedTracks,
  sortTracks,
  TrackOrders,
  type SortKey,
} from "../rules/tracks";
import { describeError } from "./errors";
import type { Root } from "./root";
import { idleAfterFrame, sliceMilliseconds } from "./slices";
import { trackSearch, type TrackSearch } from "./track-search";
import { t } from "./texts";

export type { VisibleRow } from "../rules/search";

// The eight tracks of the demo library: file name, title, artist, album,
// track number, seconds.
const demoRows: readonly (readonly [string, string | null, string | null, string | null, number | null, number])[] = [
  ["01 - Morning Light.mp3", "Morning Light", "Paper Coast", "A Quiet Journey", 1, 216],
  ["02 - Open Road.mp3", "Open Road", "Paper Coast", "A Quiet Journey", 2, 243],
  ["03 - Slow Sunday.mp3", "Slow Sunday", "June & The Sky", "Sunday Stories", 3, 198],
  ["04 - A Little Further.mp3", "A Little Further", "June & The Sky", "Sunday Stories", 4, 257],
  ["05 - Golden Hour.mp3", "Golden Hour", "Quiet Atlas", "Miles from Home", 5, 221],
  ["06 - Window Seat.mp3", "Window Seat", "Quiet Atlas", "Miles from Home", 6, 187],
  ["07 - Home Again.mp3", "Home Again", "Paper Coast", "A Quiet Journey", 7, 230],
  ["10 - Last Light.flac", null, null, null, null, 269],
];

export const demoTracks: readonly LibraryTrack[] = demoRows.map(([fileName, title, artist, album, trackNumber, seconds], index) => ({
  id: `demo-${index}`,
  path: `DEMO/${fileName}`,
  relativePath: fileName,
  fileName,
  extension: fileName.endsWith("flac") ? "flac" : "mp3",
  sizeBytes: seconds * (index === 7 ? 95_000 : 40_000),
  title,
  artist,
  album,
  trackNumber,
  discNumber: 1,
  durationSeconds: seconds,
}));

/** "—" for an unknown length, else whole minutes, a colon and two-digit seconds. */
export function durationText(seconds: number | null): string {
  if (seconds === null || !Number.isFinite(seconds)) return "—";
  const whole = Math.max(0, Math.floor(seconds));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

/**
 * A user-timing mark of a stage of choosing and scanning a folder, read by
 * the window benchmark; it replaces the last one of its name.
 */
function stage(name: string): void {
  if (typeof performance === "undefined" || typeof performance.mark !== "function") return;
  performance.clearMarks(`library:${name}`);
  performance.mark(`library:${name}`);
}

/** The person's arrangement of the list: its order, selection, order key and search, by track path. */
export interface Arrangement {
  readonly paths: readonly string[];
  readonly selected: ReadonlySet<string>;
  readonly orderKey: SortKey;
  readonly searchText: string;
}

export interface LibraryFlows extends Omit<TrackSearch, "prepareKeys" | "forget"> {
  readonly totalSize: ComputedRef<number>;
  readonly selected: ComputedRef<readonly LibraryTrack[]>;
  readonly selectedSize: ComputedRef<number>;
  readonly incompleteTags: ComputedRef<number>;
  readonly countLine: ComputedRef<string>;

  chooseSourceFolder(): Promise<void>;
  scanSource(path: string, afterChange?: boolean): Promise<void>;
  /** The arrangement of the list as it stands. */
  arrangement(): Arrangement;
  /**
   * Lays `arrangement` back over a fresh list of the same folder: tracks
   * matched by path keep their place and selection, a track that is gone
   * drops out, a new one goes to the end, selected as a scan selects it.
   */
  layBack(arrangement: Arrangement): void;
  startDemo(): void;
  exitDemo(): void;
  applyOrderKey(key: SortKey): void;
  moveById(movedId: string, targetId: string): void;
  moveByArrow(index: number, step: -1 | 1): void;
  /** Applies a typed position; gives the position the field shows afterwards. */
  commitPosition(id: string, typed: string): number;
  dragStart(id: string, event: DragEvent): void;
  dragOver(id: string, event: DragEvent): void;
  drop(id: string, event: DragEvent): void;
  dragEnd(): void;
  toggleTrack(id: string): void;
  toggleVisible(): void;
  selectAll(): void;
  clearSelection(): void;
}

/** Hooks into flows that live elsewhere. */
export interface LibraryDependencies {
  identifyPath(path: string): Promise<void>;
  loadMaintenanceStatus(path?: string): Promise<void>;
}

export function libraryFlows(root: Root, deps: LibraryDependencies): LibraryFlows {
  const { state, host } = root;
  let timer: ReturnType<typeof setInterval> | undefined;
  const stopTimer = () => {
    if (timer !== undefined) clearInterval(timer);
    timer = undefined;
  };
  root.onDispose(stopTimer);

  // The orders of the scanned tracks, then their search keys. The sort keys
  // not asked for yet are worked out while the page is idle, so that a
  // later re-sort only applies a ready order; a re-sort before that
  // finishes the work at once.
  let orders: TrackOrders | null = null;
  let cancelSlice: (() => void) | undefined;
  const forgetOrders = () => {
    cancelSlice?.();
    cancelSlice = undefined;
    orders = null;
  };
  root.onDispose(forgetOrders);

  const search = trackSearch(state, (undo) => root.onDispose(undo));
  const { visibleRows, shownRows, searching } = search;

  // The first slice waits until the rows of the scan have been drawn.
  const prepareIdle = (current: TrackOrders, tracks: readonly LibraryTrack[]) => {
    cancelSlice = idleAfterFrame(() => {
      cancelSlice = undefined;
      if (orders !== current) return;
      const end = performance.now() + sliceMilliseconds;
      const timeUp = () => performance.now() >= end;
      if (!current.prepare(timeUp) || !search.prepareKeys(tracks, timeUp)) prepareIdle(current, tracks);
    });
  };

  const sumSizes = (tracks: readonly LibraryTrack[]) => tracks.reduce((sum, track) => sum + track.sizeBytes, 0);
  // Arranging changes the order of the tracks, never which tracks there are:
  // figures of the whole set come from the scan and are not worked out anew
  // after every move.
  const allTracks = () => state.scanResult?.tracks ?? [];
  const totalSize = computed(() => sumSizes(allTracks()));
  const selected = computed(() => selectedTracks(state.tracks, state.selectedIds));
  const selectedSize = computed(() => sumSizes(allTracks().filter((track) => state.selectedIds.has(track.id))));
  const incompleteTags = computed(() => allTracks().filter((track) => !track.title || track.trackNumber === null).length);

  // Lets go of the library so far, its tracks, orders, search keys and
  // selection, before another takes its place: a large one (100,000
  // tracks) would otherwise live on beside the next one, and the web
  // engine, once grown to hold both, keeps that memory. A computed list
  // holds its last value until it is read again, and nothing reads them
  // while a scan runs (the list and the copy panel are hidden): they are
  // read here, over the emptied state.
  const dropLibrary = () => {
    forgetOrders();
    search.forget();
    state.scanResult = null;
    state.tracks = [];
    state.selectedIds = new Set();
    void selected.value;
    void shownRows.value;
  };
  const countLine = computed(() => {
    const size = formatSize(totalSize.value);
    const count = state.tracks.length;
    return state.searchText !== ""
      ? t("{shown} / {count} 首 · {size}", { shown: shownRows.value.length, count, size })
      : t("{count} 首 · {size}", { count, size });
  });

  const clearDrag = () => {
    state.draggedId = null;
    state.dropTargetId = null;
  };

  const flows: LibraryFlows = {
    visibleRows,
    shownRows,
    searching,
    totalSize,
    selected,
    selectedSize,
    incompleteTags,
    countLine,

    async chooseSourceFolder() {
      if (!root.desktop || root.busy.value) return;
      root.notice.set("");
      let path: string | null;
      try {
        path = await host.pickFolder(t("maintenance.choose"));
      } catch (error) {
        state.scanError = () => t("扫描未完成：{detail}", { detail: describeError(error) });
        return;
      }
      if (path === null) return;
      stage("folder-chosen");
      const before = root.devicePath.value;
      state.demo = false;
      state.sourceFolder = path;
      const after = root.devicePath.value;
      if (after !== "" && after === before) void deps.identifyPath(after);
      await Promise.all([flows.scanSource(path), deps.loadMaintenanceStatus(path)]);
    },

    async scanSource(path, afterChange = false) {
      state.scanning = true;
      state.scanPath = path;
      state.scanError = "";
      state.secondsWaited = 0;
      dropLibrary();
      stopTimer();
      timer = setInterval(() => {
        state.secondsWaited += 1;
      }, 1000);
      try {
        const reply = await host.invoke<LibraryScan>("scan_library", { path });
        stage("scan-replied");
        const scan: LibraryScan = { ...reply, warnings: reply.warnings.map(cleanPath) };
        state.scanResult = scan;
        stage("scan-taken");
        orders = new TrackOrders(scan.tracks);
        state.tracks = orders.sort(scan.tracks, "filename");
        stage("first-order");
        prepareIdle(orders, scan.tracks);
        state.selectedIds = new Set(scan.tracks.map((track) => track.id));
        stage("selected");
        state.orderKey = "filename";
        state.orderNotice = "";
        state.searchText = "";
        state.copyResult = null;
      } catch (error) {
        state.scanError = afterChange
          ? () => t("maintenance.rescanFailed", { detail: describeError(error) })
          : () => t("扫描未完成：{detail}", { detail: describeError(error) });
      } finally {
        state.scanning = false;
        stopTimer();
        state.scansEnded += 1;
      }
    },

    arrangement() {
      const selected = new Set<string>();
      for (const track of state.tracks) if (state.selectedIds.has(track.id)) selected.add(track.path);
      return { paths: state.tracks.map((track) => track.path), selected, orderKey: state.orderKey, searchText: state.searchText };
    },

    layBack(arrangement) {
      const fresh = new Map(state.tracks.map((track) => [track.path, track]));
      const before = new Set(arrangement.paths);
      const kept = arrangement.paths.flatMap((path) => fresh.get(path) ?? []);
      const added = state.tracks.filter((track) => !before.has(track.path));
      state.tracks = [...kept, ...added];
      state.selectedIds = new Set(
        state.tracks.filter((track) => !before.has(track.path) || arrangement.selected.has(track.path)).map((track) => track.id),
      );
      // New tracks at the end are in no sorted order.
      state.orderKey = added.length === 0 ? arrangement.orderKey : "manual";
      state.searchText = arrangement.searchText;
    },

    startDemo() {
      if (root.busy.value) return;
      state.sourceFolder = "";
      state.maintenanceStatus = null;
      state.statusError = "";
      state.statusVolumeUnread = false;
      state.dialogKind = null;
      root.counters.identify += 1;
      state.identifiedDevice = null;
      state.identifiedPath = "";
      state.identifying = false;
      root.memory.forget();
      root.deviceMessage.set("");
      state.scanError = "";
      dropLibrary();
      state.scanResult = { rootPath: t("演示音乐库 · 示例内容"), tracks: [...demoTracks], skippedMetadata: 3, warnings: [] };
      state.orderNotice = "";
      state.tracks = [...demoTracks];
      state.selectedIds = new Set(demoTracks.map((track) => track.id));
      state.demo = true;
      state.backStack = [];
      state.view = "library";
      state.orderKey = "filename";
      state.searchText = "";
      root.notice.set("");
      state.copyResult = null;
    },

    exitDemo() {
      if (root.busy.value) return;
      state.backStack = [];
      state.view = "library";
      state.orderNotice = "";
      state.demo = false;
      state.sourceFolder = "";
      state.maintenanceStatus = null;
      state.dialogKind = null;
      dropLibrary();
      state.searchText = "";
      state.copyResult = null;
    },

    applyOrderKey(key) {
      if (root.busy.value) return;
      state.orderNotice = "";
      state.orderKey = key;
      state.tracks = orders !== null ? orders.sort(state.tracks, key) : sortTracks(state.tracks, key);
    },

    moveById(movedId, targetId) {
      if (root.busy.value) return;
      state.tracks = moveTrack(state.tracks, movedId, targetId);
      state.orderKey = "manual";
      clearDrag();
    },

    moveByArrow(index, step) {
      const moved = state.tracks[index];
      const target = state.tracks[index + step];
      if (moved !== undefined && target !== undefined) flows.moveById(moved.id, target.id);
    },

    commitPosition(id, typed) {
      const current = state.tracks.findIndex((track) => track.id === id) + 1;
      if (root.busy.value) return current;
      const text = typed.trim();
      const position = /^[0-9]+$/.test(text) ? Number(text) : Number.NaN;
      if (position === current) return current;
      try {
        state.tracks = moveTrackToPosition(state.tracks, id, position);
      } catch (error) {
        state.orderNotice = () => describeError(error);
        state.orderNoticeIsError = true;
        return current;
      }
      state.orderKey = "manual";
      state.orderNotice = () => t("已移到第 {position} 位，其余歌曲自动顺移。", { position });
      state.orderNoticeIsError = false;
      return position;
    },

    dragStart(id, event) {
      if (root.busy.value || event.dataTransfer === null) {
        event.preventDefault();
        return;
      }
      state.draggedId = id;
      event.dataTransfer.effectAllowed = "move";
      event.dataTransfer.setData("text/plain", id);
    },

    dragOver(id, event) {
      if (state.draggedId === null || root.busy.value) return;
      event.preventDefault();
      if (event.dataTransfer !== null) event.dataTransfer.dropEffect = "move";
      state.dropTargetId = id;
      const target = event.currentTarget instanceof Element ? event.currentTarget : null;
      const wrap = target?.closest(".track-table-wrap");
      if (!wrap) return;
      const box = wrap.getBoundingClientRect();
      if (event.clientY - box.top < 48) wrap.scrollTop -= 18;
      else if (box.bottom - event.clientY < 48) wrap.scrollTop += 18;
    },

    drop(id, event) {
      if (state.draggedId === null || root.busy.value) return;
      event.preventDefault();
      flows.moveById(state.draggedId, id);
    },

    dragEnd: clearDrag,

    toggleTrack(id) {
      if (root.busy.value) return;
      const next = new Set(state.selectedIds);
      if (!next.delete(id)) next.add(id);
      state.selectedIds = next;
    },

    toggleVisible() {
      if (root.busy.value) return;
      const rows = visibleRows.value;
      const allSelected = rows.length > 0 && rows.every(({ track }) => state.selectedIds.has(track.id));
      const next = new Set(state.selectedIds);
      for (const { track } of rows) {
        if (allSelected) next.delete(track.id);
        else next.add(track.id);
      }
      state.selectedIds = next;
    },

    selectAll() {
      if (root.busy.value || state.tracks.length === 0) return;
      state.selectedIds = new Set(state.tracks.map((track) => track.id));
    },

    clearSelection() {
      if (root.busy.value || state.selectedIds.size === 0) return;
      state.selectedIds = new Set();
    },
  };
  return flows;
}
