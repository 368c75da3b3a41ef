// A status line kept per view. A flow that waits for native work captures
// the writer of the view where it started, so its outcome lands there even
// when the person has moved on. A value may be a function, called at every
// read, so that a shown text follows a later change of language.

export type StatusValue = string | (() => string);
export type StatusWriter = (value: StatusValue) => void;

export interface StatusHandle {
  /** The text of the current view ("" when none). */
  get status(): string;
  /** Stores under the current view. */
  set status(value: StatusValue);
  /** A writer bound to `key`, by default the view that is current now. */
  capture(key?: string): StatusWriter;
}

/**
 * A new store. `currentKey` names the current view; `afterWrite` runs after
 * every write, through `status` or through a captured writer.
 */
export function viewStatus(currentKey: () => string, afterWrite?: () => void): StatusHandle {
  const entries = new Map<string, StatusValue>();
  const write = (key: string, value: StatusValue): void => {
    entries.set(key, value);
    afterWrite?.();
  };
  return {
    get status(): string {
      const value = entries.get(currentKey()) ?? "";
      return typeof value === "function" ? value() : value;
    },
    set status(value: StatusValue) {
      write(currentKey(), value);
    },
    capture(key = currentKey()): StatusWriter {
      return (value) => write(key, value);
    },
  };
}
