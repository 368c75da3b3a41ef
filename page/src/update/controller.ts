// Keeps the newest update state, whatever the order in which events and
// command replies arrive: every record carries a revision, and a record is
// kept only when its revision is higher than that of the kept one.

import type { UpdateState } from "../rules/records";
import { validateUpdateState } from "./state";

/**
 * The two operations of the host module that the updater needs, in the shape
 * of `invoke` and `listen` of src/host/core.ts (which can be passed as they are).
 */
export interface UpdateBridge {
  /** Sends a command; resolves with its result, rejects with its error text. */
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Subscribes to an event; resolves with the function that ends the subscription. */
  listen(event: string, handler: (payload: unknown) => void): Promise<() => unknown>;
}

/** The updater commands that return the state. */
export type UpdateCommand =
  | "get_update_state"
  | "check_for_updates"
  | "download_update"
  | "skip_update"
  | "install_update"
  | "set_update_install_on_exit";

export const updateStateEvent = "update-state";

function unsubscribe(stop: () => unknown): void {
  try {
    void Promise.resolve(stop()).catch(() => {});
  } catch {
    // The subscription is gone either way; nothing listens to it any more.
  }
}

export class UpdateController {
  private kept: UpdateState | null = null;
  private stop: (() => unknown) | null = null;
  private disposed = false;
  private initializing: Promise<UpdateState | null> | null = null;

  /**
   * @param bridge the host's invoke and listen
   * @param onChange called with every newer state the controller keeps
   *   (never after dispose)
   */
  constructor(
    private readonly bridge: UpdateBridge,
    private readonly onChange: (state: UpdateState) => void,
  ) {}

  /** The newest state kept, or null before the first one. */
  get state(): UpdateState | null {
    return this.kept;
  }

  /**
   * Subscribes to "update-state" and asks `get_update_state`. Resolves with
   * the newest state, or null when disposed meanwhile. A call while one is
   * under way, or after one succeeded, shares its outcome; after a failure
   * (no subscription is left behind) the next call starts again.
   */
  initialize(): Promise<UpdateState | null> {
    this.initializing ??= this.subscribeAndRead().catch((error: unknown) => {
      this.initializing = null;
      throw error;
    });
    return this.initializing;
  }

  /**
   * Runs an updater command after initialising. Resolves with the newest
   * state (on the store channel without sending anything), or null when
   * disposed. Rejects with the updater's refusal code, the host's error, or
   * Error("Invalid update status") for a reply that is not a valid state;
   * the kept state is then unchanged.
   */
  async run(command: UpdateCommand, args?: Record<string, unknown>): Promise<UpdateState | null> {
    await this.initialize();
    if (this.disposed || this.kept === null) return null;
    if (this.kept.channel === "microsoftStore") return this.kept;
    const reply = await this.bridge.invoke(command, args);
    const state = this.accept(reply);
    return this.disposed ? null : state;
  }

  /** Ends the subscription; events and replies are ignored from now on. */
  dispose(): void {
    this.disposed = true;
    if (this.stop) unsubscribe(this.stop);
    this.stop = null;
  }

  private async subscribeAndRead(): Promise<UpdateState | null> {
    let stop: (() => unknown) | null = null;
    try {
      stop = await this.bridge.listen(updateStateEvent, (payload) => {
        try {
          this.accept(payload);
        } catch {
          // An invalid event is ignored; the kept state stays.
        }
      });
      if (this.disposed) {
        unsubscribe(stop);
        return null;
      }
      this.stop = stop;
      const state = this.accept(await this.bridge.invoke("get_update_state"));
      return this.disposed ? null : state;
    } catch (error) {
      if (stop) unsubscribe(stop);
      this.stop = null;
      throw error;
    }
  }

  // Validates a record (throws when invalid) and keeps it when it is newer
  // than the kept one; gives back the kept state, which may be newer still.
  private accept(value: unknown): UpdateState {
    const state = validateUpdateState(value);
    if (this.disposed) return state;
    if (this.kept === null || state.revision > this.kept.revision) {
      this.kept = state;
      this.onChange(state);
    }
    return this.kept;
  }
}
