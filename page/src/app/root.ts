// The page root's state and operations: which view is shown and the back
// stack, the busy rule, the message slots, the language, and the work
// started at mount (the close-blocked subscription, the drive list, the
// update state). The flows of the views live beside it (library, devices,
// operation, writes, status) and share this context.

import { computed, watch, type ComputedRef } from "vue";
import type { Host } from "../host/core";
import type { Drive } from "../rules/records";
import { messageSlot, type Fact, type FactReaders, type MessageSlot } from "./messages";
import { initialState, type Mode, type RootState, type View } from "./state";
import { switchLocale, t } from "./texts";
import type { UiKey } from "../i18n";
import type { HistoryStorage } from "../history";
import type { SessionStorage } from "./session";

/**
 * What the saved-devices part of the page does when a device is identified
 * or lost. The root starts with one that remembers nothing; the page puts
 * the device history in its place (history.ts).
 */
export interface DeviceMemory {
  /** Reads the saved devices; called once at mount. */
  load(): void;
  /** True when the saved device with this key has player rules. */
  hasSavedPlayers(key: string): boolean;
  /** Records a sighting of the identified or re-checked drive. */
  remember(drive: Drive): void;
  /** Drops whatever was applied for the identified device (its active player rule). */
  forget(): void;
}

export const noDeviceMemory: DeviceMemory = {
  load: () => undefined,
  hasSavedPlayers: () => false,
  remember: () => undefined,
  forget: () => undefined,
};

/** The key of the library view's message slots in `mode` (each mode keeps its own). */
export const libraryViewKey = (mode: Mode): string => `library:${mode}`;

export const closeBlockedMessage: UiKey = "文件操作正在进行中。请等待完成，或点击“取消”并等待停止后再关闭应用。";
const closeBlockedNotice = () => t(closeBlockedMessage);
/** True while a write of this page holds the slot: a file operation or a status read (its own, or one it took over). */
const ownWriteRuns = (state: RootState) => state.operationKind !== null || state.statusLoading;

export interface RootOptions {
  /** Where the device history is kept; the page's local storage by default. */
  storage?: HistoryStorage;
  /** Runs after the next render (the framework's nextTick); tests may pass a plain microtask. */
  afterRender?: () => Promise<void>;
  /** Scrolls the window to the top on every change of view. */
  scrollToTop?: () => void;
  /** Where the page keeps itself for a document loaded again; the window's session storage by default. */
  session?: SessionStorage;
  /** Settles once the interface is on screen in place of the start-up card; at once by default. */
  shown?: Promise<void>;
}

export interface Root {
  readonly host: Host;
  readonly desktop: boolean;
  readonly state: RootState;
  /** Set by the saved-devices flows. */
  memory: DeviceMemory;
  readonly afterRender: () => Promise<void>;

  readonly busy: ComputedRef<boolean>;
  readonly effectiveView: ComputedRef<View>;
  readonly viewKey: ComputedRef<string>;
  readonly devicePath: ComputedRef<string>;
  readonly progressPercent: ComputedRef<number>;

  readonly notice: MessageSlot;
  readonly operationError: MessageSlot;
  /** What a cancel the person asked for left behind (shown as stopped, not failed). */
  readonly operationStopped: MessageSlot;
  readonly historyMessage: MessageSlot;
  /** Every device message is about the device path of its view. */
  readonly deviceMessage: MessageSlot;
  /**
   * What the messages of the slots can be about, as it stands now; a
   * message about a fact that has changed since it was written is cleared
   * at once. The free space is set by the write flows.
   */
  readonly facts: FactReaders;

  /** Request numbers: a reply of a superseded request changes nothing. */
  readonly counters: { status: number; identify: number };

  navigate(view: View): void;
  goBack(): void;
  openHelp(): Promise<void>;
  openAbout(): void;
  changeLanguage(code: string): void;
  closeToolsMenu(): void;

  /** Set by the device flows: refreshes the drive list. */
  refreshDrives: () => Promise<void>;
  /** Set by the updater wiring: subscribes, reads the first state, and checks once when idle. */
  initializeUpdates: () => Promise<void>;
  /** Set by the session flows: keeps what the page is at for a document loaded again. */
  keepSession: () => void;
  /**
   * Set by the resume at mount: settles once the page shows the write that
   * native code ran for a page before it, if there was one.
   */
  whenJoined: () => Promise<void>;

  /** Settles once the interface is on screen (start-up has swapped its card for it). */
  readonly whenShown: Promise<void>;

  /** Registers work to undo when the root goes. */
  onDispose(undo: () => void): void;
  dispose(): void;
}

