// The page's side of the updater as the page root uses it: the shown state,
// one command at a time, the page-side error of the last command, the one
// automatic check at start, and the request that the update dialog open by
// itself after certain changes. Framework-free: the root renders `snapshot`
// and calls the operations below from its menu and the dialog's events.

import { normalizeUpdateError, type UpdateError } from "../i18n/updateErrors";
import type { UpdateState } from "../rules/records";
import { UpdateController, type UpdateBridge, type UpdateCommand } from "./controller";
import { initialUpdateState } from "./state";

/** What the root shows; a new frozen object after every change. */
export interface UpdateSnapshot {
  /** The newest state; `initialUpdateState` until the updater has answered. */
  state: UpdateState;
  /** An updater command is under way. */
  pending: boolean;
  /** The page-side code of the last command's failure; cleared by the next command. */
  error: UpdateError | null;
  /** The dialog should open by itself as soon as the page can show it. */
  autoOpen: boolean;
}

export interface UpdateSessionOptions {
  /** The host's invoke and listen (src/host/core.ts). */
  bridge: UpdateBridge;
  /** The page runs inside the program; without it no command is sent. */
  desktop: boolean;
  /** The page is busy with a file operation or another task. */
  isBusy(): boolean;
  /** Called with the new snapshot after every change. */
  onChange(snapshot: Readonly<UpdateSnapshot>): void;
}

/** Phases in which opening the dialog shows the download instead of checking again. */
const keepsDownload: ReadonlySet<string> = new Set(["downloading", "ready", "installing"]);

/**
 * Whether a newly kept state asks for the dialog to open by itself, compared
 * with the state it replaces: a new offer that is not skipped, a finished
 * download, or a stored failure other than "busy" after an install or in
 * "ready".
 */
export function opensDialogByItself(previous: UpdateState, next: UpdateState): boolean {
  const newOffer = previous.phase === "checking" || previous.version !== next.version;
  if (next.phase === "available" && !next.skipped && newOffer) return true;
  if (next.phase === "ready" && previous.phase === "downloading") return true;
  return (
    next.errorCode !== null &&
    next.errorCode !== "busy" &&
    (previous.phase === "installing" || next.phase === "ready")
  );
}

export class UpdateSession {
  private current: Readonly<UpdateSnapshot> = Object.freeze({
    state: initialUpdateState,
    pending: false,
    error: null,
    autoOpen: false,
  });
  private readonly controller: UpdateController;
  private disposed = false;

  constructor(private readonly options: UpdateSessionOptions) {
    this.controller = new UpdateController(options.bridge, (state) => {
      const autoOpen = this.current.autoOpen || opensDialogByItself(this.current.state, state);
      this.update({ state, autoOpen });
    });
  }

  get snapshot(): Readonly<UpdateSnapshot> {
    return this.current;
  }

  /**
   * At mount, inside the program only: subscribes, reads the state and, when
   * the updater is idle, checks for updates once (manual false). A failed
   * start shows "stateFailed"; the next command tries it again. Never rejects.
   */
  async initialize(): Promise<void> {
    if (!this.options.desktop) return;
    let state: UpdateState | null;
    try {
      state = await this.controller.initialize();
    } catch {
      this.update({ error: "stateFailed" });
      return;
    }
    if (state?.phase === "idle") await this.run("check_for_updates", { manual: false });
  }

  /**
   * The menu's "check for updates": refused (false) while the page is busy.
   * Otherwise clears the auto-open request and, unless a download is under
   * way, ready or being installed, checks for updates (manual true) while
   * the dialog shows; the caller opens the dialog.
   */
  openDialog(): boolean {
    if (this.options.isBusy()) return false;
    this.clearAutoOpen();
    if (!keepsDownload.has(this.current.state.phase)) void this.check();
    return true;
  }

  /** Checks for updates on the person's request. */
  check(): Promise<void> {
    return this.run("check_for_updates", { manual: true });
  }

  /** Downloads the offered version. */
  download(): Promise<void> {
    return this.run("download_update");
  }

  /**
   * Skips the offered version. Resolves with true when the dialog should
   * close: the state is now skipped, with no error on either side.
   */
  async skip(): Promise<boolean> {
    await this.run("skip_update");
    const { state, error } = this.current;
    if (!state.skipped || error !== null || state.errorCode !== null) return false;
    this.clearAutoOpen();
    return true;
  }

  /** Installs the downloaded update now; the program then ends and starts again. */
  installNow(): Promise<void> {
    return this.run("install_update");
  }

  /** Schedules (true) or cancels (false) the install when the window is closed. */
  setInstallOnExit(enabled: boolean): Promise<void> {
    return this.run("set_update_install_on_exit", { enabled });
  }

  /** The root opened the dialog by itself (or the request no longer applies). */
  clearAutoOpen(): void {
    if (this.current.autoOpen) this.update({ autoOpen: false });
  }

  /** At unmount: ends the subscription; nothing changes afterwards. */
  dispose(): void {
    this.disposed = true;
    this.controller.dispose();
  }

  // One command at a time, none outside the program or while installing,
  // and no install step while the page is busy. Never rejects: a failure
  // becomes the page-side error.
  private async run(command: UpdateCommand, args?: Record<string, unknown>): Promise<void> {
    if (!this.options.desktop || this.current.pending || this.current.state.phase === "installing") return;
    if ((command === "install_update" || command === "set_update_install_on_exit") && this.options.isBusy()) return;
    this.update({ pending: true, error: null });
    let error: UpdateError | null = null;
    try {
      await this.controller.run(command, args);
    } catch (failure) {
      error = normalizeUpdateError(failure);
    }
    this.update({ pending: false, error });
  }

  private update(change: Partial<UpdateSnapshot>): void {
    if (this.disposed) return;
    this.current = Object.freeze({ ...this.current, ...change });
    this.options.onChange(this.current);
  }
}
