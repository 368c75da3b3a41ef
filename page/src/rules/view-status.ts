// A status line kept per view. A flow that waits for native work captures
// the writer of the view where it started, so its outcome lands there even
// when the person has moved on. A value may be a function, called at every
// read, so that a shown text follows a later change of language. A value
// may carry what it is about, so that it can be cleared once that no
// longer holds.

export type StatusValue = string | (() => string);
/** Writes `value` (with what it is about, if anything) to one view. */
export type StatusWriter<About = never> = (value: StatusValue, about?: About) => void;

/** What a view holds: its value and what the value is about (none when not given). */
export interface StatusEntry<About> {
  readonly value: StatusValue;
  readonly about: About | undefined;
}
export type EntryTest<About> = (entry: StatusEntry<About>, key: string) => boolean;

export interface StatusHandle<About = never> {
  /** The text of the current view ("" when none). */
  get status(): string;
  /** Stores under the current view, about nothing in particular. */
  set status(value: StatusValue);
  /** A writer bound to `key`, by default the view that is current now. */
  capture(key?: string): StatusWriter<About>;
  /** True when `test` holds for the value of some view. */
  some(test: EntryTest<About>): boolean;
  /** Clears the value of every view for which `test` holds. */
  clear(test: EntryTest<About>): void;
}

/**
 * A new store. `currentKey` names the current view; `afterWrite` runs after
 * every write, through `status`, a captured writer or `clear`.
 */
export function viewStatus<About = never>(currentKey: () => string, afterWrite?: () => void): StatusHandle<About> {
  const entries = new Map<string, StatusEntry<About>>();
  const write = (key: string, value: StatusValue, about?: About): void => {
    if (value === "") entries.delete(key);
    else entries.set(key, { value, about });
    afterWrite?.();
  };
  return {
    get status(): string {
      const value = entries.get(currentKey())?.value ?? "";
      return typeof value === "function" ? value() : value;
    },
    set status(value: StatusValue) {
      write(currentKey(), value);
    },
    capture(key = currentKey()): StatusWriter<About> {
      return (value, about) => write(key, value, about);
    },
    some(test) {
      for (const [key, entry] of entries) if (test(entry, key)) return true;
      return false;
    },
    clear(test) {
      for (const [key, entry] of [...entries]) if (test(entry, key)) write(key, "");
    },
  };
}