export function createRoot(host: Host, options: RootOptions = {}): Root {
  const state = initialState();
  const desktop = host.desktop;
  const disposers: (() => void)[] = [];

  const busy = computed(
    () =>
      state.statusLoading ||
      state.scanning ||
      state.identifying ||
      state.playerBusy ||
      state.operationKind !== null ||
      state.updateState.phase === "installing",
  );
  const effectiveView = computed<View>(() => {
    if (state.view !== "help" && state.view !== "about") return state.view;
    return [...state.backStack].reverse().find((view) => view !== "help" && view !== "about") ?? "library";
  });
  const viewKey = computed(() => (state.view === "library" ? libraryViewKey(state.mode) : state.view));
  // Copies speak of their destination only: with none chosen there is no
  // device, not the disk that holds the music folder.
  const devicePathIn = (view: View, mode: Mode): string =>
    view !== "diagnose" && mode === "maintain" ? state.sourceFolder : state.targetPath;
  const devicePath = computed(() => devicePathIn(effectiveView.value, state.mode));
  // The device path of the view whose messages are kept under `key` (each
  // mode of the library keys its own); Help and About have that of the view
  // they open over.
  const devicePathOf = (key: string): string => {
    if (key === "help" || key === "about") return devicePath.value;
    const [view, mode = state.mode] = key.split(":") as [View, Mode?];
    return devicePathIn(view, mode);
  };
  const facts: FactReaders = {
    target: () => state.targetPath,
    source: () => JSON.stringify([state.sourceFolder, state.scansEnded]),
    device: devicePathOf,
    space: () => "",
  };
  // Copies and test clips report bytes, so the bar moves while a large file
  // is written; maintenance reports none and counts whole files.
  const progressPercent = computed(() => {
    const progress = state.progress;
    if (progress === null) return 0;
    if (progress.totalBytes > 0) return Math.min(100, Math.floor((progress.copiedBytes * 100) / progress.totalBytes));
    return Math.min(100, Math.round((progress.completedFiles * 100) / Math.max(1, progress.totalFiles)));
  });

  const key = () => viewKey.value;
  const slot = (own?: readonly Fact[]) => messageSlot(state, key, facts, own);
  const root: Root = {
    host,
    desktop,
    state,
    memory: noDeviceMemory,
    afterRender: options.afterRender ?? (() => Promise.resolve()),
    busy,
    effectiveView,
    viewKey,
    devicePath,
    progressPercent,
    notice: slot(),
    operationError: slot(),
    operationStopped: slot(),
    historyMessage: slot(),
    deviceMessage: slot(["device"]),
    facts,
    counters: { status: 0, identify: 0 },

    navigate(view) {
      if (busy.value) return;
      if (view !== state.view) {
        state.backStack = view === "library" ? [] : [...state.backStack, state.view];
        state.view = view;
      }
      root.closeToolsMenu();
    },
    goBack() {
      if (busy.value) return;
      const stack = [...state.backStack];
      state.view = stack.pop() ?? "library";
      state.backStack = stack;
      root.closeToolsMenu();
    },
    async openHelp() {
      if (busy.value) return;
      root.navigate("help");
      await root.afterRender();
      document.getElementById("help-page-title")?.focus();
    },
    openAbout() {
      if (busy.value) return;
      state.aboutKey += 1;
      root.navigate("about");
    },
    changeLanguage(code) {
      if (busy.value) return;
      switchLocale(code);
    },
    closeToolsMenu() {
      state.toolsMenuOpen = false;
    },
    refreshDrives: () => Promise.resolve(),
    initializeUpdates: () => Promise.resolve(),
    keepSession: () => undefined,
    whenJoined: () => Promise.resolve(),
    whenShown: options.shown ?? Promise.resolve(),
    onDispose(undo) {
      disposers.push(undo);
    },
    dispose() {
      root.counters.status += 1;
      root.counters.identify += 1;
      for (const undo of disposers.splice(0).reverse()) undo();
    },
  };

  // A message that no longer holds is cleared before anything renders it,
  // in every view, so that it is not shown again on coming back.
  const slots = [root.notice, root.operationError, root.operationStopped, root.historyMessage, root.deviceMessage];
  watch(
    () => slots.some((each) => each.stale),
    (stale) => {
      if (stale) for (const each of slots) each.sweep();
    },
    { flush: "sync" },
  );

  // A refused close is about the write that held the slot (a file operation
  // or a status read): once that has ended, its notice is no longer true.
  watch(
    () => ownWriteRuns(state),
    (writing) => {
      if (!writing) root.notice.withdraw(closeBlockedNotice);
    },
  );
  watch(
    () => state.view,
    (view) => {
      options.scrollToTop?.();
      if (desktop && (view === "diagnose" || view === "history") && state.drives.length === 0) {
        void root.refreshDrives();
      }
    },
  );
  return root;
}

/**
 * The work of the mount, in this order without waiting between the steps:
 * the saved devices, the drive list, the update state (its subscription,
 * then get_update_state, then the automatic check when idle); and the
 * close-blocked subscription once the page can tell a refused close.
 */
export function mountRoot(root: Root): void {
  const { host, state } = root;
  if (root.desktop) {
    const told = () => {
      if (state.updateState.phase !== "installing" && ownWriteRuns(state)) root.notice.set(closeBlockedNotice);
    };
    // Until this page listens, the host tells a refused close itself, and
    // it stops when the page listens: so the page listens only once it is
    // on screen in place of its start-up card and shows the write that the
    // page before it started (this page was loaded while it ran), if any.
    let disposed = false;
    root.onDispose(() => {
      disposed = true;
    });
    const subscription = root.whenShown
      .then(() => root.whenJoined())
      .then(() => (disposed ? null : host.listen("operation-close-blocked", told)))
      .catch(() => null);
    root.onDispose(() => void subscription.then((unlisten) => unlisten?.()).catch(() => undefined));
  }
  root.memory.load();
  void root.refreshDrives();
  void root.initializeUpdates();
}
