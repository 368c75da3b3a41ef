// The page's side of the updater: the newest valid update state whatever
// the order in which events and replies arrive, one subscription to
// "update-state", and the commands run through it. On the store channel no
// updater command is sent beyond the first get_update_state.

import type { UpdateState } from "../rules/records";

/** The page's own version; equal to the program's. */
export const PAGE_VERSION = "0.7.5";

/** The state shown before any reply. */
export const initialUpdateState: UpdateState = Object.freeze({
  revision: 0,
  channel: "direct",
  phase: "idle",
  currentVersion: PAGE_VERSION,
  version: null,
  notes: null,
  downloadedBytes: 0,
  totalBytes: null,
  skipped: false,
  installOnExit: false,
  errorCode: null,
});

export const invalidUpdateStateMessage = "Invalid update status";

const phases: readonly unknown[] = [
  "idle",
  "checking",
  "available",
  "downloading",
  "ready",
  "installing",
  "upToDate",
  "notConfigured",
  "storeManaged",
  "error",
];
const offerPhases: readonly unknown[] = ["available", "downloading", "ready", "installing"];

const isCount = (value: unknown) => Number.isSafeInteger(value) && (value as number) >= 0;
const isTextOrNull = (value: unknown) => value === null || typeof value === "string";

/** A copy of `value` when it is a valid update state; throws "Invalid update status" otherwise. */
export function validateUpdateState(value: unknown): UpdateState {
  const refuse = (): never => {
    throw new Error(invalidUpdateStateMessage);
  };
  if (typeof value !== "object" || value === null || Array.isArray(value)) refuse();
  const own = (key: string): unknown => (Object.hasOwn(value as object, key) ? (value as Record<string, unknown>)[key] : undefined);
  const state = {
    revision: own("revision"),
    channel: own("channel"),
    phase: own("phase"),
    currentVersion: own("currentVersion"),
    version: own("version"),
    notes: own("notes"),
    downloadedBytes: own("downloadedBytes"),
    totalBytes: own("totalBytes"),
    skipped: own("skipped"),
    installOnExit: own("installOnExit"),
    errorCode: own("errorCode"),
  };
  if (!isCount(state.revision) || !isCount(state.downloadedBytes)) refuse();
  if (state.channel !== "direct" && state.channel !== "microsoftStore") refuse();
  if (!phases.includes(state.phase)) refuse();
  if (typeof state.currentVersion !== "string" || state.currentVersion === "") refuse();
  if (!isTextOrNull(state.version) || !isTextOrNull(state.notes) || !isTextOrNull(state.errorCode)) refuse();
  if (state.totalBytes !== null && !isCount(state.totalBytes)) refuse();
  if (typeof state.skipped !== "boolean" || typeof state.installOnExit !== "boolean") refuse();
  if (state.channel === "microsoftStore") {
    const quiet =
      state.phase === "storeManaged" &&
      state.version === null &&
      state.notes === null &&
      state.downloadedBytes === 0 &&
      state.totalBytes === null &&
      state.skipped === false &&
      state.installOnExit === false &&
      state.errorCode === null;
    if (!quiet) refuse();
  } else if (state.phase === "storeManaged") {
    refuse();
  }
  if (offerPhases.includes(state.phase) && (typeof state.version !== "string" || state.version === "")) refuse();
  if (state.installOnExit && state.phase !== "ready" && state.phase !== "installing") refuse();
  return state as UpdateState;
}

/** What the controller needs of the host. */
export interface UpdateBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(handler: (payload: unknown) => void): Promise<() => Promise<void>>;
}

export class UpdateController {
  private state: UpdateState | null = null;
  private unlisten: (() => Promise<void>) | null = null;
  private disposed = false;
  private pending: Promise<UpdateState | null> | null = null;

  constructor(
    private readonly bridge: UpdateBridge,
    private readonly changed: (state: UpdateState) => void,
  ) {}

  /** Validates `value` and keeps it when its revision is newer; gives the kept state. */
  private accept(value: unknown): UpdateState {
    const state = validateUpdateState(value);
    if (!this.disposed && (this.state === null || state.revision > this.state.revision)) {
      this.state = state;
      this.changed(state);
    }
    return this.state ?? state;
  }

  /** Subscribes and asks for the state, once; null when disposed meanwhile. */
  initialize(): Promise<UpdateState | null> {
    this.pending ??= this.start();
    return this.pending;
  }

  private async start(): Promise<UpdateState | null> {
    let unlisten: (() => Promise<void>) | null = null;
    try {
      unlisten = await this.bridge.listen((payload) => {
        try {
          this.accept(payload);
        } catch {
          // An invalid event is ignored; the kept state stays.
        }
      });
      if (this.disposed) {
        await unlisten();
        return null;
      }
      this.unlisten = unlisten;
      return this.accept(await this.bridge.invoke("get_update_state"));
    } catch (error) {
      if (unlisten !== null) await unlisten().catch(() => undefined);
      this.unlisten = null;
      this.pending = null;
      throw error;
    }
  }

  /** Runs one updater command; the newest state afterwards, or null when disposed. */
  async run(command: string, args?: Record<string, unknown>): Promise<UpdateState | null> {
    await this.initialize();
    if (this.disposed || this.state === null) return null;
    if (this.state.channel === "microsoftStore") return this.state;
    return this.accept(await this.bridge.invoke(command, args));
  }

  dispose(): void {
    this.disposed = true;
    const unlisten = this.unlisten;
    this.unlisten = null;
    void unlisten?.().catch(() => undefined);
  }
}
