// The page's per-view message slots. A slot keeps one message per view key
// and shows the one of the current view; a flow captures the writer of the
// view where it started, so that its outcome lands there even when the
// person has moved on. Every write raises the state's message revision so
// that whatever shows a slot renders again.
//
// A message may be about facts of the page: the destination, the source
// folder as its newest scan found it, the device path of its view, or the
// free space known of the destination's drive. The slot notes each such
// fact's value when the message is written; once one of them has another
// value the message no longer holds, and `sweep` clears it in every view.

import { viewStatus, type StatusEntry, type StatusHandle } from "../rules/view-status";
import type { Message, RootState } from "./state";
import { currentLocale } from "./texts";

/** What a message can be about. */
export type Fact =
  /** The destination path of copies and test clips. */
  | "target"
  /** The source folder, and which of its scans ended last. */
  | "source"
  /** The device path of the message's view. */
  | "device"
  /** The free space the page knows of the destination's drive. */
  | "space";

/** Each fact as it stands now, for the view `key`. */
export type FactReaders = Record<Fact, (key: string) => string>;

/** The facts a message is about, each with its value when the message was written. */
type About = Readonly<Partial<Record<Fact, string>>>;

/** Writes a message; `about` names the facts it is about (the slot's own facts by default). */
export type MessageWriter = (message: Message, about?: readonly Fact[]) => void;

export interface MessageSlot {
  /** The text of the current view ("" when none), in the current language; a reactive read. */
  readonly text: string;
  /** Writes under the current view. */
  set(message: Message, about?: readonly Fact[]): void;
  /** A writer bound to the view `key`, by default the view that is current now. */
  capture(key?: string): MessageWriter;
  /** Clears the message of every view that still shows this very `message`. */
  withdraw(message: Message): void;
  /** True when a view holds a message about a fact that has changed since; a reactive read. */
  readonly stale: boolean;
  /** Clears every message about a fact that has changed since it was written. */
  sweep(): void;
}

/**
 * A slot whose messages are read against `facts`; `own` are the facts that
 * every message of the slot is about unless its writer names others.
 */
export function messageSlot(state: RootState, viewKey: () => string, facts: FactReaders, own: readonly Fact[] = []): MessageSlot {
  const store: StatusHandle<About> = viewStatus<About>(viewKey, () => {
    state.messageRevision += 1;
  });
  const holds = ({ about }: StatusEntry<About>, key: string): boolean =>
    about === undefined || Object.entries(about).every(([fact, value]) => facts[fact as Fact](key) === value);
  const writer = (key: string): MessageWriter => {
    const write = store.capture(key);
    return (message, about = own) => {
      write(message, about.length === 0 ? undefined : Object.fromEntries(about.map((fact) => [fact, facts[fact](key)])));
    };
  };
  return {
    get text() {
      void state.messageRevision;
      // Rendered anew in a new language, whatever its function translates with.
      void currentLocale();
      return store.status;
    },
    set(message, about) {
      writer(viewKey())(message, about);
    },
    capture(key) {
      return writer(key ?? viewKey());
    },
    withdraw(message) {
      store.clear(({ value }) => value === message);
    },
    get stale() {
      void state.messageRevision;
      return store.some((entry, key) => !holds(entry, key));
    },
    sweep() {
      store.clear((entry, key) => !holds(entry, key));
    },
  };
}
